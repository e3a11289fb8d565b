#include "ArrayDifference.h"

#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/TinyDecoderImporter.h>

#include "testsupport/ModelFolder.h"
#include "testsupport/TinyDecoders.h"
#include "testsupport/TorchSaveFiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

using namespace StableDiffusion;
using testsupport::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

// TAESD's decoder as its authors' module and as diffusers' AutoencoderTiny lay it out, loaded
// strictly from the file (every name and shape must be theirs), run on the latent; for each group
// of five arguments (layout, weights, latent, output, shape).
const char* referenceDecoder = R"(import struct
nn = torch.nn

def read(weights):
  data = open(weights, 'rb').read()
  length = struct.unpack('<Q', data[:8])[0]
  header = json.loads(data[8:8 + length])
  types = {'F32': torch.float32, 'F16': torch.float16}
  state = collections.OrderedDict()
  for name, entry in header.items():
    if name == '__metadata__':
      continue
    begin, end = entry['data_offsets']
    raw = bytearray(data[8 + length + begin:8 + length + end])
    state[name] = torch.frombuffer(raw, dtype=types[entry['dtype']]).reshape(entry['shape']).float()
  return state

class Clamp(nn.Module):
    def forward(self, x):
        return torch.tanh(x / 3) * 3

class Block(nn.Module):
    def __init__(self, n_in, n_out):
        super().__init__()
        self.conv = nn.Sequential(nn.Conv2d(n_in, n_out, 3, padding=1), nn.ReLU(), nn.Conv2d(n_out, n_out, 3, padding=1),
                                  nn.ReLU(), nn.Conv2d(n_out, n_out, 3, padding=1))
        self.skip = nn.Conv2d(n_in, n_out, 1, bias=False) if n_in != n_out else nn.Identity()
        self.fuse = nn.ReLU()
    def forward(self, x):
        return self.fuse(self.conv(x) + self.skip(x))

def layers(c):
    conv = lambda i, o, bias=True: nn.Conv2d(i, o, 3, padding=1, bias=bias)
    up = lambda: nn.Upsample(scale_factor=2)
    return [conv(c, 8), nn.ReLU(), Block(8, 8), Block(8, 12), up(), conv(12, 12, False), Block(12, 12), up(),
            conv(12, 12, False), Block(12, 12), up(), conv(12, 12, False), Block(12, 12), conv(12, 3)]

class DecoderTiny(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.layers = nn.Sequential(*layers(c))
    def forward(self, x):
        return self.layers(torch.tanh(x / 3) * 3).mul(2).sub(1)

class EncoderTiny(nn.Module):
    def __init__(self):
        super().__init__()
        self.layers = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1))

class AutoencoderTiny(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.encoder = EncoderTiny()
        self.decoder = DecoderTiny(c)

args = sys.argv[1:]
for at in range(0, len(args), 5):
  layout, weights, latent_file, out_file, shape = args[at:at + 5]
  state = read(weights)
  dims = [int(d) for d in shape.split(',')]
  latent = torch.frombuffer(bytearray(open(latent_file, 'rb').read()), dtype=torch.float32).reshape(dims)
  with torch.no_grad():
    if layout == 'single':
      model = nn.Sequential(Clamp(), *layers(dims[1]))
      model.load_state_dict(state)
      image = model(latent).sub(0.5).mul(2)
    else:
      model = AutoencoderTiny(dims[1])
      model.load_state_dict(state)
      image = model.decoder(latent)
  open(out_file, 'wb').write(image.contiguous().numpy().astype('<f4').tobytes())
)";

MLShapedArray<float> randomLatent(int channels, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, 1.5f);
    return MLShapedArray<float>::filled({1, channels, 5, 6}, [&](std::span<float> out) {
        for (float& v : out) v = normal(random);
    });
}

void writeFloats(const fs::path& file, std::span<const float> values) {
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size_bytes()));
}

MLShapedArray<float> decodedBy(const fs::path& folder, const MLShapedArray<float>& latent) {
    MLModelConfiguration configuration{MLComputeUnits::cpuOnly};
    configuration.eightBitProducts = false;
    const auto model = MLModel::load(folder, configuration);
    const auto result = model->prediction(MLFeatureProvider({{"z", MLMultiArray(latent)}}));
    return result.featureValue("image")->shapedArray<float>();
}

struct DecoderCase {
    const char* what;
    const char* input;  // file or folder name made in the case's folder
    int channels;
    std::function<void(const fs::path&)> make;
    std::optional<TinyDecoderFamily> chosen;
    TinyDecoderFamily family;
    const char* layout;
    const char* weightFile;  // the file the reference reads, inside the input where it is a folder
};

}  // namespace

TEST(TinyDecoderImport, EveryPublishedFormDecodesAsTheReferenceDoes) {
    if (const auto missing = testsupport::torchSaveMissing(); !missing.empty()) GTEST_SKIP() << missing;
    using testsupport::writeAutoencoderTinyFolder;
    using testsupport::writeTinyDecoderFile;
    const std::vector<DecoderCase> cases{
        {"TAESD's single file", "taesd_decoder.safetensors", 4, [](const fs::path& p) { writeTinyDecoderFile(p, 4, 1); },
         std::nullopt, TinyDecoderFamily::stableDiffusion, "single file", ""},
        {"TAESDXL's, told by its name", "taesdxl_decoder.safetensors", 4, [](const fs::path& p) { writeTinyDecoderFile(p, 4, 2); },
         std::nullopt, TinyDecoderFamily::stableDiffusionXL, "single file", ""},
        {"a 4-channel file the user says is for SDXL", "decoder.safetensors", 4, [](const fs::path& p) { writeTinyDecoderFile(p, 4, 3); },
         TinyDecoderFamily::stableDiffusionXL, TinyDecoderFamily::stableDiffusionXL, "single file", ""},
        {"TAESD3's at 16 bits", "taesd3_decoder.safetensors", 16,
         [](const fs::path& p) { writeTinyDecoderFile(p, 16, 4, at::kHalf); }, std::nullopt, TinyDecoderFamily::stableDiffusion3,
         "single file", ""},
        {"an AutoencoderTiny folder for SDXL, told by its config", "tiny-vae", 4,
         [](const fs::path& p) { writeAutoencoderTinyFolder(p, 4, "madebyollin/taesdxl", 5); }, std::nullopt,
         TinyDecoderFamily::stableDiffusionXL, "AutoencoderTiny folder", "diffusion_pytorch_model.safetensors"},
        {"an AutoencoderTiny folder for SD3", "taesd3", 16, [](const fs::path& p) { writeAutoencoderTinyFolder(p, 16, "taesd3", 6); },
         std::nullopt, TinyDecoderFamily::stableDiffusion3, "AutoencoderTiny folder", "diffusion_pytorch_model.safetensors"},
    };
    TemporaryDirectory dir;
    std::string arguments;
    const auto folderOf = [&](std::size_t i) { return dir / ("case" + std::to_string(i)); };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const fs::path input = folderOf(i) / c.input;
        fs::create_directories(folderOf(i));
        c.make(input);
        const fs::path weights = *c.weightFile ? input / c.weightFile : input;
        writeFloats(folderOf(i) / "latent.bin", randomLatent(c.channels, 7).scalars());
        arguments += std::string(*c.weightFile ? " folder" : " single") + " '" + weights.string() + "' '" +
                     (folderOf(i) / "latent.bin").string() + "' '" + (folderOf(i) / "expected.bin").string() + "' 1," +
                     std::to_string(c.channels) + ",5,6";
    }
    ASSERT_EQ(testsupport::runTorchPython(referenceDecoder, dir.path(), arguments), 0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        const auto summary = importTinyDecoder(folderOf(i) / c.input, folderOf(i) / "Imported", c.chosen);
        EXPECT_EQ(summary.info.family, c.family);
        EXPECT_EQ(summary.info.latentChannels, c.channels);
        EXPECT_EQ(summary.info.scale, 8);
        EXPECT_EQ(summary.layout, c.layout);
        const auto described = TinyDecoder::describe(folderOf(i) / "Imported");
        ASSERT_TRUE(described);
        EXPECT_EQ(described->family, c.family);

        const auto latent = randomLatent(c.channels, 7);
        const auto expected = importtest::readFloats(folderOf(i) / "expected.bin");
        const auto decoded = decodedBy(folderOf(i) / "Imported", latent);
        ASSERT_EQ(decoded.shape(), (Shape{1, 3, 40, 48}));
        ASSERT_EQ(expected.size(), decoded.scalarCount());
        const auto reference = MLShapedArray<float>::filled(decoded.shape(), [&](std::span<float> out) {
            std::copy(expected.begin(), expected.end(), out.begin());
        });
        EXPECT_LT(importtest::largestDifference(decoded, reference), 1e-4);
        // The signal reached the end: a decoder that dropped a layer would not match, but neither
        // would one matching only a constant.
        EXPECT_GT(*std::max_element(expected.begin(), expected.end()) - *std::min_element(expected.begin(), expected.end()), 0.05f);

        // The pictures the previews show are those values as colours.
        MLModelConfiguration configuration{MLComputeUnits::cpuOnly};
        configuration.eightBitProducts = false;
        TinyDecoder tiny(folderOf(i) / "Imported", std::make_shared<MLModelConfiguration>(configuration));
        const auto images = tiny.decode({latent});
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].width(), 48);
        EXPECT_EQ(images[0].height(), 40);
        const auto pixel = images[0].pixel(7, 3);
        const float red = std::clamp((expected[3 * 48 + 7] + 1.0f) * 0.5f, 0.0f, 1.0f) * 255.0f;
        EXPECT_NEAR(pixel[0], red, 1.5);
    }
}

TEST(TinyDecoderImport, PickledSingleFilesAreReadWithoutRunningThem) {
    if (const auto missing = testsupport::torchSaveMissing(); !missing.empty()) GTEST_SKIP() << missing;
    TemporaryDirectory dir;
    testsupport::writeTinyDecoderFile(dir / "taesd_decoder.safetensors", 4, 8);
    testsupport::writeTorchSaveCopy(dir / "taesd_decoder.safetensors", dir / "taesd_decoder.pth", testsupport::TorchSaveForm::archive,
                                    /*underStateDict=*/false);
    importTinyDecoder(dir / "taesd_decoder.safetensors", dir / "FromSafeTensors");
    EXPECT_EQ(importTinyDecoder(dir / "taesd_decoder.pth", dir / "FromPickle").info.family, TinyDecoderFamily::stableDiffusion);
    const auto latent = randomLatent(4, 9);
    EXPECT_EQ(importtest::largestDifference(decodedBy(dir / "FromSafeTensors", latent), decodedBy(dir / "FromPickle", latent)), 0.0);
}

TEST(TinyDecoderImport, WhatIsNoTinyDecoderIsRefusedWithNothingWritten) {
    using Kind = CheckpointImportError::Kind;
    using testsupport::NamedTensor;
    const auto tensors = testsupport::tinyDecoderTensors(4, testsupport::TinyDecoderNames::singleFile, at::kFloat, 1);
    const auto without = [&](const std::string& dropped) {
        std::vector<NamedTensor> kept;
        for (const auto& t : tensors)
            if (!t.name.starts_with(dropped)) kept.push_back(t);
        return kept;
    };
    const auto with = [&](std::vector<NamedTensor> more) {
        auto all = tensors;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    struct Refusal {
        const char* what;
        std::vector<NamedTensor> tensors;
        std::optional<TinyDecoderFamily> chosen;
        Kind kind;
        const char* said;
    };
    const std::vector<Refusal> refusals{
        {"an encoder", {{"0.weight", at::rand({8, 3, 3, 3})}, {"0.bias", at::rand({8})}}, std::nullopt, Kind::damaged, "encoder"},
        {"no output convolution", without("14."), std::nullopt, Kind::damaged, "output convolution"},
        {"a block's convolution missing", without("7.conv.2."), std::nullopt, Kind::partial, "conv.2.weight"},
        {"a stray weight", with({{"model.diffusion_model.out.0.weight", at::rand({4})}}), std::nullopt, Kind::damaged, "not a tiny decoder"},
        {"a convolution of the wrong width", with({}), std::nullopt, Kind::damaged, ""},
        {"8 latent channels", testsupport::tinyDecoderTensors(8, testsupport::TinyDecoderNames::singleFile, at::kFloat, 1), std::nullopt,
         Kind::unsupported, "8 latent channels"},
        {"a 4-channel decoder called TAESD3", tensors, TinyDecoderFamily::stableDiffusion3, Kind::unsupported, "no TAESD3"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        TemporaryDirectory dir;
        auto written = r.tensors;
        if (std::string(r.what) == "a convolution of the wrong width") {
            for (auto& t : written)
                if (t.name == "6.weight") t.value = at::rand({12, 8, 3, 3});
        }
        testsupport::writeSafeTensors(dir / "taesd_decoder.safetensors", written);
        try {
            importTinyDecoder(dir / "taesd_decoder.safetensors", dir / "Out", r.chosen);
            ADD_FAILURE() << "imported";
        } catch (const CheckpointImportError& error) {
            EXPECT_EQ(error.kind(), r.kind) << error.what();
            EXPECT_NE(std::string(error.what()).find(r.said), std::string::npos) << error.what();
        }
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename());
        EXPECT_EQ(left, std::vector<fs::path>{"taesd_decoder.safetensors"});
    }
    TemporaryDirectory dir;
    testsupport::writeTinyDecoderFile(dir / "taesd_decoder.safetensors", 4);
    fs::create_directory(dir / "Out");
    EXPECT_THROW(importTinyDecoder(dir / "taesd_decoder.safetensors", dir / "Out"), CheckpointImportError);
    EXPECT_THROW(importTinyDecoder(dir / "missing.safetensors", dir / "Other"), CheckpointImportError);
}

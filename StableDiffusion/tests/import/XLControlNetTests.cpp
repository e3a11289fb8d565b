/*
 * Builds tiny SDXL checkpoints, ControlNets and control LoRAs from seeded random weights, imports
 * them, and checks what the imported models compute and which files and names are refused. A
 * fixture imports one base model for the suite; the tests add ControlNets to a folder linked into
 * that model and open pipelines that look them up by name. The numeric tests give the same random
 * step inputs to the imported models and to a Python reference, which exchange tensors through
 * safetensors files, and compare residuals and predicted noise by relative difference. The
 * remaining tests compare whole generated pictures, or catch the exception and look for the
 * expected words in its message.
 */
#include "ArrayDifference.h"
#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/ControlNet.h>
#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/PipelineError.h>
#include <StableDiffusion/StableDiffusionPipeline.h>
#include <StableDiffusion/StableDiffusionXLPipeline.h>

#include "testsupport/Checkpoints.h"
#include "testsupport/ControlNets.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/SDBenchFolder.h"
#include "testsupport/TorchSaveFiles.h"

#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

using namespace StableDiffusion;
using testsupport::TemporaryDirectory;
namespace fs = std::filesystem;

// Named apart: the folder's tests are compiled as one unit.
namespace xlcontrolnet {

// SDXL at tiny widths: CLIP ViT-L 64 wide and OpenCLIP 128 wide (192 joined), two levels of 64 and
// 128 channels, attention on the second with two transformer layers, six size values.
const testsupport::SDCheckpointSize tinyXL{{64, 128}, {false, true}, 64, 2, 49408, {32, 32, 32, 32}, false, 6, 128, 3, {1, 2}};
// The other family, for the refusal tests: narrower, with attention on the first level instead of
// the second. The trailing fields that tinyXL sets are left at their defaults.
const testsupport::SDCheckpointSize tinySD1{{32, 64}, {true, false}, 128, 2, 49408, {32, 32, 32, 32}};

// A missing or empty file makes the parser throw, so a test that reads an output the importer did
// not write fails here and not on a later comparison.
nlohmann::json readJson(const fs::path& file) { return nlohmann::json::parse(std::ifstream(file)); }

// Copies the tensor into an array of 32-bit floats with the same shape, so 16-bit weights, 64-bit
// reference outputs and permuted views can all be compared in one form. The result owns its values
// and does not depend on the tensor staying alive.
MLShapedArray<float> arrayOf(const at::Tensor& tensor) {
    // The copy below reads numel() values straight from memory, which is in index order only for a
    // contiguous tensor. A permuted view, such as the one modelHidden() passes, would otherwise
    // come out in its old order under the new shape.
    const at::Tensor t = tensor.to(at::kFloat).contiguous();
    Shape shape;
    for (const auto d : t.sizes()) shape.push_back(static_cast<int>(d));
    return MLShapedArray<float>(std::vector<float>(t.data_ptr<float>(), t.data_ptr<float>() + t.numel()), shape);
}

// The ControlNet's tensors less those whose original-layout name matches `dropped`: the smaller
// published variants leave out transformer layers, whole transformers and parts of the middle.
std::vector<testsupport::NamedTensor> without(const std::vector<testsupport::NamedTensor>& tensors, const std::string& dropped) {
    // An empty regular expression matches any name, so without this return an empty `dropped`
    // would remove the whole ControlNet and not leave it complete.
    if (dropped.empty()) return tensors;
    const std::regex pattern(dropped);
    std::vector<testsupport::NamedTensor> kept;
    for (const auto& t : tensors) {
        // The search matches anywhere in the name, so the patterns carry their own escaped dots to
        // match whole name parts: "\.1\." finds part 1 but not part 10.
        if (!std::regex_search(t.name, pattern)) kept.push_back(t);
    }
    return kept;
}

// One run's conditioning, as the pipeline hands it to the ControlNet and the UNet: two guidance
// rows of latents, text states of both encoders joined [2, 192, 1, 77], the pooled text, the size
// values and a control image in 0...1.
struct StepInputs {
    // Row 0 and row 1 of each tensor belong together as the two guidance rows. The image has a
    // single row, and callers double its embedding to match.
    at::Tensor sample, hidden, pooled, timeIds, image;
    float timestep = 601.0f;

    // One generator feeds all the draws, so a seed fixes the whole set, and adding, removing or
    // reordering a draw changes the values that follow it.
    explicit StepInputs(std::uint64_t seed) {
        auto generator = at::make_generator<at::CPUGeneratorImpl>(seed);
        const auto normal = [&](at::IntArrayRef shape) { return at::randn(shape, generator, at::TensorOptions().dtype(at::kFloat)); };
        sample = normal({2, 4, 32, 32});
        hidden = normal({2, 77, 192});
        pooled = normal({2, 128});
        // Two rows of six values. The rows differ (256, 256, 0, 0, 256, 256 against 512, 384, 16,
        // 8, 256, 256), so size values that were swapped or shared between the guidance rows would
        // show in the residuals.
        timeIds = at::tensor({256.0f, 256.0f, 0.0f, 0.0f, 256.0f, 256.0f, 512.0f, 384.0f, 16.0f, 8.0f, 256.0f, 256.0f}).reshape({2, 6});
        // 256 pixels a side is 8 times the 32 latents a side, and it is also the image size the
        // fixture imports its models at.
        image = at::rand({1, 3, 256, 256}, generator, at::TensorOptions().dtype(at::kFloat));
    }

    // The text states channels first, as the models take them.
    MLShapedArray<float> modelHidden() const { return arrayOf(hidden.permute({0, 2, 1}).unsqueeze(2)); }

    // Stores the inputs for the reference under the names it reads. The text states go out as [2,
    // 77, 192], not in the channels-first form of modelHidden(), and the single timestep is
    // repeated for both rows.
    void write(const fs::path& file) const {
        testsupport::writeSafeTensors(file, {{"sample", sample},
                                             {"timestep", at::full({2}, timestep)},
                                             {"encoder_hidden_states", hidden},
                                             {"text_embeds", pooled},
                                             {"time_ids", timeIds},
                                             {"controlnet_cond", image}});
    }
};

// Reads the Python reference as text, to be handed to runTorchPython. A file that cannot be opened
// gives an empty string, not an exception.
std::string referenceProgram() {
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/reference_controlnet_xl.py");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The largest difference relative to the reference's largest magnitude.
double relativeDifference(const MLShapedArray<float>& ours, const MLShapedArray<float>& reference) {
    // Starting above zero keeps the division defined when the reference is all zeros. With a
    // largest reference magnitude of 4 and a largest difference of 0.0004 the result is 0.0001,
    // inside the 2e-4 the tests allow.
    double scale = 1e-12;
    for (const float v : reference.scalars()) scale = std::max(scale, double(std::abs(v)));
    return importtest::largestDifference(ours, reference) / scale;
}

// A tiny SDXL model imported at 256 pixels once for the suite, with the app's "controlnet" folder
// linked into it; each test imports its ControlNets under names of its own.
class XLControlNet : public ::testing::Test {
protected:
    // The order matters: importOptions() reads `shared`, the import needs the tokenizer and the
    // checkpoint on disk, and the link can only be placed once the import has created the "XL"
    // folder.
    static void SetUpTestSuite() {
        shared = new TemporaryDirectory;
        testsupport::writeSDBenchTokenizer(*shared / "tokenizer");
        testsupport::writeSDCheckpoint(*shared / "xl.safetensors", tinyXL, at::kHalf, 31);
        importCheckpoint(*shared / "xl.safetensors", *shared / "XL", importOptions());
        fs::create_directories(*shared / "controlnets");
        // Because this is a link to the folder and not a copy, ControlNets that tests import later
        // appear in the model's folder without importing the model again.
        fs::create_directory_symlink(*shared / "controlnets", *shared / "XL" / "controlnet");
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    // Static because SetUpTestSuite() needs it before any fixture object exists. It must not be
    // called while `shared` is null.
    static CheckpointImportOptions importOptions() {
        CheckpointImportOptions o;
        o.imageSize = 256;
        o.tokenizerFolder = *shared / "tokenizer";
        return o;
    }
    CheckpointImportOptions options() const { return importOptions(); }

    // In 32-bit floats throughout, as the reference is compared: no 8-bit products.
    StableDiffusionXLPipeline pipeline(const std::vector<std::string>& names) const {
        return StableDiffusionXLPipeline(model, MLModelConfiguration{MLComputeUnits::cpuOnly, nullptr, false}, false, names);
    }

    // Set before the first test and cleared after the last. The path members below dereference it
    // as each fixture object is built, so a fixture cannot exist outside that span.
    static inline TemporaryDirectory* shared = nullptr;
    // Belongs to one test, so file names here may repeat between tests. Names under `controlNets`
    // live for the whole suite and have to differ, or one test would meet another's import.
    TemporaryDirectory dir;
    const fs::path tokenizer = *shared / "tokenizer";
    const fs::path checkpoint = *shared / "xl.safetensors";
    const fs::path model = *shared / "XL";
    const fs::path controlNets = *shared / "controlnets";
};

// Writes the same tensors in three layouts and imports each. The first layout's residuals become
// the baseline for the other two, so this shows that the layouts agree, not that the values are
// right; the reference test covers that.
TEST_F(XLControlNet, EveryLayoutImportsAsAnSDXLControlNetWithTheSameResiduals) {
    const auto tensors = testsupport::controlNetTensors(tinyXL, at::kHalf, 41);
    testsupport::writeSafeTensors(dir / "canny-xl.safetensors", tensors);
    testsupport::writeControlNetFolder(tensors, dir / "folder");
    testsupport::writeControlNetFolder(tensors, dir / "folder-fp16", /*fp16Name=*/true);
    const StepInputs inputs(5);
    std::optional<std::vector<NamedArrays>> first;
    for (const auto& [input, name] : {std::pair{dir / "canny-xl.safetensors", "original"}, std::pair{dir / "folder", "folder"},
                                      std::pair{dir / "folder-fp16", "fp16"}}) {
        SCOPED_TRACE(name);
        const CheckpointSummary summary = importCheckpoint(input, controlNets / (std::string(name) + ".mlmodelc"), options());
        EXPECT_TRUE(summary.controlNet);
        EXPECT_EQ(summary.architecture, CheckpointArchitecture::stableDiffusionXL);
        const fs::path out = controlNets / (std::string(name) + ".mlmodelc");
        EXPECT_EQ(readJson(out / "ImportedModel.json")["architecture"], "Stable Diffusion XL");
        const auto description = readJson(out / "model.json");
        std::map<std::string, nlohmann::json> declared;
        for (const auto& feature : description["inputs"]) declared[feature["name"]] = feature["shape"];
        // 192 is the 64 channels of the first text encoder plus the 128 of the second, and 77 is
        // the number of tokens.
        EXPECT_EQ(declared["encoder_hidden_states"], nlohmann::json({2, 192, 1, 77})) << "both encoders' states joined";
        EXPECT_EQ(declared["text_embeds"], nlohmann::json({2, 128})) << "the pooled text";
        EXPECT_EQ(declared["time_ids"], nlohmann::json({2, 6})) << "the size conditioning";
        // The skips come from input blocks 0 to 5: the first convolution, two residual blocks, a
        // downsampling, and two residual blocks with attention. The middle block adds the seventh
        // output.
        EXPECT_EQ(description["outputs"].size(), 7u) << "six skips and the middle";

        const auto p = pipeline({name});
        const ControlNet& controlNet = *p.controlNet();
        // The control image is embedded once, apart from the denoising call. That one embedding is
        // then joined to itself so that both guidance rows see the same control.
        const auto embedded = controlNet.embedControlImages({arrayOf(inputs.image)}).front();
        const auto residuals =
            controlNet.execute({arrayOf(inputs.sample)}, inputs.timestep, inputs.modelHidden(),
                               {MLShapedArray<float>::concatenating({embedded, embedded}, 0)}, {1.0f},
                               {{"text_embeds", arrayOf(inputs.pooled)}, {"time_ids", arrayOf(inputs.timeIds)}});
        // Only the first layout gets here without a baseline; it stores its residuals and skips
        // the comparison, which would be with itself.
        if (!first) {
            first = residuals;
            continue;
        }
        // An absolute bound, much tighter than the one against the reference, since the same
        // weights run through the same code. An output name the first layout lacked makes at()
        // throw.
        for (const auto& [output, value] : residuals[0]) EXPECT_LE(importtest::largestDifference(value, first->at(0).at(output)), 1e-5) << output;
    }
}

// The residuals and a controlled step against a reference forward written apart from the
// importer (float64, diffusers' architecture and names), for the full ControlNet and for the
// smaller variants people publish, their structure read from the weights alone.
TEST_F(XLControlNet, ResidualsAndAControlledStepMatchTheReference) {
    // The message is empty when Python with torch can be run. Otherwise the test is skipped with
    // the reason, since there would be no reference values to compare with.
    if (const std::string missing = testsupport::torchSaveMissing(); !missing.empty()) GTEST_SKIP() << missing;
    // The reference takes the UNet under diffusers' names, so the single-file checkpoint is first
    // written out as a folder layout. Both sides then start from the same weights.
    testsupport::writeMultiFolderLayout(testsupport::readSafeTensors(checkpoint), dir / "xl-folders", tokenizer);
    const fs::path unetWeights = dir / "xl-folders" / "unet" / "diffusion_pytorch_model.fp16.safetensors";
    const auto tensors = testsupport::controlNetTensors(tinyXL, at::kHalf, 42);
    struct Row {
        std::string name;
        std::string dropped;  // original-layout names left out
        float scale;
        const char* why;
    };
    // The patterns cut at different depths. For block 4, "fewer-layers" removes
    // input_blocks.4.1.transformer_blocks.1 and keeps layer 0, "no-layers" removes both layers but
    // keeps the projections around them, and "small" removes all of input_blocks.4.1. The middle
    // block is touched only by "fewer-layers" and "plain-middle".
    const std::vector<Row> rows{
        {"full", "", 1.0f, "every block as the UNet has it"},
        {"scaled", "", 0.35f, "the conditioning scale multiplies every residual"},
        {"fewer-layers", R"(\.(input_blocks\.[45]|middle_block)\.1\.transformer_blocks\.1\.)", 1.0f,
         "one transformer layer where the UNet has two"},
        {"small", R"(\.input_blocks\.[45]\.1\.)", 1.0f, "no attention in the down path"},
        {"plain-middle", R"(\.middle_block\.[12]\.)", 1.0f, "a middle of one residual block"},
        {"no-layers", R"(\.input_blocks\.[45]\.1\.transformer_blocks\.)", 1.0f, "transformers of no layers still project in and out"},
    };
    const StepInputs inputs(6);
    inputs.write(dir / "inputs.safetensors");
    // One reference run for every row, one pipeline with every ControlNet (a scale of 0 leaves a
    // model out).
    std::string arguments = unetWeights.string() + " " + (dir / "inputs.safetensors").string();
    // Filled in row order. Position k later means the same ControlNet in `names`, `images` and
    // `scales`, so these must stay in step with `rows`.
    std::vector<std::string> names;
    for (const auto& row : rows) {
        const auto variant = without(tensors, row.dropped);
        // The sizes may be equal only when nothing was to be dropped. A pattern that matched no
        // tensor would otherwise leave the full ControlNet in place and the row would pass without
        // testing its variant.
        ASSERT_EQ(variant.size() == tensors.size(), row.dropped.empty()) << row.name;
        testsupport::writeControlNetFolder(variant, dir / row.name);
        importCheckpoint(dir / row.name, controlNets / ("reference-" + row.name + ".mlmodelc"), options());
        names.push_back("reference-" + row.name);
        // Each row adds three arguments: the weights to read, the file to write and the scale,
        // which to_string passes as "0.350000" for 0.35. The arguments are joined by spaces into
        // one string.
        arguments += " " + (dir / row.name / "diffusion_pytorch_model.safetensors").string() + " " +
                     (dir / (row.name + "-reference.safetensors")).string() + " " + std::to_string(row.scale);
    }
    // Stops the test on a nonzero exit code, because the loop below reads the files this run
    // writes.
    ASSERT_EQ(testsupport::runTorchPython(referenceProgram(), dir.path(), arguments), 0);

    const auto p = pipeline(names);
    const ControlNet& controlNet = *p.controlNet();
    const MLShapedArray<float> pooled = arrayOf(inputs.pooled), timeIds = arrayOf(inputs.timeIds);
    std::vector<MLShapedArray<float>> images;
    // The image is given once per ControlNet and one embedding comes back for each, in the order
    // of `names`. Each is doubled for the two guidance rows.
    for (const auto& embedded : controlNet.embedControlImages(std::vector(rows.size(), arrayOf(inputs.image)))) {
        images.push_back(MLShapedArray<float>::concatenating({embedded, embedded}, 0));
    }
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const Row& row = rows[k];
        SCOPED_TRACE(row.name + ": " + row.why);
        // Holds the residuals under their output names, together with "noise_pred" and
        // "plain_noise_pred", the reference's noise with and without control.
        std::map<std::string, MLShapedArray<float>> expected;
        for (const auto& t : testsupport::readSafeTensors(dir / (row.name + "-reference.safetensors"))) expected.emplace(t.name, arrayOf(t.value));
        // Only ControlNet k gets a scale other than 0, so the residuals are its alone. For
        // "scaled", k = 1 and the scales are 0, 0.35, 0, 0, 0, 0.
        std::vector<float> scales(rows.size(), 0.0f);
        scales[k] = row.scale;
        const auto residuals = controlNet.execute({arrayOf(inputs.sample)}, inputs.timestep, inputs.modelHidden(), images, scales,
                                                  {{"text_embeds", pooled}, {"time_ids", timeIds}});
        // One set of residuals for the one latent array passed in. This and the next check end the
        // test on failure, because element 0 is read straight after.
        ASSERT_EQ(residuals.size(), 1u);
        ASSERT_EQ(residuals[0].size(), 7u);
        for (const auto& [name, value] : residuals[0]) {
            ASSERT_TRUE(expected.count(name)) << name;
            ASSERT_EQ(value.shape(), expected.at(name).shape()) << name;
            EXPECT_LE(relativeDifference(value, expected.at(name)), 2e-4) << name;
        }
        // Feeds the residuals just checked into the imported UNet. Residuals that are right but
        // added at the wrong skip would pass the loop above and fail here.
        const auto noise = p.unet().predictNoise({arrayOf(inputs.sample)}, inputs.timestep, inputs.modelHidden(), pooled, timeIds, residuals);
        EXPECT_LE(relativeDifference(noise.at(0), expected.at("noise_pred")), 2e-4);
        // Looks at the reference alone: control has to move its noise by more than 1 %, fifty
        // times the tolerance used above. Without this, a UNet that ignored the residuals could
        // still pass if their effect were tiny.
        EXPECT_GT(relativeDifference(expected.at("plain_noise_pred"), expected.at("noise_pred")), 1e-2) << "the control matters";
    }
}

// Merges a control LoRA into the UNet of a checkpoint apart from the importer, as ComfyUI's loader
// does: the ControlNet takes every UNet weight of the parts it shares, then the file's whole ones,
// and each pair of factors adds up·down to its weight, in the model's 16 bits.
//
//   CHECKPOINT CONTROL_LORA OUTPUT  (OUTPUT in the original layout, "control_model.…")
const char* const referenceControlLoRAMerge = R"(import struct
TYPES = {'F32': torch.float32, 'F16': torch.float16, 'BF16': torch.bfloat16}
def read(path):
    data = open(path, 'rb').read()
    length = struct.unpack('<Q', data[:8])[0]
    header = json.loads(data[8:8 + length])
    out = {}
    for name, entry in header.items():
        if name == '__metadata__':
            continue
        begin, end = entry['data_offsets']
        raw = bytearray(data[8 + length + begin:8 + length + end])
        dtype = TYPES[entry['dtype']]
        out[name] = (torch.frombuffer(raw, dtype=dtype) if raw else torch.empty(0, dtype=dtype)).reshape(entry['shape'])
    return out
unet, lora = read(sys.argv[1]), read(sys.argv[2])
prefix = 'model.diffusion_model.'
merged = {}
for name, value in unet.items():
    if name.startswith(prefix) and name[len(prefix):].split('.')[0] in ('time_embed', 'label_emb', 'input_blocks', 'middle_block'):
        merged[name[len(prefix):]] = value
for name, value in lora.items():
    if name == 'lora_controlnet' or name.endswith('.down'):
        continue
    if name.endswith('.up'):
        stem = name[:-len('.up')]
        weight = merged[stem + '.weight']
        change = value.float().flatten(1) @ lora[stem + '.down'].float().flatten(1)
        merged[stem + '.weight'] = (weight.float() + change.reshape(weight.shape)).half()
    else:
        merged[name] = value
header, blobs, offset = {}, [], 0
for name, value in merged.items():
    blob = value.half().contiguous().numpy().tobytes()
    header['control_model.' + name] = {'dtype': 'F16', 'shape': list(value.shape), 'data_offsets': [offset, offset + len(blob)]}
    blobs.append(blob)
    offset += len(blob)
text = json.dumps(header).encode()
text += b' ' * (-len(text) % 8)
open(sys.argv[3], 'wb').write(struct.pack('<Q', len(text)) + text + b''.join(blobs))
)";

// A control LoRA is imported at the ControlNet door as its changes alone, made into a ControlNet
// with the model's own UNet weights the first time they run together, and then steers as the
// ControlNet the reference merges and runs.
TEST_F(XLControlNet, AControlLoRAMadeWithTheModelsUnetMatchesTheReference) {
    if (const std::string missing = testsupport::torchSaveMissing(); !missing.empty()) GTEST_SKIP() << missing;
    // The last argument is the rank of the factors, 4 here; the second file further down has rank
    // 2 and another seed, so both its shapes and its values differ.
    testsupport::writeSafeTensors(dir / "control-lora.safetensors", testsupport::controlLoRATensors(tinyXL, at::kHalf, 47, 4));
    const CheckpointSummary summary = importCheckpoint(dir / "control-lora.safetensors", controlNets / "depth-lora.mlmodelc", options());
    EXPECT_TRUE(summary.controlNet);
    EXPECT_TRUE(summary.controlLoRA);
    EXPECT_EQ(summary.architecture, CheckpointArchitecture::stableDiffusionXL);
    const fs::path imported = controlNets / "depth-lora.mlmodelc";
    EXPECT_TRUE(fs::is_regular_file(imported / "ControlLoRA.safetensors"));
    EXPECT_FALSE(fs::exists(imported / "model.pt")) << "no graph before a model makes it";
    EXPECT_EQ(readJson(imported / "ImportedModel.json")["controlNet"], true) << "listed with the ControlNets";
    // The constructor itself has to throw, since nothing is run on the pipeline. The failure line
    // is reached only if it returns.
    try {
        pipeline({"depth-lora"});
        ADD_FAILURE() << "ran before the model made it";
    } catch (const MLModelError& e) {
        EXPECT_NE(std::string(e.what()).find("control LoRA 'depth-lora' has not been made"), std::string::npos) << e.what();
    }
    // The second name has no import behind it and must be passed over without an exception,
    // leaving the first to be made as usual.
    provideControlLoRAs(model, {"depth-lora", "no-such-controlnet"});
    const fs::path made = controlNetMadeFor(model, imported);
    // If both paths were the same, the checks that follow would be looking at the import and not
    // at a ControlNet made from it.
    ASSERT_NE(made, imported);
    EXPECT_TRUE(fs::is_regular_file(made / "model.json"));
    EXPECT_EQ(made.parent_path(), model / "ControlLoRAs") << "kept in the model's own folder, not the shared one";

    testsupport::writeMultiFolderLayout(testsupport::readSafeTensors(checkpoint), dir / "xl-folders", tokenizer);
    // The reference takes two runs. This one merges the factors into the checkpoint's UNet weights
    // and writes them in the original layout; they are then rewritten as a ControlNet folder,
    // which the second run takes like any other ControlNet.
    ASSERT_EQ(testsupport::runTorchPython(referenceControlLoRAMerge, dir.path(),
                                          checkpoint.string() + " " + (dir / "control-lora.safetensors").string() + " " +
                                              (dir / "merged.safetensors").string()),
              0);
    testsupport::writeControlNetFolder(testsupport::readSafeTensors(dir / "merged.safetensors"), dir / "merged");
    const StepInputs inputs(8);
    inputs.write(dir / "inputs.safetensors");
    ASSERT_EQ(testsupport::runTorchPython(referenceProgram(), dir.path(),
                                          (dir / "xl-folders" / "unet" / "diffusion_pytorch_model.fp16.safetensors").string() + " " +
                                              (dir / "inputs.safetensors").string() + " " +
                                              (dir / "merged" / "diffusion_pytorch_model.safetensors").string() + " " +
                                              (dir / "reference.safetensors").string() + " 1.0"),
              0);
    std::map<std::string, MLShapedArray<float>> expected;
    for (const auto& t : testsupport::readSafeTensors(dir / "reference.safetensors")) expected.emplace(t.name, arrayOf(t.value));

    // The same call threw before provideControlLoRAs() had run. Only the name is given, so the
    // pipeline has to find the made ControlNet by itself.
    const auto p = pipeline({"depth-lora"});
    const ControlNet& controlNet = *p.controlNet();
    const MLShapedArray<float> pooled = arrayOf(inputs.pooled), timeIds = arrayOf(inputs.timeIds);
    const auto embedded = controlNet.embedControlImages({arrayOf(inputs.image)}).front();
    const auto residuals = controlNet.execute({arrayOf(inputs.sample)}, inputs.timestep, inputs.modelHidden(),
                                              {MLShapedArray<float>::concatenating({embedded, embedded}, 0)}, {1.0f},
                                              {{"text_embeds", pooled}, {"time_ids", timeIds}});
    ASSERT_EQ(residuals.size(), 1u);
    ASSERT_EQ(residuals[0].size(), 7u);
    for (const auto& [name, value] : residuals[0]) {
        ASSERT_TRUE(expected.count(name)) << name;
        EXPECT_LE(relativeDifference(value, expected.at(name)), 2e-4) << name;
    }
    const auto noise = p.unet().predictNoise({arrayOf(inputs.sample)}, inputs.timestep, inputs.modelHidden(), pooled, timeIds, residuals);
    EXPECT_LE(relativeDifference(noise.at(0), expected.at("noise_pred")), 2e-4);

    // Imported again under its name (another file), it is made again and the first one goes.
    fs::remove_all(imported);
    testsupport::writeSafeTensors(dir / "control-lora-2.safetensors", testsupport::controlLoRATensors(tinyXL, at::kHalf, 48, 2));
    importCheckpoint(dir / "control-lora-2.safetensors", imported, options());
    provideControlLoRAs(model, {"depth-lora"});
    // `made` still holds the first path. The name and the model are unchanged, so a path that
    // differs shows that the location also depends on which import it was made from.
    EXPECT_NE(controlNetMadeFor(model, imported), made);
    EXPECT_TRUE(fs::is_regular_file(controlNetMadeFor(model, imported) / "model.json"));
    EXPECT_FALSE(fs::exists(made)) << "the first one's ControlNet is of no further use";
}

// A control LoRA that cannot be made into a ControlNet is refused by name: at the door when the
// file says so itself, when a model makes it when only the model's UNet can tell.
TEST_F(XLControlNet, AControlLoRAThatCannotBeMadeIsRefusedByName) {
    const auto good = testsupport::controlLoRATensors(tinyXL, at::kHalf, 49, 2);
    // Copies the list of tensors before changing it, so each row starts from the good file. The
    // copied entries still share their values with `good`: replacing an entry is local to the
    // copy, while writing into a tensor is not.
    const auto changed = [&](const std::function<void(std::vector<testsupport::NamedTensor>&)>& change) {
        auto tensors = good;
        change(tensors);
        return tensors;
    };
    // Returns a reference to the entry itself, so assigning to the result swaps in another tensor
    // and leaves the old values alone. An unknown name throws, so a row cannot go on with an
    // unchanged file.
    const auto named = [](std::vector<testsupport::NamedTensor>& tensors, const std::string& name) -> at::Tensor& {
        for (auto& t : tensors) {
            if (t.name == name) return t.value;
        }
        throw std::runtime_error("no " + name);
    };
    struct Row {
        std::string file;
        std::vector<testsupport::NamedTensor> tensors;
        // True when importCheckpoint() must refuse the file by itself, false when the import must
        // succeed and only provideControlLoRAs() can find the mismatch.
        bool atTheDoor;
        CheckpointImportError::Kind kind;
        std::string says;
    };
    const std::string factor = "input_blocks.1.0.in_layers.2";
    // The good factors have rank 2. "ranks-apart" gives the down factor 3 rows against the up
    // factor's 2 columns, which the file alone shows to be impossible. "wider" keeps rank 2 but
    // gives the up factor 96 rows: the factors multiply, and only the model's UNet, with 64
    // channels there, shows that the result does not fit.
    const std::vector<Row> rows{
        {"lonely-factor", changed([&](auto& t) { std::erase_if(t, [&](const auto& x) { return x.name == factor + ".down"; }); }), true,
         CheckpointImportError::Kind::partial, "has \"" + factor + ".up\" without \"" + factor + ".down\""},
        {"unplaced", changed([](auto& t) { t.push_back({"output_blocks.0.0.in_layers.0.weight", at::ones({64}, at::kHalf)}); }), true,
         CheckpointImportError::Kind::unsupported, "holds \"output_blocks.0.0.in_layers.0.weight\", which no control LoRA holds"},
        {"ranks-apart", changed([&](auto& t) { named(t, factor + ".down") = at::ones({3, 64, 3, 3}, at::kHalf); }), true,
         CheckpointImportError::Kind::damaged, "do not multiply"},
        {"not-a-number", changed([&](auto& t) {
             // The clone is needed because the element write below changes values in place.
             // Without it the NaN would also land in `good` and in the rows built from it.
             at::Tensor poisoned = named(t, factor + ".up").clone();
             poisoned[0][0][0][0] = NAN;
             named(t, factor + ".up") = poisoned;
         }), true, CheckpointImportError::Kind::damaged,
         "\"" + factor + ".up\" holds values that are not finite"},
        {"sd15", testsupport::controlLoRATensors(tinySD1, at::kHalf, 50, 2), true, CheckpointImportError::Kind::unsupported,
         "control LoRAs run with Stable Diffusion XL models only"},
        {"wider", changed([&](auto& t) { named(t, factor + ".up") = at::ones({96, 2, 1, 1}, at::kHalf); }), false,
         CheckpointImportError::Kind::unsupported, "changes \"" + factor + ".weight\", which this model's UNet has in another shape"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        testsupport::writeSafeTensors(dir / (row.file + ".safetensors"), row.tensors);
        const fs::path imported = controlNets / (row.file + ".mlmodelc");
        try {
            importCheckpoint(dir / (row.file + ".safetensors"), imported, options());
            // Reached only when the import did not throw, which is right only for a row the model
            // has to refuse. Likewise, the failure line below is reached only if both steps
            // accepted the file.
            EXPECT_FALSE(row.atTheDoor) << "imported";
            provideControlLoRAs(model, {row.file});
            ADD_FAILURE() << "made";
        } catch (const CheckpointImportError& e) {
            EXPECT_EQ(e.kind(), row.kind) << e.what();
            EXPECT_NE(std::string(e.what()).find(row.says), std::string::npos) << e.what();
        }
        // A file refused at the door leaves nothing behind, while one refused by the model stays
        // imported and only its made ControlNet must be absent.
        EXPECT_EQ(fs::exists(imported), !row.atTheDoor);
        if (!row.atTheDoor) EXPECT_FALSE(fs::exists(controlNetMadeFor(model, imported))) << "nothing half made is kept";
    }
}

// A tiny SDXL model steered by a ControlNet through the whole pipeline: the weight, start and end
// decide which steps it shapes, and the refiner's steps are never steered.
TEST_F(XLControlNet, WeightStartAndEndSteerTheRun) {
    testsupport::writeSafeTensors(dir / "canny.safetensors", testsupport::controlNetTensors(tinyXL, at::kHalf, 43));
    importCheckpoint(dir / "canny.safetensors", controlNets / "steering.mlmodelc", options());
    // Fixes the prompt, seed, scheduler and step count, so two runs differ only in their guidance
    // or in what the caller changes afterwards. An empty list gives a request without control.
    const auto request = [](std::vector<ControlNetGuidance> guidance) {
        PipelineConfiguration c("a house by a lake");
        c.negativePrompt = "fog";
        c.stepCount = 2;
        c.seed = 9;
        c.schedulerType = StableDiffusionScheduler::dpmSolverMultistepScheduler;
        CGImage image(200, 120);  // fitted to the picture
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, x % 7 < 3 ? 255 : 0, y % 5 < 2 ? 255 : 0, 128, 255);
        }
        // One copy of the image per guidance entry. This has to come before the move on the next
        // line, after which the size of `guidance` can no longer be relied on.
        c.controlNetInputs.assign(guidance.size(), image);
        c.controlNetGuidance = std::move(guidance);
        return c;
    };
    // Throws when there is no picture, which ends the test at once, since the callers go on to
    // compare pixels.
    const auto run = [](const StableDiffusionXLPipeline& p, const PipelineConfiguration& c) {
        const auto images = p.generateImages(c, {});
        if (images.size() != 1 || !images.front()) throw std::runtime_error("no image");
        return *images.front();
    };
    // The largest difference of a single channel value, from 0 to 255. It indexes both images by
    // the length of the first, so they must have the same size, as pictures from the one model do.
    const auto difference = [](const CGImage& a, const CGImage& b) {
        int largest = 0;
        for (std::size_t i = 0; i < a.pixels().size(); ++i) largest = std::max(largest, std::abs(int(a.pixels()[i]) - int(b.pixels()[i])));
        return largest;
    };
    const CGImage plain = run(pipeline({}), request({}));
    const auto controlled = pipeline({"steering"});
    struct Row {
        ControlNetGuidance guidance;
        float guidanceScale;
        bool likePlain;
        const char* why;
    };
    // The three guidance values are weight, start and end. The first two rows must leave the
    // picture as it is without control, one through the weight and the other through an empty
    // range of steps; the last two must change it.
    const std::vector<Row> rows{
        {{0.0f, 0.0f, 1.0f}, 7.5f, true, "weight 0: zero residuals, the plain run"},
        {{1.0f, 0.0f, 0.0f}, 7.5f, true, "an end at 0: no step lies within"},
        {{1.0f, 0.0f, 1.0f}, 7.5f, false, "the whole run"},
        {{1.0f, 0.0f, 1.0f}, 1.0f, false, "guidance 1: the prompt's row alone, the ControlNet's too"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        PipelineConfiguration c = request({row.guidance});
        c.guidanceScale = row.guidanceScale;
        PipelineConfiguration plainRequest = request({});
        plainRequest.guidanceScale = row.guidanceScale;
        // `plain` was made without setting a guidance scale, so it serves as the reference for 7.5
        // as the default value. Another scale changes the picture even without control, so the row
        // with 1 gets an uncontrolled run of its own.
        const CGImage reference = row.guidanceScale == 7.5f ? plain : run(pipeline({}), plainRequest);
        const CGImage image = run(controlled, c);
        // One level out of 255 is left for rounding where the pictures should agree, and more than
        // four is asked for where they should differ, so rounding alone cannot pass for steering.
        if (row.likePlain) {
            EXPECT_LE(difference(image, reference), 1);
        } else {
            EXPECT_GT(difference(image, reference), 4);
        }
    }
    EXPECT_TRUE(fs::exists(model / "ControlledUnet.mlmodelc" / "model.json")) << "the controlled UNet shares the UNet's program";
}

// A ControlNet runs with the family it was made for; the other's pipeline refuses it by name
// before anything loads.
TEST_F(XLControlNet, AControlNetOfTheOtherFamilyIsRefusedByName) {
    testsupport::writeSafeTensors(dir / "xl.safetensors", testsupport::controlNetTensors(tinyXL, at::kHalf, 44));
    importCheckpoint(dir / "xl.safetensors", controlNets / "xl-canny.mlmodelc", options());
    testsupport::writeSafeTensors(dir / "sd1.safetensors", testsupport::controlNetTensors(tinySD1, at::kHalf, 45));
    importCheckpoint(dir / "sd1.safetensors", controlNets / "sd15-canny.mlmodelc", options());
    struct Row {
        // The construction is wrapped in a function so that it happens inside the try block below
        // and not while the table is being built.
        std::function<void()> make;
        std::string says;
    };
    // The second row opens the SDXL folder with the other pipeline class, yet the message expected
    // is about the ControlNet, so that check has to come before any complaint about the base
    // model. The third name would lead out of the ControlNet folder and is refused for its form.
    const std::vector<Row> rows{
        {[&] { pipeline({"sd15-canny"}); }, "ControlNet 'sd15-canny' is for Stable Diffusion 1.x and 2.x models"},
        {[&] { StableDiffusionPipeline(model, {"xl-canny"}, MLModelConfiguration{MLComputeUnits::cpuOnly}); },
         "ControlNet 'xl-canny' is for Stable Diffusion XL models"},
        {[&] { pipeline({"../xl-canny"}); }, "not a plain model name"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.says);
        try {
            row.make();
            ADD_FAILURE() << "made";
        } catch (const PipelineArgumentError& e) {
            // Only PipelineArgumentError is caught. An exception of another type leaves the loop
            // and fails the test, so the type of the refusal is checked along with its words.
            EXPECT_NE(std::string(e.what()).find(row.says), std::string::npos) << e.what();
        }
    }
}

}  // namespace xlcontrolnet

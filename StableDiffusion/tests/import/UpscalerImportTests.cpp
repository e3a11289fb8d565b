// The upscalers people bring: RRDBNet (ESRGAN's two key layouts, Real-ESRGAN's) and SRVGGNetCompact
// files made by python3-torch with random weights, imported and run, against a forward pass
// written here in Python from the published architectures; damaged files refused with one line.

#include "ArrayDifference.h"
#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/UpscalerImport.h>

#include <testsupport/ModelFolder.h>
#include <testsupport/TorchSaveFiles.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

using namespace StableDiffusion;
using testsupport::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

// The reference: the networks as their papers' code states them, under Real-ESRGAN's names, and
// the other layouts' names made from those.
const char* referencePython = R"PY(
import re, struct
import torch.nn.functional as F
torch.manual_seed(11)
def rnd(*shape): return torch.randn(*shape) * 0.1
def conv_params(p, name, cin, cout):
    p[name + '.weight'] = rnd(cout, cin, 3, 3)
    p[name + '.bias'] = rnd(cout)
def c(x, p, n): return F.conv2d(x, p[n + '.weight'], p[n + '.bias'], padding=1)
def lr(x): return F.leaky_relu(x, 0.2)
def rrdb(nf, nb, gc, ups, unshuffle=1):
    p = collections.OrderedDict()
    conv_params(p, 'conv_first', 3 * unshuffle * unshuffle, nf)
    for i in range(nb):
        for k in (1, 2, 3):
            for m in range(1, 6):
                conv_params(p, 'body.%d.rdb%d.conv%d' % (i, k, m), nf + (m - 1) * gc, gc if m < 5 else nf)
    conv_params(p, 'conv_body', nf, nf)
    for u in range(1, ups + 1): conv_params(p, 'conv_up%d' % u, nf, nf)
    conv_params(p, 'conv_hr', nf, nf)
    conv_params(p, 'conv_last', nf, 3)
    return p
def rrdb_forward(p, x, nb, ups, unshuffle=1):
    h, w = x.shape[2], x.shape[3]
    if unshuffle > 1:
        x = F.pixel_unshuffle(F.pad(x, (0, (-w) % unshuffle, 0, (-h) % unshuffle), mode='reflect'), unshuffle)
    feat = c(x, p, 'conv_first')
    trunk = feat
    for i in range(nb):
        y = trunk
        for k in (1, 2, 3):
            xs = [y]
            for m in range(1, 5): xs.append(lr(c(torch.cat(xs, 1), p, 'body.%d.rdb%d.conv%d' % (i, k, m))))
            y = c(torch.cat(xs, 1), p, 'body.%d.rdb%d.conv5' % (i, k)) * 0.2 + xs[0]
        trunk = y * 0.2 + trunk
    feat = feat + c(trunk, p, 'conv_body')
    for u in range(1, ups + 1): feat = lr(c(F.interpolate(feat, scale_factor=2, mode='nearest'), p, 'conv_up%d' % u))
    out = c(lr(c(feat, p, 'conv_hr')), p, 'conv_last')
    s = 2 ** ups // unshuffle
    return out[:, :, :h * s, :w * s]
def esrgan_named(p):
    q = collections.OrderedDict()
    for k, v in p.items():
        k = re.sub(r'^body\.(\d+)\.rdb(\d)', r'RRDB_trunk.\1.RDB\2', k)
        q[k.replace('conv_body.', 'trunk_conv.').replace('conv_up', 'upconv').replace('conv_hr.', 'HRconv.')] = v
    return q
def sequential(p, nb, ups):
    q = collections.OrderedDict()
    for k, v in p.items():
        m = re.match(r'body\.(\d+)\.rdb(\d)\.conv(\d)\.(weight|bias)', k)
        if m:
            q['model.1.sub.%s.RDB%s.conv%s.0.%s' % m.groups()] = v
            continue
        name, kind = k.rsplit('.', 1)
        index = {'conv_first': '0', 'conv_body': '1.sub.%d' % nb, 'conv_hr': str(3 * ups + 2), 'conv_last': str(3 * ups + 4)}.get(name)
        q['model.%s.%s' % (index or str(3 * int(name[len('conv_up'):])), kind)] = v
    return q
def compact(nf, nconv, scale):
    p = collections.OrderedDict()
    for i in range(nconv + 1):
        conv_params(p, 'body.%d' % (2 * i), 3 if i == 0 else nf, nf)
        p['body.%d.weight' % (2 * i + 1)] = torch.rand(nf) * 0.5
    conv_params(p, 'body.%d' % (2 * nconv + 2), nf, 3 * scale * scale)
    return p
def compact_forward(p, x, nconv, scale):
    y = x
    for i in range(nconv + 1): y = F.prelu(c(y, p, 'body.%d' % (2 * i)), p['body.%d.weight' % (2 * i + 1)])
    y = F.pixel_shuffle(c(y, p, 'body.%d' % (2 * nconv + 2)), scale)
    return y + F.interpolate(x, scale_factor=scale, mode='nearest')
def safetensors(d, path):
    header, data = {}, b''
    for k, v in d.items():
        b = v.contiguous().numpy().tobytes()
        header[k] = {'dtype': {torch.float32: 'F32', torch.float16: 'F16'}[v.dtype], 'shape': list(v.shape),
                     'data_offsets': [len(data), len(data) + len(b)]}
        data += b
    h = json.dumps(header).encode()
    h += b' ' * ((8 - len(h) % 8) % 8)
    open(path, 'wb').write(struct.pack('<Q', len(h)) + h + data)
def noise(p): return collections.OrderedDict((k, torch.randn_like(v)) for k, v in p.items())
def halved(p): return collections.OrderedDict((k, v.half()) for k, v in p.items())
def widened(p): return collections.OrderedDict((k, v.float()) for k, v in p.items())
x = torch.rand(1, 3, 13, 11)
x.numpy().tofile('input.raw')
)PY";

struct RunCase {
    const char* name;
    const char* python;  // saves the file `f` and sets `out`, the reference's output for `x`
    UpscalerArchitecture expected;
};

using Kind = UpscalerArchitecture::Kind;

const RunCase runCases[] = {
    {"Real-ESRGAN ×4 in params_ema beside params (the averaged weights are used)",
     "p = rrdb(8, 2, 4, 2)\ntorch.save({'params_ema': p, 'params': noise(p)}, f + '.pth')\nout = rrdb_forward(p, x, 2, 2)",
     {Kind::rrdbNet, 4, 8, 2, 4, 1}},
    {"ESRGAN's named layout ×4, legacy pickle",
     "p = rrdb(8, 1, 6, 2)\ntorch.save(esrgan_named(p), f + '.pth', _use_new_zipfile_serialization=False)\nout = rrdb_forward(p, x, 1, 2)",
     {Kind::rrdbNet, 4, 8, 1, 6, 1}},
    {"ESRGAN's sequential layout ×4",
     "p = rrdb(8, 2, 4, 2)\ntorch.save(sequential(p, 2, 2), f + '.pth')\nout = rrdb_forward(p, x, 2, 2)",
     {Kind::rrdbNet, 4, 8, 2, 4, 1}},
    {"ESRGAN's sequential layout ×2, safetensors",
     "p = rrdb(8, 1, 4, 1)\nsafetensors(sequential(p, 1, 1), f + '.safetensors')\nout = rrdb_forward(p, x, 1, 1)",
     {Kind::rrdbNet, 2, 8, 1, 4, 1}},
    {"Real-ESRGAN ×2 (the input folded by 2; odd sides padded by reflection) in params",
     "p = rrdb(8, 1, 4, 2, 2)\ntorch.save({'params': p}, f + '.pth')\nout = rrdb_forward(p, x, 1, 2, 2)",
     {Kind::rrdbNet, 2, 8, 1, 4, 2}},
    {"SRVGGNetCompact ×4 in params",
     "p = compact(8, 3, 4)\ntorch.save({'params': p}, f + '.pth')\nout = compact_forward(p, x, 3, 4)",
     {Kind::compact, 4, 8, 3, 0, 1}},
    {"SRVGGNetCompact ×3, safetensors",
     "p = compact(6, 2, 3)\nsafetensors(p, f + '.safetensors')\nout = compact_forward(p, x, 2, 3)",
     {Kind::compact, 3, 6, 2, 0, 1}},
    {"SRVGGNetCompact ×2 stored at 16 bits",
     "p = halved(compact(8, 1, 2))\ntorch.save(p, f + '.pth')\nout = compact_forward(widened(p), x, 1, 2)",
     {Kind::compact, 2, 8, 1, 0, 1}},
};

struct RefusalCase {
    const char* name;
    const char* python;  // saves the file `f`
    const char* says;
};

const RefusalCase refusalCases[] = {
    {"a weight RRDBNet does not have",
     "p = rrdb(8, 1, 4, 2)\np['conv_extra.weight'] = rnd(8, 8, 3, 3)\ntorch.save(p, f)",
     "holds the weight \"conv_extra.weight\", which RRDBNet does not have"},
    {"a block past a gap in the trunk",
     "p = rrdb(8, 1, 4, 2)\np['body.3.rdb1.conv1.weight'] = rnd(4, 8, 3, 3)\ntorch.save(p, f)",
     "it has no weight \"body.1.rdb1.conv1.bias\" that RRDBNet ×4 (4 blocks, 8 features) reads"},
    {"a dense layer of another width than the growth",
     "p = rrdb(8, 1, 4, 2)\np['body.0.rdb2.conv3.weight'] = rnd(4, 9, 3, 3)\ntorch.save(p, f)",
     "The weight \"body.0.rdb2.conv3.weight\" has the shape [4, 9, 3, 3] where this architecture needs [4, 16, 3, 3]"},
    {"a missing weight", "p = rrdb(8, 1, 4, 2)\ndel p['conv_hr.bias']\ntorch.save(p, f)", "it has no weight \"conv_hr.bias\""},
    {"an enlargement past a gap", "p = rrdb(8, 1, 4, 1)\nconv_params(p, 'conv_up3', 8, 8)\ntorch.save(p, f)",
     "holds the weight \"conv_up3.bias\", which RRDBNet of these sizes does not have"},
    {"a compact network whose last layer is no RGB picture times a scale",
     "p = compact(8, 1, 2)\np['body.4.weight'] = rnd(10, 8, 3, 3)\np['body.4.bias'] = rnd(10)\ntorch.save(p, f)",
     "its last convolution gives 10 channels"},
    {"an activation of another width than the features",
     "p = compact(8, 1, 2)\np['body.3.weight'] = torch.rand(5)\ntorch.save(p, f)",
     "The weight \"body.3.weight\" has the shape [5] where this architecture needs [8]"},
    {"a sequential layout with a layer out of ESRGAN's sequence",
     "p = sequential(rrdb(8, 1, 4, 2), 1, 2)\np['model.5.weight'] = rnd(8, 8, 3, 3)\ntorch.save(p, f)",
     "do not follow ESRGAN's sequence"},
    {"a grayscale network", "p = rrdb(8, 1, 4, 2)\np['conv_last.weight'] = rnd(1, 8, 3, 3)\np['conv_last.bias'] = rnd(1)\ntorch.save(p, f)",
     "gives 1 channels; only RGB upscalers are taken"},
    {"a LoRA", "torch.save({'lora_unet_down.lora_down.weight': rnd(4, 8)}, f)", "is no ESRGAN or Real-ESRGAN upscaler"},
    {"a pickle that asks to run code", "import os\nclass E:\n    def __reduce__(self): return (os.system, ('true',))\ntorch.save({'x': E()}, f)",
     "asks to run `posix.system`"},
};

}  // namespace

TEST(UpscalerImport, RunsAsTheReferenceNetworkInEveryLayoutAndScale) {
    if (const auto missing = testsupport::torchSaveMissing(); !missing.empty()) GTEST_SKIP() << missing;
    std::string program = referencePython;
    for (std::size_t i = 0; i < std::size(runCases); ++i) {
        std::istringstream lines(runCases[i].python);
        program += "def case" + std::to_string(i) + "(f):\n";
        for (std::string line; std::getline(lines, line);) program += "    " + line + "\n";
        program += "    out.contiguous().numpy().tofile(f + '.raw')\n    json.dump(list(out.shape), open(f + '.json', 'w'))\n";
        program += "case" + std::to_string(i) + "('" + std::to_string(i) + "')\n";
    }
    TemporaryDirectory folder;
    ASSERT_EQ(testsupport::runTorchPython(program, folder.path()), 0);
    const std::vector<float> input = importtest::readFloats(folder / "input.raw");
    ASSERT_EQ(input.size(), 3u * 13 * 11);

    for (std::size_t i = 0; i < std::size(runCases); ++i) {
        const RunCase& row = runCases[i];
        SCOPED_TRACE(row.name);
        const std::string stem = std::to_string(i);
        const fs::path file = fs::exists(folder / (stem + ".pth")) ? folder / (stem + ".pth") : folder / (stem + ".safetensors");
        EXPECT_EQ(inspectUpscaler(file), row.expected);
        const fs::path model = folder / (stem + ".mlmodelc");
        EXPECT_EQ(importUpscaler(file, model), row.expected);
        EXPECT_EQ(importedUpscalerArchitecture(model), row.expected);

        const auto loaded = MLModel::load(model, MLModelConfiguration{MLComputeUnits::cpuOnly, nullptr, /*eightBitProducts=*/false});
        const MLFeatureProvider features({{"input", MLMultiArray(MLShapedArray<float>(input, {1, 3, 13, 11}))}});
        const auto output = loaded->prediction(features);
        const auto* result = output.featureValue("output");
        ASSERT_NE(result, nullptr);
        std::ifstream shapeFile(folder / (stem + ".json"));
        const auto shape = nlohmann::json::parse(shapeFile).get<std::vector<std::int64_t>>();
        const std::vector<std::int64_t> made(result->shape().begin(), result->shape().end());
        EXPECT_EQ(made, (std::vector<std::int64_t>{1, 3, 13 * row.expected.scale, 11 * row.expected.scale}));
        ASSERT_EQ(made, shape);
        const auto values = result->shapedArray<float>();
        const auto expected = importtest::readFloats(folder / (stem + ".raw"));
        ASSERT_EQ(values.scalars().size(), expected.size());
        double worst = 0;
        for (std::size_t k = 0; k < expected.size(); ++k) {
            worst = std::max(worst, std::abs(double(values.scalars()[k]) - expected[k]) / (1e-3 + std::abs(expected[k])));
        }
        EXPECT_LT(worst, 1e-3);
    }
}

TEST(UpscalerImport, RefusesFilesThatAreNoSuchNetworkWithOneLine) {
    if (const auto missing = testsupport::torchSaveMissing(); !missing.empty()) GTEST_SKIP() << missing;
    std::string program = referencePython;
    for (std::size_t i = 0; i < std::size(refusalCases); ++i) {
        std::istringstream lines(refusalCases[i].python);
        program += "def case" + std::to_string(i) + "(f):\n";
        for (std::string line; std::getline(lines, line);) program += "    " + line + "\n";
        program += "case" + std::to_string(i) + "('" + std::to_string(i) + ".pth')\n";
    }
    TemporaryDirectory folder;
    ASSERT_EQ(testsupport::runTorchPython(program, folder.path()), 0);
    for (std::size_t i = 0; i < std::size(refusalCases); ++i) {
        SCOPED_TRACE(refusalCases[i].name);
        const fs::path file = folder / (std::to_string(i) + ".pth");
        const fs::path model = folder / (std::to_string(i) + ".mlmodelc");
        for (const bool writing : {false, true}) {
            try {
                if (writing) importUpscaler(file, model);
                else inspectUpscaler(file);
                ADD_FAILURE() << "not refused";
            } catch (const UpscalerImportError& error) {
                const std::string message = error.what();
                EXPECT_NE(message.find(refusalCases[i].says), std::string::npos) << message;
                EXPECT_TRUE(message.starts_with(file.filename().string() + ": ")) << message;
                EXPECT_EQ(message.find('\n'), std::string::npos) << message;
            }
            EXPECT_FALSE(fs::exists(model));
        }
    }
}

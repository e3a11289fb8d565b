// Models computing on a Vulkan device through the graph executor, against the same models on the
// CPU in 32-bit floats: each operation the importer's graphs use at odd shapes, whole tiny
// pipelines, the choice of "auto", refusals and faults. They run on the CPU-type device (lavapipe)
// named by its name, under the validation layers, and fail on any message those send.

#include "testsupport/Checkpoints.h"
#include "testsupport/ControlNets.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/SDBenchFolder.h"
#include "testsupport/SDModelFolder.h"
#include "VulkanModelTesting.h"

#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/ComputeDevices.h>
#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/StableDiffusionPipeline.h>

#include <pipelines/ControlledUnet.h>
#include <runtime/ModelBackend.h>
#if KAVRO_HAS_VULKAN
#include <runtime/VulkanGraph.h>
#include <runtime/vulkan/UnetStepCosts.h>
#endif

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace StableDiffusion;
using testsupport::Feature;
using testsupport::Parameter;
using testsupport::TemporaryDirectory;
using testsupport::TinyModel;
namespace fs = std::filesystem;

namespace {

using vulkanmodels::on;
using vulkanmodels::relativeDifference;
using vulkanmodels::softwareDevice;

// Random inputs of the declared shapes, image planes `shrink` times smaller; token ids below
// `vocabulary`.
MLFeatureProvider randomInputs(const MLModelDescription& description, std::uint32_t seed, int shrink = 1, int vocabulary = 50) {
    // The values depend only on the seed and the description, so one set of inputs can be made
    // once and given to both the CPU's and the device's model. Other standard libraries may draw
    // other floats from the same seed, which does no harm because results are compared within one
    // run.
    std::mt19937 random(seed);
    MLFeatureProvider inputs;
    for (const auto& input : description.inputs) {
        Shape shape = input.shape;
        if (input.hasImagePlane()) {
            // Integer division, kept at 1 or more so that no side becomes empty: a side of 32
            // shrunk by 3 becomes 10, and a side of 5 shrunk by 8 becomes 1 instead of 0.
            shape[2] = std::max(1, shape[2] / shrink);
            shape[3] = std::max(1, shape[3] / shrink);
        }
        // Token ids may be declared as integers or as floats. Float inputs are recognised by "ids"
        // in their name and get whole numbers, because fractions or negative values would be no
        // valid index into an embedding table.
        const bool ids = input.dataType == MLMultiArrayDataType::int32 || input.name.find("ids") != std::string::npos;
        MLMultiArray array(shape, input.dataType);
        for (std::size_t i = 0; i < array.count(); ++i) {
            if (input.dataType == MLMultiArrayDataType::int32) {
                // The remainder keeps ids in 0 to vocabulary - 1, so 0 to 49 by default. The
                // vocabulary must be above zero and no larger than the model's table.
                static_cast<std::int32_t*>(array.mutableData())[i] = static_cast<std::int32_t>(random() % vocabulary);
            } else if (ids) {
                static_cast<float*>(array.mutableData())[i] = static_cast<float>(random() % vocabulary);
            } else {
                // Anything that is neither int32 nor ids is written as 32-bit floats between -1.5
                // and 1.5. Both signs occur, so operations that treat negative values differently,
                // such as silu or a comparison with zero, are exercised on both sides.
                static_cast<float*>(array.mutableData())[i] = std::uniform_real_distribution<float>(-1.5f, 1.5f)(random);
            }
        }
        inputs.set(input.name, array);
    }
    return inputs;
}

#if KAVRO_HAS_VULKAN
// What the software device has counted of its dispatches.
const runtime::vulkan::KernelCounts& deviceCounts() {
    // Looks the device up by name and returns a reference to the live counters of the shared
    // device, not a snapshot. Callers can therefore clear them before a prediction and read them
    // after it, as long as the model runs on that same shared device.
    const auto instance = runtime::vulkan::sharedInstance();
    for (const auto& d : instance->devices())
        if (d.name == softwareDevice()) return runtime::vulkan::sharedDevice(d.index)->device->counts();
    throw std::runtime_error("no software device");
}
#endif

class VulkanModels : public vulkanmodels::ModelsOnDevice {
protected:
    // The setting belongs to the runtime and not to the fixture, so it would outlast the test that
    // turned it on and change what "auto" takes in the next one. TearDown also runs after a failed
    // assertion, which makes this the place to reset it.
    void TearDown() override {
        runtime::setAutomaticDeviceTakesSoftware(false);
        ModelsOnDevice::TearDown();
    }
};

// One row of the operation table. The body is pasted under a generated "def forward" line, so its
// lines need their indentation and closing newline, and it can use only the declared inputs and
// the weights listed as parameters, which it reads through self.
struct OperationCase {
    const char* name;
    std::string body;  // the forward's body; inputs x (and t, ids where declared)
    std::vector<Feature> inputs;
    std::vector<Parameter> parameters;
};

std::vector<OperationCase> operationCases() {
    // Shortens the rows by fixing all but a weight's name, shape and seed. Each weight in the
    // table has a seed of its own, so two weights of one shape, such as wq and wk, do not hold the
    // same values and a mix-up between them shows in the result.
    auto uniform = [](const char* name, std::vector<std::int64_t> shape, std::uint64_t seed) {
        return Parameter{name, std::move(shape), 0, 0.5, seed};
    };
    // Names carry meaning here. Each becomes a folder name, so they must differ, and the test
    // picks its dispatch checks by the prefix "attention" and by the names sumsInProducts and
    // pixelsAsRows; renaming such a row would silently drop its checks. Shapes are mostly small
    // and uneven so that swapped axes show: "attention" splits 7 rows of width 8 into 2 heads of
    // 4, giving 4 x 7 x 4 for a batch of 2.
    return {
        {"linear", "    return torch.linear(x, self.w, self.b)\n", {{"x", {2, 3, 7}}}, {uniform("w", {5, 7}, 1), uniform("b", {5}, 2)}},
        {"linearOneRow", "    return torch.linear(x, self.w)\n", {{"x", {1, 1, 33}}}, {uniform("w", {65, 33}, 3)}},
        {"conv3x3", "    return torch.conv2d(x, self.w, self.b, [1, 1], [1, 1])\n", {{"x", {1, 3, 9, 7}}},
         {uniform("w", {5, 3, 3, 3}, 4), uniform("b", {5}, 5)}},
        {"convStride2Padded", "    return torch.conv2d(torch.constant_pad_nd(x, [0, 1, 0, 1], 0.0), self.w, self.b, [2, 2], [0, 0])\n",
         {{"x", {2, 4, 7, 6}}}, {uniform("w", {3, 4, 3, 3}, 6), uniform("b", {3}, 7)}},
        {"conv1x1", "    return torch.conv2d(x, self.w, self.b)\n", {{"x", {1, 6, 5, 5}}}, {uniform("w", {4, 6, 1, 1}, 8), uniform("b", {4}, 9)}},
        {"attention",
         "    b, n, c = x.shape\n"
         "    q = torch.linear(x, self.wq).view(b, n, 2, 4).transpose(1, 2).reshape(b * 2, n, 4)\n"
         "    k = torch.linear(x, self.wk).view(b, n, 2, 4).transpose(1, 2).reshape(b * 2, n, 4)\n"
         "    v = torch.linear(x, self.wv).view(b, n, 2, 4).transpose(1, 2).reshape(b * 2, n, 4)\n"
         "    s = torch.matmul(q, k.transpose(1, 2)) * (1.0 / float(4) ** 0.5)\n"
         "    o = torch.matmul(torch.softmax(s, -1), v)\n"
         "    return o.view(b, 2, n, 4).transpose(1, 2).reshape(b, n, 8)\n",
         {{"x", {2, 7, 8}}},
         {uniform("wq", {8, 8}, 10), uniform("wk", {8, 8}, 11), uniform("wv", {8, 8}, 12)}},
        {"attentionHeads",
         "    q = torch.linear(x, self.wq).view(2, 5, 3, 4).transpose(1, 2)\n"
         "    kv = torch.linear(x, self.wk).view(2, 5, 3, 8).transpose(1, 2)\n"
         "    k, v = kv.chunk(2, -1)\n"
         "    return torch.matmul(torch.softmax(torch.matmul(q, k.transpose(2, 3)) / 2.0, -1), v).transpose(1, 2).flatten(2)\n",
         {{"x", {2, 5, 8}}},
         {uniform("wq", {12, 8}, 21), uniform("wk", {24, 8}, 22)}},
        {"attentionCausalMask",
         "    b, n, c = x.shape\n"
         "    mask = torch.full([n, n], float(\"-inf\")).triu(1)\n"
         "    q = torch.linear(x, self.wq).view(b, n, 2, 4).transpose(1, 2)\n"
         "    k = torch.linear(x, self.wk).view(b, n, 2, 4).transpose(1, 2)\n"
         "    v = torch.linear(x, self.wv).view(b, n, 2, 4).transpose(1, 2)\n"
         "    p = torch.softmax(torch.matmul(q, k.transpose(2, 3)) * 0.5 + mask, -1)\n"
         "    return torch.matmul(p, v).transpose(1, 2).reshape(b, n, 8)\n",
         {{"x", {2, 19, 8}}},
         {uniform("wq", {8, 8}, 23), uniform("wk", {8, 8}, 24), uniform("wv", {8, 8}, 25)}},
        {"attentionDeviceBias",
         "    b, n, c = x.shape\n"
         "    q = torch.linear(x, self.wq).view(b, n, 2, 4).transpose(1, 2)\n"
         "    k = torch.linear(x, self.wk).view(b, n, 2, 4).transpose(1, 2)\n"
         "    bias = torch.linear(x, self.wb).view(b, 1, n, n)\n"
         "    return torch.matmul(torch.softmax(torch.matmul(q, k.transpose(2, 3)) + bias, -1), k).transpose(1, 2).flatten(2)\n",
         {{"x", {2, 5, 8}}},
         {uniform("wq", {8, 8}, 26), uniform("wk", {8, 8}, 27), uniform("wb", {5, 8}, 28)}},
        {"sumsInProducts",
         "    h = torch.conv2d(x, self.wc, self.bc, [1, 1], [1, 1])\n"
         "    h = h + torch.linear(torch.silu(t), self.we, self.be).unsqueeze(2).unsqueeze(3)\n"
         "    r = torch.conv2d(h, self.ws, self.bs) + x\n"
         "    rows = r.flatten(2)\n"
         "    return rows + torch.linear(rows, self.wl, self.bl)\n",
         {{"x", {2, 4, 9, 7}}, {"t", {2, 6}}},
         {uniform("wc", {4, 4, 3, 3}, 29), uniform("bc", {4}, 30), uniform("we", {4, 6}, 31), uniform("be", {4}, 32),
          uniform("ws", {4, 4, 1, 1}, 33), uniform("bs", {4}, 34), uniform("wl", {63, 63}, 35), uniform("bl", {63}, 36)}},
        {"sumsThatBroadcastTheProduct",
         "    a = torch.conv2d(x[0:1], self.w, self.b) + x\n"
         "    return a.flatten(2) + (torch.linear(x.flatten(2), self.wl) + x.flatten(2)[:, 0:1])\n",
         {{"x", {2, 3, 4, 3}}},
         {uniform("w", {3, 3, 1, 1}, 37), uniform("b", {3}, 38), uniform("wl", {12, 12}, 39)}},
        {"pixelsAsRows",
         "    h = torch.conv2d(x, self.w1, self.b1)\n"
         "    h = torch.layer_norm(h.permute(0, 2, 3, 1).reshape(2, 20, 6), [6], self.g, self.b, 1e-05)\n"
         "    c = h.reshape(2, 4, 5, 6).permute(0, 3, 1, 2)\n"
         "    s = torch.conv2d(c, self.w2, self.b2) + x\n"
         "    return torch.conv2d(c, self.w3, self.b3, [1, 1], [1, 1]) + s\n",
         {{"x", {2, 3, 4, 5}}},
         {uniform("w1", {6, 3, 1, 1}, 40), uniform("b1", {6}, 41), uniform("g", {6}, 42), uniform("b", {6}, 43),
          uniform("w2", {3, 6, 1, 1}, 44), uniform("b2", {3}, 45), uniform("w3", {3, 6, 3, 3}, 46), uniform("b3", {3}, 47)}},
        {"baddbmm", "    return torch.baddbmm(x, x, x.transpose(1, 2), beta=0.5, alpha=2.0)\n", {{"x", {3, 5, 5}}}, {}},
        {"groupNormSiLU", "    return torch.silu(torch.group_norm(x, 4, self.g, self.b, 1e-05))\n", {{"x", {2, 8, 5, 3}}},
         {uniform("g", {8}, 13), uniform("b", {8}, 14)}},
        {"layerNorm", "    return torch.layer_norm(x, [12], self.g, self.b, 1e-05)\n", {{"x", {2, 5, 12}}},
         {uniform("g", {12}, 15), uniform("b", {12}, 16)}},
        {"gatedGelu", "    a, gate = torch.linear(x, self.w, self.b).chunk(2, -1)\n    return a * torch.gelu(gate)\n", {{"x", {1, 5, 6}}},
         {uniform("w", {10, 6}, 17), uniform("b", {10}, 18)}},
        {"softmaxMiddle", "    return torch.softmax(x, 1) + torch.softmax(x * 3.0, -1)\n", {{"x", {2, 5, 3}}}, {}},
        {"upsampleDouble", "    return torch.upsample_nearest2d(x, [x.size(2) * 2, x.size(3) * 2])\n", {{"x", {1, 2, 4, 3}}}, {}},
        {"upsampleToSize", "    return torch.upsample_nearest2d(x, [7, 5])\n", {{"x", {1, 2, 4, 3}}}, {}},
        {"catSliceStack", "    return torch.stack([torch.cat([x, x[:, 1:3] * 2.0], 1), torch.cat([x[:, 0:1], x, x[:, 2:]], 1)], 2)\n",
         {{"x", {2, 3, 4, 5}}}, {}},
        {"reductions", "    return x.mean([1, 2], True) + x.sum(3, False).unsqueeze(3) - x.mean()\n", {{"x", {2, 3, 4, 5}}}, {}},
        {"averagePool", "    return torch.avg_pool2d(x, [2, 2])\n", {{"x", {1, 3, 6, 4}}}, {}},
        {"views", "    return x.permute(0, 2, 3, 1).reshape(2, -1)[:, 3:9] * 1.5 + x.flatten(1).narrow(1, 2, 6)\n", {{"x", {2, 3, 4, 5}}}, {}},
        {"repeats", "    return torch.repeat_interleave(x, 2, 3).repeat(1, 2, 1, 1) + x.select(1, 0).unsqueeze(1).mean(3, True)\n",
         {{"x", {2, 3, 4, 5}}}, {}},
        {"timestepEmbedding",
         "    freqs = torch.exp(torch.arange(4.0).double() * -0.5)\n"
         "    args = t.double().view(-1, 1) * freqs.view(1, -1)\n"
         "    emb = torch.cat([torch.cos(args), torch.sin(args)], 1).float()\n"
         "    return x + torch.linear(torch.silu(emb), self.w, self.b).unsqueeze(1)\n",
         {{"x", {2, 3, 8}}, {"t", {2}}},
         {uniform("w", {8, 8}, 19), uniform("b", {8}, 20)}},
        {"pointwise", "    return torch.sin(x) * torch.exp(x * 0.1) - torch.cos(x) / (1.0 + torch.sigmoid(x)) + torch.tanh(x).clamp(-0.5, 0.7)"
                      " + torch.rsqrt(x * x + 1.0) - (x * 0.5) ** 2 + (x > 0.2).float() - 1.0 / (2.0 + x) + torch.neg(x)\n",
         {{"x", {3, 5, 7}}}, {}},
        {"geluTanh", "    return torch.gelu(x * 8.0, approximate='tanh') + torch.gelu(x, approximate='tanh')\n", {{"x", {3, 5, 7}}}, {}},
        {"where", "    return torch.where(x > 0.3, x * 2.0, torch.zeros_like(x) - 1.0) + torch.where(x < 0.0, t.view(1, 1, 2), x)\n",
         {{"x", {3, 4, 2}}, {"t", {2}}}, {}},
        {"pooledToken", "    return x[torch.arange(2), torch.argmax(ids, 1)]\n", {{"x", {2, 5, 6}}, {"ids", {2, 5}, "int32"}}, {}},
        {"skipList",
         "    skips = [x]\n    y = x * 2.0\n    skips.append(y)\n    z = torch.cat([y, skips.pop()], 1)\n"
         "    return torch.cat([z, skips.pop()], 1)\n",
         {{"x", {1, 2, 3, 3}}}, {}},
    };
}

TEST_F(VulkanModels, EachOperationAgreesWithTheCpu) {
    for (const auto& c : operationCases()) {
        SCOPED_TRACE(c.name);
        // The argument list follows the order of the declared inputs. For "where", with inputs x
        // and t, the finished text begins "def forward(self, x, t):".
        std::string signature = "def forward(self";
        for (const auto& input : c.inputs) signature += ", " + input.name;
        // The output is declared as y with shape {1} in every row, whatever the body returns;
        // "linear" for instance gives 2 x 3 x 5. The comparison below works on the arrays the two
        // predictions return.
        const fs::path folder = testsupport::writeModelFolder(dir_ / (std::string(c.name) + ".mlmodelc"),
                                                              TinyModel{signature + "):\n" + c.body, c.inputs, {{"y", {1}}}, c.parameters});
        const auto cpu = MLModel::load(folder, on("cpu"));
        const auto gpu = MLModel::load(folder, on(device_));
        EXPECT_EQ(cpu->deviceName(), "CPU");
        // A model can end up on the CPU when a device cannot be used. Without this check such a
        // model would be compared with the CPU's own results and would pass without testing
        // anything.
        EXPECT_EQ(gpu->deviceName(), device_);
        const MLFeatureProvider inputs = randomInputs(cpu->modelDescription(), 7);
        const auto want = cpu->prediction(inputs);
#if KAVRO_HAS_VULKAN
        auto& counts = const_cast<runtime::vulkan::KernelCounts&>(deviceCounts());
        // Cleared after loading and just before the predictions, so that the counts checked below
        // come from this row's two calls and not from an earlier row. The cast is needed because
        // deviceCounts returns a const reference.
        counts.clear();
#endif
        // Twice: the second call reuses the buffers the first planned.
        for (int call = 0; call < 2; ++call) {
            const auto got = gpu->prediction(inputs);
            EXPECT_LT(relativeDifference(*got.featureValue("y"), *want.featureValue("y")), 2e-5) << "call " << call;
        }
#if KAVRO_HAS_VULKAN
        // Attention runs fused: the scores are never written, so no softmax of its own runs, and
        // its heads are read and written in place, so nothing is copied around it.
        if (std::string(c.name).starts_with("attention")) {
            // Two calls with one fused dispatch each make two. The absent kernels are looked up
            // with count, which does not add an entry as the square brackets would.
            EXPECT_EQ(counts["attention_f32"].dispatches, 2u);
            EXPECT_EQ(counts.count("softmax_f32"), 0u);
            EXPECT_EQ(counts.count("strided_f32"), 0u);
        }
        // Sums after products are made by the products as they write (the timestep's projection
        // moved before the convolution it is added to); none runs as a pass of its own.
        // Convolutions read and write channels-last views in place (a transformer's pixels as rows).
        if (std::string(c.name) == "sumsInProducts" || std::string(c.name) == "pixelsAsRows")
            EXPECT_EQ(counts.count("strided_f32"), 0u);
#endif
    }
}

// Every model an import writes (SD 1.x and SDXL, a ControlNet with its hint encoder, the UNet
// taking its residuals), at an eighth
// of its own size, agrees with the CPU's float32. (SD 2.x's graphs differ from these only in
// layout, not in operations.)
TEST_F(VulkanModels, ImportedModelsAgreeWithTheCpu) {
    // Written before any import, because the import options of both rows point to this folder.
    testsupport::writeSDBenchTokenizer(dir_ / "tokenizer");
    struct Row {
        const char* name;
        testsupport::SDCheckpointSize size;
        bool controlNet;
    };
    const std::vector<Row> rows = {
        {"sd1", testsupport::tinySD1CheckpointSize, true},
        {"sdxl", {{32, 64}, {false, true}, 64, 2, 49408, {32, 32, 32, 32}, false, 6, 64, 2, {1, 1}}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path file = dir_ / (std::string(row.name) + ".safetensors");
        // The checkpoint's weights are stored at half precision, which is what lets the check at
        // the end of the row expect 16-bit kernels on a device that has 16-bit storage.
        testsupport::writeSDCheckpoint(file, row.size, at::kHalf, 5);
        CheckpointImportOptions options;
        options.tokenizerFolder = dir_ / "tokenizer";
        options.imageSize = 256;
        options.prediction = PredictionType::epsilon;
        options.testRun = false;
        const fs::path out = dir_ / row.name;
        importCheckpoint(file, out, options);
        // The order matters: the ControlNet is imported into a folder inside the model's own
        // output, and provideControlledUnet then needs both the imported model and the ControlNet
        // to write the UNet that takes residuals.
        if (row.controlNet) {
            testsupport::writeSafeTensors(dir_ / "canny.safetensors", testsupport::controlNetTensors(row.size, at::kHalf, 9));
            importCheckpoint(dir_ / "canny.safetensors", out / "controlnet" / "Canny.mlmodelc", options);
            provideControlledUnet(out, out / "controlnet" / "Canny.mlmodelc");
            EXPECT_TRUE(fs::exists(out / "ControlledUnet.mlmodelc" / "model.pt"));
        }
        int models = 0;
        // Gathered over all the models of a row, as one kernel with "_w16" in its name is enough
        // to show that 16-bit weights were used.
        bool sixteen = false;
        // The walk is recursive so that it also reaches the ControlNet in its subfolder. Folders
        // with the right extension but no model.pt are passed over, since there is no program in
        // them to load.
        for (const auto& entry : fs::recursive_directory_iterator(out)) {
            if (entry.path().extension() != ".mlmodelc" || !fs::exists(entry.path() / "model.pt")) continue;
            SCOPED_TRACE(entry.path().filename().string());
            ++models;
            const auto cpu = MLModel::load(entry.path(), on("cpu"));
            const auto gpu = MLModel::load(entry.path(), on(device_));
            // Image planes are cut to an eighth of each side to keep the run short: at 256 pixels
            // the latents are 32 a side, so the model sees 4 x 4. Ids range up to 49407.
            const MLFeatureProvider inputs = randomInputs(cpu->modelDescription(), 9, 8, 49408);
            const auto want = cpu->prediction(inputs);
            const auto got = gpu->prediction(inputs);
#if KAVRO_HAS_VULKAN
            for (const auto& [kernel, count] : deviceCounts()) sixteen = sixteen || kernel.find("_w16") != std::string::npos;
#endif
            for (const auto& output : cpu->modelDescription().outputs)
                EXPECT_LT(relativeDifference(*got.featureValue(output.name), *want.featureValue(output.name)), 1e-3) << output.name;
        }
        // Guards against a walk that finds nothing: without models the loop would make no
        // comparison and the row would pass.
        EXPECT_GE(models, 3);
#if KAVRO_HAS_VULKAN
        // Weights stored at 16 bits stay so on a device that keeps 16-bit values.
        const auto instance = runtime::vulkan::sharedInstance();
        // Checked in both directions: 16-bit kernels must appear where the device has the storage
        // and must not appear where it lacks it.
        for (const auto& d : instance->devices())
            if (d.name == device_) EXPECT_EQ(sixteen, d.storage16Bit);
#endif
    }
}

// The roofline benchmark reckons SD 1.5's step from the UNet's shape; here the same reckoning of
// a small SD 1.x UNet meets what the executor dispatched for it: every kernel's dispatches, FLOPs
// and bytes, so the benchmark's figures are those of the kernels as they run.
TEST_F(VulkanModels, TheStepReckonedFromTheShapeIsWhatTheExecutorDispatches) {
#if KAVRO_HAS_VULKAN
    testsupport::writeSDBenchTokenizer(dir_ / "tokenizer");
    const testsupport::SDCheckpointSize size = testsupport::tinySD1CheckpointSize;
    testsupport::writeSDCheckpoint(dir_ / "sd1.safetensors", size, at::kHalf, 5);
    CheckpointImportOptions options;
    options.tokenizerFolder = dir_ / "tokenizer";
    options.imageSize = 256;
    options.prediction = PredictionType::epsilon;
    options.testRun = false;
    importCheckpoint(dir_ / "sd1.safetensors", dir_ / "sd1", options);
    const auto unet = MLModel::load(dir_ / "sd1" / "Unet.mlmodelc", on(device_));
    // Latents of 10 x 10: no side a multiple of a tile.
    const MLFeatureProvider inputs = randomInputs(unet->modelDescription(), 11, 3);
    auto& counts = const_cast<runtime::vulkan::KernelCounts&>(deviceCounts());
    // Cleared after the model has loaded, so that only the single prediction that follows is
    // counted against the reckoning of one step.
    counts.clear();
    unet->prediction(inputs);

    runtime::vulkan::UnetStepShape shape;
    // Must follow the same arithmetic as the inputs above: 256 / 8 = 32, and 32 / 3 = 10. If the
    // image size or the shrink changes in one place and not the other, every count differs.
    shape.latentSide = 256 / 8 / 3;
    shape.levels.assign(size.unetLevels.begin(), size.unetLevels.end());
    shape.attention = size.attention;
    shape.contextWidth = static_cast<std::uint32_t>(size.textWidth);
    const auto instance = runtime::vulkan::sharedInstance();
    for (const auto& d : instance->devices())
        if (d.name == device_) {
            // Weight storage and tile sizes depend on the device, so the reckoning takes them from
            // the device's description. With fixed values it would match on some hardware only.
            shape.storage = d.storage16Bit ? runtime::vulkan::Storage::float16Weights : runtime::vulkan::Storage::float32;
            shape.tiles = runtime::vulkan::productTilesFor(d);
        }
    runtime::vulkan::KernelCounts reckoned;
    // Folds the list of single dispatches into totals per kernel, the same form in which the
    // device keeps its own counts, so the two can be compared directly.
    for (const auto& cost : runtime::vulkan::unetStepDispatches(shape)) runtime::vulkan::addCost(reckoned, cost);
    // The two reports are compared as text first, so a mismatch prints both tables in full. The
    // loop below then compares the figures themselves, exactly and with no tolerance.
    EXPECT_EQ(runtime::vulkan::countsReport(counts), runtime::vulkan::countsReport(reckoned));
    for (const auto& [kernel, count] : reckoned) {
        SCOPED_TRACE(kernel);
        EXPECT_EQ(counts[kernel].dispatches, count.dispatches);
        EXPECT_EQ(counts[kernel].flops, count.flops);
        EXPECT_EQ(counts[kernel].bytes, count.bytes);
    }
    // The loop walks only the reckoned kernels, so this is what finds a kernel that was dispatched
    // but not reckoned. A reckoned kernel that never ran gets a zero entry from the square
    // brackets in the loop and shows up there instead.
    EXPECT_EQ(counts.size(), reckoned.size());
#endif
}

// Weight changes (LoRAs) merged as a model loads reach the device's weights as they reach the CPU's.
TEST_F(VulkanModels, WeightChangesReachTheDevice) {
    // Stands in for a LoRA: it names the one weight it changes and alters that weight's values in
    // place, as floats, while the model loads.
    struct AddToWeight final : MLWeightChanges {
        std::string identity(const fs::path&) const override { return "plus a quarter"; }
        std::vector<std::string> changedParameters(const fs::path&) const override { return {"w"}; }
        void change(const fs::path&, const std::string&, float* values, const std::vector<std::int64_t>& shape,
                    MLWeightStorage) const override {
            std::int64_t count = 1;
            for (auto s : shape) count *= s;
            // The amount depends on the position: 0, 0.25, 0.5 and then again from 0. Index 4 gets
            // 0.25, because 4 % 3 is 1. Being uneven, it also shows values that were changed in
            // the wrong order, which a constant would not.
            for (std::int64_t i = 0; i < count; ++i) values[i] += 0.25f * float(i % 3);
        }
    };
    const auto changes = std::make_shared<const AddToWeight>();
    const fs::path folder = testsupport::writeModelFolder(
        dir_ / "changed.mlmodelc",
        TinyModel{"def forward(self, x):\n    return torch.linear(x, self.w)\n", {{"x", {1, 3, 4}}}, {{"y", {1}}}, {{"w", {6, 4}, 0, 0.5, 3}}});
    const auto cpu = MLModel::load(folder, on("cpu"), changes);
    const auto gpu = MLModel::load(folder, on(device_), changes);
    // The same folder on the same device without changes. It must differ clearly from the changed
    // result; otherwise the agreement above could come from changes that reached neither model, or
    // from weights shared between the two loads.
    const auto plain = MLModel::load(folder, on(device_), nullptr);
    const MLFeatureProvider inputs = randomInputs(cpu->modelDescription(), 4);
    const auto want = cpu->prediction(inputs);
    EXPECT_LT(relativeDifference(*gpu->prediction(inputs).featureValue("y"), *want.featureValue("y")), 2e-5);
    EXPECT_GT(relativeDifference(*plain->prediction(inputs).featureValue("y"), *want.featureValue("y")), 0.05);
}

// What the executor lacks is refused as the model loads, named; "auto" takes the CPU instead.
TEST_F(VulkanModels, AnOperationItLacksIsRefusedAtLoadByName) {
    const fs::path folder = testsupport::writeModelFolder(
        dir_ / "cumulative.mlmodelc", TinyModel{"def forward(self, x):\n    return torch.cumsum(x, 1)\n", {{"x", {1, 3, 4}}}, {{"y", {1}}}});
    // A device asked for by name does not fall back silently when it lacks an operation: loading
    // throws, and the message must name both the operation and the device. FAIL ends the test at
    // once if the load succeeds.
    try {
        MLModel::load(folder, on(device_));
        FAIL() << "loaded";
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.kind(), MLModelError::Kind::programRefused);
        EXPECT_NE(std::string(e.what()).find("aten::cumsum"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(device_), std::string::npos) << e.what();
    }
    // Needed for the next line to prove anything: without it "auto" passes over the software
    // device and answers "CPU" without ever meeting the unsupported operation.
    runtime::setAutomaticDeviceTakesSoftware(true);
    EXPECT_EQ(MLModel::load(folder, on("auto"))->deviceName(), "CPU");
    // A device that is not there (a GPU since removed) leaves the model on the CPU, said once.
    ::testing::internal::CaptureStdout();
    // Unlike an operation that is lacking on a device that exists, a missing device is no error at
    // this level. The model loads on the CPU, and the user learns of it from one line on standard
    // output.
    EXPECT_EQ(MLModel::load(folder, on("Radeon 9999 that is not here"))->deviceName(), "CPU");
    const std::string told = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(told.find("cumulative.mlmodelc runs on the CPU"), std::string::npos) << told;
}

// "auto" never takes a CPU-type device by itself; allowed to (as a GPU would be), it keeps a
// model whose first call agrees with the CPU's float32 and moves one that does not to the CPU.
TEST_F(VulkanModels, AutomaticChoiceChecksTheFirstCallAgainstTheCpu) {
    // On a machine with a real GPU, "auto" may rightly take it, so the check that it stays on the
    // CPU is made only where there is none.
    bool gpuPresent = false;
    for (const auto& d : computeDevices())
        gpuPresent = gpuPresent || d.kind == ComputeDeviceKind::discreteGPU || d.kind == ComputeDeviceKind::integratedGPU;
    const fs::path agreeing = testsupport::writeModelFolder(
        dir_ / "agreeing.mlmodelc", TinyModel{"def forward(self, x):\n    return torch.silu(x) * 2.0\n", {{"x", {1, 3, 4}}}, {{"y", {1}}}});
    // In double precision on the CPU, the large sum returns x; in the device's floats, it swallows it.
    const fs::path precise = testsupport::writeModelFolder(
        dir_ / "precise.mlmodelc",
        TinyModel{"def forward(self, x):\n    return (x.double() + 1e10 - 1e10).float()\n", {{"x", {1, 3, 4}}}, {{"y", {1}}}});
    // Has to come before the setting below is turned on, as it tests the default behaviour of
    // "auto".
    if (!gpuPresent) EXPECT_EQ(MLModel::load(agreeing, on("auto"))->deviceName(), "CPU");

    runtime::setAutomaticDeviceTakesSoftware(true);
    const auto kept = MLModel::load(agreeing, on("auto"));
    const auto moved = MLModel::load(precise, on("auto"));
    const auto reference = MLModel::load(precise, on("cpu"));
    // Both programs declare the same input x of 1 x 3 x 4, so one set of inputs serves all three
    // models.
    const MLFeatureProvider inputs = randomInputs(kept->modelDescription(), 3);
    kept->prediction(inputs);
    EXPECT_EQ(kept->deviceName(), device_);
    ::testing::internal::CaptureStdout();
    // The disagreement is found during this call and not at load. The call must still return a
    // good answer, and the move to the CPU is announced on standard output while it runs, hence
    // the capture around it.
    const auto first = moved->prediction(inputs);
    const std::string told = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(moved->deviceName(), "CPU");
    EXPECT_NE(told.find("precise.mlmodelc runs on the CPU"), std::string::npos) << told;
    // The first call's answer is the CPU's, and so are the next ones.
    const auto want = reference->prediction(inputs);
    // Exact equality and no tolerance: the answer has to be the CPU's own result, not a device
    // result that happens to be close.
    EXPECT_EQ(relativeDifference(*first.featureValue("y"), *want.featureValue("y")), 0);
    EXPECT_EQ(relativeDifference(*moved->prediction(inputs).featureValue("y"), *want.featureValue("y")), 0);
}

#if KAVRO_HAS_VULKAN
// A fault ends its job with a clear error and nothing else: a lost device is made again for the
// next call, exhausted memory leaves the model on the device, a missing feature moves it to the CPU.
TEST_F(VulkanModels, FaultsEndTheJobAndTheNextCallRuns) {
    using runtime::vulkan::VulkanFault;
    const fs::path folder = testsupport::writeModelFolder(
        dir_ / "faulting.mlmodelc", TinyModel{"def forward(self, x):\n    return torch.linear(torch.silu(x), self.w)\n", {{"x", {1, 3, 4}}},
                                              {{"y", {1}}}, {{"w", {5, 4}, 0, 0.5, 3}}});
    const auto model = MLModel::load(folder, on(device_));
    const MLFeatureProvider inputs = randomInputs(model->modelDescription(), 5);
    const auto want = MLModel::load(folder, on("cpu"))->prediction(inputs);
    struct Row {
        VulkanFault fault;
        MLModelError::Kind kind;
        std::string deviceAfter;
    };
    // All rows share one model, so their order matters. The missing feature comes last because it
    // moves the model to the CPU for good; a row after it would inject a fault into a model that
    // no longer runs on the device.
    for (const Row& row : {Row{VulkanFault::deviceLost, MLModelError::Kind::predictionFailed, device_},
                           Row{VulkanFault::outOfMemory, MLModelError::Kind::allocationFailed, device_},
                           Row{VulkanFault::missingFeature, MLModelError::Kind::predictionFailed, "CPU"}}) {
        SCOPED_TRACE(static_cast<int>(row.fault));
        // The fault strikes once, so the first prediction after it must fail and the second must
        // run normally without the model being loaded again.
        runtime::vulkan::injectFaultOnce(row.fault);
        try {
            model->prediction(inputs);
            ADD_FAILURE() << "the fault passed unnoticed";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), row.kind);
            // The message names the device on which the call failed, also in the row whose model
            // ends up on the CPU.
            EXPECT_NE(std::string(e.what()).find("failed on " + device_), std::string::npos) << e.what();
        }
        ::testing::internal::CaptureStdout();
        // Run under a capture whose text is dropped, since a model that changes device may say so
        // here. The name is read only after this call, and the values must match the CPU's again
        // whichever device made them.
        const auto again = model->prediction(inputs);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(model->deviceName(), row.deviceAfter);
        EXPECT_LT(relativeDifference(*again.featureValue("y"), *want.featureValue("y")), 2e-5);
    }
}
#endif

// The tiny pipelines' pictures through the device agree with the CPU's within one level in
// almost every pixel.
TEST_F(VulkanModels, PipelinePicturesAgreeWithTheCpu) {
    // The folder gets a ControlNet called Canny, which the last row asks for by that name, and an
    // encoder, which the rows that start from an image need to turn it into latents.
    sdfixture::writeFolder(dir_.path(), {.controlNets = {"Canny"}, .encoder = true});
    struct Row {
        const char* name;
        // Applies what is special about a row to a configuration made afresh in the loop, so no
        // row's settings leak into the next. The functions hold the start and mask images by
        // reference, so both must be declared before the rows and outlive them.
        std::function<void(PipelineConfiguration&)> set;
        std::vector<std::string> controlNets;
    };
    const CGImage start = sdfixture::solidImage(200, 60, 90);
    CGImage mask(sdfixture::imageSize, sdfixture::imageSize);
    for (int y = 0; y < sdfixture::imageSize; ++y)
        for (int x = 0; x < sdfixture::imageSize; ++x) {
            // The left half is white and the right half black, so inpainting meets both values of
            // the mask and an edge between them in a single picture.
            const std::uint8_t v = x < sdfixture::imageSize / 2 ? 255 : 0;
            mask.setPixel(x, y, v, v, v, 255);
        }
    const std::vector<Row> rows = {
        {"textToImage", [](PipelineConfiguration&) {}, {}},
        {"imageToImage", [&](PipelineConfiguration& c) { c.startingImage = start; c.strength = 0.6f; }, {}},
        {"inpaint", [&](PipelineConfiguration& c) { c.startingImage = start; c.maskImage = mask; c.strength = 0.8f; }, {}},
        {"controlNet", [&](PipelineConfiguration& c) { c.controlNetInputs = {start}; }, {"Canny"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PipelineConfiguration c("a red cat");
        c.negativePrompt = "blurry";
        c.stepCount = 3;
        // The seed, the prompts and the step count are the same for both pipelines, so any
        // difference between the pictures comes from the device that computed them.
        c.seed = 11;
        row.set(c);
        // New pipelines are built for each row because the ControlNets are given when a pipeline
        // is constructed, not with the configuration.
        StableDiffusionPipeline cpu(dir_.path(), row.controlNets, on("cpu"), true);
        StableDiffusionPipeline gpu(dir_.path(), row.controlNets, on(device_), true);
        const auto want = cpu.generateImages(c, {});
        const auto got = gpu.generateImages(c, {});
        // Asked after the pictures are made, so a pipeline that left the device on the way is
        // noticed. An empty name becomes "", which matches neither device and fails.
        EXPECT_EQ(gpu.computeDeviceName().value_or(""), device_);
        EXPECT_EQ(cpu.computeDeviceName().value_or(""), "CPU");
        // These are fatal checks, because the code below indexes one list by the other's length
        // and reads through both pictures.
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_TRUE(got[i] && want[i]);
            int off = 0, total = 0;
            for (int y = 0; y < want[i]->height(); ++y)
                for (int x = 0; x < want[i]->width(); ++x)
                    for (int channel = 0; channel < 3; ++channel) {
                        ++total;
                        // One level of difference is allowed for rounding to 8 bits. The three
                        // colour channels are compared and alpha is left out.
                        if (std::abs(int(got[i]->pixel(x, y)[channel]) - int(want[i]->pixel(x, y)[channel])) > 1) ++off;
                    }
            // The limit is one value in a thousand, rounded down, and it counts channel values
            // rather than pixels. A 64 x 64 picture has 12,288 values, so 12 may be off; a pixel
            // wrong in all three channels uses up three of them.
            EXPECT_LE(off, total / 1000) << off << " of " << total << " values differ by more than one level";
        }
    }
}

}  // namespace

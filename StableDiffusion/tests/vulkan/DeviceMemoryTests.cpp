// The Vulkan path where memory is short and models are large: tensors beyond the binding and
// allocation limits a device reports, the decoder in tiles where the whole picture would not fit
// its budget, SD3's transformer and T5 on the device. Limits are capped for the tests (lavapipe's
// own are gigabytes) and every result is checked against the CPU's float32, under the validation
// layers.

#include "testsupport/T5TokenizerFiles.h"
#include "testsupport/CheckpointFiles.h"
#include "testsupport/Checkpoints.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/SDBenchFolder.h"
#include "VulkanModelTesting.h"

#include <StableDiffusion/AutoencoderImporter.h>
#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/Decoder.h>
#include <StableDiffusion/ComputeDevices.h>
#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/StableDiffusion3Pipeline.h>

#include <models/WrapperSupport.h>
#if KAVRO_HAS_VULKAN
#include <runtime/VulkanGraph.h>
#endif

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace StableDiffusion;
namespace fs = std::filesystem;

namespace devicememory {

using vulkanmodels::on;
using vulkanmodels::relativeDifference;
using vulkanmodels::valuesOffByMoreThanOne;

#if KAVRO_HAS_VULKAN
// The shared device of that name with its limits capped while this lives; the models a test
// loads meanwhile compute on it.
struct CappedDevice {
    std::shared_ptr<runtime::vulkan::SharedDevice> shared;

    CappedDevice(const std::string& name, const runtime::vulkan::DeviceLimits& limits) {
        for (const auto& d : runtime::vulkan::sharedInstance()->devices())
            if (d.name == name) shared = runtime::vulkan::sharedDevice(d.index);
        shared->device->capLimits(limits);
        shared->device->resetCounts();
    }
    ~CappedDevice() { shared->device->capLimits({}); }

    std::uint64_t dispatches(const std::string& kernelPrefix) const {
        std::uint64_t n = 0;
        for (const auto& [kernel, count] : shared->device->counts())
            if (kernel.starts_with(kernelPrefix)) n += count.dispatches;
        return n;
    }
};
#endif

// Random values in [-1.5, 1.5) for every input of the model.
MLFeatureProvider randomFeatures(const MLModelDescription& description, std::uint32_t seed) {
    std::mt19937 random(seed);
    MLFeatureProvider inputs;
    for (const auto& input : description.inputs) {
        MLMultiArray array(input.shape, MLMultiArrayDataType::float32);
        for (std::size_t i = 0; i < array.count(); ++i)
            static_cast<float*>(array.mutableData())[i] = std::uniform_real_distribution<float>(-1.5f, 1.5f)(random);
        inputs.set(input.name, array);
    }
    return inputs;
}

class DeviceMemory : public vulkanmodels::ModelsOnDevice {};

// SD3 imported with its T5 encoder: the joint transformer, both CLIP encoders, T5 and the
// 16-channel decoder all compute on the device, and the picture agrees with the CPU's float32
// within one level in almost every value.
TEST_F(DeviceMemory, StableDiffusion3PicturesAgreeWithTheCpu) {
    const testsupport::SD3CheckpointSize tiny{64, 2, 16, 1, 1000, {32, 32, 32, 32}, 1};
    const fs::path file = dir_ / "sd3.safetensors";
    testsupport::writeSD3Checkpoint(file, tiny, at::kHalf, 31);
    const fs::path small = dir_ / "small-vocabulary";
    fs::create_directories(small);
    std::ofstream(small / "vocab.json") << R"({"!": 0, "a</w>": 1, "b</w>": 2, "c</w>": 3, "<|startoftext|>": 998, "<|endoftext|>": 999})";
    std::ofstream(small / "merges.txt") << "#version: 0.2\n";
    const fs::path t5Tokenizer = dir_ / "t5-tokenizer";
    testsupport::writeTinyT5Tokenizer(t5Tokenizer);
    testsupport::writeMultiFolderLayout(testsupport::readSafeTensors(file), dir_ / "sd3-layout", small, "epsilon", t5Tokenizer);
    CheckpointImportOptions options;
    options.tokenizerFolder = small;
    options.testRun = false;
    options.imageSize = 256;
    const fs::path folder = dir_ / "SD3";
    importCheckpoint(dir_ / "sd3-layout", folder, options);
    ASSERT_TRUE(fs::exists(folder / "TextEncoderT5.mlmodelc" / "model.pt"));

    // Every model of the folder loads on the device: none is refused for an operation it lacks.
    for (const char* model : {"MultiModalDiffusionTransformer", "TextEncoder", "TextEncoder2", "TextEncoderT5", "VAEDecoder"}) {
        SCOPED_TRACE(model);
        EXPECT_EQ(MLModel::load(folder / (std::string(model) + ".mlmodelc"), on(device_))->deviceName(), device_);
    }

    PipelineConfiguration c("a b c");
    c.negativePrompt = "c";
    c.stepCount = 2;
    c.seed = 9;
    c.schedulerType = StableDiffusionScheduler::discreteFlowScheduler;
    StableDiffusion3Pipeline cpu(folder, on("cpu"));
    StableDiffusion3Pipeline gpu(folder, on(device_));
    const auto want = cpu.generateImages(c, {});
    const auto got = gpu.generateImages(c, {});
    EXPECT_EQ(gpu.computeDeviceName().value_or(""), device_);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(want.size(), 1u);
    ASSERT_TRUE(got[0] && want[0]);
    int total = 0;
    const int off = valuesOffByMoreThanOne(*got[0], *want[0], total);
    EXPECT_LE(off, total / 1000) << off << " of " << total << " values differ by more than one level";
}

#if KAVRO_HAS_VULKAN
// A product's weight beyond the largest buffer the device makes (binding range or allocation,
// whichever is smaller) goes up in parts of whole rows, its bias alike; the product runs once per
// part and the result is the CPU's.
TEST_F(DeviceMemory, WeightsBeyondTheLargestBufferAreSplitAndReadWhole) {
    auto uniform = [](const char* name, std::vector<std::int64_t> shape, std::uint64_t seed) {
        return testsupport::Parameter{name, std::move(shape), 0, 0.5, seed};
    };
    struct Row {
        const char* name;
        std::string body;
        std::vector<testsupport::Feature> inputs;
        std::vector<testsupport::Parameter> parameters;
        runtime::vulkan::DeviceLimits limits;
        const char* kernel;
        std::uint64_t parts;  // per call
    };
    // 200 rows of 64 floats (256 bytes each): 64 rows to a 16 KB buffer, four parts.
    const std::vector<Row> rows = {
        {"linearBindingRange", "    return torch.linear(x, self.w, self.b)\n", {{"x", {1, 3, 64}}},
         {uniform("w", {200, 64}, 1), uniform("b", {200}, 2)}, {.storageBufferRange = 16384}, "matmul", 4},
        {"linearAllocation", "    return torch.linear(x, self.w)\n", {{"x", {2, 3, 64}}}, {uniform("w", {200, 64}, 3)},
         {.memoryAllocationSize = 16384}, "matmul", 4},
        // 40 output channels of 8 x 3 x 3 floats (288 bytes): 14 to a 4 KB buffer, three parts.
        {"convolution", "    return torch.conv2d(x, self.w, self.b, [1, 1], [1, 1])\n", {{"x", {1, 8, 5, 5}}},
         {uniform("w", {40, 8, 3, 3}, 4), uniform("b", {40}, 5)}, {.storageBufferRange = 4096}, "conv2d", 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string signature = "def forward(self";
        for (const auto& input : row.inputs) signature += ", " + input.name;
        const fs::path folder = testsupport::writeModelFolder(
            dir_ / (std::string(row.name) + ".mlmodelc"), testsupport::TinyModel{signature + "):\n" + row.body, row.inputs, {{"y", {1}}}, row.parameters});
        const auto cpu = MLModel::load(folder, on("cpu"));
        const MLFeatureProvider inputs = randomFeatures(cpu->modelDescription(), 5);
        const auto want = cpu->prediction(inputs);
        CappedDevice capped(device_, row.limits);
        const auto gpu = MLModel::load(folder, on(device_));
        for (int call = 0; call < 2; ++call)
            EXPECT_LT(relativeDifference(*gpu->prediction(inputs).featureValue("y"), *want.featureValue("y")), 2e-5) << "call " << call;
        EXPECT_EQ(capped.dispatches(row.kernel), 2 * row.parts);
        // Exhausted memory or a lost device during a call in parts ends that call only.
        for (const auto fault : {runtime::vulkan::VulkanFault::outOfMemory, runtime::vulkan::VulkanFault::deviceLost}) {
            runtime::vulkan::injectFaultOnce(fault);
            EXPECT_THROW(gpu->prediction(inputs), MLModelError);
            ::testing::internal::CaptureStdout();
            const auto again = gpu->prediction(inputs);
            ::testing::internal::GetCapturedStdout();
            EXPECT_EQ(gpu->deviceName(), device_);
            EXPECT_LT(relativeDifference(*again.featureValue("y"), *want.featureValue("y")), 2e-5);
        }
    }
}

// What cannot be split ends the load or the call with an allocation error naming the device and
// the limit, and nothing else: the same model runs once the limit allows it.
TEST_F(DeviceMemory, WhatCannotBeSplitEndsWithAnAllocationError) {
    struct Row {
        const char* name;
        std::string body;
        bool atLoad;
    };
    const std::vector<Row> rows = {
        // A 16 KB weight read by an element-wise product, not a matrix product.
        {"scaledByWeight", "    return x * self.w[0]\n", true},
        // The weight is split, but the 512-float input and output are not.
        {"wideOutput", "    return torch.linear(x, self.w)\n", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path folder = testsupport::writeModelFolder(
            dir_ / (std::string(row.name) + ".mlmodelc"),
            testsupport::TinyModel{"def forward(self, x):\n" + row.body, {{"x", {8, 64}}}, {{"y", {1}}}, {{"w", {64, 64}, 0, 0.5, 7}}});
        const auto cpu = MLModel::load(folder, on("cpu"));
        const MLFeatureProvider inputs = randomFeatures(cpu->modelDescription(), 6);
        {
            CappedDevice capped(device_, {.storageBufferRange = 1024});
            try {
                const auto gpu = MLModel::load(folder, on(device_));
                EXPECT_FALSE(row.atLoad) << "loaded";
                gpu->prediction(inputs);
                ADD_FAILURE() << "ran";
            } catch (const MLModelError& e) {
                EXPECT_EQ(e.kind(), MLModelError::Kind::allocationFailed) << e.what();
                EXPECT_NE(std::string(e.what()).find(device_), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find("binds at once (1024)"), std::string::npos) << e.what();
            }
        }
        const auto gpu = MLModel::load(folder, on(device_));
        EXPECT_LT(relativeDifference(*gpu->prediction(inputs).featureValue("y"), *cpu->prediction(inputs).featureValue("y")), 2e-5);
    }
}
#endif

#if KAVRO_HAS_VULKAN
// Where the whole picture would not fit the device's memory, the decoder decodes in tiles there,
// and its picture is the CPU's decoded in the same tiles; the decoder the pipelines hold does so
// by itself.
TEST_F(DeviceMemory, TheDecoderDecodesInTilesWhereTheWholeDoesNotFit) {
    testsupport::writeSDCheckpoint(dir_ / "model.safetensors", testsupport::quickSD1CheckpointSize, at::kHalf, 5);
    testsupport::writeVAEFile(dir_ / "model.safetensors", dir_ / "vae.safetensors");
    importAutoencoder(dir_ / "vae.safetensors", dir_ / "VAE");
    const fs::path folder = dir_ / "VAE" / "VAEDecoder.mlmodelc";
    const auto onDevice = std::make_shared<const MLModelConfiguration>(on(device_));
    const auto onCpu = std::make_shared<const MLModelConfiguration>(on("cpu"));
    std::mt19937 random(3);
    const auto latent = MLShapedArray<float>::filled({1, 4, 16, 16}, [&](std::span<float> out) {
        for (float& v : out) v = std::normal_distribution<float>(0.0f, 1.0f)(random);
    });

    // What the whole decode holds on the device at most, its weights included.
    std::uint64_t whole = 0, before = 0;
    {
        CappedDevice measuring(device_, {});
        before = measuring.shared->device->heldBytes();
        measuring.shared->device->resetPeak();
        ManagedMLModel model(folder, onDevice);
        int side = -1;
        wrappers::decodeFitting(model, latent, &side);
        EXPECT_EQ(side, 0);
        whole = measuring.shared->device->peakHeldBytes() - before;
    }
    // Half of it: tiles of a quarter of the picture fit, the whole does not.
    CappedDevice capped(device_, {.memoryBudget = before + whole / 2});
    MLShapedArray<float> got;
    {
        ManagedMLModel gpu(folder, onDevice);
        int side = -1;
        got = wrappers::decodeFitting(gpu, latent, &side);
        EXPECT_EQ(side, 8);
    }
    ManagedMLModel cpu(folder, onCpu);
    const MLShapedArray<float> want = wrappers::decodeInTiles(cpu, latent, 8);
    ASSERT_EQ(got.shape(), want.shape());
    double largest = 1e-30, difference = 0;
    for (std::size_t i = 0; i < want.scalarCount(); ++i) {
        largest = std::max(largest, double(std::abs(want.scalars()[i])));
        difference = std::max(difference, double(std::abs(got.scalars()[i] - want.scalars()[i])));
    }
    EXPECT_LT(difference / largest, 1e-3);

    ::testing::internal::CaptureStdout();
    const auto pictures = Decoder(folder, onDevice).decode({latent}, 1.0f);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(pictures.size(), 1u);
    int total = 0;
    const int off = valuesOffByMoreThanOne(pictures[0], CGImage::fromShapedArray(want), total);
    EXPECT_LE(off, total / 1000) << off << " of " << total << " values differ by more than one level";

    // Where not even the smallest tiles fit, the decode ends with an allocation error naming the
    // device; with the memory back, the same decoder decodes.
    const Decoder decoder(folder, onDevice);
    const auto small = MLShapedArray<float>::filled({1, 4, 8, 8}, [&](std::span<float> out) {
        for (float& v : out) v = std::normal_distribution<float>(0.0f, 1.0f)(random);
    });
    capped.shared->device->capLimits({.memoryBudget = capped.shared->device->heldBytes() + 4096});
    try {
        decoder.decode({small}, 1.0f);
        ADD_FAILURE() << "decoded";
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.kind(), MLModelError::Kind::allocationFailed) << e.what();
        EXPECT_NE(std::string(e.what()).find(device_), std::string::npos) << e.what();
    }
    capped.shared->device->capLimits({});
    const auto again = decoder.decode({small}, 1.0f);
    const auto reference = Decoder(folder, onCpu).decode({small}, 1.0f);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_LE(valuesOffByMoreThanOne(again[0], reference[0], total), total / 1000);
}
#endif

}  // namespace devicememory

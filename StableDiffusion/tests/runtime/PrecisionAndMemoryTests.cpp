// Which precision each compute unit runs in, what happens when mixed precision does not hold up,
// and the reuse and release of the runtime's large buffers.

#include <StableDiffusion/PrecisionDecisions.h>
#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/ManagedMLModel.h>

#include <runtime/LargeBufferAllocator.h>
#include <testsupport/ModelFolder.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <c10/core/CPUAllocator.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace StableDiffusion;
using testsupport::TemporaryDirectory;
using testsupport::TinyModel;
using ::testing::HasSubstr;

namespace {

// Injects the CPU's bfloat16 capability for one test.
class Capability {
public:
    explicit Capability(bool native) { setBFloat16CapabilityCheck([native] { return native; }); }
    ~Capability() { setBFloat16CapabilityCheck({}); }
};

// 1 + 2^-9 is a float32 but not a bfloat16 (which rounds it to 1), and the products and sums
// below are exact in float32, so float32 results are known to the bit.
constexpr float nearOne = 1.0f + 1.0f / 512.0f;

TinyModel productModel(const std::string& tail = "") {
    return TinyModel{"def forward(self, x):\n    return torch.mm(x, self.w)" + tail + "\n",
                     {{"x", {1, 2}}},
                     {{"out", {1, 1}}},
                     {{"w", {2, 1}, nearOne}}};
}

float runOnce(const MLModel& model, std::vector<float> x) {
    MLFeatureProvider input({{"x", MLMultiArray(MLShapedArray<float>(std::move(x), {1, 2}))}});
    return model.prediction(input).featureValue("out")->shapedArray<float>().scalars()[0];
}

}  // namespace

TEST(ModelPrecision, ComputeUnitsChooseThePrecisionByCapability) {
    struct Case {
        MLComputeUnits units;
        bool native;
        MLModelPrecision expected;
    };
    const Case cases[] = {
        {MLComputeUnits::cpuOnly, true, MLModelPrecision::float32},
        {MLComputeUnits::cpuOnly, false, MLModelPrecision::float32},
        {MLComputeUnits::cpuAndGPU, true, MLModelPrecision::bfloat16Mixed},
        {MLComputeUnits::all, true, MLModelPrecision::bfloat16Mixed},
        {MLComputeUnits::cpuAndNeuralEngine, true, MLModelPrecision::bfloat16Mixed},
        {MLComputeUnits::cpuAndGPU, false, MLModelPrecision::float32},
        {MLComputeUnits::all, false, MLModelPrecision::float32},
        {MLComputeUnits::cpuAndNeuralEngine, false, MLModelPrecision::float32},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(precisionFor(c.units, c.native), c.expected)
            << "units " << static_cast<int>(c.units) << ", native " << c.native;
    }
}

TEST(ModelPrecision, LoadedModelsFollowTheInjectedCapability) {
    TemporaryDirectory dir;
    const auto folder = testsupport::writeModelFolder(dir / "Unet.mlmodelc", productModel());
    const float exact = 1.5f * nearOne + 2.25f * nearOne;  // 3.75 * (1 + 2^-9), exact in float32
    {
        Capability none(false);
        EXPECT_FALSE(cpuHasNativeBFloat16());
        auto model = MLModel::load(folder, MLModelConfiguration{MLComputeUnits::all});
        EXPECT_EQ(model->precision(), MLModelPrecision::float32);
        EXPECT_EQ(runOnce(*model, {1.5f, 2.25f}), exact);
    }
    Capability native(true);
    EXPECT_TRUE(cpuHasNativeBFloat16());
    // cpuOnly keeps float32 to the bit on a CPU with bfloat16.
    auto cpuOnly = MLModel::load(folder, MLModelConfiguration{MLComputeUnits::cpuOnly});
    EXPECT_EQ(cpuOnly->precision(), MLModelPrecision::float32);
    EXPECT_EQ(runOnce(*cpuOnly, {1.5f, 2.25f}), exact);

    // The other units compute the product in bfloat16, where the weight rounds to 1; the result
    // is within the bound, so the model stays in mixed precision. Outputs are still float32.
    auto mixed = MLModel::load(folder, MLModelConfiguration{MLComputeUnits::cpuAndNeuralEngine});
    EXPECT_EQ(mixed->precision(), MLModelPrecision::bfloat16Mixed);
    EXPECT_EQ(mixed->modelDescription().outputs[0].dataType, MLMultiArrayDataType::float32);
    EXPECT_EQ(runOnce(*mixed, {1.5f, 2.25f}), 3.75f);
    EXPECT_EQ(runOnce(*mixed, {1.5f, 2.25f}), 3.75f);
    EXPECT_EQ(mixed->precision(), MLModelPrecision::bfloat16Mixed);
}

TEST(ModelPrecision, NormalisationsRunInFloat32UnderMixedPrecision) {
    // Stock CPU autocast would hand bfloat16 activations to group and layer normalisation and
    // fail against their float32 weights.
    TemporaryDirectory dir;
    const auto folder = testsupport::writeModelFolder(
        dir / "Decoder.mlmodelc",
        {"def forward(self, x):\n"
         "    h = torch.conv2d(x, self.w, None, [1, 1], [1, 1])\n"
         "    h = torch.group_norm(h, 2, self.g, self.b, 1e-5)\n"
         "    t = torch.layer_norm(h.flatten(2).transpose(1, 2), [4], self.g, self.b, 1e-5)\n"
         "    return torch.softmax(torch.bmm(t, t.transpose(1, 2)), -1)\n",
         {{"x", {1, 4, 4, 4}}},
         {{"out", {1, 16, 16}}},
         {{"w", {4, 4, 3, 3}, 0, 0.3, 7}, {"g", {4}, 1.0}, {"b", {4}, 0.0}}});
    Capability native(true);
    testing::internal::CaptureStdout();
    auto model = MLModel::load(folder, MLModelConfiguration{MLComputeUnits::all});
    std::vector<float> x(64);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 7) / 7.0f - 0.4f;
    MLFeatureProvider input({{"x", MLMultiArray(MLShapedArray<float>(x, {1, 4, 4, 4}))}});
    const auto out = model->prediction(input).featureValue("out")->shapedArray<float>();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(model->precision(), MLModelPrecision::bfloat16Mixed);
    // Each softmax row sums to 1 within the rounding of its 16 probabilities to bfloat16.
    for (int row = 0; row < 16; ++row) {
        double sum = 0;
        for (int col = 0; col < 16; ++col) sum += out.scalars()[row * 16 + col];
        EXPECT_NEAR(sum, 1.0, 1.0 / 256) << row;
    }
}

TEST(ModelPrecision, SoftmaxOfBFloat16ScoresSumsInFloat32) {
    // 4,096 equal scores: a bfloat16 sum would stall at 256 and give 1/256 for each.
    TemporaryDirectory dir;
    const auto folder = testsupport::writeModelFolder(
        dir / "Attention.mlmodelc",
        {"def forward(self, x):\n    return torch.softmax(torch.mm(x, self.w), -1)\n",
         {{"x", {1, 2}}},
         {{"out", {1, 4096}}},
         {{"w", {2, 4096}, 0.5}}});
    Capability native(true);
    auto model = MLModel::load(folder, MLModelConfiguration{MLComputeUnits::all});
    MLFeatureProvider input({{"x", MLMultiArray(MLShapedArray<float>({1.0f, 3.0f}, {1, 2}))}});
    for (int call = 0; call < 2; ++call) {
        const auto out = model->prediction(input).featureValue("out")->shapedArray<float>();
        EXPECT_EQ(model->precision(), MLModelPrecision::bfloat16Mixed);
        EXPECT_EQ(out.scalars()[0], 1.0f / 4096) << call;
        EXPECT_EQ(out.scalars()[4095], 1.0f / 4096) << call;
    }
}

TEST(ModelPrecision, AModelOutsideTheBoundOrFailingInBFloat16RunsFloat32AndSaysSoOnce) {
    struct Case {
        const char* name;
        std::string tail;
        std::vector<float> x;
        float expected;
        const char* message;
    };
    const Case cases[] = {
        // 2 (1 + 2^-9) - 2 = 2^-8 in float32; bfloat16 cancels it to 0.
        {"Cancelling", " - 2.0", {1.0f, 1.0f}, 1.0f / 256.0f, "\"out\" is 1e+02% off (the limit is 2%)"},
        // dot refuses a bfloat16 vector against a float32 one.
        {"Failing", ".flatten().dot(self.w[0]).view(1, 1)", {1.0f, 1.0f}, 2 * nearOne * nearOne,
         "it fails in bfloat16"},
    };
    Capability native(true);
    for (const auto& c : cases) {
        TemporaryDirectory dir;
        const auto folder = testsupport::writeModelFolder(dir / (std::string(c.name) + ".mlmodelc"), productModel(c.tail));
        // The check is announced around its first call, and only there.
        std::vector<std::pair<std::string, PrecisionCheckEvent>> announced;
        setPrecisionCheckObserver([&](const std::filesystem::path& model, PrecisionCheckEvent event) {
            announced.emplace_back(model.filename().string(), event);
        });
        testing::internal::CaptureStdout();
        auto model = MLModel::load(folder, MLModelConfiguration{MLComputeUnits::cpuAndGPU});
        EXPECT_EQ(runOnce(*model, c.x), c.expected) << c.name;
        const std::string modelName = std::string(c.name) + ".mlmodelc";
        EXPECT_EQ(announced, (std::vector<std::pair<std::string, PrecisionCheckEvent>>{
                                 {modelName, PrecisionCheckEvent::started}, {modelName, PrecisionCheckEvent::ended}}));
        EXPECT_EQ(model->precision(), MLModelPrecision::float32) << c.name;
        EXPECT_EQ(runOnce(*model, c.x), c.expected) << c.name;
        // Loaded again (as reduced memory does), the model starts in float32 and says nothing.
        auto again = MLModel::load(folder, MLModelConfiguration{MLComputeUnits::cpuAndGPU});
        EXPECT_EQ(again->precision(), MLModelPrecision::float32) << c.name;
        EXPECT_EQ(runOnce(*again, c.x), c.expected) << c.name;
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_THAT(printed, HasSubstr(std::string(c.name) + ".mlmodelc runs in float32: ")) << c.name;
        EXPECT_THAT(printed, HasSubstr(c.message)) << c.name;
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
        EXPECT_EQ(announced.size(), 2u) << "the later calls check nothing";
        setPrecisionCheckObserver({});
    }
}

TEST(RuntimeMemory, LargeBuffersAreReusedAcrossCallsAndReleasedWithTheModel) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-sanitised build keeps tensors on the checked heap";
#endif
    TemporaryDirectory dir;
    // 1 x 1024 x 1024 floats: 4 MB in and out, above the large-buffer threshold.
    const auto folder = testsupport::writeModelFolder(
        dir / "Big.mlmodelc",
        {"def forward(self, x):\n    return (x * 2.0).exp()\n", {{"x", {1, 1024, 1024}}}, {{"out", {1, 1024, 1024}}}});
    auto holder = std::make_shared<ManagedMLModel>(folder, std::make_shared<MLModelConfiguration>(
                                                               MLModelConfiguration{MLComputeUnits::cpuOnly}));
    MLShapedArray<float> input = MLShapedArray<float>::filled({1, 1024, 1024}, [](std::span<float> b) {
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i % 13) * 0.01f;
    });
    MLFeatureProvider features({{"x", MLMultiArray(input)}});
    auto call = [&] {
        return holder->perform([&](const MLModel& m) { return m.prediction(features); }).featureValue("out")->scalarAsDouble(5);
    };
    EXPECT_FLOAT_EQ(call(), std::exp(0.10f));
    ASSERT_TRUE(runtime::isUsingLargeBufferAllocator());  // set up by the first load
    call();
    const auto warm = runtime::largeBufferStatistics();
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(call(), std::exp(0.10f));
    const auto after = runtime::largeBufferStatistics();
    EXPECT_EQ(after.misses, warm.misses);  // every large buffer came from the cache
    EXPECT_GT(after.hits, warm.hits);
    EXPECT_LE(after.liveBytes + after.cachedBytes, after.peakLiveBytes + after.peakLiveBytes / 2);
    EXPECT_GT(after.cachedBytes, 0u);

    holder->unloadResources();
    EXPECT_EQ(runtime::largeBufferStatistics().cachedBytes, 0u);
}

TEST(RuntimeMemory, ALargeBufferKeepsResidentOnlyWhatItWasAskedFor) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-sanitised build keeps tensors on the checked heap";
#endif
    // A weight of 2 MB and a few pages sits in a 4 MB block; a huge page over its last part would
    // make the whole block resident.
    runtime::useLargeBufferAllocator(true);
    runtime::releaseCachedLargeBuffers();
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t asked = (std::size_t(2) << 20) + 3 * page;
    c10::DataPtr buffer = c10::GetCPUAllocator()->allocate(asked);
    std::memset(buffer.get(), 1, asked);
    const std::size_t block = std::size_t(4) << 20;
    std::vector<unsigned char> resident(block / page);
    ASSERT_EQ(mincore(buffer.get(), block, resident.data()), 0);
    const auto pages = static_cast<std::size_t>(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }));
    EXPECT_LE(pages, asked / page);
}

namespace {

// A model of one exp over [1, 1024, columns] floats, loaded, with its input.
struct Model {
    std::unique_ptr<MLModel> model;
    MLFeatureProvider input;
};
Model exponentModel(const std::filesystem::path& folder, int columns) {
    testsupport::writeModelFolder(folder, {"def forward(self, x):\n    return (x * 2.0).exp()\n", {{"x", {1, 1024, columns}}},
                                           {{"out", {1, 1024, columns}}}});
    return Model{MLModel::load(folder, MLModelConfiguration{MLComputeUnits::cpuOnly}),
                 MLFeatureProvider({{"x", MLMultiArray(MLShapedArray<float>::filled({1, 1024, columns}, [](std::span<float> b) {
                                        for (auto& v : b) v = 0.5f;
                                    }))}})};
}

}  // namespace

TEST(RuntimeMemory, TwoModelsCalledInTurnKeepTheirBuffersAndAThirdHandsThemBack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-sanitised build keeps tensors on the checked heap";
#endif
    // A UNet and the ControlNet feeding it alternate every step; the decoder after them is a new
    // stage. Sizes differ by more than the factor of two within which the cache reuses a block.
    TemporaryDirectory dir;
    Model unet = exponentModel(dir / "Unet.mlmodelc", 1024), controlNet = exponentModel(dir / "ControlNet.mlmodelc", 3072),
          decoder = exponentModel(dir / "VAEDecoder.mlmodelc", 8192);
    auto call = [](const Model& m) { m.model->prediction(m.input); };
    for (int step = 0; step < 2; ++step) call(controlNet), call(unet);
    const auto warm = runtime::largeBufferStatistics();
    for (int step = 0; step < 3; ++step) call(controlNet), call(unet);
    EXPECT_EQ(runtime::largeBufferStatistics().misses, warm.misses) << "each kept the other's buffers";
    call(decoder);
    const auto decoded = runtime::largeBufferStatistics();
    EXPECT_LE(decoded.cachedBytes, std::size_t(2) * 1024 * 8192 * 4) << "only the decoder's own buffers are kept";
    call(unet);
    EXPECT_GT(runtime::largeBufferStatistics().misses, decoded.misses) << "the UNet's buffers were handed back";
}

TEST(RuntimeMemory, AModelThatNeedsLittleStartsNoStage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-sanitised build keeps tensors on the checked heap";
#endif
    // The app's safety classifier checks a preview after a UNet step: called once when it loaded,
    // it is known to need little, and the UNet keeps its buffers through it.
    TemporaryDirectory dir;
    // 80 MB a buffer for the UNet, 4 MB for the others.
    Model classifier = exponentModel(dir / "NSFW.mlmodelc", 1024), encoder = exponentModel(dir / "TextEncoder.mlmodelc", 1024),
          unet = exponentModel(dir / "Unet.mlmodelc", 20480);
    auto call = [](const Model& m) { m.model->prediction(m.input); };
    call(classifier);
    call(encoder);
    for (int step = 0; step < 2; ++step) call(unet);
    const auto warm = runtime::largeBufferStatistics();
    ASSERT_GT(warm.cachedBytes, 0u);
    call(classifier);
    const auto checked = runtime::largeBufferStatistics();
    EXPECT_GE(checked.cachedBytes, warm.cachedBytes) << "the UNet's buffers are still kept";
    call(unet);
    EXPECT_EQ(runtime::largeBufferStatistics().misses, checked.misses) << "the UNet found its buffers where it left them";
}

TEST(RuntimeMemory, ACallsGrowthIsUnknownWhenAnotherCallBeganMeanwhile) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-sanitised build keeps tensors on the checked heap";
#endif
    // Calls on two threads at once share the allocator: neither can tell its own growth, and a
    // model whose growth is unknown empties the caches as any model did before it was known.
    runtime::useLargeBufferAllocator(true);
    const std::size_t block = std::size_t(4) << 20;
    const auto first = runtime::markCallGrowth();
    c10::DataPtr buffer = c10::GetCPUAllocator()->allocate(block);
    EXPECT_EQ(runtime::callGrowth(first), block);
    const auto second = runtime::markCallGrowth();
    c10::DataPtr other = c10::GetCPUAllocator()->allocate(block);
    EXPECT_EQ(runtime::callGrowth(first), std::nullopt);
    EXPECT_EQ(runtime::callGrowth(second), block);
}

TEST(RuntimeMemory, TheCacheKeepsHalfAgainWhatACallAddsHoweverMuchTheWeightsTake) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-sanitised build keeps tensors on the checked heap";
#endif
    // 64 MB of weights, and a call that makes buffers of a new size each time (8, 10 ... 32 MB),
    // as a decoder's layers do, none of which a later one can reuse: the cache may keep some of
    // them, but the weights (large buffers too) give it no room of their own.
    TemporaryDirectory dir;
    const auto folder = testsupport::writeModelFolder(
        dir / "VAEDecoder.mlmodelc",
        {"def forward(self, x):\n"
         "    t = x\n"
         "    for i in range(13):\n"
         "        t = torch.full([(4 + i) * 524288], 0.5) * t.mean()\n"
         "    return x * t.mean() + self.w.mean()\n",
         {{"x", {1, 1024, 1024}}},
         {{"out", {1, 1024, 1024}}},
         {{"w", {4096, 4096}, 0.25}}});
    const auto model = MLModel::load(folder, MLModelConfiguration{MLComputeUnits::cpuOnly});
    MLFeatureProvider features({{"x", MLMultiArray(MLShapedArray<float>(1.0f, {1, 1024, 1024}))}});
    runtime::releaseCachedLargeBuffers();
    const auto before = runtime::largeBufferStatistics();
    runtime::markLargeBufferPeak();
    for (int call = 0; call < 2; ++call) {
        EXPECT_FLOAT_EQ(model->prediction(features).featureValue("out")->scalarAsDouble(7), 0.25f + std::pow(0.5f, 13.0f));
    }
    const auto after = runtime::largeBufferStatistics();
    const std::size_t added = after.peakLiveBytesSinceMark - before.liveBytes;
    EXPECT_GT(after.cachedBytes, 0u);
    EXPECT_LE(after.liveBytes + after.cachedBytes, before.liveBytes + added + added / 2);
}

TEST(RuntimeThreads, OnePoolSizeThatOmpNumThreadsOverrides) {
    const int count = runtimeThreadCount();
    EXPECT_GE(count, 1);
    if (const char* value = std::getenv("OMP_NUM_THREADS"); value && std::atoi(value) > 0) {
        EXPECT_EQ(count, std::atoi(value));
    } else {
        EXPECT_LE(count, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    }
}

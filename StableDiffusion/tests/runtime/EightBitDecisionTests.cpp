// Which layers of a model in 32-bit floats run in 8 bits: the choice by each layer's departure and
// the call's error, the record that keeps it per kind of byte products, a later load holding only
// the named layers in 8 bits without their 16-bit panels, and the user's switch.

#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/PrecisionDecisions.h>

#include <runtime/CpuClass.h>
#include <runtime/EightBitDecision.h>
#include <runtime/EightBitProducts.h>
#include <runtime/LargeBufferAllocator.h>
#include <runtime/PrecisionRecord.h>
#include <testsupport/ModelFolder.h>
#include <testsupport/ThreadCounts.h>

#include <ATen/ATen.h>
#include <torch/script.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace StableDiffusion;
using testsupport::TemporaryDirectory;
namespace fs = std::filesystem;

namespace EightBitDecisionTests {

namespace {

constexpr double unmeasured = std::numeric_limits<double>::quiet_NaN();

nlohmann::json readJson(const fs::path& file) {
    std::ifstream in(file);
    return nlohmann::json::parse(in);
}

void writeJson(const fs::path& file, const nlohmann::json& json) { std::ofstream(file) << json.dump(); }

// Linear layers of 1024 x 1024 weights stored in float16, each reading the input on its own, and a
// 3 x 3 convolution of 64 to 128 channels. Every row of w1 and w3 has one weight a hundred times
// the others: scaled to that weight, the others keep a few levels in 8 bits, and the layer departs
// by several percent.
constexpr std::int64_t side = 1024, linearLayers = 4;
constexpr std::size_t halfBytes = side * side * 2;
const std::vector<std::string> wellBehaved = {"c", "w0", "w2"};

// `hooked`: the input passes a testsupport.reached point first.
fs::path layeredModel(const fs::path& dir, bool hooked = false) {
    testsupport::TinyModel model{std::string("def forward(self, x, y):\n    outs = []\n") + (hooked ? "    x = testsupport.reached(x)\n" : ""), {{"x", {3, int(side)}}, {"y", {2, 64, 24, 24}}},
                                 {{"out", {3, int(side * linearLayers)}}, {"image", {2, 128, 24, 24}}}, {}};
    for (std::int64_t i = 0; i < linearLayers; ++i) {
        const std::string n = std::to_string(i);
        model.source += "    outs.append(torch.linear(x, self.w" + n + ", self.b" + n + "))\n";
        model.parameters.push_back({"w" + n, {side, side}, 0, 0.03, std::uint64_t(i + 1)});
        model.parameters.push_back({"b" + n, {side}, 0, 0.1, std::uint64_t(i + 11)});
    }
    model.source += "    return (torch.cat(outs, 1), torch.conv2d(y, self.c, self.cb, 1, 1))\n";
    model.parameters.push_back({"c", {128, 64, 3, 3}, 0, 0.05, 21});
    model.parameters.push_back({"cb", {128}, 0, 0.1, 22});
    const auto folder = testsupport::writeModelFolder(dir / "Layered.mlmodelc", model);
    auto module = torch::jit::load((folder / "model.pt").string());
    for (std::int64_t i = 0; i < linearLayers; ++i) {
        const std::string name = "w" + std::to_string(i);
        at::Tensor w = module.attr(name).toTensor().clone();
        if (i % 2 == 1) {
            for (std::int64_t row = 0; row < side; ++row) w[row][(row * 7) % side] = 3.0;
        }
        module.setattr(name, w.to(at::kHalf));
    }
    module.setattr("c", module.attr("c").toTensor().to(at::kHalf));
    module.save((folder / "model.pt").string());
    return folder;
}

// Inputs spread evenly, as the activations of a model's layers mostly are.
struct Inputs {
    at::Tensor x = at::rand({3, side}) * 2 - 1, y = at::rand({2, 64, 24, 24}) * 2 - 1;
};

at::Tensor tensorOf(const MLMultiArray& array) {
    const auto a = array.shapedArray<float>();
    return torch::tensor(std::vector<float>(a.scalars().begin(), a.scalars().end()))
        .view(std::vector<std::int64_t>(a.shape().begin(), a.shape().end()));
}

MLMultiArray arrayOf(const at::Tensor& t) {
    const at::Tensor c = t.contiguous();
    return MLMultiArray(MLShapedArray<float>(std::vector<float>(c.data_ptr<float>(), c.data_ptr<float>() + c.numel()),
                                             std::vector<int>(c.sizes().begin(), c.sizes().end())));
}

// Both outputs of one call, one after the other.
at::Tensor predict(const MLModel& model, const Inputs& in) {
    const auto out = model.prediction(MLFeatureProvider({{"x", arrayOf(in.x)}, {"y", arrayOf(in.y)}}));
    return at::cat({tensorOf(*out.featureValue("out")).flatten(), tensorOf(*out.featureValue("image")).flatten()});
}

double relativeError(const at::Tensor& a, const at::Tensor& b) {
    return (a.to(at::kDouble) - b.to(at::kDouble)).norm().item<double>() / b.to(at::kDouble).norm().item<double>();
}

std::unique_ptr<MLModel> loadFloat32(const fs::path& folder, bool eightBitProducts = true) {
    return MLModel::load(folder, MLModelConfiguration{MLComputeUnits::cpuOnly, nullptr, eightBitProducts});
}

std::string productsName() { return runtime::byteProductsName(runtime::eightbit::byteProducts()); }

// Counts the precision checks that start while alive.
class CheckCount {
public:
    CheckCount() {
        setPrecisionCheckObserver([this](const fs::path&, PrecisionCheckEvent event) { started += event == PrecisionCheckEvent::started; });
    }
    ~CheckCount() { setPrecisionCheckObserver({}); }
    int started = 0;
};

// Every test starts as a new process does.
class EightBitLayers : public ::testing::Test {
protected:
    void SetUp() override {
        runtime::forgetPrecisionVerdicts();
        if (runtime::eightbit::byteProducts() == runtime::eightbit::ByteProducts::none || !runtime::packedProductKernelsRun()) {
            GTEST_SKIP() << "this CPU (or this build) runs no byte products: no layer is ever in 8 bits";
        }
    }
    void TearDown() override { runtime::forgetPrecisionVerdicts(); }

    TemporaryDirectory dir;
};

}  // namespace

// Layers that depart further than the layer bound, or were not measured, are never tried; while
// the call with the others in 8 bits misses the model's bound, the worst half by departure goes;
// after a few calls, none stays.
TEST(EightBitDecision, KeepsTheLayersThatDepartLittleAndHalvesThemWorstFirstUntilTheCallIsCloseEnough) {
    const struct {
        const char* why;
        std::vector<double> departures;
        // The call's error: the sum of the kept layers' harms.
        std::vector<double> harms;
        std::vector<std::size_t> kept;
        int calls;
    } rows[] = {
        {"all close enough", {0.01, 0.02, 0.005}, {0.005, 0.005, 0.005}, {0, 1, 2}, 1},
        {"one departs too far", {0.01, 0.5, 0.02}, {0.005, 0.5, 0.005}, {0, 2}, 1},
        {"at the layer bound", {runtime::eightBitLayerBound, 0.01}, {0.005, 0.005}, {0, 1}, 1},
        {"unmeasured layers are not tried", {unmeasured, 0.01}, {1.0, 0.005}, {1}, 1},
        {"the worst half goes, by departure not by place", {0.025, 0.001, 0.02, 0.002}, {0.02, 0, 0.02, 0}, {1, 3}, 2},
        {"an odd count drops the larger half", {0.01, 0.02, 0.03}, {0, 0.015, 0.015}, {0}, 2},
        {"never close enough", {0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01}, std::vector<double>(10, 0.1), {},
         runtime::eightBitCallsAtMost},
        {"nothing to try", {0.5, unmeasured}, {0, 0}, {}, 0},
        {"a call that gives NaN keeps nothing of it", {0.01, 0.02}, {0, unmeasured}, {0}, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        int calls = 0;
        const auto choice = runtime::chooseEightBitLayers(row.departures, [&](const std::vector<std::size_t>& kept) {
            ++calls;
            double error = 0;
            for (const std::size_t i : kept) error += row.harms[i];
            return error;
        });
        EXPECT_EQ(choice.kept, row.kept);
        EXPECT_EQ(calls, row.calls);
        EXPECT_LE(choice.error, eightBitErrorBound);
    }
}

// A decision is kept per kind of byte products beside the model's bfloat16 decision, which it
// leaves as it was; one made under other rules or bounds, or that cannot be read, is none.
TEST(EightBitDecision, TheRecordKeepsEachKindOfByteProductsApartAndBesideTheMixedPrecisionDecision) {
    TemporaryDirectory dir;
    const fs::path folder = layeredModel(dir.path());
    const auto identity = runtime::modelIdentity(folder);
    ASSERT_TRUE(identity);
    runtime::PrecisionDecision mixed{MLModelPrecision::bfloat16Mixed, "", {"a kernel"}};
    ASSERT_FALSE(runtime::writePrecisionRecord(folder, *identity, mixed));
    const runtime::EightBitDecision avx2{{"w0", "w2"}, 0.012};
    ASSERT_FALSE(runtime::writeEightBitRecord(folder, *identity, "avx2", avx2));
    ASSERT_FALSE(runtime::writeEightBitRecord(folder, *identity, "avx512Vnni", {{"w0"}, 0.004}));

    const auto read = runtime::readEightBitRecord(folder, *identity, "avx2");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->layers, avx2.layers);
    EXPECT_EQ(read->error, avx2.error);
    EXPECT_EQ(runtime::readEightBitRecord(folder, *identity, "avx512Vnni")->layers, std::vector<std::string>{"w0"});
    const auto bfloat16 = runtime::readPrecisionRecord(folder, *identity);
    ASSERT_TRUE(bfloat16);
    EXPECT_EQ(bfloat16->precision, MLModelPrecision::bfloat16Mixed);
    EXPECT_EQ(bfloat16->kernels, mixed.kernels);
    // A mixed-precision decision written later keeps the 8-bit ones.
    runtime::PrecisionDecision refused{MLModelPrecision::float32, "too far", {}};
    ASSERT_FALSE(runtime::writePrecisionRecord(folder, *identity, refused));
    EXPECT_TRUE(runtime::readEightBitRecord(folder, *identity, "avx2"));

    const nlohmann::json kept = readJson(folder / runtime::precisionRecordFile);
    const struct {
        const char* why;
        const char* field;
        nlohmann::json value;
    } forgeries[] = {
        {"other rules", "rules", runtime::eightBitRulesVersion + 1},
        {"another layer bound", "layerBound", 0.1},
        {"another bound", "bound", 0.05},
        {"layers not all names", "layers", nlohmann::json::array({"w0", 3})},
        {"no error", "error", "small"},
    };
    for (const auto& forgery : forgeries) {
        SCOPED_TRACE(forgery.why);
        nlohmann::json record = kept;
        record["eightBit"]["avx2"][forgery.field] = forgery.value;
        writeJson(folder / runtime::precisionRecordFile, record);
        EXPECT_FALSE(runtime::readEightBitRecord(folder, *identity, "avx2"));
        EXPECT_TRUE(runtime::readEightBitRecord(folder, *identity, "avx512Vnni")) << "the other kind's still holds";
    }
}

// The first exercising call checks the model: the layers ruled by an outlier stay in 32-bit floats,
// the others run in 8 bits within the bound, and the record names them. A later process loads
// exactly those in 8 bits, without their 16-bit panels, and computes the same bytes, at any
// thread count.
TEST_F(EightBitLayers, AModelKeepsItsWellBehavedLayersAndALaterLoadHoldsOnlyThoseWithoutTheirPanels) {
    const fs::path folder = layeredModel(dir.path());
    const Inputs in;
    at::Tensor float32;
    {
        auto model = loadFloat32(folder, /*eightBitProducts=*/false);
        float32 = predict(*model, in);
    }
    at::Tensor decided;
    {
        CheckCount checks;
        auto model = loadFloat32(folder);
        const Inputs zeros{at::zeros({3, side}), at::zeros({2, 64, 24, 24})};
        predict(*model, zeros);
        EXPECT_EQ(checks.started, 0) << "a call on nothing decides nothing";
        decided = predict(*model, in);
        EXPECT_EQ(checks.started, 1);
        EXPECT_TRUE(testsupport::sameBytes(predict(*model, in), decided)) << "the decided layers stay in 8 bits";
        EXPECT_EQ(checks.started, 1);
    }
    const double error = relativeError(decided, float32);
    EXPECT_GT(error, 0) << "some layers run in 8 bits";
    EXPECT_LE(error, eightBitErrorBound);
    const auto recorded = runtime::readEightBitRecord(folder, *runtime::modelIdentity(folder), productsName());
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->layers, wellBehaved);

    runtime::forgetPrecisionVerdicts();
    runtime::releaseCachedLargeBuffers();
    const std::size_t base = runtime::largeBufferStatistics().liveBytes;
    CheckCount checks;
    auto model = loadFloat32(folder);
    EXPECT_LE(runtime::largeBufferStatistics().liveBytes - base, 2 * halfBytes + 2 * halfBytes / 2)
        << "w0 and w2 hold no 16-bit panels";
    const auto results = testsupport::atThreadCounts([&] { return predict(*model, in); });
    EXPECT_EQ(checks.started, 0);
    for (const auto& result : results) EXPECT_TRUE(testsupport::sameBytes(result, decided));
}

// The check holds nothing of a layer's size beside the model's weights: it picks the layers to try
// without making their 8-bit forms, and each form it tries is made from the panels without a copy
// of the layer in 32-bit floats (4 MB here, which the large buffers would keep). When it ends, the
// kept layers' panels are gone and no released buffer is kept.
TEST_F(EightBitLayers, TheCheckHoldsNoCopyOfALayerAndEndsWithTheKeptPanelsGone) {
    const fs::path folder = layeredModel(dir.path());
    const Inputs in;
    auto model = loadFloat32(folder);
    if (!runtime::isUsingLargeBufferAllocator()) GTEST_SKIP() << "this build keeps every tensor on the checked heap";
    runtime::releaseCachedLargeBuffers();
    const std::size_t weights = runtime::largeBufferStatistics().liveBytes;
    runtime::markLargeBufferPeak();
    predict(*model, in);
    const auto after = runtime::largeBufferStatistics();
    EXPECT_LT(after.peakHeldBytesSinceMark - weights, 2 * halfBytes) << "no layer in 32-bit floats beside the weights";
    EXPECT_EQ(weights - after.liveBytes, 2 * halfBytes) << "w0 and w2 without their panels";
    EXPECT_EQ(after.cachedBytes, 0u);
}

// A record made for the other kind of byte products, or naming a layer the model does not have,
// was not made by a check of this model here: the model is checked again and the record rewritten.
// With the switch off nothing runs in 8 bits, nothing is checked, and the record stays as it is.
TEST_F(EightBitLayers, ARecordOfAnotherKindOrAStrayLayerIsCheckedAgainAndTheSwitchOffLeavesItAlone) {
    const fs::path folder = layeredModel(dir.path());
    const Inputs in;
    {
        auto model = loadFloat32(folder);
        predict(*model, in);
    }
    const fs::path recordFile = folder / runtime::precisionRecordFile;
    const nlohmann::json made = readJson(recordFile);
    const std::string other = productsName() == "avx2" ? "avx512Vnni" : "avx2";
    const struct {
        const char* why;
        std::function<void(nlohmann::json&)> forge;
    } rows[] = {
        {"another kind", [&](nlohmann::json& r) { r["eightBit"] = {{other, r["eightBit"][productsName()]}}; }},
        {"a stray layer", [&](nlohmann::json& r) { r["eightBit"][productsName()]["layers"].push_back("up_blocks.9.conv.weight"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        nlohmann::json forged = made;
        row.forge(forged);
        writeJson(recordFile, forged);
        runtime::forgetPrecisionVerdicts();
        CheckCount checks;
        auto model = loadFloat32(folder);
        predict(*model, in);
        EXPECT_EQ(checks.started, 1);
        EXPECT_EQ(readJson(recordFile)["eightBit"][productsName()]["layers"], made["eightBit"][productsName()]["layers"]);
    }

    writeJson(recordFile, nlohmann::json{{"something", "else"}});
    runtime::forgetPrecisionVerdicts();
    CheckCount checks;
    auto off = loadFloat32(folder, /*eightBitProducts=*/false);
    predict(*off, in);
    EXPECT_EQ(checks.started, 0);
    EXPECT_EQ(readJson(recordFile), (nlohmann::json{{"something", "else"}}));
    // A CPU without byte products (nor AVX2) does the same with the switch on.
    const runtime::CpuClassScope withoutByteProducts(runtime::CpuClass::baseline);
    auto offThere = loadFloat32(folder, /*eightBitProducts=*/false);
    auto onThere = loadFloat32(folder);
    EXPECT_TRUE(testsupport::sameBytes(predict(*onThere, in), predict(*offThere, in)));
    EXPECT_EQ(checks.started, 0);
    EXPECT_EQ(readJson(recordFile), (nlohmann::json{{"something", "else"}}));
}

// A check cancelled midway decides nothing: no record is written, and the next call checks again.
TEST_F(EightBitLayers, ACancelledCheckDecidesNothingAndTheNextCallChecksAgain) {
    const fs::path folder = layeredModel(dir.path(), /*hooked=*/true);
    const Inputs in;
    CheckCount checks;
    auto model = loadFloat32(folder);
    {
        CancellationToken token;
        const testsupport::ModelHook cancel([&](int) { token.cancel(); });
        const MLCancellationScope scope(token);
        try {
            predict(*model, in);
            ADD_FAILURE() << "the cancelled call finished";
        } catch (const MLModelError& error) {
            EXPECT_EQ(error.kind(), MLModelError::Kind::cancelled) << error.what();
        }
    }
    EXPECT_FALSE(fs::exists(folder / runtime::precisionRecordFile));
    predict(*model, in);
    EXPECT_EQ(checks.started, 2);
    EXPECT_TRUE(runtime::readEightBitRecord(folder, *runtime::modelIdentity(folder), productsName()));
}

}  // namespace EightBitDecisionTests

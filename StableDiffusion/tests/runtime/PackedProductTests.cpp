// Convolutions and linear layers on weights packed at the 16 bits they are stored in: the values
// of the products in double precision, up to float32 summation, the same bytes at any thread
// count, the weights kept at 16 bits in a loaded model, and today's path on a CPU without AVX2.

#include <StableDiffusion/MLModel.h>

#include <runtime/BandedConvolution.h>
#include <runtime/CpuClass.h>
#include <runtime/HeldWeight.h>
#include <runtime/LargeBufferAllocator.h>
#include <runtime/PackedProducts.h>
#include <testsupport/ModelFolder.h>
#include <testsupport/ThreadCounts.h>

#include "WideKernels.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <torch/script.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace StableDiffusion;
using runtime::packed::PackedWeight;
using testsupport::TemporaryDirectory;
namespace fs = std::filesystem;

namespace PackedProductTests {

namespace {

using testsupport::atThreadCounts;
using testsupport::sameBytes;

const char* typeName(at::ScalarType type) {
    return type == at::kHalf ? "float16" : type == at::kBFloat16 ? "bfloat16" : "float32";
}

// The largest departure of `ours` from `exact`, each value's measured against `magnitude` (the
// same sums of absolute values): float32 summation of `depth` terms stays within depth x 2^-24 of it.
double worstDeparture(const at::Tensor& ours, const at::Tensor& exact, const at::Tensor& magnitude) {
    return ((ours.to(at::kDouble) - exact).abs() / (magnitude + 1e-30)).max().item<double>();
}

struct Skips {
    Skips() {
        if (!runtime::packedProductKernelsRun()) reason = "this CPU lacks AVX2, FMA or F16C: the packed kernels never run here";
    }
    std::string reason;
};

using widekernels::RowResults;

}  // namespace

// Each row: a convolution of one shape, its weight stored at a type, against at::conv2d in double
// on the same stored values; then at 2 and 3 threads, the same bytes as at one. Each row's result
// is left in `rows`.
void checkConvolutions(RowResults& rows) {
    c10::InferenceMode inference;
    at::manual_seed(5);
    enum class Addend { none, whole, perChannel };
    struct Case {
        std::string why;
        std::vector<std::int64_t> input, weight;
        std::vector<std::int64_t> stride, padding;
        bool bias;
        Addend addend;
        at::ScalarType stored;
        bool channelsLast = false;  // the input's pixels with their channels last
    };
    const std::vector<Case> cases{
        {"3 x 3, odd sides and outputs not a multiple of the panel", {2, 5, 7, 5}, {7, 5, 3, 3}, {1}, {1}, true, Addend::none, at::kHalf},
        {"3 x 3 of stride 2, one image", {1, 4, 9, 8}, {13, 4, 3, 3}, {2, 2}, {1, 1}, false, Addend::none, at::kBFloat16},
        {"3 x 3 without padding, a timestep's value per channel added", {2, 3, 6, 7}, {6, 3, 3, 3}, {1}, {0}, true, Addend::perChannel, at::kFloat},
        {"1 x 1, pixels not a multiple of 16, a residual added", {2, 33, 17, 19}, {20, 33, 1, 1}, {1}, {0}, true, Addend::whole, at::kHalf},
        {"a band's padding: none above, one at the sides", {1, 8, 6, 21}, {9, 8, 3, 3}, {1}, {0, 1}, true, Addend::none, at::kBFloat16},
        {"3 x 3 of stride 2 without padding", {2, 6, 11, 10}, {5, 6, 3, 3}, {2}, {0}, false, Addend::whole, at::kHalf},
        {"several depth blocks and tiles: 64 channels at 16 x 16", {2, 64, 16, 16}, {100, 64, 3, 3}, {1}, {1}, true, Addend::whole, at::kHalf},
        {"rows narrower than a panel of pixels (8 x 8)", {2, 40, 8, 8}, {50, 40, 3, 3}, {1}, {1}, true, Addend::none, at::kBFloat16},
        {"one unbatched image", {5, 9, 9}, {11, 5, 3, 3}, {1}, {1}, true, Addend::none, at::kFloat},
        {"rows of 32 read in place from the padded input", {2, 7, 3, 32}, {8, 7, 3, 3}, {1}, {1}, false, Addend::perChannel, at::kBFloat16},
        {"1 x 1 with rows of 16", {1, 24, 5, 16}, {10, 24, 1, 1}, {1}, {0}, true, Addend::whole, at::kHalf},
        {"1 x 1, odd sides and channels, several tiles of outputs sharing pixels unfolded once", {2, 37, 9, 11}, {29, 37, 1, 1}, {1}, {0}, true, Addend::whole, at::kHalf},
        {"1 x 1 over two depth blocks, pixels unfolded once", {2, 300, 4, 5}, {40, 300, 1, 1}, {1}, {0}, false, Addend::perChannel, at::kBFloat16},
        {"1 x 1 with padding: the picture's border read as zeros", {1, 6, 5, 7}, {9, 6, 1, 1}, {1}, {1}, true, Addend::none, at::kFloat},
        {"1 x 1 of stride 2, odd sides", {2, 6, 9, 11}, {7, 6, 1, 1}, {2}, {0}, true, Addend::whole, at::kHalf},
        {"3 x 3 of stride 2, odd sides, several tiles of outputs", {2, 5, 13, 15}, {30, 5, 3, 3}, {2}, {1}, true, Addend::whole, at::kBFloat16},
        {"3 x 3 of stride 2 without padding, odd sides", {1, 3, 7, 9}, {5, 3, 3, 3}, {2}, {0}, true, Addend::none, at::kHalf},
        {"3 x 3 of stride 2, rows of 34 outputs across panels", {1, 3, 5, 67}, {8, 3, 3, 3}, {2}, {1}, false, Addend::perChannel, at::kHalf},
        {"3 x 3 of stride 3, read value by value", {1, 3, 10, 11}, {4, 3, 3, 3}, {3}, {1}, true, Addend::none, at::kHalf},
        {"3 x 3 of strides 2 down and 1 across", {2, 4, 9, 10}, {7, 4, 3, 3}, {2, 1}, {1}, true, Addend::none, at::kHalf},
        {"3 x 3 of strides 1 down and 2 across", {2, 4, 9, 10}, {7, 4, 3, 3}, {1, 2}, {1}, true, Addend::none, at::kBFloat16},
        {"1 x 1 of an input with its channels last, several tiles of outputs", {2, 37, 5, 7}, {30, 37, 1, 1}, {1}, {0}, true, Addend::whole, at::kHalf, true},
        {"1 x 1 of an input with its channels last, one tile of outputs", {1, 24, 3, 6}, {10, 24, 1, 1}, {1}, {0}, false, Addend::none, at::kBFloat16, true},
        {"3 x 3 of an input with its channels last", {2, 5, 6, 7}, {8, 5, 3, 3}, {1}, {1}, true, Addend::none, at::kHalf, true},
        {"rows of 24, several tiles of outputs", {2, 10, 5, 24}, {31, 10, 3, 3}, {1}, {1}, true, Addend::whole, at::kHalf},
        {"rows of 8 at 8 x 8, a value per channel added, stored in 32 bits", {2, 16, 8, 8}, {30, 16, 3, 3}, {1}, {1}, false, Addend::perChannel, at::kFloat},
        {"rows of 16 read in place, three panels of pixels", {1, 4, 3, 16}, {6, 4, 3, 3}, {1}, {1}, true, Addend::whole, at::kHalf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why + std::string(", stored as ") + typeName(c.stored));
        const at::Tensor x = c.channelsLast ? at::randn(c.input).contiguous(at::MemoryFormat::ChannelsLast) : at::randn(c.input);
        const at::Tensor w = (at::randn(c.weight) * 0.2).to(c.stored);
        const at::Tensor b = c.bias ? at::randn({c.weight[0]}) : at::Tensor();
        const at::Tensor wide = w.to(at::kDouble), xd = x.to(at::kDouble).contiguous();
        const auto stride = c.stride, padding = c.padding;
        at::Tensor exact = at::conv2d(xd, wide, c.bias ? b.to(at::kDouble) : at::Tensor(), stride, padding);
        at::Tensor magnitude = at::conv2d(xd.abs(), wide.abs(), c.bias ? b.to(at::kDouble).abs() : at::Tensor(), stride, padding);
        at::Tensor addend;
        if (c.addend != Addend::none) {
            const bool batched = c.input.size() == 4;
            addend = c.addend == Addend::whole ? at::randn(exact.sizes()) : at::randn({c.input[0], c.weight[0], 1, 1});
            ASSERT_TRUE(batched);
            exact = exact + addend.to(at::kDouble);
            magnitude = magnitude + addend.to(at::kDouble).abs();
        }
        const auto packed = runtime::packed::packConvolutionWeight(w);
        EXPECT_EQ(packed->panels.scalar_type(), c.stored) << "kept as stored";
        EXPECT_TRUE(runtime::packed::unpacked(*packed).equal(w.to(at::kFloat))) << "unpacks to the stored values";
        const auto results = atThreadCounts([&] {
            bool added = false;
            at::Tensor out = runtime::packed::convolve(*packed, x, c.bias ? c10::optional<at::Tensor>(b) : c10::nullopt, stride,
                                                       padding, {1}, 1, addend, added);
            EXPECT_EQ(added, addend.defined());
            return out;
        });
        ASSERT_EQ(results[0].sizes(), exact.sizes());
        const double depth = static_cast<double>(c.weight[1] * c.weight[2] * c.weight[3] + 2);
        EXPECT_LE(worstDeparture(results[0], exact, magnitude), depth * std::ldexp(1.0, -24));
        EXPECT_TRUE(sameBytes(results[0], results[1])) << "2 threads";
        EXPECT_TRUE(sameBytes(results[0], results[2])) << "3 threads";
        rows.emplace_back(c.why, results[0]);
    }
}

// The same for linear layers: plain, with a residual added, and gated (a * gelu(gate) of the two
// halves), against at::linear and at::gelu in double.
void checkLinearLayers(RowResults& rows) {
    c10::InferenceMode inference;
    at::manual_seed(7);
    struct Case {
        std::string why;
        std::vector<std::int64_t> input;
        std::int64_t outputs;
        bool bias, addend, gated;
        at::ScalarType stored;
    };
    const std::vector<Case> cases{
        {"text rows (2 x 77), outputs not a multiple of the panel", {2, 77, 33}, 50, true, false, false, at::kHalf},
        {"many rows, several depth blocks and tiles, a residual added", {300, 320}, 640, true, true, false, at::kBFloat16},
        {"one row", {1, 1280}, 1280, false, false, false, at::kFloat},
        {"a residual without bias", {3, 5, 24}, 17, false, true, false, at::kHalf},
        {"three panels of outputs, a residual added", {7, 70}, 40, true, true, false, at::kBFloat16},
        {"gated, halves not a multiple of 8", {2, 37, 40}, 2 * 45, true, false, true, at::kHalf},
        {"gated, many rows, without bias", {260, 96}, 2 * 320, false, false, true, at::kBFloat16},
        {"gated, one row, stored in 32 bits", {1, 64}, 2 * 8, true, false, true, at::kFloat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why + std::string(", stored as ") + typeName(c.stored));
        const std::int64_t inputs = c.input.back();
        const at::Tensor x = at::randn(c.input);
        const at::Tensor w = (at::randn({c.outputs, inputs}) * 0.2).to(c.stored);
        const at::Tensor b = c.bias ? at::randn({c.outputs}) : at::Tensor();
        const at::Tensor xd = x.to(at::kDouble), wide = w.to(at::kDouble), bd = c.bias ? b.to(at::kDouble) : at::Tensor();
        at::Tensor exact = at::linear(xd, wide, bd);
        at::Tensor magnitude = at::linear(xd.abs(), wide.abs(), c.bias ? bd.abs() : at::Tensor());
        const auto packed = runtime::packed::packLinearWeight(w, c.gated);
        EXPECT_EQ(packed->panels.scalar_type(), c.stored) << "kept as stored";
        EXPECT_TRUE(runtime::packed::unpacked(*packed).equal(w.to(at::kFloat))) << "unpacks to the stored values";
        const c10::optional<at::Tensor> bias = c.bias ? c10::optional<at::Tensor>(b) : c10::nullopt;
        double bound = static_cast<double>(inputs + 2) * std::ldexp(1.0, -24);
        at::Tensor addend;
        if (c.gated) {
            const auto halves = exact.chunk(2, -1), sizes = magnitude.chunk(2, -1);
            // a * gelu(g) moves by at most |gelu(g)| da + |a| (|gelu'| <= 1.13) dg; the exact GELU's
            // erf is approximated to 1.5e-7.
            exact = halves[0] * at::gelu(halves[1]);
            magnitude = sizes[0] * (halves[1].abs() + sizes[1]) + halves[0].abs() * 1.13 * sizes[1] + halves[0].abs() * (halves[1].abs() + 1);
            bound += 2e-7;
        } else if (c.addend) {
            addend = at::randn(exact.sizes());
            exact = exact + addend.to(at::kDouble);
            magnitude = magnitude + addend.to(at::kDouble).abs();
        }
        const auto results = atThreadCounts([&] {
            if (c.gated) return runtime::packed::multiplyGated(*packed, x, bias);
            bool added = false;
            at::Tensor out = runtime::packed::multiply(*packed, x, bias, addend, added);
            EXPECT_EQ(added, addend.defined());
            return out;
        });
        ASSERT_EQ(results[0].sizes(), exact.sizes());
        EXPECT_LE(worstDeparture(results[0], exact, magnitude), bound);
        EXPECT_TRUE(sameBytes(results[0], results[1])) << "2 threads";
        EXPECT_TRUE(sameBytes(results[0], results[2])) << "3 threads";
        rows.emplace_back(c.why, results[0]);
    }
}

TEST(PackedProducts, ConvolutionsGiveTheProductsValuesAndTheSameBytesAtAnyThreadCount) {
    if (Skips s; !s.reason.empty()) GTEST_SKIP() << s.reason;
    RowResults rows;
    checkConvolutions(rows);
}

TEST(PackedProducts, LinearLayersGiveTheProductsValuesAndTheSameBytesAtAnyThreadCount) {
    if (Skips s; !s.reason.empty()) GTEST_SKIP() << s.reason;
    RowResults rows;
    checkLinearLayers(rows);
}

// The same rows with two panels at a time in 16-lane vectors and with the 8-lane kernels alone:
// every output is the same chain of fused multiply-adds, so the same bytes.
TEST(PackedProducts, WideKernelsGiveTheSameBytesAsTheEightLaneOnes) {
    if (!runtime::wideProductKernelsRun()) GTEST_SKIP() << widekernels::missing;
    for (const auto& rows : {checkConvolutions, checkLinearLayers}) widekernels::expectSameBytesWithheld(rows);
}

namespace {

// Linear layers of 1024 x 1024 weights and a 3 x 3 convolution of 64 channels, each weight
// stored at 16 bits: large enough for the large-buffer statistics to count.
constexpr std::size_t side = 1024, layers = 4;

fs::path sixteenBitModel(const fs::path& dir) {
    testsupport::TinyModel model{"def forward(self, x, y):\n    h = x\n", {{"x", {3, int(side)}}, {"y", {2, 64, 24, 24}}},
                                 {{"out", {3, int(side)}}, {"image", {2, 128, 24, 24}}}, {}};
    for (std::size_t i = 0; i < layers; ++i) {
        model.source += "    h = torch.linear(h, self.w" + std::to_string(i) + ", self.b" + std::to_string(i) + ")\n";
        model.parameters.push_back({"w" + std::to_string(i), {side, side}, 0, 0.03, std::uint64_t(i + 1)});
        model.parameters.push_back({"b" + std::to_string(i), {side}, 0, 0.1, std::uint64_t(i + 11)});
    }
    model.source += "    return (h, torch.conv2d(y, self.c, self.cb, 1, 1))\n";
    model.parameters.push_back({"c", {128, 64, 3, 3}, 0, 0.05, 21});
    model.parameters.push_back({"cb", {128}, 0, 0.1, 22});
    const auto folder = testsupport::writeModelFolder(dir / "Sixteen.mlmodelc", model);
    auto module = torch::jit::load((folder / "model.pt").string());
    for (std::size_t i = 0; i < layers; ++i) {
        const std::string name = "w" + std::to_string(i);
        module.setattr(name, module.attr(name).toTensor().to(i % 2 ? at::kBFloat16 : at::kHalf));
    }
    module.setattr("c", module.attr("c").toTensor().to(at::kHalf));
    module.save((folder / "model.pt").string());
    return folder;
}

std::pair<at::Tensor, at::Tensor> predict(const MLModel& model, const at::Tensor& x, const at::Tensor& y) {
    auto array = [](const at::Tensor& t) {
        const at::Tensor c = t.contiguous();
        return MLMultiArray(MLShapedArray<float>(std::vector<float>(c.data_ptr<float>(), c.data_ptr<float>() + c.numel()),
                                                 std::vector<int>(c.sizes().begin(), c.sizes().end())));
    };
    MLFeatureProvider input({{"x", array(x)}, {"y", array(y)}});
    const auto out = model.prediction(input);
    auto tensor = [&](const char* name) {
        const auto a = out.featureValue(name)->shapedArray<float>();
        return torch::tensor(std::vector<float>(a.scalars().begin(), a.scalars().end()))
            .view(std::vector<std::int64_t>(a.shape().begin(), a.shape().end()));
    };
    return {tensor("out"), tensor("image")};
}

double relativeError(const at::Tensor& a, const at::Tensor& b) {
    return (a.to(at::kDouble) - b.to(at::kDouble)).norm().item<double>() / b.to(at::kDouble).norm().item<double>();
}

class WithheldKernels {
public:
    WithheldKernels() : scope(runtime::CpuClass::baseline) {}
    runtime::CpuClassScope scope;
};

}  // namespace

// In 32-bit floats a model's linear and convolution weights stay at the 16 bits they are stored in,
// packed one tensor at a time (never two copies of the model), and compute what the weights
// widened at load (as a CPU without AVX2 still runs them) compute; on such a CPU nothing is packed
// and Processing Units says the weights are 32-bit.
TEST(PackedProducts, AFloat32ModelKeepsItsWeightsAtSixteenBitsAndComputesWhatTheWidenedWeightsDo) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-sanitised runtime keeps every tensor on the checked heap";
#endif
    if (Skips s; !s.reason.empty()) GTEST_SKIP() << s.reason;
    TemporaryDirectory dir;
    const fs::path folder = sixteenBitModel(dir.path());
    const at::Tensor x = at::randn({3, static_cast<std::int64_t>(side)}), y = at::randn({2, 64, 24, 24});
    constexpr std::size_t halfBytes = side * side * 2, floatBytes = side * side * 4;
    static_assert(halfBytes >= runtime::largeBufferThreshold);
    runtime::releaseCachedLargeBuffers();
    const std::size_t base = runtime::largeBufferStatistics().liveBytes;
    auto live = [&] { return runtime::largeBufferStatistics().liveBytes - base; };
    auto peak = [&] { return runtime::largeBufferStatistics().peakLiveBytesSinceMark - base; };

    EXPECT_TRUE(float32KeepsSixteenBitWeights());
    std::pair<at::Tensor, at::Tensor> packed;
    {
        runtime::markLargeBufferPeak();
        // Without 8-bit layers, which would change the result.
        auto model = MLModel::load(folder, MLModelConfiguration{MLComputeUnits::cpuOnly, nullptr, /*eightBitProducts=*/false});
        EXPECT_EQ(live(), layers * halfBytes) << "the linear weights held at 16 bits";
        EXPECT_LE(peak(), (layers + 1) * halfBytes) << "packed one tensor at a time";
        packed = predict(*model, x, y);
    }
    std::pair<at::Tensor, at::Tensor> widened;
    {
        WithheldKernels withoutAvx2;
        EXPECT_FALSE(float32KeepsSixteenBitWeights());
        auto model = MLModel::load(folder, MLModelConfiguration{MLComputeUnits::cpuOnly});
        EXPECT_EQ(live(), layers * floatBytes) << "widened at the load, as before";
        widened = predict(*model, x, y);
    }
    EXPECT_LT(relativeError(packed.first, widened.first), 1e-5);
    EXPECT_LT(relativeError(packed.second, widened.second), 1e-5);
}

// An autoencoder's image-resolution convolutions run in bands of rows (after a group norm and
// SiLU, with a 1 x 1 shortcut, after a doubling): there too on the packed weights, computing what
// the weights widened at load compute.
// Held and packed weights share the module's slots and the operations that read them: each kind of
// handle is recognised as itself alone, and a plain tensor as neither.
TEST(PackedProducts, HeldAndPackedHandlesAreToldApart) {
    const at::Tensor packedHandle = runtime::packed::packedHandleFor(
        runtime::packed::packLinearWeight(at::randn({16, 8}).to(at::kHalf), false));
    const at::Tensor heldHandle = runtime::held::handleFor(std::make_unique<runtime::held::HeldWeight>());
    const at::Tensor plain = at::empty({0}, at::kByte);
    EXPECT_NE(runtime::packed::packedWeightOf(packedHandle), nullptr);
    EXPECT_EQ(runtime::held::heldWeightOf(packedHandle), nullptr);
    EXPECT_NE(runtime::held::heldWeightOf(heldHandle), nullptr);
    EXPECT_EQ(runtime::packed::packedWeightOf(heldHandle), nullptr);
    EXPECT_EQ(runtime::packed::packedWeightOf(plain), nullptr);
    EXPECT_EQ(runtime::held::heldWeightOf(plain), nullptr);
}

TEST(PackedProducts, ConvolutionsInBandsRunOnThePackedWeights) {
    if (Skips s; !s.reason.empty()) GTEST_SKIP() << s.reason;
    struct Case {
        std::string why, body;
        std::int64_t channels, height, width, outputs, rowsPerBand;
        std::vector<testsupport::Parameter> parameters;
    };
    const std::vector<Case> cases{
        {"8 channels: the direct product, a 1 x 1 shortcut",
         "    h = torch.conv2d(torch.silu(torch.group_norm(x, 4, self.g, self.b, 1e-06)), self.w, self.c, [1, 1], [1, 1])\n"
         "    h = torch.conv2d(x, self.s, self.sc, [1, 1], [0, 0]) + h\n"
         "    u = torch.upsample_nearest2d(h, [24, 22], None, None)\n"
         "    return torch.conv2d(u, self.u, None, [1, 1], [1, 1])\n",
         8, 12, 11, 6, 3,
         {{"g", {8}, 1.0}, {"b", {8}, 0.1}, {"w", {12, 8, 3, 3}, 0, 0.2, 1}, {"c", {12}, 0, 0.1, 2},
          {"s", {12, 8, 1, 1}, 0, 0.3, 3}, {"sc", {12}, 0, 0.1, 4}, {"u", {6, 12, 3, 3}, 0, 0.2, 5}}},
        // Bands written in place take twice the rows asked for: 8 rows of 64 pixels, 4 of the
        // doubled picture's 128, 128 tiles of 2 each. The last of the block's 20 rows, 4 of them,
        // leave too few tiles for Winograd: that band is convolved apart and stored into the same
        // result, beside the bands written in place.
        // (The block's input made in the program, which holds it alone: the sum may take its storage,
        // each band written over the residual's rows it adds.)
        {"64 channels: Winograd's tiles write each band where it goes, the residual added there",
         "    x = x * 1.0\n"
         "    h = torch.conv2d(torch.silu(torch.group_norm(x, 4, self.g, self.b, 1e-06)), self.w, self.c, [1, 1], [1, 1])\n"
         "    h = x + torch.conv2d(torch.silu(torch.group_norm(h, 4, self.g, self.b, 1e-06)), self.s, self.sc, [1, 1], [1, 1])\n"
         "    u = torch.upsample_nearest2d(h, [40, 128], None, None)\n"
         "    return torch.conv2d(u, self.u, None, [1, 1], [1, 1])\n",
         64, 20, 64, 64, 4,
         {{"g", {64}, 1.0}, {"b", {64}, 0.1}, {"w", {64, 64, 3, 3}, 0, 0.05, 1}, {"c", {64}, 0, 0.1, 2},
          {"s", {64, 64, 3, 3}, 0, 0.05, 3}, {"sc", {64}, 0, 0.1, 4}, {"u", {64, 64, 3, 3}, 0, 0.05, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TemporaryDirectory dir;
        const std::vector<std::int64_t> shape{1, c.channels, c.height, c.width};
        const auto folder = testsupport::writeModelFolder(
            dir / "Decoder.mlmodelc",
            {"def forward(self, x):\n" + c.body,
             {{"x", {1, int(c.channels), int(c.height), int(c.width)}}},
             {{"out", {1, int(c.outputs), int(2 * c.height), int(2 * c.width)}}},
             c.parameters});
        {
            auto module = torch::jit::load((folder / "model.pt").string());
            for (const char* name : {"w", "s", "u"}) module.setattr(name, module.attr(name).toTensor().to(at::kHalf));
            module.save((folder / "model.pt").string());
        }
        const std::size_t from = runtime::bandedConvolutionsFrom(), bytes = runtime::convolutionBandBytes();
        runtime::setBandedConvolutionsFrom(0);
        runtime::setConvolutionBandBytes(static_cast<std::size_t>(c.channels * c.width * 4 * c.rowsPerBand));
        at::manual_seed(9);
        const at::Tensor x = at::randn(shape);
        auto run = [&] {
            auto model = MLModel::load(folder, MLModelConfiguration{MLComputeUnits::cpuOnly});
            const at::Tensor in = x.contiguous();
            MLFeatureProvider input(
                {{"x", MLMultiArray(MLShapedArray<float>(std::vector<float>(in.data_ptr<float>(), in.data_ptr<float>() + in.numel()),
                                                         std::vector<int>(shape.begin(), shape.end())))}});
            const auto a = model->prediction(input).featureValue("out")->shapedArray<float>();
            return torch::tensor(std::vector<float>(a.scalars().begin(), a.scalars().end())).view({1, c.outputs, 2 * c.height, 2 * c.width});
        };
        const at::Tensor packed = run();
        at::Tensor widened;
        {
            WithheldKernels withoutAvx2;
            widened = run();
        }
        runtime::setBandedConvolutionsFrom(from);
        runtime::setConvolutionBandBytes(bytes);
        EXPECT_LT(relativeError(packed, widened), 1e-5);
    }
}

}  // namespace PackedProductTests

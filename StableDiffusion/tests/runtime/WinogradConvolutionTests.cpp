// 3 x 3 convolutions by Winograd's minimal filtering on weights packed at the 16 bits they are
// stored in: their departure from at::conv2d in double precision, measured against the output's
// magnitude, the same bytes at any thread count, and which convolutions take it.

#include <StableDiffusion/MLModel.h>

#include <runtime/PackedProducts.h>
#include <runtime/WinogradConvolution.h>
#include <testsupport/ThreadCounts.h>

#include "WideKernels.h"

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

using namespace StableDiffusion;

namespace WinogradConvolutionTests {

namespace {

using testsupport::atThreadCounts;
using testsupport::sameBytes;

const char* typeName(at::ScalarType type) {
    return type == at::kHalf ? "float16" : type == at::kBFloat16 ? "bfloat16" : "float32";
}

std::string skipReason() {
    return runtime::packedProductKernelsRun() ? "" : "this CPU lacks AVX2, FMA or F16C: the packed kernels never run here";
}

class WithheldWinograd {
public:
    WithheldWinograd() { runtime::packed::winograd::setWinogradWithheld(true); }
    ~WithheldWinograd() { runtime::packed::winograd::setWinogradWithheld(false); }
};

enum class Addend { none, whole, perChannel };

struct Exact {
    at::Tensor values, magnitude;  // in double: the convolution, and the same of absolute values
};

Exact exactConvolution(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b, const at::Tensor& addend,
                       std::vector<std::int64_t> padding) {
    const at::Tensor xd = x.to(at::kDouble), wd = w.to(at::kDouble), bd = b.defined() ? b.to(at::kDouble) : at::Tensor();
    Exact e{at::conv2d(xd, wd, bd, {1}, padding), at::conv2d(xd.abs(), wd.abs(), b.defined() ? bd.abs() : at::Tensor(), {1}, padding)};
    if (addend.defined()) {
        e.values = e.values + addend.to(at::kDouble);
        e.magnitude = e.magnitude + addend.to(at::kDouble).abs();
    }
    return e;
}

at::Tensor winogradConvolve(const runtime::packed::PackedWeight& packed, const at::Tensor& x, const at::Tensor& b,
                            const at::Tensor& addend, std::int64_t py, std::int64_t px, int m) {
    const std::int64_t outHeight = x.size(2) + 2 * py - 2, outWidth = x.size(3) + 2 * px - 2;
    at::Tensor out = at::empty({x.size(0), packed.outputs, outHeight, outWidth});
    const bool perChannel = addend.defined() && addend.size(2) == 1 && addend.size(3) == 1 && outHeight * outWidth > 1;
    runtime::packed::winograd::convolve(packed, x.contiguous(), py, px, m, b.defined() ? b.data_ptr<float>() : nullptr,
                                        addend.defined() ? addend.data_ptr<float>() : nullptr, perChannel, out);
    return out;
}

}  // namespace

// Each row: one shape at both tile sizes, its weight stored at a type, against at::conv2d in
// double on the same stored values. Every value's departure is bounded against the magnitude of
// its terms (the sum of their absolute values: Winograd's transforms mix neighbouring values, so
// its rounding grows with theirs, by a constant of each tile size); the whole output's, root mean
// square against root mean square, stays far inside the precision check's bound. Then the same
// bytes at 2 and 3 threads as at one. Each row's result at each tile size is left in `rows`.
void checkShapes(widekernels::RowResults& rows) {
    c10::InferenceMode inference;
    at::manual_seed(11);
    struct Case {
        std::string why;
        std::vector<std::int64_t> input;
        std::int64_t outputs, py, px;
        bool bias;
        Addend addend;
        at::ScalarType stored;
    };
    const std::vector<Case> cases{
        {"7 x 5: partial tiles both ways, outputs not a multiple of the panel", {2, 5, 7, 5}, 7, 1, 1, true, Addend::none, at::kHalf},
        {"13 x 9, one image, a residual added", {1, 19, 13, 9}, 13, 1, 1, false, Addend::whole, at::kBFloat16},
        {"a timestep's value per channel, stored in 32 bits", {2, 8, 9, 11}, 10, 1, 1, true, Addend::perChannel, at::kFloat},
        {"a band's padding: none above and below, one at the sides", {1, 9, 6, 21}, 9, 0, 1, true, Addend::none, at::kHalf},
        {"no padding", {2, 6, 10, 10}, 5, 0, 0, false, Addend::whole, at::kBFloat16},
        {"more than a block of channels, tiles of several panels and tasks", {2, 300, 18, 17}, 70, 1, 1, true, Addend::whole, at::kHalf},
        {"an 8 x 8 picture of many channels", {2, 64, 8, 8}, 40, 1, 1, true, Addend::perChannel, at::kBFloat16},
        {"one pixel", {1, 4, 1, 1}, 3, 1, 1, true, Addend::whole, at::kHalf},
        {"rows of tiles wider than a panel, some panels across two rows", {2, 6, 9, 134}, 7, 1, 1, true, Addend::whole, at::kHalf},
        {"a band's rows of 17 tiles, a value per channel", {1, 5, 6, 70}, 8, 0, 0, false, Addend::perChannel, at::kBFloat16},
        {"rows of 16 tiles, the last one partial: read through a window at both edges", {2, 3, 10, 63}, 4, 1, 1, true, Addend::none, at::kHalf},
        {"over 1,536 tiles of few channels: each task transforms its own tiles", {1, 5, 130, 190}, 9, 1, 1, true, Addend::whole, at::kHalf},
    };
    // The largest departure over the magnitude seen in these rows is 2.3 x 2^-24 with tiles of 2
    // and 32 x 2^-24 with tiles of 4, at any depth (the transforms' rounding, not the sums',
    // dominates); the bounds leave four times that.
    const std::vector<std::pair<int, double>> tileSizes{{2, 8.0}, {4, 128.0}};
    for (const Case& c : cases) {
        for (const auto& [m, factor] : tileSizes) {
            SCOPED_TRACE(c.why + ", tiles of " + std::to_string(m) + ", stored as " + typeName(c.stored));
            const std::int64_t inputs = c.input[1];
            const at::Tensor x = at::randn(c.input);
            const at::Tensor w = (at::randn({c.outputs, inputs, 3, 3}) * 0.2).to(c.stored);
            const at::Tensor b = c.bias ? at::randn({c.outputs}) : at::Tensor();
            const std::int64_t outHeight = c.input[2] + 2 * c.py - 2, outWidth = c.input[3] + 2 * c.px - 2;
            const at::Tensor addend = c.addend == Addend::whole        ? at::randn({c.input[0], c.outputs, outHeight, outWidth})
                                      : c.addend == Addend::perChannel ? at::randn({c.input[0], c.outputs, 1, 1})
                                                                       : at::Tensor();
            const Exact exact = exactConvolution(x, w, b, addend, {c.py, c.px});
            const auto packed = runtime::packed::packConvolutionWeight(w);
            const auto results = atThreadCounts([&] { return winogradConvolve(*packed, x, b, addend, c.py, c.px, m); });
            ASSERT_EQ(results[0].sizes(), exact.values.sizes());
            const at::Tensor departure = results[0].to(at::kDouble) - exact.values;
            const double worst = (departure.abs() / (exact.magnitude + 1e-30)).max().item<double>();
            EXPECT_LE(worst, factor * std::ldexp(1.0, -24));
            const double relative = departure.norm().item<double>() / exact.values.norm().item<double>();
            EXPECT_LE(relative, bfloat16ErrorBound / 1000);
            EXPECT_TRUE(sameBytes(results[0], results[1])) << "2 threads";
            EXPECT_TRUE(sameBytes(results[0], results[2])) << "3 threads";
            // Buffers for one panel of outputs and one of tiles: the weights transformed group by
            // group, chunk by chunk, the same sums.
            const std::size_t weights = runtime::packed::winograd::transformedWeightBytes();
            const std::size_t patches = runtime::packed::winograd::transformedInputBytes();
            runtime::packed::winograd::setTransformedBytes(1, 1);
            const at::Tensor inPieces = winogradConvolve(*packed, x, b, addend, c.py, c.px, m);
            runtime::packed::winograd::setTransformedBytes(weights, patches);
            EXPECT_TRUE(sameBytes(results[0], inPieces)) << "groups of 6 outputs, chunks of 16 tiles";
            rows.emplace_back(c.why + ", tiles of " + std::to_string(m), results[0]);
        }
    }
}

TEST(WinogradConvolution, GivesTheConvolutionsValuesWithinItsBoundAndTheSameBytesAtAnyThreadCount) {
    if (const std::string reason = skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    widekernels::RowResults rows;
    checkShapes(rows);
}

// The same rows with two panels of tiles at a time in 16-lane vectors and with the 8-lane kernels
// alone: the same bytes.
TEST(WinogradConvolution, WideKernelsGiveTheSameBytesAsTheEightLaneOnes) {
    if (const std::string reason = skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    if (!runtime::wideProductKernelsRun()) GTEST_SKIP() << widekernels::missing;
    widekernels::expectSameBytesWithheld(checkShapes);
}

// Which convolutions the packed path hands to Winograd: a 3 x 3 of stride 1 at a size where it
// pays gives Winograd's bytes; stride 2, 1 x 1, dilation 2 and a small picture give the bytes
// they gave with Winograd withheld.
TEST(WinogradConvolution, TakesOnlyThe3x3ConvolutionsOfStrideOneWhereItPays) {
    if (const std::string reason = skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    c10::InferenceMode inference;
    at::manual_seed(13);
    struct Case {
        std::string why;
        std::vector<std::int64_t> input, weight;
        std::int64_t stride, padding, dilation;
        int tile;      // the tile Winograd takes it in with the 8-lane kernels; 0 for the direct product
        int wideTile;  // and with the 16-lane ones
    };
    const std::vector<Case> cases{
        {"3 x 3 of stride 1, 64 channels at 64 x 64: 256 tiles of 4", {1, 64, 64, 64}, {64, 64, 3, 3}, 1, 1, 1, 4, 4},
        {"the same at 32 x 32: 64 tiles of 4, 256 of 2", {1, 64, 32, 32}, {64, 64, 3, 3}, 1, 1, 1, 2, 2},
        {"the same at 16 x 16, two images: 32 tiles of 4, 128 of 2", {2, 64, 16, 16}, {64, 64, 3, 3}, 1, 1, 1, 2, 2},
        {"the same at 16 x 16, one image: too few tiles", {1, 64, 16, 16}, {64, 64, 3, 3}, 1, 1, 1, 0, 0},
        {"1920 channels at 32 x 32, two images: 128 tiles of 4, 512 of 2", {2, 1920, 32, 32}, {64, 1920, 3, 3}, 1, 1, 1, 4, 2},
        {"1920 channels at 16 x 16, two images: 128 tiles of 2", {2, 1920, 16, 16}, {64, 1920, 3, 3}, 1, 1, 1, 2, 0},
        {"3 x 3 of stride 2", {1, 64, 32, 32}, {64, 64, 3, 3}, 2, 1, 1, 0, 0},
        {"1 x 1", {1, 64, 32, 32}, {64, 64, 1, 1}, 1, 0, 1, 0, 0},
        {"3 x 3 of dilation 2", {1, 64, 32, 32}, {64, 64, 3, 3}, 1, 2, 2, 0, 0},
        {"3 x 3 of few input channels", {1, 8, 64, 64}, {64, 8, 3, 3}, 1, 1, 1, 0, 0},
    };
    // With the 16-lane kernels where the CPU has them, then as on an AVX2 CPU.
    for (const bool withheld : {false, true}) {
        std::optional<widekernels::Withheld> avx2Only;
        if (withheld) avx2Only.emplace();
        const bool wide = runtime::wideProductKernelsRun();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.why + (wide ? ", 16-lane kernels" : ", 8-lane kernels"));
            const int tile = wide ? c.wideTile : c.tile;
            const at::Tensor x = at::randn(c.input), b = at::randn({c.weight[0]});
            const at::Tensor w = (at::randn(c.weight) * 0.1).to(at::kHalf);
            const auto packed = runtime::packed::packConvolutionWeight(w);
            const auto run = [&] {
                bool added = false;
                return runtime::packed::convolve(*packed, x, b, {c.stride}, {c.padding}, {c.dilation}, 1, {}, added);
            };
            const at::Tensor got = run();
            at::Tensor direct;
            {
                WithheldWinograd withheldWinograd;
                direct = run();
            }
            if (tile) {
                EXPECT_TRUE(sameBytes(got, winogradConvolve(*packed, x, b, {}, c.padding, c.padding, tile)));
                EXPECT_FALSE(sameBytes(got, direct));
            } else {
                EXPECT_TRUE(sameBytes(got, direct));
            }
        }
    }
}

}  // namespace WinogradConvolutionTests

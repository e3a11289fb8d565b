// Convolutions and linear layers in 8 bits: the kernels' integer sums exactly, the products'
// values against double precision on the same quantised values and near float32, the same bytes at
// any thread count, and which way a product runs (its 8-bit form, float32 inside a scope, both when
// measuring, its 8-bit form alone once the 16-bit panels are released).

#include <runtime/CpuClass.h>
#include <runtime/EightBitKernels.h>
#include <runtime/EightBitProducts.h>
#include <runtime/PackedProducts.h>
#include <runtime/WinogradConvolution.h>
#include <testsupport/ThreadCounts.h>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace StableDiffusion;
using runtime::eightbit::ByteProducts;
using runtime::packed::PackedWeight;

namespace EightBitProductTests {

namespace {

namespace eightbit = runtime::eightbit;
namespace packed = runtime::packed;
using testsupport::atThreadCounts;
using testsupport::sameBytes;

// The kernels a case runs on: those of the class of CPU whose best they are (none: a CPU without
// AVX2), the class before restored afterwards.
class KernelLimit {
public:
    explicit KernelLimit(ByteProducts best)
        : scope_(best == ByteProducts::avx512Vnni ? runtime::CpuClass::avx512Vnni
                 : best == ByteProducts::avxVnni  ? runtime::CpuClass::avxVnni
                 : best == ByteProducts::avx2     ? runtime::CpuClass::avx2
                                                  : runtime::CpuClass::baseline) {}

private:
    runtime::CpuClassScope scope_;
};

const char* nameOf(ByteProducts kernels) { return eightbit::instructionsOf(kernels); }

// The kernels this CPU runs, each forced in turn (a CPU with AVX512-VNNI may lack AVX-VNNI).
std::vector<ByteProducts> kernelsHere() {
    std::vector<ByteProducts> kernels;
    for (const ByteProducts k : {ByteProducts::avx2, ByteProducts::avxVnni, ByteProducts::avx512Vnni}) {
        KernelLimit limit(k);
        if (eightbit::byteProducts() == k) kernels.push_back(k);
    }
    return kernels;
}

// Activations as the products quantise them (x = scale * (q - zero)), in double: per row of the
// last axis, or per image of a convolution's input.
at::Tensor quantisedActivations(const at::Tensor& x, std::int32_t most) {
    auto one = [&](const at::Tensor& part) {
        const auto s = eightbit::activationScale(part.min().item<float>(), part.max().item<float>(), most);
        const at::Tensor q = at::clamp(at::round(part * at::scalar_tensor(1.0f / s.scale)) + s.zero, 0, most);
        return (q.to(at::kDouble) - s.zero) * double(s.scale);
    };
    std::vector<at::Tensor> parts;
    const at::Tensor flat = x.dim() == 4 ? x : x.reshape({-1, x.size(-1)});
    for (std::int64_t i = 0; i < flat.size(0); ++i) parts.push_back(one(flat[i]));
    return at::stack(parts).view(x.sizes());
}

double relativeDistance(const at::Tensor& a, const at::Tensor& b) {
    return (a.to(at::kDouble) - b.to(at::kDouble)).norm().item<double>() / b.to(at::kDouble).norm().item<double>();
}

enum class Kind { linear, gated, convolution };

struct Case {
    std::string why;
    Kind kind;
    std::vector<std::int64_t> input, weight;
    std::int64_t stride = 1, padding = 0;
    bool bias = true, addend = false, channelsLast = false;
};

// The product through the packed products' entry, as the graph's operators call it.
at::Tensor product(const Case& c, const PackedWeight& weight, const at::Tensor& x, const at::Tensor& bias, const at::Tensor& addend) {
    const c10::optional<at::Tensor> b = c.bias ? c10::optional<at::Tensor>(bias) : c10::nullopt;
    bool added = false;
    at::Tensor out;
    if (c.kind == Kind::gated) return packed::multiplyGated(weight, x, b);
    if (c.kind == Kind::linear) {
        out = packed::multiply(weight, x, b, addend, added);
    } else {
        out = packed::convolve(weight, x, b, {c.stride}, {c.padding}, {1}, 1, addend, added);
    }
    return added || !addend.defined() ? out : out + addend;
}

// The same in double precision on the given operands.
at::Tensor reference(const Case& c, const at::Tensor& x, const at::Tensor& w, const at::Tensor& bias, const at::Tensor& addend) {
    const at::Tensor b = c.bias ? bias.to(at::kDouble) : at::Tensor();
    at::Tensor out;
    if (c.kind == Kind::convolution) {
        out = at::conv2d(x.to(at::kDouble), w.to(at::kDouble), b, {c.stride}, {c.padding});
    } else {
        out = at::linear(x.to(at::kDouble), w.to(at::kDouble), b);
        if (c.kind == Kind::gated) {
            const auto halves = out.chunk(2, -1);
            out = halves[0] * at::gelu(halves[1]);
        }
    }
    return addend.defined() ? out + addend.to(at::kDouble) : out;
}

struct Operands {
    std::unique_ptr<PackedWeight> weight;
    at::Tensor x, bias, addend;
};

// After a normalisation and SiLU, as a UNet's layers see their inputs; weights stored in float16.
Operands operandsOf(const Case& c) {
    Operands o;
    const at::Tensor stored = (at::randn(c.weight) * 0.1).to(at::kHalf);
    o.weight = c.kind == Kind::convolution ? packed::packConvolutionWeight(stored) : packed::packLinearWeight(stored, c.kind == Kind::gated);
    o.x = c.kind == Kind::convolution ? at::silu(at::randn(c.input) * 2) : at::randn(c.input);
    if (c.channelsLast) o.x = o.x.contiguous(at::MemoryFormat::ChannelsLast);
    o.bias = at::randn({c.weight[0]}) * 0.1;
    if (c.addend) o.addend = at::randn(product(c, *o.weight, o.x, o.bias, {}).sizes());
    return o;
}

const std::vector<Case>& shapes() {
    static const std::vector<Case> cases{
        {"linear, text rows, outputs not a multiple of the panel", Kind::linear, {2, 77, 96}, {50, 96}},
        {"linear, many rows over several depth blocks and tasks, a residual added", Kind::linear, {300, 1100}, {160, 1100}, 1, 0, true, true},
        {"linear, one row, depth not a multiple of 4, no bias", Kind::linear, {1, 157}, {40, 157}, 1, 0, false},
        {"gated, halves not a multiple of 8", Kind::gated, {2, 37, 72}, {2 * 45, 72}},
        {"gated, many rows, no bias", Kind::gated, {130, 96}, {2 * 64, 96}, 1, 0, false},
        {"3 x 3, odd sides, outputs not a multiple of the panel, a residual added", Kind::convolution, {2, 13, 7, 9}, {19, 13, 3, 3}, 1, 1, true, true},
        {"3 x 3 of stride 2", Kind::convolution, {2, 16, 11, 10}, {24, 16, 3, 3}, 2, 1},
        {"3 x 3 of stride 2 without padding, one image", Kind::convolution, {1, 9, 9, 12}, {33, 9, 3, 3}, 2, 0, false},
        {"3 x 3 over several depth blocks, channels last", Kind::convolution, {2, 130, 6, 5}, {20, 130, 3, 3}, 1, 1, true, false, true},
        {"3 x 3 of few pixels and many outputs: pixels unfolded once for the call", Kind::convolution, {2, 120, 4, 5}, {300, 120, 3, 3}, 1, 1},
        {"1 x 1, channels not a multiple of 4, rows past 16", Kind::convolution, {2, 70, 3, 19}, {36, 70, 1, 1}, 1, 0, true, true},
        {"1 x 1 of an input with its channels last", Kind::convolution, {2, 64, 3, 6}, {20, 64, 1, 1}, 1, 0, false, false, true},
        {"1 x 1 with padding", Kind::convolution, {1, 64, 4, 5}, {16, 64, 1, 1}, 1, 1},
    };
    return cases;
}

}  // namespace

// Each kernel's tiles against plain sums: depths of one group, several, and of blocks continued
// (accumulating); activations over the whole range each kernel takes, weights over -127...127.
TEST(EightBitProducts, KernelsSumBytesExactly) {
    const auto kernels = kernelsHere();
    if (kernels.empty()) GTEST_SKIP() << "this CPU has no byte products";
    std::mt19937 random(3);
    for (const ByteProducts k : kernels) {
        // The tiles each kernel is called with: AVX512-VNNI's of one and two panels; AVX-VNNI's of
        // 6 rows, and the 4 and 2 left over of a multiple of 8.
        struct Tile {
            int panels;
            std::int64_t rows;
        };
        const std::vector<Tile> tiles = k == ByteProducts::avx512Vnni ? std::vector<Tile>{{1, eightbit::vnniTileRows}, {2, eightbit::vnniTileRows}}
                                        : k == ByteProducts::avxVnni  ? std::vector<Tile>{{1, eightbit::avxVnniTileRows}, {1, 4}, {1, 2}}
                                                                      : std::vector<Tile>{{1, eightbit::avx2TileRows}};
        for (const std::int64_t depth : {4, 36, 1028}) {
            for (const auto [panels, rows] : tiles) {
                SCOPED_TRACE(std::string(nameOf(k)) + ", depth " + std::to_string(depth) + ", panels " + std::to_string(panels) + ", rows " +
                             std::to_string(rows));
                const std::int64_t lda = depth + 8;
                const std::int64_t columns = panels * eightbit::panelColumns, ldc = columns + 3;
                const std::int32_t most = eightbit::activationMost(k);
                std::vector<std::uint8_t> a(static_cast<std::size_t>(rows * lda));
                std::vector<std::int8_t> b(static_cast<std::size_t>(columns * depth));
                for (auto& v : a) v = static_cast<std::uint8_t>(random() % (most + 1));
                for (auto& v : b) v = static_cast<std::int8_t>(int(random() % 255) - 127);
                // Extremes that would saturate a 16-bit pair sum at the wrong width.
                a[0] = a[1] = static_cast<std::uint8_t>(most), b[0] = b[1] = -127;
                const std::int64_t panelStride = depth * eightbit::panelColumns;
                auto w = [&](std::int64_t kk, std::int64_t j) {
                    return b[static_cast<std::size_t>((j / 16) * panelStride + (kk / 4) * 64 + (j % 16) * 4 + kk % 4)];
                };
                std::vector<std::int32_t> c(static_cast<std::size_t>(rows * ldc), 0);
                // Two blocks of depth, the second continuing the first's sums.
                const std::int64_t first = depth / 8 * 4;
                for (const auto& [k0, kn] : {std::pair{std::int64_t(0), first}, std::pair{first, depth - first}}) {
                    if (k == ByteProducts::avx2) {
                        eightbit::multiplyTileAVX2(kn, a.data() + k0, lda, b.data() + k0 * 16, c.data(), ldc, k0 > 0);
                    } else if (k == ByteProducts::avxVnni) {
                        eightbit::multiplyTileAVXVNNI(rows, kn, a.data() + k0, lda, b.data() + k0 * 16, c.data(), ldc, k0 > 0);
                    } else {
                        eightbit::multiplyTileVNNI(kn, a.data() + k0, lda, b.data() + k0 * 16, panelStride, panels, c.data(), ldc, k0 > 0);
                    }
                }
                int differing = 0;
                for (std::int64_t r = 0; r < rows; ++r) {
                    for (std::int64_t j = 0; j < columns; ++j) {
                        std::int64_t sum = 0;
                        for (std::int64_t kk = 0; kk < depth; ++kk) sum += std::int64_t(a[static_cast<std::size_t>(r * lda + kk)]) * w(kk, j);
                        differing += sum != c[static_cast<std::size_t>(r * ldc + j)];
                    }
                }
                EXPECT_EQ(differing, 0);
            }
        }
    }
}

// Each shape on each kernel: within float rounding of double precision on the same quantised
// activations and weights, near the float32 product, and the same bytes at 1, 2 and 3 threads.
TEST(EightBitProducts, ProductsGiveTheirQuantisedValuesNearFloat32AndTheSameBytesAtAnyThreadCount) {
    const auto kernels = kernelsHere();
    if (kernels.empty()) GTEST_SKIP() << "this CPU has no byte products";
    c10::InferenceMode inference;
    for (const ByteProducts k : kernels) {
        KernelLimit limit(k);
        at::manual_seed(11);
        for (const Case& c : shapes()) {
            SCOPED_TRACE(std::string(nameOf(k)) + ": " + c.why);
            const Operands o = operandsOf(c);
            const at::Tensor float32 = product(c, *o.weight, o.x, o.bias, o.addend);
            o.weight->eightBit = eightbit::quantized(*o.weight);
            ASSERT_TRUE(o.weight->eightBit);
            const auto results = atThreadCounts([&] { return product(c, *o.weight, o.x, o.bias, o.addend); });
            const at::Tensor exact = reference(c, quantisedActivations(o.x, eightbit::activationMost(k)),
                                               eightbit::dequantized(*o.weight->eightBit), o.bias, o.addend);
            ASSERT_EQ(results[0].sizes(), float32.sizes());
            const double largest = exact.abs().max().item<double>();
            EXPECT_LE((results[0].to(at::kDouble) - exact).abs().max().item<double>(), 2e-6 * largest);
            // Activations in 7 bits take twice the steps of 8.
            EXPECT_LT(relativeDistance(results[0], float32), k == ByteProducts::avx2 ? 0.03 : 0.02);
            EXPECT_TRUE(sameBytes(results[0], results[1])) << "2 threads";
            EXPECT_TRUE(sameBytes(results[0], results[2])) << "3 threads";
        }
    }
}

// AVX-VNNI and AVX512-VNNI quantise alike and sum exactly: every shape gives the same bytes on both.
TEST(EightBitProducts, BothVNNIKernelsGiveTheSameBytes) {
    const auto kernels = kernelsHere();
    if (std::count(kernels.begin(), kernels.end(), ByteProducts::avxVnni) == 0 ||
        std::count(kernels.begin(), kernels.end(), ByteProducts::avx512Vnni) == 0)
        GTEST_SKIP() << "this CPU lacks AVX-VNNI or AVX512-VNNI";
    c10::InferenceMode inference;
    at::manual_seed(12);
    for (const Case& c : shapes()) {
        SCOPED_TRACE(c.why);
        const Operands o = operandsOf(c);
        std::vector<at::Tensor> results;
        for (const ByteProducts k : {ByteProducts::avxVnni, ByteProducts::avx512Vnni}) {
            KernelLimit limit(k);
            o.weight->eightBit = eightbit::quantized(*o.weight);
            results.push_back(product(c, *o.weight, o.x, o.bias, o.addend));
        }
        EXPECT_TRUE(sameBytes(results[0], results[1]));
    }
}

// A weight with an 8-bit form runs in 8 bits; inside a FloatProductsScope it runs as if it had
// none, and a measuring scope records how far the 8-bit result lies from the float32 one it
// returns; once its panels are released its 8-bit form is the weight, scope or not, and
// unpacked() gives its values.
TEST(EightBitProducts, RoutesFollowTheFormsKeptAndTheScope) {
    if (kernelsHere().empty()) GTEST_SKIP() << "this CPU has no byte products";
    c10::InferenceMode inference;
    at::manual_seed(13);
    for (const std::size_t index : {std::size_t(1), std::size_t(3), std::size_t(5)}) {
        const Case& c = shapes()[index];
        SCOPED_TRACE(c.why);
        const Operands o = operandsOf(c);
        const at::Tensor float32 = product(c, *o.weight, o.x, o.bias, o.addend), float32Alone = product(c, *o.weight, o.x, o.bias, {});
        o.weight->eightBit = eightbit::quantized(*o.weight);
        ASSERT_TRUE(o.weight->eightBit);
        const at::Tensor eightBit = product(c, *o.weight, o.x, o.bias, o.addend), eightBitAlone = product(c, *o.weight, o.x, o.bias, {});
        EXPECT_FALSE(sameBytes(eightBit, float32)) << "runs in 8 bits";
        {
            eightbit::FloatProductsScope scope;
            EXPECT_TRUE(sameBytes(product(c, *o.weight, o.x, o.bias, o.addend), float32)) << "a scope runs float32";
            EXPECT_TRUE(scope.departures().empty());
        }
        {
            eightbit::FloatProductsScope measuring(true);
            const at::Tensor got = product(c, *o.weight, o.x, o.bias, o.addend);
            EXPECT_LT(relativeDistance(got, float32), 1e-6) << "float32 returned while measuring";
            const auto departures = measuring.departures();
            ASSERT_EQ(departures.count(o.weight.get()), 1u);
            // Measured on the product alone, before any residual is added.
            const double expected = relativeDistance(eightBitAlone, float32Alone);
            EXPECT_GT(expected, 0.0);
            EXPECT_NEAR(departures.at(o.weight.get()), expected, 1e-9 * expected);
        }
        const at::Tensor dequantized = eightbit::dequantized(*o.weight->eightBit);
        o.weight->panels = at::Tensor();
        EXPECT_TRUE(packed::unpacked(*o.weight).equal(dequantized)) << "unpacked from the 8-bit form";
        EXPECT_TRUE(sameBytes(product(c, *o.weight, o.x, o.bias, o.addend), eightBit)) << "panels released";
        eightbit::FloatProductsScope scope;
        EXPECT_TRUE(sameBytes(product(c, *o.weight, o.x, o.bias, o.addend), eightBit)) << "panels released, in a scope";
    }
}

// What the 8-bit products leave to float32: tiny layers, a CPU without byte products, and a
// convolution called with dilations (on its 8-bit form dequantised once its panels are released).
TEST(EightBitProducts, WhatStaysInFloat32) {
    if (kernelsHere().empty()) GTEST_SKIP() << "this CPU has no byte products";
    c10::InferenceMode inference;
    at::manual_seed(17);
    EXPECT_FALSE(eightbit::quantized(*packed::packConvolutionWeight(at::randn({4, 320, 3, 3}).to(at::kHalf)))) << "4 outputs";
    EXPECT_FALSE(eightbit::quantized(*packed::packConvolutionWeight(at::randn({320, 4, 3, 3}).to(at::kHalf)))) << "a depth of 36";
    const auto weight = packed::packConvolutionWeight((at::randn({24, 16, 3, 3}) * 0.1).to(at::kHalf));
    {
        KernelLimit none(ByteProducts::none);
        EXPECT_FALSE(eightbit::quantized(*weight)) << "no byte products";
    }
    weight->eightBit = eightbit::quantized(*weight);
    ASSERT_TRUE(weight->eightBit);
    weight->panels = at::Tensor();
    const at::Tensor x = at::randn({1, 16, 9, 9});
    bool added = false;
    const at::Tensor dilated = packed::convolve(*weight, x, c10::nullopt, {1}, {2}, {2}, 1, {}, added);
    const at::Tensor expected = at::conv2d(x, eightbit::dequantized(*weight->eightBit), {}, {1}, {2}, {2});
    EXPECT_LT(relativeDistance(dilated, expected), 1e-6);
    KernelLimit none(ByteProducts::none);
    const at::Tensor withoutBytes = packed::convolve(*weight, x, c10::nullopt, {1}, {1}, {1}, 1, {}, added);
    EXPECT_LT(relativeDistance(withoutBytes, at::conv2d(x, eightbit::dequantized(*weight->eightBit), {}, {1}, {1})), 1e-6)
        << "released panels on a CPU without byte products";
}

// On AVX2's byte products alone, a 3 x 3 convolution that Winograd's tiles of 4 take runs in
// float32 even with an 8-bit form, and a measuring scope records nothing for it, so no check keeps
// it; one of too few tiles for them (tiles of 2 there) still runs in 8 bits, and with VNNI both do.
TEST(EightBitProducts, OnAVX2AConvolutionWinogradsTilesOfFourTakeStaysInFloat32) {
    if (kernelsHere().empty()) GTEST_SKIP() << "this CPU has no byte products";
    c10::InferenceMode inference;
    at::manual_seed(19);
    const Case tiled{"128 tiles of 4", Kind::convolution, {2, 64, 32, 32}, {64, 64, 3, 3}, 1, 1};
    const Case small{"32 tiles of 4: tiles of 2", Kind::convolution, {2, 64, 16, 16}, {64, 64, 3, 3}, 1, 1};
    for (const ByteProducts k : kernelsHere()) {
        KernelLimit limit(k);
        for (const Case* c : {&tiled, &small}) {
            SCOPED_TRACE(std::string(nameOf(k)) + ": " + c->why);
            const Operands o = operandsOf(*c);
            const bool stays = k == ByteProducts::avx2 && c == &tiled;
            EXPECT_EQ(packed::winograd::tileFor(*o.weight, 2, c->input[2], c->input[3]), c == &tiled ? 4 : 2);
            const at::Tensor float32 = product(*c, *o.weight, o.x, o.bias, {});
            o.weight->eightBit = eightbit::quantized(*o.weight);
            ASSERT_TRUE(o.weight->eightBit);
            EXPECT_EQ(sameBytes(product(*c, *o.weight, o.x, o.bias, {}), float32), stays);
            eightbit::FloatProductsScope measuring(true);
            product(*c, *o.weight, o.x, o.bias, {});
            EXPECT_EQ(measuring.departures().count(o.weight.get()), stays ? 0u : 1u);
        }
    }
}

}  // namespace EightBitProductTests

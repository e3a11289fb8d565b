// Every kernel path at the convolution, product and attention shapes of SD 1.5's and SDXL's
// UNets, their autoencoders and text encoders, on each class of CPU this machine can run: the
// 8- and 16-lane products, Winograd's tiles of 2 and of 4 (a band's written over its own residual
// too), the 8-bit products of each kind of byte product, float32 and bfloat16 attention, the
// bfloat16 normalisations. Each against libtorch's own operation in double (bfloat16's against it
// in 32-bit floats), the same bytes at 1, 2 and 3 threads on the first class run (the others'
// tasks are cut alike). Channel counts are the models'; the pictures are small, apart from the
// rows that reach the picture's edges as the kernels cut it.

#include <runtime/BFloat16Kernels.h>
#include <runtime/BlockAttention.h>
#include <runtime/CpuClass.h>
#include <runtime/EightBitProducts.h>
#include <runtime/Float32BlockAttention.h>
#include <runtime/PackedProducts.h>
#include <runtime/WinogradConvolution.h>
#include <testsupport/ThreadCounts.h>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace StableDiffusion;

namespace ModelShapeKernelTests {

namespace {

using runtime::CpuClass;
using runtime::CpuClassScope;
using testsupport::atThreadCounts;
using testsupport::sameBytes;

// The classes this machine can run whose float32 kernels differ: 8 lanes, then 16.
std::vector<CpuClass> floatClasses() {
    std::vector<CpuClass> classes;
    for (const CpuClass c : runtime::emulatedCpuClasses()) {
        if (c == CpuClass::avx2 || c == CpuClass::avx512) classes.push_back(c);
    }
    return classes;
}

// Those whose byte products differ: AVX2's, AVX-VNNI's, AVX512-VNNI's.
std::vector<CpuClass> byteClasses() {
    std::vector<CpuClass> classes;
    for (const CpuClass c : runtime::emulatedCpuClasses()) {
        if (c == CpuClass::avx2 || c == CpuClass::avxVnni || c == CpuClass::avx512Vnni) classes.push_back(c);
    }
    return classes;
}

// The largest departure from `exact`, each value's against `magnitude` (the same sum of absolute
// values), in units of 2^-24.
double departure(const at::Tensor& ours, const at::Tensor& exact, const at::Tensor& magnitude) {
    return ((ours.to(at::kDouble) - exact).abs() / (magnitude + 1e-30)).max().item<double>() * std::ldexp(1.0, 24);
}

double relativeDistance(const at::Tensor& ours, const at::Tensor& exact) {
    const at::Tensor e = exact.to(at::kDouble);
    return (ours.to(at::kDouble) - e).norm().item<double>() / e.norm().item<double>();
}

// The three thread counts' results are the same bytes; the first returned. (Where `once`, the
// result of one run: a path whose tasks were cut as the first class's were.)
at::Tensor sameAtEveryThreadCount(const std::function<at::Tensor()>& run, const std::string& what, bool once = false) {
    if (once) return run();
    const auto results = atThreadCounts(run);
    EXPECT_TRUE(sameBytes(results[0], results[1])) << what << ": 2 threads";
    EXPECT_TRUE(sameBytes(results[0], results[2])) << what << ": 3 threads";
    return results[0];
}

class WithheldWinograd {
public:
    WithheldWinograd() { runtime::packed::winograd::setWinogradWithheld(true); }
    ~WithheldWinograd() { runtime::packed::winograd::setWinogradWithheld(false); }
};

struct Convolution {
    std::string where;
    std::int64_t images, inputs, outputs, height, width;
    std::int64_t kernel = 3, stride = 1, padY = 1, padX = 1;
    bool band = false;  // also written over its residual, as a decoder's band is
};

// The models' distinct convolutions: each count of input and of output channels (1280 both ways,
// whose transformed weights take several groups) at a small picture (odd sides, partial tiles),
// then the shapes whose pictures the kernels cut: rows of 16 tiles of 4 with windows at
// both edges, a band's rows (no padding above and below) as wide as an autoencoder's, and enough
// tiles of few channels for each task to transform its own.
const std::vector<Convolution>& convolutions() {
    static const std::vector<Convolution> table{
        {"UNet input 4 -> 320", 2, 4, 320, 9, 11},
        {"UNet 320 -> 320", 2, 320, 320, 7, 6},
        {"UNet 320 -> 640", 1, 320, 640, 5, 6},
        {"UNet 640 -> 640", 1, 640, 640, 5, 5},
        {"UNet 1280 -> 1280", 1, 1280, 1280, 3, 3},
        {"UNet up 1920 -> 640", 1, 1920, 640, 3, 4},
        {"UNet up 960 -> 320", 1, 960, 320, 5, 5},
        {"UNet output 320 -> 4", 2, 320, 4, 9, 9},
        {"UNet downsampler 320, stride 2", 2, 320, 320, 9, 8, 3, 2},
        {"UNet downsampler 640, stride 2", 1, 640, 640, 5, 6, 3, 2},
        {"UNet shortcut 1 x 1 2560 -> 1280", 1, 2560, 1280, 3, 5, 1, 1, 0, 0},
        {"UNet shortcut 1 x 1 960 -> 320", 2, 960, 320, 5, 6, 1, 1, 0, 0},
        {"UNet projection 1 x 1 640", 2, 640, 640, 4, 7, 1, 1, 0, 0},
        {"decoder input 4 -> 512", 1, 4, 512, 9, 10},
        {"decoder 512 -> 512", 1, 512, 512, 7, 9},
        {"decoder 512 -> 256", 1, 512, 256, 9, 11},
        {"decoder 256 -> 256", 1, 256, 256, 12, 10},
        {"decoder 256 -> 128", 1, 256, 128, 13, 12},
        {"decoder 128 -> 128", 1, 128, 128, 17, 15},
        {"decoder output 128 -> 3", 1, 128, 3, 17, 19},
        {"decoder shortcut 1 x 1 512 -> 256", 1, 512, 256, 9, 9, 1, 1, 0, 0},
        {"encoder input 3 -> 128", 1, 3, 128, 17, 15},
        {"encoder downsampler 256, stride 2, padded after", 1, 256, 256, 11, 13, 3, 2, 0, 0},
        {"encoder output 512 -> 8", 1, 512, 8, 8, 7},
        {"encoder moments 1 x 1 8 -> 8", 1, 8, 8, 8, 7, 1, 1, 0, 0},
        {"rows of 16 tiles of 4, windows at both edges", 2, 64, 64, 14, 70, 3, 1, 1, 1, true},
        {"a decoder band of 128 channels: no padding above and below", 1, 128, 128, 8, 130, 3, 1, 0, 1, true},
        {"a decoder band of 512 channels", 1, 512, 512, 4, 66, 3, 1, 0, 1, true},
        {"a decoder band of 256 channels, odd width", 1, 256, 256, 6, 67, 3, 1, 0, 1, true},
        {"over 1,536 tiles of 64 channels: each task transforms its own", 1, 64, 64, 62, 102},
    };
    return table;
}

struct Exact {
    at::Tensor values, magnitude;
};

// A convolution's input, its weight stored at 16 bits (scaled to keep outputs near 1) and bias.
struct Operands {
    at::Tensor x, w, b;
};

Operands operandsOf(const Convolution& c) {
    const double depth = double(c.inputs * c.kernel * c.kernel);
    return {at::randn({c.images, c.inputs, c.height, c.width}),
            (at::randn({c.outputs, c.inputs, c.kernel, c.kernel}) / std::sqrt(depth)).to(at::kHalf), at::randn({c.outputs})};
}

// The convolution in double, as libtorch's unfolded input times the weight (its product of
// doubles is far faster than its direct convolution of them), and the same of absolute values.
Exact exactConvolution(const Convolution& c, const at::Tensor& x, const at::Tensor& w, const at::Tensor& b) {
    const at::Tensor columns = at::im2col(x.to(at::kDouble), {c.kernel, c.kernel}, {1, 1}, {c.padY, c.padX}, {c.stride, c.stride});
    const at::Tensor rows = w.to(at::kDouble).reshape({c.outputs, -1}), bd = b.to(at::kDouble).view({1, c.outputs, 1});
    const std::int64_t outHeight = (c.height + 2 * c.padY - c.kernel) / c.stride + 1, outWidth = (c.width + 2 * c.padX - c.kernel) / c.stride + 1;
    const std::vector<std::int64_t> sizes{c.images, c.outputs, outHeight, outWidth};
    return {(at::matmul(rows, columns) + bd).view(sizes), (at::matmul(rows.abs(), columns.abs()) + bd.abs()).view(sizes)};
}

}  // namespace

// Each convolution on the 8-lane and the 16-lane kernels: the direct product, and where it is a
// 3 x 3 of stride 1, Winograd's tiles of 2 and of 4 (a band's also written over its own
// residual). Departures from the exact values stay within what float32 summation (the direct
// product: the depth, in units of 2^-24 of the terms' magnitude) or Winograd's transforms (16 and
// 128 units) allow; the two widths give the same bytes.
TEST(ModelShapeKernels, ConvolutionsOnEachClassOfCpu) {
    const auto classes = floatClasses();
    if (classes.empty()) GTEST_SKIP() << "this CPU lacks AVX2, FMA or F16C: the packed kernels never run here";
    c10::InferenceMode inference;
    at::manual_seed(31);
    for (const Convolution& c : convolutions()) {
        SCOPED_TRACE(c.where);
        const Operands operands = operandsOf(c);
        const at::Tensor &x = operands.x, &w = operands.w, &b = operands.b;
        const Exact exact = exactConvolution(c, x, w, b);
        const auto packed = runtime::packed::packConvolutionWeight(w);
        const at::Tensor residual = c.band ? at::randn(exact.values.sizes()) : at::Tensor();
        // Each path: how it is run, the exact values and magnitudes, and the bound in 2^-24.
        struct Path {
            std::string name;
            std::function<at::Tensor()> run;
            at::Tensor exact, magnitude;
            double bound;
            bool everyThreadCount = true;  // (tiles of 2 cut their tasks as tiles of 4 do)
        };
        std::vector<Path> paths{{"direct",
                                 [&] {
                                     WithheldWinograd direct;
                                     bool added = false;
                                     return runtime::packed::convolve(*packed, x, b, {c.stride}, {c.padY, c.padX}, {1}, 1, {}, added);
                                 },
                                 exact.values, exact.magnitude, double(c.inputs * c.kernel * c.kernel + 2)}};
        for (const int m : c.kernel == 3 && c.stride == 1 ? std::vector<int>{2, 4} : std::vector<int>{}) {
            const double bound = m == 2 ? 16 : 128;
            const std::string tiles = "tiles of " + std::to_string(m);
            paths.push_back({tiles,
                             [&, m] {
                                 at::Tensor out = at::empty(exact.values.sizes());
                                 runtime::packed::winograd::convolve(*packed, x, c.padY, c.padX, m, b.data_ptr<float>(), nullptr, false, out);
                                 return out;
                             },
                             exact.values, exact.magnitude, bound, m == 4});
            if (!c.band) continue;
            paths.push_back({tiles + ", written over its residual",
                             [&, m] {
                                 at::Tensor out = residual.clone();
                                 runtime::packed::winograd::convolve(*packed, x, c.padY, c.padX, m, b.data_ptr<float>(), out.data_ptr<float>(),
                                                                     false, out);
                                 return out;
                             },
                             exact.values + residual.to(at::kDouble), exact.magnitude + residual.to(at::kDouble).abs(), bound + 1, false});
        }
        std::vector<at::Tensor> first;
        for (const CpuClass cpu : classes) {
            const CpuClassScope scope(cpu);
            const std::string on = std::string(" on ") + runtime::nameOf(cpu);
            for (std::size_t i = 0; i < paths.size(); ++i) {
                const Path& path = paths[i];
                const at::Tensor result =
                    sameAtEveryThreadCount(path.run, path.name + on, first.size() == paths.size() || !path.everyThreadCount);
                EXPECT_LE(departure(result, path.exact, path.magnitude), path.bound) << path.name << on;
                if (first.size() < paths.size()) first.push_back(result);
                else EXPECT_TRUE(sameBytes(result, first[i])) << path.name << on << ": other bytes than on " << runtime::nameOf(classes[0]);
            }
        }
    }
}

// The same convolutions in 8 bits on each kind of byte product this machine has, where the 8-bit
// products take the layer (those of up to 2 million weights: the larger ones add no depth or
// picture the kernels cut otherwise): near the exact values (activations of 7 bits on AVX2, 8 with
// VNNI), the same bytes at any thread count, and the same bytes on both kinds of VNNI.
TEST(ModelShapeKernels, EightBitConvolutionsOnEachKindOfByteProduct) {
    const auto classes = byteClasses();
    if (classes.empty()) GTEST_SKIP() << "this CPU has no byte products";
    c10::InferenceMode inference;
    at::manual_seed(37);
    for (const Convolution& c : convolutions()) {
        if (c.inputs * c.outputs * c.kernel * c.kernel > 2'000'000) continue;
        SCOPED_TRACE(c.where);
        const Operands operands = operandsOf(c);
        const at::Tensor &x = operands.x, &w = operands.w, &b = operands.b;
        const at::Tensor exact = exactConvolution(c, x, w, b).values;
        at::Tensor vnni;
        for (const CpuClass cpu : classes) {
            const CpuClassScope scope(cpu);
            const auto kind = runtime::eightbit::byteProducts();
            const std::string on = std::string(" on ") + runtime::eightbit::instructionsOf(kind);
            const auto packed = runtime::packed::packConvolutionWeight(w);
            if (!runtime::eightbit::takes(*packed)) break;
            packed->eightBit = runtime::eightbit::quantized(*packed);
            packed->panels = at::Tensor();
            const at::Tensor result = sameAtEveryThreadCount(
                [&] {
                    bool added = false;
                    return runtime::packed::convolve(*packed, x, b, {c.stride}, {c.padY, c.padX}, {1}, 1, {}, added);
                },
                "8 bits" + on, cpu != classes.front());
            EXPECT_LT(relativeDistance(result, exact), kind == runtime::eightbit::ByteProducts::avx2 ? 0.03 : 0.02) << on;
            if (kind == runtime::eightbit::ByteProducts::avx2) continue;
            if (!vnni.defined()) vnni = result;
            else EXPECT_TRUE(sameBytes(result, vnni)) << on << ": other bytes than the other VNNI's";
        }
    }
}

namespace {

struct Linear {
    std::string where;
    std::int64_t rows, inputs, outputs;
    bool gated = false;
};

// The models' distinct linear layers (rows: a prompt's 77 tokens, a few pixels' worth, or one
// embedding per image).
const std::vector<Linear>& linears() {
    static const std::vector<Linear> table{
        {"CLIP ViT-L attention 768", 77, 768, 768},
        {"CLIP ViT-L feed-forward in", 77, 768, 3072},
        {"CLIP ViT-L feed-forward out", 77, 3072, 768},
        {"OpenCLIP ViT-bigG attention 1280", 77, 1280, 1280},
        {"OpenCLIP ViT-bigG feed-forward in", 37, 1280, 5120},
        {"OpenCLIP ViT-bigG and UNet feed-forward out 5120 -> 1280", 37, 5120, 1280},
        {"UNet attention 320", 63, 320, 320},
        {"UNet cross-attention keys from 768", 77, 768, 320},
        {"SDXL cross-attention keys from 2048", 77, 2048, 1280},
        {"UNet gated feed-forward 320", 63, 320, 2 * 1280, true},
        {"UNet feed-forward out 1280 -> 320", 63, 1280, 320},
        {"UNet gated feed-forward 640", 29, 640, 2 * 2560, true},
        {"time embedding 320 -> 1280", 2, 320, 1280},
        {"time embedding 1280 -> 1280", 2, 1280, 1280},
        {"SDXL added embedding 2816 -> 1280", 2, 2816, 1280},
        {"autoencoder attention 512", 65, 512, 512},
    };
    return table;
}

}  // namespace

// Each linear layer (plain, or gated a * gelu(gate)) on each class's float32 kernels and each kind
// of byte product (up to 4 million weights): within float32 summation of the exact values (8 bits:
// near them), the same bytes at any thread count, and the float32 kernels' the same bytes on
// either width.
TEST(ModelShapeKernels, LinearLayersOnEachClassOfCpu) {
    const auto classes = floatClasses();
    if (classes.empty()) GTEST_SKIP() << "this CPU lacks AVX2, FMA or F16C: the packed kernels never run here";
    c10::InferenceMode inference;
    at::manual_seed(41);
    for (const Linear& l : linears()) {
        SCOPED_TRACE(l.where);
        const at::Tensor x = at::randn({l.rows, l.inputs});
        const at::Tensor w = (at::randn({l.outputs, l.inputs}) / std::sqrt(double(l.inputs))).to(at::kBFloat16);
        const at::Tensor b = at::randn({l.outputs}) * 0.1;
        const at::Tensor xd = x.to(at::kDouble), wd = w.to(at::kDouble), bd = b.to(at::kDouble);
        at::Tensor exact = at::linear(xd, wd, bd), magnitude = at::linear(xd.abs(), wd.abs(), bd.abs());
        double bound = double(l.inputs + 2);
        if (l.gated) {
            const auto halves = exact.chunk(2, -1), sizes = magnitude.chunk(2, -1);
            exact = halves[0] * at::gelu(halves[1]);
            magnitude = sizes[0] * (halves[1].abs() + sizes[1]) + halves[0].abs() * 1.13 * sizes[1] + halves[0].abs() * (halves[1].abs() + 1);
            bound += 2e-7 * std::ldexp(1.0, 24);
        }
        auto run = [&](const runtime::packed::PackedWeight& packed) {
            if (l.gated) return runtime::packed::multiplyGated(packed, x, b);
            bool added = false;
            return runtime::packed::multiply(packed, x, b, {}, added);
        };
        at::Tensor first;
        for (const CpuClass cpu : classes) {
            const CpuClassScope scope(cpu);
            const std::string on = std::string(" on ") + runtime::nameOf(cpu);
            const auto packed = runtime::packed::packLinearWeight(w, l.gated);
            const at::Tensor result = sameAtEveryThreadCount([&] { return run(*packed); }, "float32" + on, first.defined());
            EXPECT_LE(departure(result, exact, magnitude), bound) << on;
            if (!first.defined()) first = result;
            else EXPECT_TRUE(sameBytes(result, first)) << on << ": other bytes";
        }
        for (const CpuClass cpu : l.inputs * l.outputs <= 4'000'000 ? byteClasses() : std::vector<CpuClass>{}) {
            const CpuClassScope scope(cpu);
            const auto kind = runtime::eightbit::byteProducts();
            const std::string on = std::string(" in 8 bits on ") + runtime::eightbit::instructionsOf(kind);
            const auto packed = runtime::packed::packLinearWeight(w, l.gated);
            packed->eightBit = runtime::eightbit::quantized(*packed);
            ASSERT_TRUE(packed->eightBit) << on;
            packed->panels = at::Tensor();
            const at::Tensor result = sameAtEveryThreadCount([&] { return run(*packed); }, on, cpu != byteClasses().front());
            EXPECT_LT(relativeDistance(result, exact), kind == runtime::eightbit::ByteProducts::avx2 ? 0.03 : 0.02) << on;
        }
    }
}

namespace {

struct Attention {
    std::string where;
    std::int64_t batch, heads, rows, keys, channels;
};

// The models' heads: SD 1.5's 8 heads of 40, 80 and 160 channels, SDXL's and CLIP's of 64, the
// autoencoder's one of 512; self-attention over a picture's pixels (odd counts) and
// cross-attention over a prompt's 77 tokens.
const std::vector<Attention>& attentions() {
    static const std::vector<Attention> table{
        {"SD 1.5 self-attention, heads of 40", 2, 8, 99, 99, 40},
        {"SD 1.5 cross-attention, heads of 40", 2, 8, 99, 77, 40},
        {"SD 1.5 self-attention, heads of 80", 1, 8, 70, 70, 80},
        {"SD 1.5 cross-attention, heads of 160", 1, 8, 33, 77, 160},
        {"SDXL self-attention, heads of 64", 1, 10, 300, 300, 64},
        {"SDXL cross-attention, 20 heads of 64", 1, 20, 41, 77, 64},
        {"autoencoder attention, one head of 512", 1, 1, 130, 130, 512},
    };
    return table;
}

}  // namespace

// Attention in 32-bit floats on each width and in bfloat16 where the class has it, at each head
// shape: against libtorch's softmax(q k^T / sqrt(d)) v in double (float32: within 1e-5 of it;
// bfloat16: within its rounding), the same bytes at any thread count and on either width.
TEST(ModelShapeKernels, AttentionOnEachClassOfCpu) {
    const auto classes = floatClasses();
    if (classes.empty()) GTEST_SKIP() << "this CPU lacks AVX2 and FMA: the attention kernels never run here";
    c10::InferenceMode inference;
    at::manual_seed(43);
    const auto emulated = runtime::emulatedCpuClasses();
    const bool bfloat16 = std::find(emulated.begin(), emulated.end(), CpuClass::avx512BFloat16) != emulated.end();
    for (const Attention& a : attentions()) {
        SCOPED_TRACE(a.where);
        const at::Tensor q = at::randn({a.batch, a.heads, a.rows, a.channels});
        const at::Tensor k = at::randn({a.batch, a.heads, a.keys, a.channels});
        const at::Tensor v = at::randn({a.batch, a.heads, a.keys, a.channels});
        const float scale = 1.0f / std::sqrt(float(a.channels));
        const at::Tensor exact =
            at::matmul(at::softmax(at::matmul(q.to(at::kDouble), k.to(at::kDouble).transpose(-1, -2)) * double(scale), -1), v.to(at::kDouble));
        at::Tensor first;
        for (const CpuClass cpu : classes) {
            const CpuClassScope scope(cpu);
            const std::string on = std::string(" on ") + runtime::nameOf(cpu);
            const at::Tensor result = sameAtEveryThreadCount(
                [&] { return runtime::blockAttentionFloat32(q, k.transpose(-1, -2), v, scale, nullptr); }, "float32" + on, first.defined());
            EXPECT_LT(relativeDistance(result, exact), 1e-5) << on;
            if (!first.defined()) first = result;
            else EXPECT_TRUE(sameBytes(result, first)) << on << ": other bytes";
        }
        if (!bfloat16) continue;
        const CpuClassScope scope(CpuClass::avx512BFloat16);
        const at::Tensor qb = q.to(at::kBFloat16), kb = k.to(at::kBFloat16), vb = v.to(at::kBFloat16);
        const at::Tensor result =
            sameAtEveryThreadCount([&] { return runtime::blockAttentionBFloat16(qb, kb.transpose(-1, -2), vb, scale, nullptr); }, "bfloat16");
        EXPECT_LT(relativeDistance(result, exact), 1.5e-2) << "bfloat16";
    }
}

// The bfloat16 kernels of mixed precision at the models' widths: layer normalisation over a
// token's channels, group normalisation with SiLU over 32 groups of a UNet's or autoencoder's
// channels, the gated GELU of a feed-forward and a softmax over keys, against libtorch's
// operations in 32-bit floats.
TEST(ModelShapeKernels, BFloat16KernelsAtTheModelsWidths) {
    const auto emulated = runtime::emulatedCpuClasses();
    if (std::find(emulated.begin(), emulated.end(), CpuClass::avx512BFloat16) == emulated.end()) {
        GTEST_SKIP() << "this CPU lacks AVX512-BF16: the bfloat16 kernels never run here";
    }
    const CpuClassScope scope(CpuClass::avx512BFloat16);
    c10::InferenceMode inference;
    at::manual_seed(47);
    constexpr double rounding = 1e-2;
    for (const std::int64_t width : {320, 640, 768, 1280, 2048}) {
        SCOPED_TRACE("a layer norm over " + std::to_string(width));
        const at::Tensor x = at::randn({77, width}) * 3 + 1, w = at::randn({width}), b = at::randn({width});
        at::Tensor out = at::empty({77, width}, at::kBFloat16);
        runtime::layerNormRows(x.data_ptr<float>(), false, width, out.data_ptr<c10::BFloat16>(), width, 77, width, w.data_ptr<float>(),
                               b.data_ptr<float>(), 1e-5f);
        EXPECT_LT(relativeDistance(out, at::layer_norm(x, {width}, w, b, 1e-5)), rounding);
    }
    for (const std::int64_t channels : {128, 256, 320, 512, 640, 960, 1280, 1920, 2560}) {
        SCOPED_TRACE("a group norm with SiLU of " + std::to_string(channels) + " channels");
        const std::int64_t positions = 37, perGroup = channels / 32;
        const at::Tensor x = at::randn({1, channels, positions}) * 2 - 1, w = at::randn({channels}), b = at::randn({channels});
        at::Tensor out = at::empty({1, channels, positions}, at::kBFloat16);
        for (std::int64_t g = 0; g < 32; ++g) {
            runtime::groupNormSiLUGroup(x.data_ptr<float>() + g * perGroup * positions, false,
                                        out.data_ptr<c10::BFloat16>() + g * perGroup * positions, true, perGroup, positions,
                                        w.data_ptr<float>() + g * perGroup, b.data_ptr<float>() + g * perGroup, 1e-5f);
        }
        EXPECT_LT(relativeDistance(out, at::silu(at::group_norm(x, 32, w, b, 1e-5))), rounding);
    }
    for (const std::int64_t width : {1280, 2560, 5120}) {
        SCOPED_TRACE("a gated GELU of " + std::to_string(width));
        const at::Tensor a = at::randn({9, width}).to(at::kBFloat16), g = at::randn({9, width}).to(at::kBFloat16);
        at::Tensor out = at::empty({9, width}, at::kBFloat16);
        runtime::gatedGeluBFloat16Rows(a.data_ptr<c10::BFloat16>(), width, g.data_ptr<c10::BFloat16>(), width, out.data_ptr<c10::BFloat16>(),
                                       width, 9, width);
        EXPECT_LT(relativeDistance(out, a.to(at::kFloat) * at::gelu(g.to(at::kFloat))), rounding);
    }
    for (const std::int64_t keys : {77, 99, 4096}) {
        SCOPED_TRACE("a softmax over " + std::to_string(keys) + " keys");
        const at::Tensor x = (at::randn({5, keys}) * 4).to(at::kBFloat16);
        EXPECT_LT(relativeDistance(runtime::softmaxBFloat16(x), at::softmax(x.to(at::kFloat), -1)), rounding);
    }
}

}  // namespace ModelShapeKernelTests

// Each GPU kernel against the CPU's result in double precision: odd sizes, one row, one column,
// sizes around and between the tiles, and shapes drawn at random from a fixed seed. Shapes stay
// small: the software device these run on in CI is slow.

#ifdef KAVRO_HAS_VULKAN

#include "VulkanTestDevice.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <random>
#include <sstream>

using namespace StableDiffusion::runtime::vulkan;
using namespace StableDiffusion::runtime::vulkan::testing;

namespace {

// One generator serves the whole program, so every drawn shape depends on how many draws came
// before it. A test run alone through a filter can therefore get other shapes than in a full run,
// and adding or removing a draw changes all the later ones.
std::mt19937& shapes() {
    static std::mt19937 generator(128);
    return generator;
}

// Both ends are included, so drawn(0, 1) works as a coin toss. Calls inside one braced initializer
// run from left to right, which keeps the mapping from draws to fields fixed. The standard fixes
// the generator's numbers but not how a distribution uses them, so another standard library may
// give other shapes.
std::uint32_t drawn(std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(shapes());
}

// Widening from 32 bits is exact, so no error enters the comparison here.
at::Tensor doubles(const at::Tensor& t) { return t.to(at::kDouble); }

// What a 16-bit tensor holds: the float32 values rounded to 16 bits.
at::Tensor roundedToHalf(const at::Tensor& t) { return t.to(at::kHalf).to(at::kDouble); }

// How a product's activations and weights are stored under each Storage.
Storage ofActivations(Storage s) { return s == Storage::float16 ? Storage::float16 : Storage::float32; }
// Storage::float16Weights is the mixed case: 16 bits here, but 32 bits for the activations above.
// A bias is stored like the weights, an output or an addend like the activations.
Storage ofWeights(Storage s) { return s == Storage::float32 ? Storage::float32 : Storage::float16; }

// A tensor as the device holds it, in double precision.
at::Tensor held(const at::Tensor& t, Storage s) { return s == Storage::float16 ? roundedToHalf(t) : doubles(t); }

// Sums are 32-bit whatever the storage; a 16-bit output is rounded once more.
double tolerance(Storage s) { return s == Storage::float16 ? 2e-3 : 2e-5; }

// For example "2 x 65x17 * 17x63", with the batch first. Bias and alpha are not in the text;
// checkProduct appends the bias itself.
std::string describe(const ProductShape& s) {
    std::ostringstream out;
    out << s.batch << " x " << s.M << "x" << s.K << " * " << s.K << "x" << s.N << (s.transposedB ? " (B transposed)" : "")
        << (s.sharedB ? " (B shared)" : "");
    return out.str();
}

}  // namespace

class VulkanKernels : public VulkanTest {
protected:
    // Uploads random operands, runs one matmul on the device, then computes the same product from
    // the values as the device stores them. The inputs' rounding to 16 bits is thus in both
    // results, and the tolerance has to cover only the kernel's own arithmetic and the rounding of
    // its output.
    void checkProduct(ProductShape s, bool withBias, Storage storage) {
        // A shared B is a single matrix used for the whole batch, so its buffer holds one matrix
        // however large the batch is.
        const std::int64_t bCount = s.sharedB ? 1 : s.batch;
        const at::Tensor a = at::randn({s.batch, s.M, s.K});
        const at::Tensor b = s.transposedB ? at::randn({bCount, s.N, s.K}) : at::randn({bCount, s.K, s.N});
        const at::Tensor bias = at::randn({s.N});
        const Storage activations = ofActivations(storage), weights = ofWeights(storage);
        Buffer da = toDevice(a, activations), db = toDevice(b, weights), dbias = toDevice(bias, weights);
        Buffer out = outputFor(std::int64_t(s.batch) * s.M * s.N, activations);
        Batch batch(device());
        // The bias is uploaded in either case; a null pointer is what tells the kernel to add
        // none. This call only records into the batch, and out is read back after run().
        kernels().matmul(batch, da, db, withBias ? &dbias : nullptr, out, s, storage);
        batch.run();

        at::Tensor right = held(b, weights);
        // The reference always multiplies by a K x N matrix, so a B uploaded as N x K is turned
        // back here. The kernel gets it unturned and has to follow s.transposedB.
        if (s.transposedB)
            right = right.transpose(1, 2);
        // The expand repeats a shared B over the batch without copying it. Alpha scales the
        // product alone: the bias is added afterwards, unscaled.
        at::Tensor want = s.alpha * at::matmul(held(a, activations), right.expand({s.batch, s.K, s.N}));
        if (withBias)
            want += held(bias, weights);
        EXPECT_LT(relativeError(fromDevice(out, {s.batch, s.M, s.N}, activations), want), tolerance(storage))
            << describe(s) << (withBias ? " with bias" : "");
    }
};

TEST_F(VulkanKernels, MatrixProductsAgreeWithTheCPUAtEdgeAndRandomShapes) {
    // The sizes sit around the 64 x 64 tile. With M = 65 and N = 63, the rows need a second tile
    // that holds a single row, while the columns leave the last place of their tile empty, so both
    // the spill and the padding are exercised.
    std::vector<std::pair<ProductShape, bool>> cases = {
        {{.M = 1, .N = 1, .K = 1}, false},                                     // one value
        {{.M = 1, .N = 77, .K = 33}, true},                                    // one row
        {{.M = 100, .N = 1, .K = 40}, false},                                  // one column
        {{.M = 64, .N = 64, .K = 16}, false},                                  // exactly one tile
        {{.batch = 2, .M = 65, .N = 63, .K = 17}, true},                       // one past and one short of a tile
        {{.batch = 3, .M = 5, .N = 130, .K = 70, .transposedB = true, .sharedB = true}, true},  // a linear layer
        {{.batch = 2, .M = 9, .N = 11, .K = 129, .transposedB = true, .alpha = 0.125f}, false},
    };
    // B is never shared in these drawn cases; the linear layer above covers that. Each round makes
    // six draws: four sizes, the transposition and the bias.
    for (int i = 0; i < 3; ++i)
        cases.push_back({{.batch = drawn(1, 3), .M = drawn(1, 90), .N = drawn(1, 90), .K = drawn(1, 90),
                          .transposedB = drawn(0, 1) == 1},
                         drawn(0, 1) == 1});
    for (const auto& [shape, bias] : cases)
        checkProduct(shape, bias, Storage::float32);
}

TEST_F(VulkanKernels, MatrixProductsAgreeWithOtherTileSizes) {
    // The tile sizes are state of the kernels object, so the usual ones are kept here and put back
    // after the loop. Otherwise later products on the same kernels would run with the last sizes
    // tried.
    const ProductTiles usual = kernels().productTiles();
    for (const ProductTiles& tiles : {ProductTiles{32, 32, 8, 2, 2}, ProductTiles{64, 32, 16, 4, 2}, ProductTiles{16, 16, 4, 1, 1},
                                      ProductTiles{128, 128, 16, 8, 8}}) {
        kernels().setProductTiles(tiles);
        // 33 rows are one more than a 32-row tile holds, so they take two such tiles, three of 16
        // rows, or part of one of 64 or 128. One shape thus meets full, partial and single-row
        // tiles as the sizes change.
        checkProduct({.batch = 2, .M = 33, .N = 47, .K = 21}, true, Storage::float32);
        checkProduct({.M = 1, .N = 70, .K = 9, .transposedB = true}, false, Storage::float32);
    }
    kernels().setProductTiles(usual);
    EXPECT_THROW(kernels().setProductTiles({64, 64, 16, 3, 4}), VulkanError) << "64 rows do not split into blocks of 3";
}

// With K = 300 a sum of products of unit normals is typically about 17 in size, where neighbouring
// 16-bit floats lie 1/64 apart. Rounding each partial sum to 16 bits would pile up such errors,
// while a 32-bit sum is rounded at most once, as it is stored.
TEST_F(VulkanKernels, SixteenBitProductsSumIn32Bits) {
    // The skip leaves the test before its shapes are drawn, so on a device without 16-bit storage
    // the tests after this one draw different shapes.
    if (!device().has16BitStorage())
        GTEST_SKIP() << device().info().name << " has no 16-bit storage";
    // The list of shapes is built anew for each storage, so the last, random product differs
    // between the two.
    for (Storage storage : {Storage::float16, Storage::float16Weights})
        for (const auto& [shape, bias] : std::vector<std::pair<ProductShape, bool>>{
                 {{.M = 1, .N = 33, .K = 300}, true},
                 {{.batch = 2, .M = 65, .N = 31, .K = 47, .transposedB = true, .sharedB = true}, false},
                 {{.M = drawn(1, 80), .N = drawn(1, 80), .K = drawn(1, 200)}, true}})
            checkProduct(shape, bias, storage);
}

TEST_F(VulkanKernels, ConvolutionsAgreeWithTheCPU) {
    // Fields a case leaves out keep the shape's defaults: a 3x3 kernel, a stride of one and a
    // padding of one. The one by one cases set the padding to 0, since a padding of one would
    // enlarge their output by two in each direction.
    struct Case {
        ConvolutionShape shape;
        bool bias;
        Storage storage;
        const char* why;
    } cases[] = {
        {{.inChannels = 3, .height = 5, .width = 7, .outChannels = 4}, true, Storage::float32, "odd sizes"},
        {{.images = 2, .inChannels = 5, .height = 9, .width = 6, .outChannels = 7, .stride = 2}, false, Storage::float32,
         "a stride of two, as downsampling has"},
        {{.inChannels = 8, .height = 4, .width = 5, .outChannels = 3, .kernelHeight = 1, .kernelWidth = 1, .padding = 0},
         true, Storage::float32, "one by one"},
        {{.inChannels = 1, .height = 1, .width = 1, .outChannels = 1}, true, Storage::float32, "one pixel, all padding"},
        {{.inChannels = 13, .height = 11, .width = 10, .outChannels = 70}, true, Storage::float32,
         "more output channels than a tile"},
        {{.inChannels = 4, .height = 1, .width = 19, .outChannels = 5}, false, Storage::float32, "one row of pixels"},
        {{.images = 2, .inChannels = drawn(1, 20), .height = drawn(1, 12), .width = drawn(1, 12), .outChannels = drawn(1, 40)},
         true, Storage::float32, "drawn at random"},
        {{.inChannels = 6, .height = 7, .width = 9, .outChannels = 66}, true, Storage::float16, "16-bit storage"},
        {{.inChannels = 9, .height = 8, .width = 8, .outChannels = 4, .kernelHeight = 1, .kernelWidth = 1, .padding = 0},
         false, Storage::float16, "16-bit one by one"},
        {{.images = 2, .inChannels = 7, .height = 5, .width = 9, .outChannels = 67, .stride = 2}, true,
         Storage::float16Weights, "16-bit weights, 32-bit activations"},
    };
    for (const Case& c : cases) {
        const ConvolutionShape& s = c.shape;
        // Only the 16-bit cases are passed over here, and the 32-bit ones still run. The random
        // shape was drawn when the array was built, so skipping does not disturb later draws.
        if (c.storage != Storage::float32 && !device().has16BitStorage())
            continue;
        const Storage activations = ofActivations(c.storage), weights = ofWeights(c.storage);
        const at::Tensor x = at::randn({s.images, s.inChannels, s.height, s.width});
        const at::Tensor w = at::randn({s.outChannels, s.inChannels, s.kernelHeight, s.kernelWidth});
        const at::Tensor bias = at::randn({s.outChannels});
        Buffer dx = toDevice(x, activations), dw = toDevice(w, weights), db = toDevice(bias, weights);
        // The output size must follow at::conv2d's rule or the comparison cannot line up. With a
        // stride of two, a height of 9 gives (9 + 2 - 3) / 2 + 1 = 5 and a width of 6 gives 5 / 2
        // + 1 = 3, the division rounding down.
        const std::vector<std::int64_t> outShape = {s.images, s.outChannels, s.outHeight(), s.outWidth()};
        Buffer out = outputFor(std::int64_t(s.images) * s.outChannels * s.outHeight() * s.outWidth(), activations);
        Batch batch(device());
        kernels().conv2d(batch, dx, dw, c.bias ? &db : nullptr, out, s, c.storage);
        batch.run();
        // An undefined tensor is how ATen is told that there is no bias, the counterpart of the
        // null pointer given to the kernel.
        const at::Tensor want = at::conv2d(held(x, activations), held(w, weights), c.bias ? held(bias, weights) : at::Tensor(),
                                           {s.stride, s.stride}, {s.padding, s.padding});
        EXPECT_LT(relativeError(fromDevice(out, outShape, activations), want), tolerance(c.storage)) << c.why;
    }
}

// The addend a product or convolution adds as it writes: a whole residual, or one broadcast
// (over the rows, or per image and channel over the pixels), at odd sizes and 16 bits.
TEST_F(VulkanKernels, ProductsAndConvolutionsAddTheirAddendAsTheyWrite) {
    struct Case {
        bool convolution;
        bool broadcast;
        Storage storage;
        const char* why;
    } cases[] = {
        {false, false, Storage::float32, "a residual after a linear layer"},
        {false, true, Storage::float32, "a row broadcast over a product's rows"},
        {true, false, Storage::float32, "a residual after a convolution"},
        {true, true, Storage::float32, "an embedding broadcast over the pixels"},
        {true, true, Storage::float16, "16-bit storage"},
        {false, false, Storage::float16Weights, "16-bit weights"},
    };
    for (const Case& c : cases) {
        if (c.storage != Storage::float32 && !device().has16BitStorage())
            continue;
        const Storage activations = ofActivations(c.storage), weights = ofWeights(c.storage);
        Batch batch(device());
        // Both branches fill these, and the comparison after them is shared. The other buffers are
        // local to a branch, which is why each branch runs the batch itself, while they still
        // exist.
        at::Tensor want, addend;
        std::vector<std::int64_t> shape;
        Buffer out, da;
        if (c.convolution) {
            // 67 channels are three more than a 64-wide tile holds, so the addend has to land
            // correctly in a second, mostly padded tile too.
            const ConvolutionShape s{.images = 2, .inChannels = 5, .height = 7, .width = 9, .outChannels = 67};
            const at::Tensor x = at::randn({2, 5, 7, 9}), w = at::randn({67, 5, 3, 3}), bias = at::randn({67});
            addend = c.broadcast ? at::randn({2, 67, 1, 1}) : at::randn({2, 67, 7, 9});
            Buffer dx = toDevice(x, activations), dw = toDevice(w, weights), db = toDevice(bias, weights);
            da = toDevice(addend, activations);
            out = outputFor(2 * 67 * 7 * 9, activations);
            // After the offset come the steps, in values, from one image, channel and pixel to the
            // next. A whole residual has 7 * 9 = 63 pixels per channel, so image 1, channel 2,
            // pixel 5 reads 4221 + 126 + 5 = 4352. The broadcast one reads 67 + 2 = 69 for any
            // pixel, because its pixel step is 0.
            const Addend a{&da, 0, c.broadcast ? 67u : 67u * 63, c.broadcast ? 1u : 63u, c.broadcast ? 0u : 1u};
            kernels().conv2d(batch, dx, dw, &db, out, s, c.storage, &a);
            batch.run();
            want = at::conv2d(held(x, activations), held(w, weights), held(bias, weights), {1, 1}, {1, 1}) + held(addend, activations);
            shape = {2, 67, 7, 9};
        } else {
            // at::linear takes its weight as outputs x inputs, here 33 x 17, which is N x K. Hence
            // B is marked as transposed, and the same tensor w serves both sides.
            const ProductShape s{.M = 65, .N = 33, .K = 17, .transposedB = true, .sharedB = true};
            const at::Tensor x = at::randn({65, 17}), w = at::randn({33, 17}), bias = at::randn({33});
            addend = c.broadcast ? at::randn({1, 33}) : at::randn({65, 33});
            Buffer dx = toDevice(x, activations), dw = toDevice(w, weights), db = toDevice(bias, weights);
            da = toDevice(addend, activations);
            out = outputFor(65 * 33, activations);
            // Here the steps are per batch, row and column. Row 2, column 5 reads 2 * 33 + 5 = 71
            // from a whole residual, but value 5 from a broadcast row, whose row step is 0. The
            // batch step is 0 as there is only one product.
            const Addend a{&da, 0, 0, c.broadcast ? 0u : 33u, 1};
            kernels().matmul(batch, dx, dw, &db, out, s, c.storage, &a);
            batch.run();
            want = at::linear(held(x, activations), held(w, weights), held(bias, weights)) + held(addend, activations);
            shape = {65, 33};
        }
        EXPECT_LT(relativeError(fromDevice(out, shape, activations), want), tolerance(c.storage)) << c.why;
    }
}

TEST_F(VulkanKernels, FusedAttentionAgreesWithTheCPU) {
    struct Case {
        AttentionShape shape;
        const char* why;
    } cases[] = {
        {{.queryLength = 1, .keyLength = 1, .dim = 8, .valueDim = 8}, "one query, one key"},
        {{.batch = 2, .heads = 3, .queryLength = 17, .keyLength = 33, .dim = 40, .valueDim = 40}, "lengths between blocks"},
        {{.heads = 2, .queryLength = 20, .keyLength = 77, .dim = 64, .valueDim = 64}, "cross-attention to a prompt"},
        {{.queryLength = 9, .keyLength = 9, .dim = 80, .valueDim = 80, .causal = true}, "a causal mask"},
        {{.batch = 2, .queryLength = 33, .keyLength = 33, .dim = 16, .valueDim = 16, .causal = true}, "causal over blocks"},
        {{.queryLength = 5, .keyLength = 18, .dim = 160, .valueDim = 24}, "wide heads, values narrower than keys"},
        {{.batch = drawn(1, 2), .heads = drawn(1, 4), .queryLength = drawn(1, 40), .keyLength = drawn(1, 40),
          .dim = drawn(1, 72), .valueDim = drawn(1, 72)},
         "drawn at random"},
    };
    // Each case is copied, not referenced, because its scale is filled in below from dim, which
    // for the last case is known only once drawn.
    for (Case c : cases) {
        AttentionShape& s = c.shape;
        s.scale = 1.0f / std::sqrt(float(s.dim));
        // Without explicit layouts the heads lie inside each position: [batch, length, heads,
        // dim]. The output has the same order, with valueDim as its last size.
        const at::Tensor q = at::randn({s.batch, s.queryLength, s.heads, s.dim});
        const at::Tensor k = at::randn({s.batch, s.keyLength, s.heads, s.dim});
        const at::Tensor v = at::randn({s.batch, s.keyLength, s.heads, s.valueDim});
        Buffer dq = toDevice(q), dk = toDevice(k), dv = toDevice(v);
        Buffer out = outputFor(std::int64_t(s.batch) * s.queryLength * s.heads * s.valueDim);
        Batch batch(device());
        kernels().attention(batch, dq, dk, dv, out, s);
        batch.run();

        // The permutations bring the heads forward and turn the keys, so the product is [batch,
        // heads, queryLength, keyLength]: a row of scores per query.
        at::Tensor scores = at::matmul(doubles(q).permute({0, 2, 1, 3}), doubles(k).permute({0, 2, 3, 1})) * double(s.scale);
        // triu(1) marks the keys after the query's own position: query 0 sees only key 0, query 1
        // sees keys 0 and 1. The diagonal stays visible, so every row keeps a finite score and its
        // softmax is defined.
        if (s.causal)
            scores = scores.masked_fill(at::ones({s.queryLength, s.keyLength}, at::kBool).triu(1), -INFINITY);
        // The last permutation puts the positions before the heads again, to match the order in
        // which the kernel writes.
        const at::Tensor want = at::matmul(scores.softmax(-1), doubles(v).permute({0, 2, 1, 3})).permute({0, 2, 1, 3});
        EXPECT_LT(relativeError(fromDevice(out, {s.batch, s.queryLength, s.heads, s.valueDim}), want), 2e-5) << c.why;
    }
}

// Heads read in place from one buffer holding q, k and v side by side ([batch, length, 3, heads,
// dim], each from its own offset), the output written heads first, and a bias over the scores
// broadcast over the heads (or over everything but the keys), with keys it hides by -inf.
TEST_F(VulkanKernels, FusedAttentionReadsStridedHeadsAndAddsABias) {
    struct Case {
        std::uint32_t batch, heads, queryLength, dim;
        bool biasPerRow;
        const char* why;
    } cases[] = {
        {1, 1, 1, 8, true, "one query"},
        {2, 3, 19, 12, true, "lengths between blocks, a bias per query row"},
        {2, 2, 33, 40, false, "a bias over the keys only (a padding mask)"},
        {drawn(1, 2), drawn(1, 3), drawn(2, 30), drawn(1, 48), drawn(0, 1) == 1, "drawn at random"},
    };
    for (const Case& c : cases) {
        const std::uint32_t n = c.queryLength, h = c.heads, d = c.dim;
        AttentionShape s{.batch = c.batch, .heads = h, .queryLength = n, .keyLength = n, .dim = d, .valueDim = d,
                         .scale = 1.0f / std::sqrt(float(d))};
        const at::Tensor qkv = at::randn({c.batch, n, 3, h, d});
        at::Tensor bias = c.biasPerRow ? at::randn({c.batch, 1, n, n}) : at::randn({c.batch, 1, 1, n});
        // A single key must stay visible: with all of a row's scores at -inf the softmax would be
        // 0 / 0. The random case draws at least two positions, so it hides a key every time.
        if (n > 1)
            bias.select(3, n - 1).fill_(-INFINITY);  // the last key hidden from every query
        Buffer dqkv = toDevice(qkv), dbias = toDevice(bias);
        Buffer out = outputFor(std::int64_t(c.batch) * h * n * d);
        // The values one position takes up, its q, k and v for all heads, and so the step from one
        // position to the next.
        const std::uint32_t row = 3 * h * d;
        // The fields are the offset, then the steps per batch, head and position. With 3 heads, 19
        // positions and dim 12, row is 108 and k starts at 36. Batch 1, head 2, key 5 of k then
        // begins at 36 + 2052 + 24 + 540 = 2652.
        auto part = [&](std::uint32_t i) { return AttentionAccess{i * h * d, n * row, d, row}; };
        // The output's steps put whole heads one after another: n * d values per head and d per
        // position. It is therefore compared as [batch, heads, length, dim], without permuting the
        // reference back.
        const AttentionLayouts layouts{part(0), part(1), part(2), {0, h * n * d, n * d, d}};
        // The head step is 0, so all heads read the same bias. For a padding mask the query step
        // is 0 as well and a batch holds only n values; otherwise it holds n * n. The final 1 is
        // the step from key to key.
        const ScoreBias scoreBias{&dbias, {0, c.biasPerRow ? n * n : n, 0, c.biasPerRow ? n : 0u}, 1};
        Batch batch(device());
        kernels().attention(batch, dqkv, dqkv, dqkv, out, s, &layouts, &scoreBias);
        batch.run();

        const at::Tensor q = doubles(qkv.select(2, 0)).permute({0, 2, 1, 3}), k = doubles(qkv.select(2, 1)).permute({0, 2, 1, 3}),
                         v = doubles(qkv.select(2, 2)).permute({0, 2, 1, 3});
        // The bias is added after the scaling, so it is not itself multiplied by the scale.
        const at::Tensor scores = at::matmul(q, k.transpose(2, 3)) * double(s.scale) + doubles(bias);
        const at::Tensor want = at::matmul(scores.softmax(-1), v);
        EXPECT_LT(relativeError(fromDevice(out, {c.batch, h, n, d}), want), 2e-5) << c.why;
    }
}

TEST_F(VulkanKernels, GroupNormWithAndWithoutSiLUAgreesWithTheCPU) {
    struct Case {
        GroupNormShape shape;
        bool affine;
        double offset;
        const char* why;
    } cases[] = {
        {{.channels = 4, .pixels = 1, .groups = 2}, true, 0, "one pixel"},
        {{.images = 2, .channels = 32, .pixels = 13, .groups = 8, .silu = true}, true, 0, "odd pixels, SiLU fused"},
        {{.channels = 6, .pixels = 100, .groups = 3}, false, 0, "no weight or bias"},
        {{.images = 2, .channels = 64, .pixels = 37, .groups = 32, .epsilon = 1e-6f, .silu = true}, true, 0, "32 groups"},
        {{.channels = 8, .pixels = 300, .groups = 2}, true, 1000, "a large common offset: the variance in two passes"},
        {{.images = 1, .channels = 16, .pixels = 2000, .groups = 4, .silu = true}, true, 0, "more values than threads"},
    };
    for (const Case& c : cases) {
        const GroupNormShape& s = c.shape;
        // The offset is added in 32 bits before the upload, so the device and the reference start
        // from the same rounded values. Near 1000 a 32-bit float has steps of about 6e-5. With a
        // spread of about one, a mean off by one step shifts the normalised values by as much,
        // which is why that case gets a limit of 1e-3.
        const at::Tensor x = at::randn({s.images, s.channels, s.pixels}) + c.offset;
        const at::Tensor weight = at::randn({s.channels}), bias = at::randn({s.channels});
        Buffer dx = toDevice(x), dw = toDevice(weight), db = toDevice(bias), out = outputFor(x.numel());
        Batch batch(device());
        // Weight and bias are given together or not at all.
        kernels().groupNorm(batch, dx, c.affine ? &dw : nullptr, c.affine ? &db : nullptr, out, s);
        batch.run();
        // The reference applies weight and bias first and SiLU last, the order the fused kernel
        // has to keep.
        at::Tensor want = at::group_norm(doubles(x), s.groups, c.affine ? doubles(weight) : at::Tensor(),
                                         c.affine ? doubles(bias) : at::Tensor(), s.epsilon);
        if (s.silu)
            want = at::silu(want);
        EXPECT_LT(relativeError(fromDevice(out, x.sizes()), want), c.offset ? 1e-3 : 2e-5) << c.why;
    }
}

TEST_F(VulkanKernels, LayerNormAndSoftmaxAgreeWithTheCPU) {
    struct Case {
        std::uint32_t rows, width;
        // A spread of 60 yields values well over 100, while exp overflows a 32-bit float from
        // about 89. A softmax that took exp of the raw values would give infinities there, so this
        // case needs them shifted first, as by subtracting the row's largest.
        double spread;
    } cases[] = {{1, 1, 1}, {3, 77, 1}, {5, 320, 1}, {2, 1025, 1}, {4, 77, 60}, {drawn(1, 9), drawn(1, 700), 1}};
    for (const Case& c : cases) {
        const at::Tensor x = at::randn({c.rows, c.width}) * c.spread;
        const at::Tensor weight = at::randn({c.width}), bias = at::randn({c.width});
        Buffer dx = toDevice(x), dw = toDevice(weight), db = toDevice(bias);
        Buffer normed = outputFor(x.numel()), plain = outputFor(x.numel()), soft = outputFor(x.numel());
        Batch batch(device());
        // All three dispatches read the same input and write buffers of their own. This one leaves
        // epsilon at the kernel's default, which has to equal ATen's 1e-5; the next passes 1e-6 on
        // both sides.
        kernels().layerNorm(batch, dx, &dw, &db, normed, c.rows, c.width);
        kernels().layerNorm(batch, dx, nullptr, nullptr, plain, c.rows, c.width, 1e-6f);
        kernels().softmax(batch, dx, soft, c.rows, c.width);
        batch.run();
        const std::string row = std::to_string(c.rows) + " x " + std::to_string(c.width);
        EXPECT_LT(relativeError(fromDevice(normed, x.sizes()), at::layer_norm(doubles(x), {c.width}, doubles(weight), doubles(bias))),
                  2e-5) << row;
        EXPECT_LT(relativeError(fromDevice(plain, x.sizes()), at::layer_norm(doubles(x), {c.width}, {}, {}, 1e-6)), 2e-5) << row;
        EXPECT_LT(relativeError(fromDevice(soft, x.sizes()), doubles(x).softmax(-1)), 2e-5) << row << " (softmax)";
    }
}

TEST_F(VulkanKernels, ActivationsAgreeWithTheCPU) {
    for (std::uint32_t rows : {1u, 7u}) {
        const std::uint32_t width = 333;
        // The factor of 4 spreads the inputs into both tails, where the activations approach zero
        // or the identity. Each row is twice as wide as GEGLU's output: its first 333 values are
        // multiplied by the GELU of its last 333.
        const at::Tensor x = at::randn({rows, 2 * width}) * 4;
        Buffer dx = toDevice(x), g = outputFor(x.numel()), s = outputFor(x.numel()), gg = outputFor(rows * width);
        Batch batch(device());
        kernels().gelu(batch, dx, g, x.numel());
        kernels().silu(batch, dx, s, x.numel());
        kernels().geglu(batch, dx, gg, rows, width);
        batch.run();
        const at::Tensor value = doubles(x).narrow(1, 0, width), gate = doubles(x).narrow(1, width, width);
        // at::gelu uses the exact erf form by default, and the limit is too tight for the tanh
        // approximation to pass.
        EXPECT_LT(relativeError(fromDevice(g, x.sizes()), at::gelu(doubles(x))), 2e-6);
        EXPECT_LT(relativeError(fromDevice(s, x.sizes()), at::silu(doubles(x))), 2e-6);
        EXPECT_LT(relativeError(fromDevice(gg, {rows, width}), value * at::gelu(gate)), 2e-6);
    }
}

TEST_F(VulkanKernels, ElementWiseArithmeticBroadcastsAsAsked) {
    const at::Tensor x = at::randn({2, 5, 3, 7});
    struct Case {
        at::Tensor other;
        // Element i of x is paired with other[(i / repeat) % period]. For the scale per channel
        // each channel has 3 * 7 = 21 values, so element 110 gets 110 / 21 = 5, and 5 % 5 = 0:
        // image 1 starts again at channel 0. With a period of 10 it gets value 5, which belongs to
        // image 1 alone.
        std::uint32_t repeat, period;
        bool multiply;
        const char* why;
    } cases[] = {
        {at::randn({2, 5, 3, 7}), 1, 210, false, "the same shape"},
        {at::randn({7}), 1, 7, false, "a bias over the last dimension"},
        {at::randn({5}), 21, 5, true, "a scale per channel"},
        {at::randn({2, 5}), 21, 10, false, "a value per image and channel (a timestep embedding)"},
    };
    for (const Case& c : cases) {
        Buffer dx = toDevice(x), dother = toDevice(c.other), out = outputFor(x.numel());
        Batch batch(device());
        if (c.multiply)
            kernels().multiply(batch, dx, dother, out, x.numel(), c.repeat, c.period);
        else
            kernels().add(batch, dx, dother, out, x.numel(), c.repeat, c.period);
        batch.run();
        // ATen broadcasts from the last dimension, so values per channel need trailing dimensions
        // of one. The tensor of 7 already lines up with the last dimension and stays as it is.
        at::Tensor other = doubles(c.other);
        if (c.other.dim() == 1 && c.repeat > 1)
            other = other.view({1, -1, 1, 1});
        else if (c.other.dim() == 2)
            other = other.view({2, 5, 1, 1});
        const at::Tensor want = c.multiply ? doubles(x) * other : doubles(x) + other;
        EXPECT_LT(relativeError(fromDevice(out, x.sizes()), want), 1e-6) << c.why;
    }
}

TEST_F(VulkanKernels, UpsamplingAndConcatenationMoveValuesExactly) {
    for (const auto& [height, width] : {std::pair{1, 1}, std::pair{3, 5}, std::pair{8, 13}}) {
        const at::Tensor x = at::randn({2, 3, height, width});
        // Doubling both sides makes four times the values. The 2 images of 3 channels go to the
        // kernel as 6 independent planes.
        Buffer dx = toDevice(x), out = outputFor(4 * x.numel());
        Batch batch(device());
        kernels().upsampleNearest2(batch, dx, out, 6, height, width);
        batch.run();
        // Values are only copied and widening them is exact, so the test asks for equality, not
        // for a tolerance.
        EXPECT_TRUE(at::equal(fromDevice(out, {2, 3, 2 * height, 2 * width}), at::upsample_nearest2d(doubles(x), {2 * height, 2 * width})))
            << height << " x " << width;
    }
    const at::Tensor a = at::randn({2, 3, 4, 5}), b = at::randn({2, 6, 4, 5}), empty = at::randn({2, 0, 4, 5});
    // Vulkan allows no buffer of size zero, so the empty tensor is represented by a small buffer
    // of which concat is told to take 0 values.
    Buffer da = toDevice(a), db = toDevice(b), de = device().allocate(4), joined = outputFor(2 * 9 * 20), same = outputFor(a.numel());
    Batch batch(device());
    // Joining along the channels means alternating per image: 60 values of a, then 120 of b, twice
    // over, for 360 in all. Simply appending b to a would put both images of a first.
    kernels().concat(batch, da, db, joined, 2, 3 * 20, 6 * 20);
    kernels().concat(batch, da, de, same, 2, 3 * 20, 0);
    batch.run();
    EXPECT_TRUE(at::equal(fromDevice(joined, {2, 9, 4, 5}), at::cat({doubles(a), doubles(b)}, 1)));
    EXPECT_TRUE(at::equal(fromDevice(same, a.sizes()), at::cat({doubles(a), doubles(empty)}, 1)));
}

TEST_F(VulkanKernels, KernelsChainedInOneBatchSeeEachOthersResults) {
    // A residual block as the UNet has it: group norm with SiLU, a 3x3 convolution, the input
    // added back, one batch, no round trip through the host between them.
    const GroupNormShape norm{.images = 2, .channels = 8, .pixels = 6 * 5, .groups = 4, .silu = true};
    const ConvolutionShape conv{.images = 2, .inChannels = 8, .height = 6, .width = 5, .outChannels = 8};
    const at::Tensor x = at::randn({2, 8, 6, 5}), gamma = at::randn({8}), beta = at::randn({8});
    const at::Tensor w = at::randn({8, 8, 3, 3}) * 0.2, bias = at::randn({8});
    Buffer dx = toDevice(x), dgamma = toDevice(gamma), dbeta = toDevice(beta), dw = toDevice(w), dbias = toDevice(bias);
    Buffer normed = outputFor(x.numel()), convolved = outputFor(x.numel()), out = outputFor(x.numel());
    // Each kernel reads what the one before it wrote, and nothing is read back in between. The
    // result is right only if every write is finished and visible before the next dispatch reads
    // it.
    Batch batch(device());
    kernels().groupNorm(batch, dx, &dgamma, &dbeta, normed, norm);
    kernels().conv2d(batch, normed, dw, &dbias, convolved, conv);
    // A repeat of 1 and a period of the full size pair the values one to one. The convolution
    // keeps the 6 x 5 size, so its output matches the input it is added to.
    kernels().add(batch, convolved, dx, out, x.numel(), 1, x.numel());
    batch.run();
    const at::Tensor want =
        doubles(x) + at::conv2d(at::silu(at::group_norm(doubles(x), 4, doubles(gamma), doubles(beta), 1e-5)), doubles(w),
                                doubles(bias), 1, 1);
    EXPECT_LT(relativeError(fromDevice(out, x.sizes()), want), 2e-5);
    // One entry per kernel name: the group norm, the convolution and the sum. This also requires
    // that no counts from an earlier test remain on the device.
    EXPECT_EQ(device().counts().size(), 3u);
}

TEST_F(VulkanKernels, CountsReportFlopsBytesAndDispatchesPerKernel) {
    const at::Tensor a = at::randn({3, 4}), b = at::randn({4, 5});
    Buffer da = toDevice(a), db = toDevice(b), out = outputFor(15), sum = outputFor(15);
    Batch batch(device());
    kernels().matmul(batch, da, db, nullptr, out, {.M = 3, .N = 5, .K = 4});
    kernels().matmul(batch, da, db, nullptr, out, {.M = 3, .N = 5, .K = 4});
    // The same buffer is passed as both operands of the sum.
    kernels().add(batch, out, out, sum, 15, 1, 15);
    batch.run();
    const KernelCounts& counts = device().counts();
    // An ASSERT, so that a wrong number of entries ends the test before the lookups below, where
    // at() throws for a missing name.
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts.at("matmul_f32").dispatches, 2u);
    // Equal kernels add up in one entry: each product has 2 * 3 * 5 * 4 = 120 FLOPs and moves 4 *
    // 47 = 188 bytes, so the two give 240 and 376.
    EXPECT_EQ(counts.at("matmul_f32").flops, 2u * 2 * 3 * 5 * 4);
    EXPECT_EQ(counts.at("matmul_f32").bytes, 2u * 4 * (12 + 20 + 15));
    EXPECT_EQ(counts.at("add_f32").dispatches, 1u);
    EXPECT_EQ(counts.at("add_f32").flops, 15u);
}

#else

#include <gtest/gtest.h>

// Keeps one test in a build without Vulkan, so its run reports a skip with the reason and not an
// empty suite.
TEST(Vulkan, BuiltWithoutIt) { GTEST_SKIP() << "built without Vulkan (libvulkan-dev and glslc were not found)"; }

#endif

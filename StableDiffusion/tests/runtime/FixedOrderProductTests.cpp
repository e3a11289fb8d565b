// Products, convolutions and activations in 32-bit floats give the same bytes at any thread count,
// and the values the library's own operations give up to summation order.

#include <runtime/FixedOrderProducts.h>

#include <testsupport/ThreadCounts.h>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace StableDiffusion;

namespace {

using testsupport::atThreadCounts;
using testsupport::sameBytes;

at::Tensor random(std::vector<std::int64_t> sizes) { return at::randn(sizes); }

}  // namespace

TEST(FixedOrderProducts, GiveTheSameBytesAtAnyThreadCountAndTheLibrarysValues) {
    c10::InferenceMode inference;
    at::manual_seed(3);
    struct Case {
        std::string what;
        std::function<at::Tensor()> ours;
        std::function<at::Tensor()> library;
    };
    // Shapes of an SD UNet's and text encoder's products at a small size: many rows, few rows
    // against a wide weight, a single row, batched heads, broadcast against one matrix.
    const at::Tensor rows = random({2, 1024, 320}), weight = random({640, 320}), bias = random({640});
    const at::Tensor tokens = random({77, 768}), wide = random({3072, 768});
    const at::Tensor one = random({1, 1280}), square = random({1280, 1280});
    const at::Tensor q = random({16, 256, 40}), k = random({16, 40, 256}), heads4 = random({2, 8, 256, 40});
    const at::Tensor keys4 = random({2, 8, 40, 77});
    const at::Tensor small = random({1, 4, 32, 32}), square3Small = random({32, 4, 3, 3});
    const at::Tensor odd = random({2, 96, 33, 37}), halves = random({2, 1000, 1280});
    const at::Tensor image = random({2, 320, 16, 16}), pointwise = random({640, 320, 1, 1}), square3 = random({64, 320, 3, 3});
    const std::vector<Case> cases{
        {"linear of 2048 rows", [&] { return runtime::fixedOrderLinear(rows, weight, bias); },
         [&] { return at::linear(rows, weight, bias); }},
        {"linear of 77 rows, 3072 outputs", [&] { return runtime::fixedOrderLinear(tokens, wide, {}); },
         [&] { return at::linear(tokens, wide); }},
        {"linear of one row", [&] { return runtime::fixedOrderLinear(one, square, {}); }, [&] { return at::linear(one, square); }},
        {"batched heads, scaled", [&] { return runtime::fixedOrderMatmul(q, k, 0.125); }, [&] { return at::matmul(q, k) * 0.125; }},
        {"4-axis heads against 77 keys", [&] { return runtime::fixedOrderMatmul(heads4, keys4); },
         [&] { return at::matmul(heads4, keys4); }},
        {"rows against one matrix", [&] { return runtime::fixedOrderMatmul(rows, weight.t()); },
         [&] { return at::matmul(rows, weight.t()); }},
        {"1 x 1 convolution with bias",
         [&] { return runtime::fixedOrderConv2d(image, pointwise, bias, {1}, {0}, {1}, 1); },
         [&] { return at::conv2d(image, pointwise, bias); }},
        {"1 x 1 convolution of one unbatched image",
         [&] { return runtime::fixedOrderConv2d(image[0], pointwise, {}, {1, 1}, {0, 0}, {1, 1}, 1); },
         [&] { return at::conv2d(image[0], pointwise); }},
        {"3 x 3 convolution", [&] { return runtime::fixedOrderConv2d(image, square3, {}, {1}, {1}, {1}, 1); },
         [&] { return at::conv2d(image, square3, {}, 1, 1); }},
        {"3 x 3 convolution of one small image (the library's unfolded product)",
         [&] { return runtime::fixedOrderConv2d(small, square3Small, {}, {1}, {1}, {1}, 1); },
         [&] { return at::conv2d(small, square3Small, {}, 1, 1); }},
        // The vector and scalar forms of these round differently: a share's tail that moves with
        // the thread count shows.
        {"SiLU of an odd size", [&] { return runtime::siluInFixedChunks(odd); }, [&] { return at::silu(odd); }},
        {"SiLU in place", [&] { at::Tensor x = odd.clone(); runtime::siluInFixedChunks_(x); return x; },
         [&] { return at::silu(odd); }},
        {"a * gelu(gate) of a product's two halves",
         [&] { const auto h = halves.chunk(2, -1); return runtime::gatedGeluInFixedChunks(h[0], h[1]); },
         [&] { const auto h = halves.chunk(2, -1); return h[0] * at::gelu(h[1]); }},
    };
    for (const auto& c : cases) {
        const auto results = atThreadCounts(c.ours);
        EXPECT_TRUE(sameBytes(results[0], results[1])) << c.what << ": 1 and 2 threads";
        EXPECT_TRUE(sameBytes(results[0], results[2])) << c.what << ": 1 and 3 threads";
        const at::Tensor expected = c.library();
        ASSERT_EQ(results[0].sizes(), expected.sizes()) << c.what;
        EXPECT_TRUE(at::allclose(results[0], expected, 1e-4, 1e-4)) << c.what;
    }
}

TEST(FixedOrderProducts, TilesComeFromTheShapesAndCoverThem) {
    struct Case {
        std::int64_t batches, rows, columns, depth;
        bool split;  // whether the product is cut at all
    };
    for (const Case c : {Case{1, 8192, 320, 320, true}, Case{1, 77, 3072, 768, true}, Case{16, 4096, 4096, 40, true},
                         Case{1, 2, 1280, 1280, true}, Case{1, 16, 16, 16, false}, Case{2, 1, 1, 1, false}}) {
        const auto tiles = runtime::productTilesFor(c.batches, c.rows, c.columns, c.depth);
        EXPECT_GE(tiles.rowStep, 1);
        EXPECT_LE(tiles.rowStep, c.rows);
        EXPECT_GE(tiles.columnStep, 1);
        EXPECT_LE(tiles.columnStep, c.columns);
        EXPECT_EQ(tiles.rowStep < c.rows || tiles.columnStep < c.columns, c.split)
            << c.batches << " x " << c.rows << " x " << c.columns << " x " << c.depth;
    }
}

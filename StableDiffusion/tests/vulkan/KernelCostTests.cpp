// What the kernels' costs say, apart from any device: FLOPs and unavoidable bytes per shape, the
// report a roofline reads, and the roofline's bound per dispatch.

#ifdef KAVRO_HAS_VULKAN

#include <runtime/vulkan/KernelCosts.h>

#include <gtest/gtest.h>

#include <vector>

using namespace StableDiffusion::runtime::vulkan;

TEST(VulkanKernelCosts, ProductsAndConvolutionsCountEveryMultiplyAddAndEachTensorOnce) {
    struct Case {
        KernelCost cost;
        const char* kernel;
        std::uint64_t flops, bytes;
        const char* why;
    } cases[] = {
        {productCost({.M = 3, .N = 5, .K = 4}, Storage::float32, false), "matmul_f32", 2 * 3 * 5 * 4, 4 * (12 + 20 + 15),
         "a plain product"},
        {productCost({.batch = 2, .M = 3, .N = 5, .K = 4, .transposedB = true, .sharedB = true}, Storage::float16, true),
         "matmul_f16", 2 * 2 * 3 * 5 * 4 + 30, 2 * (24 + 20 + 30 + 5), "a shared 16-bit weight is read once; the bias adds"},
        {convolutionCost({.inChannels = 320, .height = 64, .width = 64, .outChannels = 320}, Storage::float32, true),
         "conv2d_f32", 2ull * 320 * 4096 * 320 * 9 + 320 * 4096, 4ull * (320 * 4096 * 2 + 320 * 320 * 9 + 320),
         "a UNet block's 3x3 convolution at 512 pixels"},
        {convolutionCost({.inChannels = 4, .height = 8, .width = 8, .outChannels = 2, .stride = 2}, Storage::float32, false),
         "conv2d_f32", 2ull * 2 * 16 * 36, 4ull * (256 + 2 * 36 + 2 * 16), "a stride of two quarters the outputs"},
        {convolutionCost({.inChannels = 4, .height = 8, .width = 8, .outChannels = 2}, Storage::float16Weights, true), "conv2d_w16",
         2ull * 2 * 64 * 36 + 2 * 64, 4ull * (256 + 2 * 64) + 2ull * (2 * 36 + 2), "16-bit weights beside 32-bit activations"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.cost.kernel, c.kernel) << c.why;
        EXPECT_EQ(c.cost.flops, c.flops) << c.why;
        EXPECT_EQ(c.cost.bytes, c.bytes) << c.why;
    }
}

// Tiles count their workgroups and the padding they compute; a small grid of large tiles gives
// way to the usual ones; an addend adds a sum per output and its distinct values once.
TEST(VulkanKernelCosts, TiledKernelsCountTheirWorkgroupsPaddingAndAddend) {
    const ProductTiles large{128, 128, 8, 8, 8}, usual{64, 64, 16, 4, 4};
    struct Case {
        std::uint64_t batches, rows, columns;
        ProductTiles want;
        const char* why;
    } choices[] = {
        {2, 320, 4096, usual, "192 large tiles would leave a large GPU's last wave mostly idle"},
        {1, 8192, 1280, large, "640 large tiles fill it"},
        {2, 1280, 64, usual, "a 8 x 8 latent's convolution"},
    };
    for (const Case& c : choices) {
        const ProductTiles got = tilesForWork(large, c.batches, c.rows, c.columns);
        EXPECT_EQ(got.rows, c.want.rows) << c.why;
        EXPECT_EQ(got.rowsPerThread, c.want.rowsPerThread) << c.why;
    }
    EXPECT_EQ(tilesForWork(usual, 1, 1, 1).rows, 64u) << "smaller tiles are never enlarged";

    const KernelCost product = productCost({.M = 65, .N = 63, .K = 17}, Storage::float32, false, 65 * 63, &usual);
    EXPECT_EQ(product.workgroups, 2u * 1);
    EXPECT_EQ(product.tiledFlops, 2ull * 2 * 64 * 64 * 32) << "two tiles of rows, one of columns, the sum padded to 32";
    EXPECT_EQ(product.flops, 2ull * 65 * 63 * 17 + 65 * 63);
    EXPECT_EQ(product.bytes, 4ull * (65 * 17 + 2 * 65 * 63 + 17 * 63));
    const KernelCost conv = convolutionCost({.images = 2, .inChannels = 3, .height = 9, .width = 9, .outChannels = 70},
                                            Storage::float32, true, 2 * 70, &usual);
    EXPECT_EQ(conv.workgroups, 2u * 2 * 2) << "per image: 70 channels in two tiles, 81 pixels in two";
    EXPECT_EQ(conv.bytes, 4ull * (2 * 3 * 81 + 2 * 70 * 81 + 2 * 70 + 70 * 27 + 70));
}

TEST(VulkanKernelCosts, FusedAttentionMovesNoScores) {
    // Self-attention at 512 pixels: 4096 queries and keys; its scores alone would be 1 GB.
    const AttentionShape self{.batch = 2, .heads = 8, .queryLength = 4096, .keyLength = 4096, .dim = 40, .valueDim = 40};
    const KernelCost cost = attentionCost(self);
    const std::uint64_t tensors = 4ull * 2 * 8 * 4096 * 40 * 4;  // Q, K, V and the output, once each
    EXPECT_EQ(cost.bytes, tensors);
    EXPECT_GE(cost.flops, 2ull * 2 * 8 * 4096 * 4096 * (40 + 40));
}

TEST(VulkanKernelCosts, TheRooflineBoundsEachDispatchByItsSlowerSide) {
    const std::vector<KernelCost> dispatches = {{"matmul_f16", 1'000'000'000'000, 1'000'000},  // 0.1 s of arithmetic
                                                {"group_norm_f32", 1'000'000, 1'000'000'000}};   // 0.01 s of memory
    // Summed per kernel type, the memory-bound dispatch would hide behind the other.
    EXPECT_DOUBLE_EQ(rooflineSeconds(dispatches, 1e13, 1e11), 0.11);
    EXPECT_DOUBLE_EQ(rooflineSeconds({}, 1e13, 1e11), 0.0);

    KernelCounts counts;
    for (const KernelCost& c : dispatches)
        addCost(counts, c);
    addCost(counts, dispatches[0]);
    EXPECT_EQ(counts.at("matmul_f16").dispatches, 2u);
    EXPECT_EQ(counts.at("matmul_f16").flops, 2'000'000'000'000u);
    const std::string report = countsReport(counts);
    for (const char* expected : {"FLOP/byte", "matmul_f16", "group_norm_f32", "2000.000", "all"})
        EXPECT_NE(report.find(expected), std::string::npos) << expected << " in\n" << report;
}

#endif

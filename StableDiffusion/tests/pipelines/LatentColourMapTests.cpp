#include <StableDiffusion/LatentColourMap.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

using namespace StableDiffusion;

namespace {

MLShapedArray<float> randomLatent(int channels, int height, int width, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, 0.25f);  // colours inside -1...1, unclipped
    return MLShapedArray<float>::filled({1, channels, height, width}, [&](std::span<float> out) {
        for (float& v : out) v = normal(random);
    });
}

int largestByteDifference(const CGImage& a, const CGImage& b) {
    int largest = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            for (int k = 0; k < 3; ++k) largest = std::max(largest, std::abs(int(a.pixel(x, y)[k]) - int(b.pixel(x, y)[k])));
    return largest;
}

// A map fitted to an image drawn by a known map gives that map back, to the bytes' rounding, and
// draws the same picture; the preview keeps the latent's layout, one block per latent pixel.
TEST(LatentColourMap, AFitRecoversTheMapThatDrewTheImage) {
    LatentColourMap drawn;
    drawn.channels = 4;
    drawn.weights = {{0.30f, 0.19f, 0.21f}, {0.19f, 0.29f, 0.17f}, {-0.16f, 0.19f, 0.26f}, {-0.18f, -0.27f, -0.47f}};
    drawn.offset = {0.05f, -0.02f, 0.10f};
    const auto latent = randomLatent(4, 16, 12, 3);
    const CGImage image = drawn.preview(latent);
    ASSERT_EQ(image.width(), 96);
    ASSERT_EQ(image.height(), 128);

    const auto fitted = LatentColourMap::fitted(latent, image);
    ASSERT_TRUE(fitted);
    EXPECT_EQ(fitted->channels, 4);
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(fitted->weights[c][k], drawn.weights[c][k], 0.01) << c << "," << k;
    EXPECT_LE(largestByteDifference(fitted->preview(latent), image), 1);

    // The same latents as [C, h, w], and the map enlarging by another factor.
    const MLShapedArray<float> unbatched(std::vector<float>(latent.scalars().begin(), latent.scalars().end()), {4, 16, 12});
    EXPECT_EQ(fitted->preview(unbatched, 2).width(), 24);
}

TEST(LatentColourMap, RefusesWhatItCannotFitOrDraw) {
    const auto latent = randomLatent(4, 8, 8, 5);
    const CGImage image(64, 64);
    EXPECT_FALSE(LatentColourMap::fitted(latent, CGImage(60, 64))) << "not a whole multiple";
    EXPECT_FALSE(LatentColourMap::fitted(latent, CGImage(64, 128))) << "blocks of two shapes";
    EXPECT_FALSE(LatentColourMap::fitted(MLShapedArray<float>(0.5f, {1, 4, 8, 8}), image)) << "constant latents tell nothing";
    EXPECT_FALSE(LatentColourMap::fitted(MLShapedArray<float>(0.5f, {2, 4, 8, 8}), image)) << "two images";
    const auto fitted = LatentColourMap::fitted(latent, LatentColourMap{4, {{0.1f, 0.2f, 0.3f}, {}, {}, {0.3f, 0.2f, 0.1f}}, {}}.preview(latent));
    ASSERT_TRUE(fitted);
    EXPECT_THROW(fitted->preview(randomLatent(16, 8, 8, 6)), ShapeError);
}

}  // namespace

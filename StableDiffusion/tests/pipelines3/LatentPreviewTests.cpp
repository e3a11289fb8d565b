/*
 * Checks how latents become preview pictures, and the Gaussian blur that softens them. Fixture
 * tests feed hand-made latents to previewImage on a pipeline built from a tiny model folder, then
 * read pixels back. Further tests call rgbImage and the blur functions directly, with no pipeline
 * object. Expected bytes follow from (value + 1) × 127.5, cut down to a whole number and clipped
 * to 0-255.
 */
#include "SD3ModelFolder.h"
#include "pipelines/GaussianBlur.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

using namespace StableDiffusion;
using namespace sd3fixtures;
using testsupport::TemporaryDirectory;

namespace {

// One value per channel, the same at every position.
MLShapedArray<float> uniformLatent(const std::vector<float>& channels, int height, int width) {
    // The scalars lie channel by channel, so channel c starts at c × height × width. `channels`
    // must hold at least 16 values.
    return MLShapedArray<float>::filled({1, 16, height, width}, [&](std::span<float> out) {
        const std::size_t plane = static_cast<std::size_t>(height) * width;
        for (std::size_t c = 0; c < 16; ++c) std::fill_n(out.begin() + c * plane, plane, channels[c]);
    });
}

std::vector<float> channel(int index, float value) {
    std::vector<float> channels(16, 0.0f);
    channels[static_cast<std::size_t>(index)] = value;
    return channels;
}

// Every pixel of `image` has this colour, opaque.
void expectUniform(const CGImage& image, std::array<std::uint8_t, 3> rgb, const char* why) {
    // Steps of 7 and 5 sample a grid: a 512 × 512 image needs 74 × 103 = 7622 checks instead of
    // 262144. A failed ASSERT leaves this helper at the first wrong pixel, but the calling test
    // goes on to its next row.
    for (int y = 0; y < image.height(); y += 7) {
        for (int x = 0; x < image.width(); x += 5) {
            const auto px = image.pixel(x, y);
            ASSERT_EQ((std::array<std::uint8_t, 4>{px[0], px[1], px[2], px[3]}),
                      (std::array<std::uint8_t, 4>{rgb[0], rgb[1], rgb[2], 255}))
                << why << " at " << x << "," << y;
        }
    }
}

class LatentPreview : public ::testing::Test {
protected:
    // Must stay declared before `pipeline`: the folder is written into it during construction, and
    // members are destroyed in reverse order, so the directory outlives the pipeline.
    TemporaryDirectory dir;
    StableDiffusion3Pipeline pipeline{writeSD3Folder(dir / "sd3", {.t5Model = false})};
};

}  // namespace

TEST_F(LatentPreview, ProjectsChannelsOntoColours) {
    struct Row { std::vector<float> channels; std::array<std::uint8_t, 3> rgb; const char* why; };
    // Bytes are truncated, not rounded: zero gives 127.5 and so 127, and 141.6 gives 141.
    const Row rows[] = {
        {std::vector<float>(16, 0.0f), {127, 127, 127}, "zero latent is mid grey"},
        // (1 + 0.1106) × 0.5 × 255 = 141.6, (1 + 0.1171) × 127.5 = 142.4, (1 + 0.122) × 127.5 = 143.05
        {channel(10, 1.0f), {141, 142, 143}, "channel 10 alone"},
        {channel(15, 10.0f), {0, 0, 0}, "far below -1 clips to black"},
        {channel(10, 10.0f), {255, 255, 255}, "far above 1 clips to white"},
    };
    for (const auto& r : rows) {
        // One latent position becomes 8 × 8 pixels, so 64 positions make 512 pixels.
        const auto images = pipeline.previewImage({uniformLatent(r.channels, 64, 64)});
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].width(), 512);
        EXPECT_EQ(images[0].height(), 512);
        expectUniform(images[0], r.rgb, r.why);
    }
}

TEST_F(LatentPreview, ReadsTheLatentsRealGeometry) {
    // A 1024-pixel model's latent: left half channel 2 high (red), right half zero.
    auto latent = MLShapedArray<float>::filled({1, 16, 128, 128}, [](std::span<float> out) {
        std::fill(out.begin(), out.end(), 0.0f);
        // Channel 2 starts at 2 × 128 × 128 = 32768; in its rows of 128 the first 64 values are
        // set.
        for (int y = 0; y < 128; ++y) std::fill_n(out.begin() + 2 * 128 * 128 + y * 128, 64, 3.0f);
    });
    // The second latent would come out black and half the size, so using it by mistake would show
    // below.
    const auto images = pipeline.previewImage({latent, uniformLatent(channel(15, 10.0f), 64, 64)});
    ASSERT_EQ(images.size(), 1u) << "only the first latent is previewed";
    const CGImage& image = images[0];
    EXPECT_EQ(image.width(), 1024);
    EXPECT_EQ(image.height(), 1024);
    // (1 + 3 × 0.1848) × 127.5 = 198.2 on the left, mid grey on the right; the blur only softens
    // the seam.
    for (int y : {0, 500, 1023}) {
        // Columns 10 and 1013 lie equally far from their borders and well away from the seam at 64
        // × 8 = 512, so exact bytes hold there. Columns 509 and 515 straddle the seam, where only
        // the falling order is certain.
        EXPECT_EQ(image.pixel(10, y)[0], 198) << y;
        EXPECT_EQ(image.pixel(1013, y)[0], 127) << y;
        EXPECT_GT(image.pixel(509, y)[0], image.pixel(515, y)[0]) << y;
    }

    // An unbatched latent reads the same.
    EXPECT_EQ(pipeline.previewImage({latent[0]}).front(), image);
}

TEST_F(LatentPreview, RefusesLatentsItCannotRead) {
    EXPECT_THROW(pipeline.previewImage({}), DecodeError);
    EXPECT_STREQ(DecodeError().what(), "Invalid latent array");
    // The shapes fail in turn on 4 channels instead of 16, a batch of two, a missing dimension and
    // a height of zero.
    for (const Shape& shape : {Shape{1, 4, 64, 64}, Shape{2, 16, 8, 8}, Shape{16, 64}, Shape{1, 16, 0, 8}}) {
        EXPECT_THROW(pipeline.previewImage({MLShapedArray<float>(0.0f, shape)}), ShapeError) << describeShape(shape);
    }
}

TEST(LatentPreviewImage, MapsValuesToBytes) {
    struct Row { float value; std::uint8_t byte; };
    // NAN has no place in the range and must become 0. For 0.5 the sum is 1.5 × 127.5 = 191.25,
    // hence 191.
    const Row rows[] = {{-1.0f, 0}, {-2.0f, 0}, {NAN, 0}, {0.0f, 127}, {0.5f, 191}, {1.0f, 255}, {3.0f, 255}};
    for (const auto& r : rows) {
        const auto image = StableDiffusion3Pipeline::rgbImage(1, 1, {r.value, -r.value, r.value});
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width(), 8);
        EXPECT_EQ(image->height(), 8);
        EXPECT_EQ(image->pixel(3, 5)[0], r.byte) << r.value;
        EXPECT_EQ(image->pixel(3, 5)[3], 255) << r.value;
    }

    // The second pixel has no values and stays black.
    const auto partial = StableDiffusion3Pipeline::rgbImage(2, 1, {1.0f, 1.0f, 1.0f, 1.0f});
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->width(), 16);
    // Bounds instead of exact bytes leave room for the white and black 8-pixel blocks to mix.
    EXPECT_GT(partial->pixel(0, 0)[0], 192);
    EXPECT_LT(partial->pixel(15, 0)[0], 64);
    EXPECT_EQ(partial->pixel(15, 0)[3], 255);

    // Capture has to begin before the call. A width of zero yields an empty result and this one
    // message, not an exception.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(StableDiffusion3Pipeline::rgbImage(0, 4, {}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to create CGContext.\n");
}

TEST(GaussianBlur, KernelIsNormalisedAndSymmetric) {
    const auto kernel = gaussianKernel(4.0f);
    // 25 weights are a centre plus 12 on either side, three times the sigma of 4.
    ASSERT_EQ(kernel.size(), 25u);
    EXPECT_NEAR(std::accumulate(kernel.begin(), kernel.end(), 0.0), 1.0, 1e-6);
    // k stops at 11, so the last comparison is with the centre weight at 12: the weights rise
    // strictly up to it.
    for (std::size_t k = 0; k < 12; ++k) {
        EXPECT_EQ(kernel[k], kernel[24 - k]);
        EXPECT_LT(kernel[k], kernel[k + 1]);
    }
    for (float bad : {0.0f, -1.0f, NAN, INFINITY}) EXPECT_THROW(gaussianKernel(bad), std::invalid_argument) << bad;
}

TEST(GaussianBlur, SpreadsADotAndKeepsEdges) {
    CGImage image(41, 41);
    for (int y = 0; y < 41; ++y)
        for (int x = 0; x < 41; ++x) image.setPixel(x, y, 200, 100, 50, 255);
    // The dot is 20 pixels from the borders, too far for a sigma of 2 to carry it to the pixels
    // checked there.
    image.setPixel(20, 20, 255, 255, 255, 255);
    const CGImage blurred = gaussianBlurred(image, 2.0f);

    // Counting the outside as black would pull this corner below 200.
    EXPECT_EQ(blurred.pixel(0, 0)[0], 200) << "edge pixels keep their colour";
    EXPECT_EQ(blurred.pixel(40, 17)[2], 50);
    EXPECT_EQ(blurred.pixel(0, 0)[3], 255);
    const auto centre = blurred.pixel(20, 20);
    EXPECT_GT(centre[0], 200);
    EXPECT_LT(centre[0], 255) << "the dot spreads";
    EXPECT_EQ(blurred.pixel(19, 20)[1], blurred.pixel(21, 20)[1]) << "symmetric across the dot";
    EXPECT_EQ(blurred.pixel(20, 19)[1], blurred.pixel(19, 20)[1]) << "rows and columns alike";
    EXPECT_GT(blurred.pixel(21, 20)[1], 100);
}

/*
 * Tests repainting part of a picture under a mask, first through the plain image functions and
 * then through whole pipeline runs on tiny models. Small helpers make seeded noise pictures and
 * masks with one white rectangle, and the function tests work out the expected weights,
 * composites, regions and canvases pixel by pixel. The pipeline tests share a temporary folder of
 * models, written once before the first of them and deleted after the last. Most of their runs
 * start from one common request that a test then alters, and the result is compared with the
 * starting picture, with another run or with values computed from the known encoder.
 */
#include "testsupport/SDModelFolder.h"

#include <StableDiffusion/PipelineSteps.h>
#include <StableDiffusion/Inpainting.h>
#include <StableDiffusion/PipelineError.h>
#include <StableDiffusion/StableDiffusionPipeline.h>

#include "pipelines/MaskedRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

using namespace StableDiffusion;
using testsupport::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

constexpr int side = sdfixture::imageSize;  // 16 pixels, 8 latents

// The same seed gives the same picture, since the C++ standard fixes the output of mt19937. Each
// byte is random at first, alpha included, so a second pass over the pixels makes them opaque.
// Comparisons over four channels then don't stumble on a random alpha.
CGImage noiseImage(int width, int height, std::uint32_t seed) {
    std::mt19937 random(seed);
    CGImage image(width, height);
    for (auto& byte : image.mutablePixels()) byte = static_cast<std::uint8_t>(random() & 0xff);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const auto p = image.pixel(x, y);
            image.setPixel(x, y, p[0], p[1], p[2], 255);
        }
    }
    return image;
}

// White inside the rectangle, black outside.
CGImage rectangleMask(int width, int height, PixelRect white, std::uint8_t level = 255) {
    CGImage mask(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The right and bottom edges are exclusive, so a rectangle of zero width and height
            // leaves the mask wholly black. Tests use that for a mask with nothing to repaint.
            const bool in = x >= white.x && x < white.x + white.width && y >= white.y && y < white.y + white.height;
            const std::uint8_t v = in ? level : 0;
            mask.setPixel(x, y, v, v, v, 255);
        }
    }
    return mask;
}

// A missing image fails the test but is left out instead of being dereferenced, so the list can
// come back shorter than the input. Callers check its size before they index it.
std::vector<CGImage> madeImages(const PipelineImages& images) {
    std::vector<CGImage> result;
    for (const auto& image : images) {
        EXPECT_TRUE(image);
        if (image) result.push_back(*image);
    }
    return result;
}

// Pixels at least `margin` away from every white pixel of a rectangle mask.
bool farFromRectangle(int x, int y, PixelRect r, int margin) {
    // With the rectangle {4, 4, 8, 6} and a margin of 2, columns 2 to 13 and rows 2 to 11 are near
    // and the rest is far. At margin 0 this is simply the outside of the rectangle.
    return x < r.x - margin || x >= r.x + r.width + margin || y < r.y - margin || y >= r.y + r.height + margin;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The mask as the models take it

TEST(InpaintingMask, GreyLevelsBinariseAtHalf) {
    CGImage mask(4, 1);
    mask.setPixel(0, 0, 127, 127, 127, 255);  // 0.498: kept
    mask.setPixel(1, 0, 128, 128, 128, 255);  // 0.502: repainted
    mask.setPixel(2, 0, 255, 0, 0, 255);      // red's luminance, 76: kept
    mask.setPixel(3, 0, 0, 255, 0, 255);      // green's, 150: repainted
    // Weights keep the grey level as a fraction of 255, and binarising is a separate step after
    // it. Red shows both: 0.299 x 255 is 76.2, rounded to 76, so its weight is 76 / 255 or about
    // 0.3, which then becomes 0.
    const auto weights = maskWeights(mask);
    EXPECT_EQ(weights.shape(), (Shape{1, 1, 1, 4}));
    EXPECT_FLOAT_EQ(weights.scalars()[2], 76.0f / 255.0f);
    const auto binarised = binarisedMask(weights);
    EXPECT_EQ(std::vector<float>(binarised.scalars().begin(), binarised.scalars().end()), (std::vector<float>{0, 1, 0, 1}));
}

// Nearest neighbour as the reference downsizes: output i reads input floor(i × in / out).
TEST(InpaintingMask, ScalingToLatentSizeTakesTheNearestPixelFromTheTopLeft) {
    // Rows and columns are worked out apart from each other. From 10 rows to 4 the positions are
    // 0, 2.5, 5 and 7.5, cut down to 0, 2, 5 and 7, and from 2 to 4 they are 0, 0.5, 1 and 1.5,
    // which repeats each source row.
    const struct {
        int inHeight, inWidth, outHeight, outWidth;
        std::vector<int> rows, columns;  // the source rows and columns read
        const char* why;
    } rows[] = {
        {16, 16, 2, 2, {0, 8}, {0, 8}, "an eighth: every eighth pixel, the first of each block"},
        {64, 64, 8, 8, {0, 8, 16, 24, 32, 40, 48, 56}, {0, 8, 16, 24, 32, 40, 48, 56}, "the latent size of a 64-pixel image"},
        {10, 6, 4, 3, {0, 2, 5, 7}, {0, 2, 4}, "sizes that do not divide"},
        {2, 2, 4, 4, {0, 0, 1, 1}, {0, 0, 1, 1}, "upscaling repeats"},
    };
    for (const auto& row : rows) {
        // Each source pixel holds its own index, so the output names what it read.
        const auto mask = MLShapedArray<float>::filled({1, 1, row.inHeight, row.inWidth}, [&](std::span<float> out) {
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(i);
        });
        const auto scaled = maskForLatents(mask, row.outHeight, row.outWidth);
        ASSERT_EQ(scaled.shape(), (Shape{1, 1, row.outHeight, row.outWidth})) << row.why;
        for (int y = 0; y < row.outHeight; ++y) {
            for (int x = 0; x < row.outWidth; ++x) {
                // The expected value is the flat index of the source pixel. In the 10 x 6 row,
                // output 1,1 reads source row 2 and column 2, which holds 2 x 6 + 2 = 14.
                EXPECT_EQ(scaled.scalars()[static_cast<std::size_t>(y * row.outWidth + x)],
                          static_cast<float>(row.rows[static_cast<std::size_t>(y)] * row.inWidth +
                                             row.columns[static_cast<std::size_t>(x)]))
                    << row.why << " at " << x << "," << y;
            }
        }
    }
    // Masks with no pixel to read and masks of other ranks are refused, not read out of bounds.
    for (const Shape& shape : {Shape{1, 3, 4, 4}, Shape{1, 1, 0, 0}, Shape{1, 1, 0, 4}, Shape{1, 1, 4, 0}, Shape{1, 1, 4}}) {
        EXPECT_THROW(maskForLatents(MLShapedArray<float>(0.0f, shape), 2, 2), ShapeError) << describeShape(shape);
    }
}

TEST(InpaintingMask, TheMaskedImageIsTheImageInMinusOneToOneWithRepaintedPixelsAtZero) {
    const CGImage image = noiseImage(4, 2, 3);
    const CGImage mask = rectangleMask(4, 2, {2, 0, 2, 2});
    // The mask is binarised first, so a pixel is either kept whole or blanked, with no grey in
    // between.
    const auto pixels = maskedImagePixels(image, binarisedMask(maskWeights(mask)));
    ASSERT_EQ(pixels.shape(), (Shape{1, 3, 2, 4}));
    for (int c = 0; c < 3; ++c) {
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 4; ++x) {
                // The result is planar, one whole channel after another, so the channel is the
                // slowest index.
                const float v = pixels.scalars()[static_cast<std::size_t>((c * 2 + y) * 4 + x)];
                if (x >= 2) {
                    // In the range of -1 to 1 a zero is middle grey and not black, which would be
                    // -1.
                    EXPECT_EQ(v, 0.0f);
                } else {
                    EXPECT_NEAR(v, image.pixel(x, y)[static_cast<std::size_t>(c)] / 127.5f - 1.0f, 1e-6f);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Compositing

TEST(InpaintingComposite, KeptPixelsAreTheGuidesBitForBitAndRepaintedOnesTheModels) {
    const CGImage guide = noiseImage(40, 30, 1);
    const CGImage generated = noiseImage(40, 30, 2);
    const PixelRect hole{12, 8, 10, 9};
    const CGImage mask = rectangleMask(40, 30, hole);
    // The blur eats into the hole from each side, so the part that must equal the model's pixels
    // shrinks as it grows. The hole is 10 x 9: a blur of 4 leaves 2 x 1 pixels fully repainted,
    // and 7 leaves none, so there the kept pixels and the feathering are what is checked.
    for (int blur : {0, 1, 4, 7}) {
        const CGImage result = compositedOverGuide(generated, guide, mask, blur);
        int feathered = 0;
        for (int y = 0; y < 30; ++y) {
            for (int x = 0; x < 40; ++x) {
                const auto r = result.pixel(x, y);
                const auto g = guide.pixel(x, y);
                const auto n = generated.pixel(x, y);
                if (farFromRectangle(x, y, hole, blur)) {
                    // Kept pixels are compared with alpha included, whereas repainted ones are
                    // compared in colour alone.
                    ASSERT_TRUE(std::equal(r.begin(), r.end(), g.begin())) << "kept pixel " << x << "," << y << " blur " << blur;
                } else if (x >= hole.x + blur && x < hole.x + hole.width - blur && y >= hole.y + blur &&
                           y < hole.y + hole.height - blur) {
                    ASSERT_TRUE(std::equal(r.begin(), r.begin() + 3, n.begin())) << "repainted " << x << "," << y;
                } else if (!std::equal(r.begin(), r.begin() + 3, g.begin()) && !std::equal(r.begin(), r.begin() + 3, n.begin())) {
                    // A pixel near the edge that matches neither picture is a blend. Without
                    // counting these, a hard edge at a blur above 0 would pass.
                    ++feathered;
                }
            }
        }
        if (blur > 0) {
            EXPECT_GT(feathered, 0) << "a blur of " << blur << " feathers the edge";
        }
    }
    // A mask half as wide as the pictures is refused and not stretched to fit.
    EXPECT_THROW(compositedOverGuide(generated, guide, rectangleMask(20, 30, hole), 4), PipelineArgumentError);
}

// Pasting a patch back composites only its region; the picture is the whole composite's, with the
// region inside the picture, against an edge, and a mask feathered past the region's border.
TEST(InpaintingComposite, PasteInARegionEqualsTheWholeComposite) {
    CGImage guide = noiseImage(48, 40, 3);
    guide.setPixel(0, 0, 1, 2, 3, 128);  // a translucent guide pixel still comes out opaque
    // Each row gives a hole and a region that holds it. In the fourth, a blur of 6 reaches from
    // the hole's left edge at 20 back to 14, while the region starts at 18.
    const struct {
        PixelRect hole, region;
        int blur;
    } rows[] = {
        {{20, 14, 6, 5}, {12, 8, 22, 17}, 4},
        {{0, 0, 7, 6}, {0, 0, 16, 14}, 3},
        {{40, 30, 8, 10}, {30, 22, 18, 18}, 8},
        {{20, 14, 6, 5}, {18, 12, 10, 9}, 6},  // the feathering reaches past the region
        {{20, 14, 6, 5}, {12, 8, 22, 17}, 0},
    };
    for (const auto& row : rows) {
        const CGImage mask = rectangleMask(48, 40, row.hole);
        const CGImage patch = noiseImage(row.region.width, row.region.height, 4);
        // The reference result comes the long way round: the patch is laid on a full copy of the
        // guide and the whole picture is composited. Outside the region that copy is the guide
        // itself, so blending there mixes a pixel with its equal, which is why a composite limited
        // to the region can match everywhere.
        CGImage pasted = guide;
        for (int y = 0; y < row.region.height; ++y) {
            for (int x = 0; x < row.region.width; ++x) {
                const auto p = patch.pixel(x, y);
                pasted.setPixel(row.region.x + x, row.region.y + y, p[0], p[1], p[2], 255);
            }
        }
        const CGImage whole = compositedOverGuide(pasted, guide, mask, row.blur);
        const CGImage inRegion = pastedOverGuide(patch, row.region, guide, mask, row.blur);
        for (int y = 0; y < 40; ++y) {
            for (int x = 0; x < 48; ++x) {
                const auto a = whole.pixel(x, y), b = inRegion.pixel(x, y);
                ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin())) << x << "," << y << " blur " << row.blur;
            }
        }
    }
    // The patch must be exactly as large as the region; here it is 5 wide for a region of 6.
    EXPECT_THROW(pastedOverGuide(noiseImage(5, 5, 1), {0, 0, 6, 5}, guide, rectangleMask(48, 40, {1, 1, 2, 2}), 2),
                 PipelineArgumentError);
}

// ---------------------------------------------------------------------------------------------
// Geometry: "only masked" regions and outpainting canvases

TEST(InpaintingGeometry, OnlyMaskedRegionIsTheBoxPaddedAndShapedLikeTheModel) {
    // The box of white pixels is padded, then its short side grows about the centre until the
    // aspect is the target's, and the image's edges limit the result. The second row's 128 x 64
    // box gains 32 rows above and 32 below, so it starts at 448 - 32 = 416. In the third the
    // padding would reach -32 and is cut at 0, leaving 96 x 96.
    const struct {
        int width, height;
        PixelRect white;
        int padding, targetWidth, targetHeight;
        std::optional<PixelRect> region;
        const char* why;
    } rows[] = {
        {1024, 1024, {448, 448, 128, 128}, 32, 512, 512, PixelRect{416, 416, 192, 192}, "a square box padded"},
        {1024, 1024, {448, 448, 128, 64}, 0, 512, 512, PixelRect{448, 416, 128, 128}, "a wide box grows in height"},
        {1024, 1024, {0, 0, 64, 64}, 32, 512, 512, PixelRect{0, 0, 96, 96}, "clamped at the corner"},
        {1024, 512, {0, 0, 1024, 512}, 8, 512, 512, PixelRect{0, 0, 1024, 512}, "never past the image"},
        {1024, 1024, {500, 0, 20, 20}, 0, 1024, 512, PixelRect{490, 0, 40, 20}, "to a wide model's aspect"},
        {256, 256, {0, 0, 0, 0}, 32, 512, 512, std::nullopt, "nothing masked"},
    };
    for (const auto& row : rows) {
        // The target gives a shape and not a size: the first region is 192 x 192 for a target of
        // 512 x 512, and scaling is left to whoever runs it. A black mask has no box, hence the
        // empty optional.
        EXPECT_EQ(maskedRegion(rectangleMask(row.width, row.height, row.white), row.padding, row.targetWidth, row.targetHeight),
                  row.region)
            << row.why;
    }
}

TEST(InpaintingGeometry, OutpaintingEnlargesTheCanvasAndMasksTheNewAreaAndTheSeam) {
    const CGImage picture = noiseImage(128, 64, 5);
    // An extension lists left, top, right and bottom, which the placed rectangles bear out: 64 at
    // the left moves the picture to x = 64, while 256 at the right leaves it at 0 and only widens
    // the canvas.
    const struct {
        CanvasExtension extension;
        int overlap;
        int width, height;
        PixelRect placed;
        const char* why;
    } rows[] = {
        {{64, 0, 0, 0}, 8, 192, 64, {64, 0, 128, 64}, "left"},
        {{0, 128, 0, 0}, 8, 128, 192, {0, 128, 128, 64}, "top"},
        {{0, 0, 256, 0}, 4, 384, 64, {0, 0, 128, 64}, "right"},
        {{0, 0, 0, 64}, 0, 128, 128, {0, 0, 128, 64}, "bottom, no overlap"},
        {{64, 64, 64, 64}, 8, 256, 192, {64, 64, 128, 64}, "all four sides"},
    };
    for (const auto& row : rows) {
        const auto canvas = extendedCanvas(picture, row.extension, row.overlap, 7);
        ASSERT_EQ(canvas.image.width(), row.width) << row.why;
        ASSERT_EQ(canvas.image.height(), row.height) << row.why;
        ASSERT_EQ(canvas.mask.width(), row.width) << row.why;
        EXPECT_EQ(canvas.picture, row.placed) << row.why;
        const auto& e = row.extension;
        for (int y = 0; y < row.height; ++y) {
            for (int x = 0; x < row.width; ++x) {
                // These are the canvas position in the picture's own coordinates, negative to the
                // left of it or above it.
                const int px = x - row.placed.x, py = y - row.placed.y;
                const bool inside = px >= 0 && px < 128 && py >= 0 && py < 64;
                // The seam is a strip of the picture itself, and it exists only along sides that
                // are extended. With 64 new columns at the left and an overlap of 8, picture
                // columns 0 to 7 are masked and the other three borders are not.
                const bool seam = inside && ((e.left && px < row.overlap) || (e.right && px >= 128 - row.overlap) ||
                                             (e.top && py < row.overlap) || (e.bottom && py >= 64 - row.overlap));
                ASSERT_EQ(canvas.mask.pixel(x, y)[0], inside && !seam ? 0 : 255) << row.why << " mask at " << x << "," << y;
                // Seam pixels are included on purpose: they are marked for repainting, but the
                // canvas still has to hold the picture's own values there.
                if (inside) {
                    const auto a = canvas.image.pixel(x, y), b = picture.pixel(px, py);
                    ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin())) << row.why << " picture kept at " << x << "," << y;
                } else {
                    // The nearest edge pixel's colour, give or take the noise.
                    const auto edge = picture.pixel(std::clamp(px, 0, 127), std::clamp(py, 0, 63));
                    for (int c = 0; c < 3; ++c) ASSERT_LE(std::abs(canvas.image.pixel(x, y)[c] - edge[c]), 24) << row.why;
                }
            }
        }
    }
    EXPECT_EQ(extendedCanvas(picture, {64, 0, 0, 0}, 8, 7).image, extendedCanvas(picture, {64, 0, 0, 0}, 8, 7).image)
        << "the noise is seeded";
    // 32 is refused although 64, 128 and 256 are taken above, and a negative side is refused even
    // at a size of 64.
    for (const CanvasExtension bad : {CanvasExtension{32, 0, 0, 0}, CanvasExtension{0, -64, 0, 0}}) {
        EXPECT_THROW(extendedCanvas(picture, bad, 8, 1), PipelineArgumentError);
    }
}

// ---------------------------------------------------------------------------------------------
// Pipelines

namespace {

// A VAE encoder whose samples are its means to 1e-6 (log-variance -30), so a test can compute
// what it gives.
void writeExactEncoder(const fs::path& folder, int imageSide = side, int pixelsPerLatent = 2) {
    using testsupport::TinyModel;
    // The pool size is pasted into the model's source. Averaging gives three channels, the first
    // is repeated to make four means, and four log-variances of -30 follow, eight channels in all.
    // The standard deviation is then exp(-15), about 3e-7, so drawing a sample barely moves it
    // from the mean.
    const std::string pool = std::to_string(pixelsPerLatent);
    // The folder already holds an encoder from writeFolder, so this has to run after it, and the
    // old model is cleared so that none of its files stay behind.
    fs::remove_all(folder / "VAEEncoder.mlmodelc");
    testsupport::writeModelFolder(folder / "VAEEncoder.mlmodelc",
                                  TinyModel{"def forward(self, image):\n"
                                            "    m = torch.avg_pool2d(image, [" + pool + ", " + pool + "])\n"
                                            "    mean = torch.cat([m, m[:, 0:1]], 1)\n"
                                            "    return torch.cat([mean, torch.zeros_like(mean) - 30.0], 1)\n",
                                            {{"image", {1, 3, imageSide, imageSide}}},
                                            {{"latent_dist", {1, 8, imageSide / pixelsPerLatent, imageSide / pixelsPerLatent}}}});
}

// A 9-channel inpainting UNet whose prediction mixes all three parts of its sample.
void writeInpaintingUnet(const fs::path& folder) {
    using testsupport::TinyModel;
    // The latents, the mask and the masked image enter the prediction with weights of 0.5, 0.3 and
    // 0.2, so a change in one of them alone changes the output. As with the encoder, the model
    // already in the folder is replaced.
    fs::remove_all(folder / "Unet.mlmodelc");
    testsupport::writeModelFolder(
        folder / "Unet.mlmodelc",
        TinyModel{"def forward(self, sample, timestep, encoder_hidden_states):\n"
                  "    sample = testsupport.reached(sample)\n"
                  "    a = sample[:, 0:4] * 0.5 + sample[:, 4:5] * 0.3 + sample[:, 5:9] * 0.2\n"
                  "    return a + encoder_hidden_states.mean([1, 2, 3], True) - timestep.view(-1, 1, 1, 1) * 0.0001\n",
                  {{"sample", {2, 9, 8, 8}}, {"timestep", {2}}, {"encoder_hidden_states", {2, 4, 1, sdfixture::tokenCount}}},
                  {{"noise_pred", {2, 4, 8, 8}}}});
}

// Shares the model folders among the tests below, since writing them is done once per suite. The
// tests build their own pipelines from these folders and don't write to them, so their order
// doesn't matter.
class InpaintingPipeline : public testing::Test {
protected:
    // Each folder is written whole first and its encoder replaced afterwards; the other order
    // would put the standard encoder back. The "inpainting" folder also gets the 9-channel UNet,
    // while "plain" keeps the UNet it was written with.
    static void SetUpTestSuite() {
        root = new TemporaryDirectory;
        sdfixture::writeFolder(root->path() / "plain");
        writeExactEncoder(root->path() / "plain");
        sdfixture::writeFolder(root->path() / "inpainting");
        writeExactEncoder(root->path() / "inpainting");
        writeInpaintingUnet(root->path() / "inpainting");
        // A model of 256 pixels, so it runs at other sizes too (256 up to 512 on each side); its
        // encoder declared at that size, as an imported model's is.
        sdfixture::writeFolder(root->path() / "of256", {.imageSide = 256});
        // At 8 pixels a latent, the 256-pixel picture becomes 32 x 32 latents, unlike the small
        // models, where 16 pixels become 8.
        writeExactEncoder(root->path() / "of256", 256, 8);
    }
    static void TearDownTestSuite() {
        delete root;
        root = nullptr;
    }
    static fs::path folder(const std::string& name) { return root->path() / name; }
    // Valid from SetUpTestSuite to TearDownTestSuite, and folder() dereferences it unchecked, so
    // it must not be called outside a test of this suite.
    static TemporaryDirectory* root;

    // The common starting point of most runs below: a seeded noise picture of the model's own size
    // and a mask whose blur of 2 reaches columns 2 to 13 and rows 2 to 11. Pixels beyond that
    // frame must come back unchanged. Seed and step count are fixed, so two runs differ by what a
    // test changes.
    static PipelineConfiguration request(float strength) {
        PipelineConfiguration c("a red cat");
        c.stepCount = 6;
        c.seed = 11;
        c.strength = strength;
        c.schedulerType = StableDiffusionScheduler::dpmSolverMultistepScheduler;
        c.startingImage = noiseImage(side, side, 9);
        c.maskImage = rectangleMask(side, side, {4, 4, 8, 6});
        c.maskBlur = 2;
        return c;
    }
};
TemporaryDirectory* InpaintingPipeline::root = nullptr;

}  // namespace

// Any model: the kept area comes back as it was, bit for bit, the masked one is painted anew, at
// every strength and for every image of a batch.
TEST_F(InpaintingPipeline, AnyModelKeepsTheUnmaskedPixelsBitForBit) {
    StableDiffusionPipeline pipeline(folder("plain"), {});
    // The Euler schedulers work in noise levels, the others in alpha products.
    for (const auto scheduler : {StableDiffusionScheduler::dpmSolverMultistepScheduler,
                                 StableDiffusionScheduler::eulerAncestralDiscreteScheduler}) {
    for (float strength : {0.6f, 1.0f}) {
        auto c = request(strength);
        c.schedulerType = scheduler;
        c.imageCount = 2;
        int steps = 0;
        // The handler counts its calls and returns true each time, since the count is above 0 from
        // the first call on, so the run is never stopped.
        const auto images = madeImages(pipeline.generateImages(c, [&](const PipelineProgress&) { return ++steps > 0; }));
        ASSERT_EQ(images.size(), 2u);
        // int(6 x 0.6) = 3 steps are run, and all 6 at strength 1. The count stays the same for
        // two images, so progress is reported once a step and not once an image.
        EXPECT_EQ(steps, strength < 1.0f ? 3 : 6) << "the strength trims the schedule";
        for (const auto& image : images) {
            int changed = 0;
            for (int y = 0; y < side; ++y) {
                for (int x = 0; x < side; ++x) {
                    const auto r = image.pixel(x, y), g = c.startingImage->pixel(x, y);
                    if (farFromRectangle(x, y, {4, 4, 8, 6}, c.maskBlur)) {
                        ASSERT_TRUE(std::equal(r.begin(), r.end(), g.begin())) << x << "," << y << " at " << strength;
                    } else if (!std::equal(r.begin(), r.begin() + 3, g.begin())) {
                        ++changed;
                    }
                }
            }
            // The hole and its blurred rim cover 12 x 10 = 120 pixels. Some may land on the
            // guide's values by chance, so a fair number of changes is asked for and not a change
            // in each.
            EXPECT_GT(changed, 20) << "the masked area is repainted at " << strength;
        }
    }
    }
}

// The latents of the kept area follow the starting image's, noised to each step's level: a run
// with the whole picture kept decodes the starting image's own latents.
TEST_F(InpaintingPipeline, ABlackMaskKeepsTheStartingImagesLatents) {
    StableDiffusionPipeline pipeline(folder("plain"), {});
    auto c = request(0.8f);
    c.maskImage = rectangleMask(side, side, {0, 0, 0, 0});
    std::vector<MLShapedArray<float>> last;
    pipeline.generateImages(c, [&](const PipelineProgress& p) {
        // Each report overwrites the one before, which leaves the latents of the last step.
        last = p.currentLatentSamples;
        return true;
    });
    // The tiny encoder's latents are 2 × 2 averages of the image in -1...1, times the scale.
    const auto pixels = c.startingImage->planarRGBShapedArray(-1.0f, 1.0f);
    ASSERT_EQ(last.size(), 1u);
    for (int ch = 0; ch < 3; ++ch) {
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                float sum = 0;
                // k runs over the 2 x 2 block, with k / 2 as the row and k % 2 as the column, so k
                // = 3 is the lower right pixel.
                for (int k = 0; k < 4; ++k) sum += pixels.scalars()[static_cast<std::size_t>((ch * side + 2 * y + k / 2) * side + 2 * x + k % 2)];
                // With nothing to repaint, the last step must end on the encoded picture, whatever
                // the UNet predicted on the way. The tolerance leaves room for the encoder's tiny
                // noise and float rounding.
                EXPECT_NEAR(last[0].scalars()[static_cast<std::size_t>((ch * 8 + y) * 8 + x)], sum / 4 * c.encoderScaleFactor, 1e-4f);
            }
        }
    }
}

// The inpainting UNet's sample, as the reference lays it out: the latents, the binarised mask at
// latent size, and the latents of the image with its masked pixels at 0, each row of the guided
// pair alike.
TEST_F(InpaintingPipeline, AnInpaintingUnetTakesLatentsMaskAndMaskedImageInThatOrder) {
    StableDiffusionPipeline pipeline(folder("inpainting"), {});
    auto c = request(1.0f);
    // Grey levels either side of one half, and an odd edge, so binarising and scaling both show.
    CGImage mask(side, side);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            // The edge at column 7 falls inside latent column 3, which covers pixels 6 and 7. The
            // mask channel reads pixel 6 and so says kept, while the masked image averages a kept
            // column with a blanked one. A mask scaled down before the image was blanked would
            // give other values there.
            const std::uint8_t v = x >= 7 ? (y < 8 ? 200 : 140) : (y < 8 ? 100 : 0);
            mask.setPixel(x, y, v, v, v, 255);
        }
    }
    c.maskImage = mask;
    const auto scheduler = makeSchedulers(1, c);
    const auto random = makeRandomSource(c);
    // The run is put together by hand from the pipeline's own UNet shape and encoder, which allows
    // its UNet sample to be read directly without going through a generation.
    const MaskedRun run(c, *scheduler.front(), pipeline.unet().latentSampleShape(), pipeline.encoder(), *random);
    ASSERT_TRUE(run.inpaintingUnet());
    // Each latent value is different, so channels or pixels out of order show in the comparison.
    const auto latents = MLShapedArray<float>::filled({1, 4, 8, 8}, [](std::span<float> out) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(i) * 0.01f;
    });
    // Passing true asks for the guided pair, so one row of latents comes back as two rows with the
    // same contents.
    const auto sample = run.unetSample(latents, true);
    ASSERT_EQ(sample.shape(), (Shape{2, 9, 8, 8}));

    const auto pixels = c.startingImage->planarRGBShapedArray(-1.0f, 1.0f);
    const auto at = [&](int row, int channel, int y, int x) {
        return sample.scalars()[static_cast<std::size_t>(((row * 9 + channel) * 8 + y) * 8 + x)];
    };
    for (int row = 0; row < 2; ++row) {
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                for (int ch = 0; ch < 4; ++ch) {
                    EXPECT_EQ(at(row, ch, y, x), latents.scalars()[static_cast<std::size_t>((ch * 8 + y) * 8 + x)]);
                }
                // Latent pixel (x, y) reads mask pixel (2x, 2y): column 6 is grey 100 or 0 (kept),
                // column 8 on is 200 or 140 (repainted).
                const float expectedMask = 2 * x >= 7 ? 1.0f : 0.0f;
                EXPECT_EQ(at(row, 4, y, x), expectedMask) << x << "," << y;
                // Masked image: each binarised pixel decides alone, then the encoder averages.
                for (int ch = 0; ch < 4; ++ch) {
                    // The encoder written for these tests repeats its first channel as the fourth,
                    // so channel 3 is checked against the red plane.
                    const int plane = ch == 3 ? 0 : ch;
                    float sum = 0;
                    for (int k = 0; k < 4; ++k) {
                        const int px = 2 * x + k % 2, py = 2 * y + k / 2;
                        // The decision is made at full resolution with the threshold of 128,
                        // before the averaging, so a block can be partly blanked.
                        const bool repainted = mask.pixel(px, py)[0] >= 128;
                        sum += repainted ? 0.0f : pixels.scalars()[static_cast<std::size_t>((plane * side + py) * side + px)];
                    }
                    EXPECT_NEAR(at(row, 5 + ch, y, x), sum / 4 * c.encoderScaleFactor, 1e-5f) << ch << " " << x << "," << y;
                }
            }
        }
    }
}

TEST_F(InpaintingPipeline, AnInpaintingModelGeneratesWithAndWithoutAMask) {
    StableDiffusionPipeline pipeline(folder("inpainting"), {});
    for (float strength : {1.0f, 0.5f}) {
        const auto masked = madeImages(pipeline.generateImages(request(strength), {}));
        ASSERT_EQ(masked.size(), 1u);
        EXPECT_EQ(masked.front().width(), side);
        auto other = request(strength);
        other.maskImage = rectangleMask(side, side, {0, 0, 4, 4});
        EXPECT_NE(madeImages(pipeline.generateImages(other, {})), masked) << "the mask reaches the model";
    }
    // Without a mask the whole picture is repainted, from noise without a starting image.
    PipelineConfiguration plain("a red cat");
    // With neither picture nor mask the model's five extra channels still have to be filled, or
    // the UNet would get a sample of the wrong shape.
    plain.stepCount = 3;
    EXPECT_EQ(madeImages(pipeline.generateImages(plain, {})).size(), 1u);
}

// At guidance 1 the 9-channel UNet takes one row of latents, mask and masked image, with and
// without a mask, and paints what the guided run at 1 paints.
TEST_F(InpaintingPipeline, AnInpaintingModelAtGuidanceOneRunsOneRow) {
    StableDiffusionPipeline pipeline(folder("inpainting"), {});
    auto masked = request(0.8f);
    PipelineConfiguration whole("a red cat");
    whole.stepCount = 3;
    for (auto* c : {&masked, &whole}) {
        // At a scale of 1 the guided result is uncond + 1 x (cond - uncond), in which the negative
        // prompt cancels out. A prompt that differs from the default makes a run that leaned on it
        // visible.
        c->negativePrompt = "a blue dog";
        const auto runAt = [&](float scale, std::int64_t rows) {
            c->guidanceScale = scale;
            // The hook is in place before the run starts, so the row counts it returns cover the
            // run's model calls. They are then compared with a list of the same length filled with
            // the expected count.
            const testsupport::ModelHook hook([](int) {});
            auto images = madeImages(pipeline.generateImages(*c, {}));
            const auto seen = hook.rows();
            EXPECT_FALSE(seen.empty());
            EXPECT_EQ(seen, std::vector<std::int64_t>(seen.size(), rows)) << scale;
            return images;
        };
        // nextafter gives the smallest float above 1, enough to switch to two rows while changing
        // the result by far less than one pixel level. The finished images can therefore be
        // compared for equality.
        EXPECT_EQ(runAt(1.0f, 1), runAt(std::nextafter(1.0f, 2.0f), 2)) << (c == &whole ? "without a mask" : "with a mask");
    }
}

// "Only masked": a small area of a large picture is generated at the model's size and pasted back.
TEST_F(InpaintingPipeline, OnlyMaskedPastesTheRegionBackAndKeepsTheRest) {
    StableDiffusionPipeline pipeline(folder("plain"), {});
    auto c = request(0.7f);
    // The picture and its mask are 64 x 48, larger than the model's 16 x 16, so without onlyMasked
    // they wouldn't fit the run.
    c.startingImage = noiseImage(64, 48, 4);
    const PixelRect hole{40, 20, 6, 5};
    c.maskImage = rectangleMask(64, 48, hole);
    c.onlyMasked = true;
    c.onlyMaskedPadding = 4;
    int steps = 0;
    const auto images = madeImages(pipeline.generateImages(c, [&](const PipelineProgress& p) {
        // The configuration in the report belongs to the inner run, whose starting image is the
        // cut-out region at the model's size and not the caller's whole picture.
        EXPECT_EQ(p.configuration.startingImage->width(), side) << "the region runs at the model's size";
        return ++steps > 0;
    }));
    ASSERT_EQ(images.size(), 1u);
    EXPECT_GT(steps, 0);
    ASSERT_EQ(images.front().width(), 64);
    ASSERT_EQ(images.front().height(), 48);
    int changed = 0;
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
            const auto r = images.front().pixel(x, y), g = c.startingImage->pixel(x, y);
            if (farFromRectangle(x, y, hole, c.maskBlur)) {
                // Pixels outside the hole and its blur stay exact even where they lie inside the
                // padded region and so went through the model.
                ASSERT_TRUE(std::equal(r.begin(), r.end(), g.begin())) << x << "," << y;
            } else if (!std::equal(r.begin(), r.begin() + 3, g.begin())) {
                ++changed;
            }
        }
    }
    EXPECT_GT(changed, 10);
    // Nothing masked: the picture unchanged, without running a model.
    c.maskImage = rectangleMask(64, 48, {0, 0, 0, 0});
    // With no white pixel there is no region to run, and the whole picture must compare equal,
    // alpha included.
    EXPECT_EQ(madeImages(pipeline.generateImages(c, {})).front(), *c.startingImage);
}

TEST_F(InpaintingPipeline, RefusesMasksThatDoNotFit) {
    StableDiffusionPipeline pipeline(folder("plain"), {});
    // Each of the three requests is sound but for one thing: no picture under the mask, a mask of
    // half the picture's height, or a scheduler that masked runs don't take.
    auto noImage = request(0.5f);
    noImage.startingImage.reset();
    auto wrongSize = request(0.5f);
    wrongSize.maskImage = rectangleMask(side, side / 2, {0, 0, 2, 2});
    auto flow = request(0.5f);
    flow.schedulerType = StableDiffusionScheduler::discreteFlowScheduler;
    for (const auto& c : {noImage, wrongSize, flow}) {
        try {
            pipeline.generateImages(c, {});
            // ADD_FAILURE doesn't leave the test, so the remaining requests are still tried after
            // one is wrongly accepted.
            ADD_FAILURE() << "accepted";
        } catch (const PipelineArgumentError& e) {
            EXPECT_TRUE(e.kind() == PipelineArgumentError::Kind::mask || e.kind() == PipelineArgumentError::Kind::pipelineMode)
                << e.what();
        }
    }
    // A mask and image that fit each other but not the run: refused as the encoder refuses an
    // image of another size, before the mask is read.
    auto notTheRuns = request(0.5f);
    notTheRuns.startingImage = noiseImage(side * 3, side * 2, 5);
    notTheRuns.maskImage = rectangleMask(side * 3, side * 2, {0, 0, 2, 2});
    // The error type shows which check spoke: a picture of 48 x 32 is turned down by the encoder
    // and not by the mask checks, which report a PipelineArgumentError.
    EXPECT_THROW(pipeline.generateImages(notTheRuns, {}), Encoder::Error);
}

// A masked or image-to-image run at any size the model runs at, whatever size its encoder was
// declared at: the picture of the run's size is taken, the kept pixels come back bit for bit.
TEST_F(InpaintingPipeline, MaskedAndImageToImageRunsTakeEverySizeTheModelRunsAt) {
    StableDiffusionPipeline pipeline(folder("of256"), {});
    struct Row {
        int width, height;
        bool masked;
        const char* why;
    };
    const Row rows[] = {
        {256, 256, true, "the model's own size"},
        {384, 512, true, "portrait, as a 384 x 512 result is inpainted"},
        {512, 384, true, "landscape"},
        {384, 512, false, "image-to-image at another size"},
    };
    // The hole ends at column 160 and row 190, so it lies inside the smallest of the sizes below
    // and can be shared by the masked rows.
    const PixelRect hole{100, 150, 60, 40};
    for (const auto& row : rows) {
        auto c = request(0.6f);
        // Two steps at strength 0.6 leave int(1.2) = 1 step to run.
        c.stepCount = 2;
        c.width = row.width;
        c.height = row.height;
        c.startingImage = noiseImage(row.width, row.height, 3);
        if (row.masked) {
            c.maskImage = rectangleMask(row.width, row.height, hole);
        } else {
            // The common request comes with a 16 x 16 mask, which has to go or the run would be a
            // masked one with a mask that doesn't fit.
            c.maskImage.reset();
        }
        const auto images = madeImages(pipeline.generateImages(c, {}));
        ASSERT_EQ(images.size(), 1u) << row.why;
        ASSERT_EQ(images.front().width(), row.width) << row.why;
        ASSERT_EQ(images.front().height(), row.height) << row.why;
        // Without a mask no pixel is promised to stay as it was, so the size is all there is to
        // check.
        if (!row.masked) continue;
        // Sampling each seventh pixel still reaches every position inside the 8-pixel latent
        // cells, because 7 and 8 share no factor.
        for (int y = 0; y < row.height; y += 7) {
            for (int x = 0; x < row.width; x += 7) {
                if (!farFromRectangle(x, y, hole, c.maskBlur)) continue;
                const auto r = images.front().pixel(x, y), g = c.startingImage->pixel(x, y);
                ASSERT_TRUE(std::equal(r.begin(), r.end(), g.begin())) << row.why << " at " << x << "," << y;
            }
        }
    }
}

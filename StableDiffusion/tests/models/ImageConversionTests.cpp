/*
 * Checks the conversions between CGImage bytes and float tensors in both directions, together with
 * construction limits, resizing and error names. Pictures come from makeImage, which sets each
 * pixel from a function of its position, so a test can recompute the expected value from x and y.
 * Row padding carries a marker value that would show up in a result, and the round trips compare
 * an image with what comes back from its tensor.
 */
#include <StableDiffusion/CGImage.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace StableDiffusion;

namespace {

// A width × height image whose pixel (x, y) is `colour(x, y)`, rows padded by `spare` bytes of 0xEE.
template <typename Colour>
CGImage makeImage(int width, int height, std::size_t spare, Colour colour) {
    const std::size_t stride = static_cast<std::size_t>(width) * 4 + spare;
    // The whole buffer starts as 0xEE and the loop then sets only the pixels, so code that strays
    // into the padding picks up a visible value.
    CGImage image(width, height, stride, std::vector<std::uint8_t>(stride * static_cast<std::size_t>(height), 0xEE));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            auto [r, g, b, a] = colour(x, y);
            image.setPixel(x, y, r, g, b, a);
        }
    }
    return image;
}

struct Rgba {
    std::uint8_t r, g, b, a;
};

}  // namespace

TEST(CGImage, RefusesSizesItsPixelsCannotHold) {
    struct Row { const char* why; int width, height; std::size_t bytesPerRow, bytes; };
    // The bytes needed are bytesPerRow × (height - 1) + width × 4. For 2 × 2 with rows of 12 that
    // is 12 + 8 = 20, so 19 is refused. The case with rows of 7 has bytes enough by that sum, 15
    // of 16, and fails because a row needs 8.
    for (const auto& row : std::vector<Row>{
             {"no width", 0, 2, 0, 0},
             {"negative height", 2, -1, 8, 8},
             {"row shorter than its pixels", 2, 2, 7, 16},
             {"last row cut short", 2, 2, 12, 19},
         }) {
        EXPECT_THROW(CGImage(row.width, row.height, row.bytesPerRow, std::vector<std::uint8_t>(row.bytes)), ShapeError)
            << row.why;
    }
    // The last row needs only its pixel bytes, not the spare ones.
    EXPECT_NO_THROW(CGImage(2, 2, 12, std::vector<std::uint8_t>(20)));
}

TEST(CGImage, PlanarTensorMapsLevelsLinearlyIntoTheRange) {
    // 5 × 2: rows longer than one group of four pixels, so the grouped and the single-pixel paths
    // both run; every plane and position gets a level of its own, with 0 and 255 among them.
    auto colour = [](int x, int y) {
        const int i = y * 5 + x;
        return Rgba{static_cast<std::uint8_t>(i * 28), static_cast<std::uint8_t>(255 - i * 13),
                    static_cast<std::uint8_t>(i * 7 + 100), 255};
    };
    const CGImage image = makeImage(5, 2, 0, colour);

    struct Row { float min, max; };
    for (const auto& row : std::vector<Row>{{-1, 1}, {0, 1}, {-2, 6}}) {
        const auto tensor = image.planarRGBShapedArray(row.min, row.max);
        ASSERT_EQ(tensor.shape(), (Shape{1, 3, 2, 5}));
        // EXPECT_EQ compares exactly, so the order of operations matters: multiply, divide, then
        // add. Level 28 in -2...6 gives -2 + 28 × 8 / 255, about -1.12.
        auto expected = [&](std::uint8_t level) { return row.min + level * (row.max - row.min) / 255.0f; };
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 5; ++x) {
                const Rgba p = colour(x, y);
                EXPECT_EQ((tensor[{0, 0, y, x}]), expected(p.r)) << x << "," << y;
                EXPECT_EQ((tensor[{0, 1, y, x}]), expected(p.g)) << x << "," << y;
                EXPECT_EQ((tensor[{0, 2, y, x}]), expected(p.b)) << x << "," << y;
            }
        }
        // Pixel (0, 0) has red 0 and green 255, so both ends of the range must be hit without
        // rounding error.
        EXPECT_EQ((tensor[{0, 0, 0, 0}]), row.min);
        EXPECT_EQ((tensor[{0, 1, 0, 0}]), row.max);
    }
}

TEST(CGImage, TransparentPixelsAreMarkedOnlyWhereAlphaMapsToZero) {
    const CGImage image = makeImage(2, 1, 0, [](int x, int) {
        return x == 0 ? Rgba{200, 100, 50, 0} : Rgba{200, 100, 50, 255};
    });
    struct Row { const char* why; float min, max; float transparentRed; };
    // What counts is the mapped alpha, not the byte: in 0...1 level 0 maps to 0.0 and the pixel's
    // colours become -1, below the range. In -1...1 a zero would need level 127.5, so the colour
    // stays, here -1 + 400 / 255, about 0.57.
    for (const auto& row : std::vector<Row>{
             {"range from 0: alpha level 0 becomes 0.0", 0, 1, -1.0f},
             {"range -1...1: no level becomes 0.0", -1, 1, -1 + 200 * 2 / 255.0f},
         }) {
        const auto t = image.planarRGBShapedArray(row.min, row.max);
        EXPECT_FLOAT_EQ((t[{0, 0, 0, 0}]), row.transparentRed) << row.why;
        if (row.transparentRed == -1.0f) {
            EXPECT_EQ((t[{0, 1, 0, 0}]), -1.0f);
            EXPECT_EQ((t[{0, 2, 0, 0}]), -1.0f);
        }
        EXPECT_FLOAT_EQ((t[{0, 0, 0, 1}]), row.min + 200 * (row.max - row.min) / 255.0f) << row.why;
    }
}

TEST(CGImage, PaddedRowsGiveATightTensorAndRoundTrip) {
    // Width 3 gives 12 pixel bytes per row; 20 spare bytes of 0xEE must not leak into the tensor.
    const CGImage padded = makeImage(3, 4, 20, [](int x, int y) {
        return Rgba{static_cast<std::uint8_t>(x * 80), static_cast<std::uint8_t>(y * 60),
                    static_cast<std::uint8_t>(x * y * 20 + 7), 255};
    });
    const auto tensor = padded.planarRGBShapedArray(-1, 1);
    ASSERT_EQ(tensor.scalarCount(), 3u * 4u * 3u);
    EXPECT_EQ((tensor[{0, 2, 3, 2}]), -1 + (2 * 3 * 20 + 7) * 2 / 255.0f);

    // Every level survives -1...1 and back.
    const CGImage back = CGImage::fromShapedArray(tensor);
    EXPECT_EQ(back.bytesPerRow(), 12u);
    // The row strides are 12 and 32, so equality must look at the pixels and leave the padding
    // out.
    EXPECT_EQ(back, padded);

    // Each colour plane runs through all 256 levels once, since inverting or XOR with a constant
    // only reorders them. Alpha is 255 because the tensor has no alpha plane and the way back
    // makes opaque pixels.
    const CGImage allLevels = makeImage(16, 16, 4, [](int x, int y) {
        const auto l = static_cast<std::uint8_t>(y * 16 + x);
        return Rgba{l, static_cast<std::uint8_t>(255 - l), static_cast<std::uint8_t>(l ^ 0x5A), 255};
    });
    EXPECT_EQ(CGImage::fromShapedArray(allLevels.planarRGBShapedArray(-1, 1)), allLevels);
}

TEST(CGImage, TensorToImageClipsAndScales) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The byte is (value + 1) / 2 × 255, clipped and rounded: 0 gives 127.5 and so 128, while NaN
    // has to end as 0.
    struct Row { float value; std::uint8_t byte; };
    // Six columns: the first four take the grouped path, the last two the single-pixel one.
    const std::vector<Row> rows{{-1.0f, 0}, {nan, 0}, {-3.5f, 0}, {7.0f, 255}, {0.0f, 128}, {1.0f, 255}};
    std::vector<float> red;
    for (const auto& row : rows) red.push_back(row.value);
    const int w = static_cast<int>(rows.size());
    // Batch item 1 is all 1.0 and must not show.
    std::vector<float> values = red;                            // item 0, red
    // resize keeps what is there and fills only the new places: 6 reds, then -1 up to 18 values in
    // all, then 1 up to 36, which matches {2, 3, 1, 6}.
    values.resize(static_cast<std::size_t>(w) * 3, -1.0f);       // item 0, green and blue
    values.resize(static_cast<std::size_t>(w) * 6, 1.0f);        // item 1
    const CGImage image = CGImage::fromShapedArray(MLShapedArray<float>(values, {2, 3, 1, w}));
    ASSERT_EQ(image.width(), w);
    ASSERT_EQ(image.height(), 1);
    for (int x = 0; x < w; ++x) {
        EXPECT_EQ(image.pixel(x, 0)[0], rows[static_cast<std::size_t>(x)].byte) << "value " << rows[static_cast<std::size_t>(x)].value;
        EXPECT_EQ(image.pixel(x, 0)[1], 0);
        EXPECT_EQ(image.pixel(x, 0)[3], 255);  // opaque
    }
}

TEST(CGImage, TensorToImageRefusesOtherShapes) {
    try {
        CGImage::fromShapedArray(MLShapedArray<float>(0.0f, {1, 4, 8, 8}));
        ADD_FAILURE() << "four channels accepted";
    } catch (const CGImage::ShapedArrayError& e) {
        EXPECT_EQ(e.code(), CGImage::ShapedArrayError::Code::wrongNumberOfChannels);
        EXPECT_STREQ(e.what(), "wrongNumberOfChannels");
    }
    // No batch dimension, an empty batch and zero height raise ShapeError, while the wrong channel
    // count above has an error type of its own.
    for (const Shape& shape : std::vector<Shape>{{3, 8, 8}, {0, 3, 8, 8}, {1, 3, 0, 8}}) {
        EXPECT_THROW(CGImage::fromShapedArray(MLShapedArray<float>(0.0f, shape)), ShapeError) << describeShape(shape);
    }
}

TEST(CGImage, ShapedArrayErrorRawValues) {
    using Code = CGImage::ShapedArrayError::Code;
    struct Row { const char* raw; std::optional<Code> code; };
    // Raw names must match in case too, so the all-lower-case spelling gives no error object.
    for (const auto& row : std::vector<Row>{
             {"wrongNumberOfChannels", Code::wrongNumberOfChannels},
             {"incorrectFormatsConvertingToShapedArray", Code::incorrectFormatsConvertingToShapedArray},
             {"vImageConverterNotInitialized", Code::vImageConverterNotInitialized},
             {"vimageconverternotinitialized", std::nullopt},
             {"", std::nullopt},
         }) {
        const auto error = CGImage::ShapedArrayError::fromRawValue(row.raw);
        ASSERT_EQ(error.has_value(), row.code.has_value()) << row.raw;
        if (error) {
            EXPECT_EQ(error->code(), *row.code);
            EXPECT_EQ(error->rawValue(), row.raw);
            EXPECT_EQ(*error, CGImage::ShapedArrayError(*row.code));
        }
    }
}

TEST(CGImage, ContextTensorUsesPremultipliedColourAndMasksTransparency) {
    const CGImage image = makeImage(3, 1, 8, [](int x, int) {
        const Rgba px[3] = {{255, 0, 0, 255}, {255, 255, 255, 0}, {255, 128, 0, 128}};
        return px[x];
    });
    const auto t = image.toRGBShapedArray(0.25f);
    ASSERT_EQ(t.shape(), (Shape{1, 3, 1, 3}));
    struct Row { int x, channel; float value; };
    // Red 255 × 128 / 255 is 128 and green 128 × 128 / 255 is 64.25, stored as 64; level / 127.5 -
    // 1 then gives about 0.004 and -0.498. Partial alpha does not bring in the mask value.
    for (const auto& row : std::vector<Row>{
             {0, 0, 1.0f}, {0, 1, -1.0f},              // opaque: 255 → 1, 0 → -1
             {1, 0, 0.25f}, {1, 2, 0.25f},             // alpha 0 → mask value
             {2, 0, 128 / 127.5f - 1}, {2, 1, 64 / 127.5f - 1},  // premultiplied by 128/255
         }) {
        EXPECT_FLOAT_EQ((t[{0, row.channel, 0, row.x}]), row.value) << row.x << "/" << row.channel;
    }
}

TEST(CGImage, ResizeAveragesAndCompositesOverBlack) {
    // 512 to 224 is no whole ratio, so source and result pixels do not line up; a uniform picture
    // stays exact only if the weights are normalised.
    const CGImage grey = makeImage(512, 512, 0, [](int, int) { return Rgba{90, 140, 200, 255}; });
    const CGImage small = grey.resized(224, 224);
    ASSERT_EQ(small.width(), 224);
    ASSERT_EQ(small.height(), 224);
    EXPECT_EQ(small, makeImage(224, 224, 0, [](int, int) { return Rgba{90, 140, 200, 255}; }));

    // Two columns, white and half-transparent white, shrink to the mean of their colours over black.
    const CGImage pair = makeImage(2, 1, 0, [](int x, int) { return x == 0 ? Rgba{255, 255, 255, 255} : Rgba{255, 255, 255, 0}; });
    // With alpha 0 the second pixel counts as black: (255 + 0) / 2 = 127.5, rounded to 128, and
    // the result is opaque.
    const CGImage shrunk = pair.resized(1, 1);
    const auto mean = shrunk.pixel(0, 0);
    EXPECT_EQ(mean[0], 128);
    EXPECT_EQ(mean[3], 255);
}

#include <StableDiffusion/ControlImage.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace StableDiffusion;

namespace {

using Colour = std::array<std::uint8_t, 3>;

CGImage painted(int width, int height, const std::function<Colour(int, int)>& colour) {
    CGImage image(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Colour c = colour(x, y);
            image.setPixel(x, y, c[0], c[1], c[2], 255);
        }
    }
    return image;
}

// The image's rows as text, '#' for white and '.' for black.
std::vector<std::string> rowsOf(const CGImage& image) {
    std::vector<std::string> rows;
    for (int y = 0; y < image.height(); ++y) {
        std::string row;
        for (int x = 0; x < image.width(); ++x) {
            const auto p = image.pixel(x, y);
            EXPECT_TRUE((p[0] == 0 || p[0] == 255) && p[0] == p[1] && p[1] == p[2] && p[3] == 255);
            row += p[0] == 255 ? '#' : '.';
        }
        rows.push_back(row);
    }
    return rows;
}

// Black on columns 0-2, `right(y)` on columns 3-5: a vertical edge whose Sobel magnitude at
// columns 2 and 3 is 4 x the step where the step is the same on three rows.
CGImage verticalStep(int height, const std::function<std::uint8_t(int)>& right) {
    return painted(6, height, [&](int x, int y) {
        const std::uint8_t v = x < 3 ? 0 : right(y);
        return Colour{v, v, v};
    });
}

TEST(CannyEdges, ThinEdgesWithTwoThresholdsAsComputedByHand) {
    // A step of 255: |dx| = 4 x 255 = 1020 at columns 2 and 3, 0 elsewhere. Of two equal maxima
    // across the edge the left one stays.
    const CGImage step = verticalStep(4, [](int) { return std::uint8_t(255); });
    const std::vector<std::string> edge(4, "..#...");
    const std::vector<std::string> none(4, "......");
    struct Row {
        int low, high;
        std::vector<std::string> expected;
        const char* why;
    };
    const std::vector<Row> rows{
        {100, 200, edge, "above both thresholds"},
        {200, 100, edge, "thresholds given the other way round"},
        {100, 1019, edge, "just above the high threshold"},
        {100, 1020, none, "not above the high threshold: nothing starts an edge"},
        {1020, 1100, none, "not above the low threshold"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(rowsOf(cannyEdges(step, row.low, row.high)), row.expected);
    }
}

TEST(CannyEdges, WeakEdgesStayOnlyWhereJoinedToStrongOnes) {
    // 255 on rows 0-3, 50 on rows 4-7: the lower rows' magnitude is 4 x 50 = 200 at column 2.
    const CGImage joined = verticalStep(8, [](int y) { return std::uint8_t(y < 4 ? 255 : 50); });
    const CGImage alone = verticalStep(8, [](int) { return std::uint8_t(50); });
    const auto lowerRows = [](const std::vector<std::string>& rows) { return std::vector<std::string>(rows.begin() + 5, rows.end()); };
    EXPECT_EQ(lowerRows(rowsOf(cannyEdges(joined, 100, 900))), std::vector<std::string>(3, "..#..."))
        << "200 is above the low threshold and the column joins the strong edge above";
    EXPECT_EQ(lowerRows(rowsOf(cannyEdges(joined, 250, 900))), std::vector<std::string>(3, "......"))
        << "200 is not above this low threshold";
    EXPECT_EQ(rowsOf(cannyEdges(alone, 100, 900)), std::vector<std::string>(8, "......")) << "a weak edge alone is dropped";
}

TEST(CannyEdges, TheChannelOfTheLargestGradientCounts) {
    // The edge is in the blue channel only.
    const CGImage blue = painted(6, 4, [](int x, int) { return Colour{40, 40, std::uint8_t(x < 3 ? 0 : 255)}; });
    EXPECT_EQ(rowsOf(cannyEdges(blue, 100, 200)), std::vector<std::string>(4, "..#..."));
}

TEST(ControlPreprocessors, InvertNoneAndTileAndTheirNames) {
    const CGImage drawing = painted(3, 2, [](int x, int y) { return Colour{std::uint8_t(x * 100), std::uint8_t(y * 200), 7}; });
    const CGImage inverted = preprocessedControlImage(drawing, ControlPreprocessor::invert);
    const CGImage asIs = preprocessedControlImage(drawing, ControlPreprocessor::none);
    const CGImage tile = preprocessedControlImage(drawing, ControlPreprocessor::tile);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            const auto p = drawing.pixel(x, y), i = inverted.pixel(x, y);
            EXPECT_EQ(i[0], 255 - p[0]);
            EXPECT_EQ(i[1], 255 - p[1]);
            EXPECT_EQ(i[2], 255 - p[2]);
            EXPECT_EQ(i[3], 255);
        }
    }
    EXPECT_EQ(asIs, drawing);
    EXPECT_EQ(tile, drawing);
    for (const auto preprocessor : {ControlPreprocessor::none, ControlPreprocessor::canny, ControlPreprocessor::invert, ControlPreprocessor::tile}) {
        EXPECT_EQ(controlPreprocessorNamed(moduleName(preprocessor)), preprocessor);
    }
    EXPECT_EQ(moduleName(ControlPreprocessor::tile), "tile_resample");
    EXPECT_EQ(controlPreprocessorNamed("openpose"), std::nullopt);
}

TEST(ControlImageFitting, EachResizeModeFitsThePictureAsOtherToolsDo) {
    // 8 x 4: a green stripe on columns 0-1, red to column 3, blue from column 4.
    const CGImage image = painted(8, 4, [](int x, int) {
        return x < 2 ? Colour{0, 255, 0} : x < 4 ? Colour{255, 0, 0} : Colour{0, 0, 255};
    });
    const auto colourAt = [](const CGImage& fitted, int x, int y) {
        const auto p = fitted.pixel(x, y);
        return Colour{p[0], p[1], p[2]};
    };
    const Colour green{0, 255, 0}, red{255, 0, 0}, blue{0, 0, 255};

    const CGImage stretched = fittedControlImage(image, 8, 8, ControlImageResizeMode::justResize);
    EXPECT_EQ(colourAt(stretched, 0, 0), green) << "the whole image, stretched";
    EXPECT_EQ(colourAt(stretched, 0, 7), green);
    EXPECT_EQ(colourAt(stretched, 7, 4), blue);

    const CGImage cropped = fittedControlImage(image, 8, 8, ControlImageResizeMode::cropAndResize);
    EXPECT_EQ(colourAt(cropped, 1, 0), red) << "scaled by 2 to cover, the stripe cut off on the left";
    EXPECT_LT(colourAt(cropped, 0, 0)[1], 128) << "at most a blend of the stripe's edge remains";
    EXPECT_EQ(colourAt(cropped, 2, 7), red);
    EXPECT_EQ(colourAt(cropped, 5, 3), blue);

    const CGImage filled = fittedControlImage(image, 8, 8, ControlImageResizeMode::resizeAndFill);
    // Half the border's 24 pixels are blue: the median of each channel, the middle two averaged.
    const Colour borderMedian{0, 0, 127};
    EXPECT_EQ(colourAt(filled, 0, 0), borderMedian) << "fitted inside, the border's median above and below";
    EXPECT_EQ(colourAt(filled, 4, 7), borderMedian);
    EXPECT_EQ(colourAt(filled, 0, 3), green);
    EXPECT_EQ(colourAt(filled, 7, 4), blue);

    for (const auto mode : {ControlImageResizeMode::justResize, ControlImageResizeMode::cropAndResize, ControlImageResizeMode::resizeAndFill}) {
        EXPECT_EQ(controlImageResizeModeNamed(displayName(mode)), mode);
    }
    EXPECT_EQ(displayName(ControlImageResizeMode::cropAndResize), "Crop and Resize");
}

// "Resize and Fill" pads with the median colour of the image's border, so a normal map keeps its
// flat colour around it; an image of any aspect is cut before it is scaled, so a sliver of
// 30000 x 2 costs kilobytes rather than the gigabytes scaling it whole would.
TEST(ControlImageFitting, FillIsTheBordersMedianAndExtremeAspectsCostLittle) {
    const Colour flatNormal{128, 128, 255};
    struct Row {
        CGImage image;
        int width, height;
        ControlImageResizeMode mode;
        std::pair<int, int> at;
        Colour expected;
        const char* why;
    };
    // A band of colour in the middle third of a sliver, black elsewhere.
    const auto band = [](int along, int length) { return along >= length / 3 && along < 2 * length / 3; };
    const std::vector<Row> rows{
        {painted(16, 8, [&](int x, int y) { return x == 7 && y == 3 ? Colour{255, 0, 0} : flatNormal; }), 16, 16,
         ControlImageResizeMode::resizeAndFill, {0, 0}, flatNormal, "a normal map padded with its own flat colour"},
        {painted(16, 8, [&](int, int y) { return y == 0 || y == 7 ? Colour{200, 10, 10} : Colour{0, 0, 0}; }), 16, 16,
         ControlImageResizeMode::resizeAndFill, {3, 15}, Colour{200, 10, 10},
         "two of three border pixels are on its top and bottom rows"},
        {painted(30000, 2, [&](int x, int) { return band(x, 30000) ? Colour{77, 0, 0} : Colour{0, 0, 0}; }), 64, 64,
         ControlImageResizeMode::cropAndResize, {32, 32}, Colour{77, 0, 0}, "the centre of a wide sliver, cut before it is scaled"},
        {painted(2, 30000, [&](int, int y) { return band(y, 30000) ? Colour{0, 77, 0} : Colour{0, 0, 0}; }), 64, 64,
         ControlImageResizeMode::cropAndResize, {32, 32}, Colour{0, 77, 0}, "and of a tall one"},
        {painted(10000, 8, [&](int x, int) { return band(x, 10000) ? Colour{77, 0, 0} : Colour{0, 0, 0}; }), 64, 64,
         ControlImageResizeMode::resizeAndFill, {32, 0}, Colour{0, 0, 0},
         "a wide sliver fitted in: its border's median, black here, above it"},
        {painted(2, 30000, [](int, int) { return Colour{9, 9, 9}; }), 64, 64, ControlImageResizeMode::justResize, {5, 5},
         Colour{9, 9, 9}, "stretched: the scaling keeps only the rows it reads"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const CGImage fitted = fittedControlImage(row.image, row.width, row.height, row.mode);
        ASSERT_EQ(fitted.width(), row.width);
        ASSERT_EQ(fitted.height(), row.height);
        const auto p = fitted.pixel(row.at.first, row.at.second);
        EXPECT_EQ((Colour{p[0], p[1], p[2]}), row.expected);
    }
}

// A control image is made in one go: brought down to the processor resolution when larger, made
// by the preprocessor there, then fitted to the picture.
TEST(ControlImagePreparation, ReducedToTheProcessorResolutionThenPreprocessedThenFitted) {
    // A white square on black, its edges one pixel wide wherever Canny finds them.
    const auto square = [](int side) {
        return painted(side, side, [side](int x, int y) {
            const bool inside = x >= side / 4 && x < 3 * side / 4 && y >= side / 4 && y < 3 * side / 4;
            return inside ? Colour{255, 255, 255} : Colour{0, 0, 0};
        });
    };
    ControlImageSettings canny;
    canny.preprocessor = ControlPreprocessor::canny;
    canny.resizeMode = ControlImageResizeMode::justResize;
    ControlImageSettings reduced = canny;
    reduced.processorResolution = 64;

    const CGImage large = square(256);
    EXPECT_EQ(preparedControlImage(large, reduced, 32, 32), preparedControlImage(large.resized(64, 64), canny, 32, 32))
        << "a large image's edges are found at the processor resolution";
    EXPECT_NE(preparedControlImage(large, reduced, 32, 32), preparedControlImage(large, canny, 32, 32))
        << "edges found at full size are thinner once fitted";
    const CGImage small = square(48);
    EXPECT_EQ(preparedControlImage(small, reduced, 32, 32), preparedControlImage(small, canny, 32, 32))
        << "an image within the resolution is taken as it is";

    ControlImageSettings invert;
    invert.preprocessor = ControlPreprocessor::invert;
    invert.resizeMode = ControlImageResizeMode::resizeAndFill;
    const CGImage wide = painted(16, 8, [](int x, int) { return x < 8 ? Colour{255, 255, 255} : Colour{0, 0, 255}; });
    EXPECT_EQ(preparedControlImage(wide, invert, 16, 16),
              fittedControlImage(invertedImage(wide), 16, 16, ControlImageResizeMode::resizeAndFill));
}

}  // namespace

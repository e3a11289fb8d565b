// Image helpers: the centre square crop, PNG coding, colours by name, pixel buffers and the
// default output size.

#include "core/engine/ImageHelpers.h"

#include <QImageReader>
#include <QBuffer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Kavro;

namespace {

// Builds small images in memory and checks what the image helpers return: cropping and scaling,
// PNG and JPEG bytes, colour lookup, pixel buffers and output size. The crop tests share a painted
// source and a colour comparison with some slack, while the coding and buffer tests compare exact
// values. Helpers that can refuse input return something testable as a boolean, so a result is
// asserted before its contents are read. The last test also changes published settings that
// outlive a call, so it saves them first and puts them back afterwards.
const QColor quadrantColours[4] = {Qt::red, Qt::green, Qt::blue, Qt::yellow};
const QColor outside(255, 0, 255);

// An image whose centre square (as the crop should find it) has four coloured quadrants, and whose
// parts outside that square are magenta, so any misplaced crop shows at the output's edges.
QImage quadrantImage(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(outside);
    const int side = std::min(width, height);
    // Integer division rounds an odd margin down, so the spare row or column lies after the
    // square: 769 x 1000 leaves 231 rows, 115 above and 116 below. The crop has to round the same
    // way.
    const int left = (width - side) / 2;
    const int top = (height - side) / 2;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            // Doubling before dividing gives 0 for the first half and 1 for the second, so the
            // index runs top left, top right, bottom left, bottom right. With an odd side of 769,
            // row 384 gives 768 / 769 = 0 and row 385 gives 1. The probes in the crop test rely on
            // this order.
            const int quadrant = (y * 2 / side) * 2 + (x * 2 / side);
            image.setPixelColor(left + x, top + y, quadrantColours[quadrant]);
        }
    return image;
}

// Compares channel by channel and ignores alpha. The slack of 8 absorbs rounding from scaling, yet
// magenta still fails against all four quadrant colours, as it differs from each by 255 in at
// least one channel.
bool near(QColor actual, QColor expected, int tolerance = 8)
{
    return std::abs(actual.red() - expected.red()) <= tolerance && std::abs(actual.green() - expected.green()) <= tolerance
           && std::abs(actual.blue() - expected.blue()) <= tolerance;
}

TEST(ImageHelpersSquare, CropsTheCentreSquareAndScales)
{
    struct Row {
        int width, height;
        double targetWidth, targetHeight;
        const char* why;
    };
    const Row rows[] = {
        {1024, 768, 512, 512, "wide: crop x from 128"},
        {769, 1000, 512, 512, "tall, odd: crop y from 115 (231 / 2 rounded down)"},
        {600, 600, 512, 512, "square: no crop"},
        {1024, 768, 768, 512, "a wide target stretches the square"},
    };
    for (const auto& row : rows) {
        // A 1024 x 768 source cropped from x = 0 instead of 128 would carry 128 magenta columns,
        // about 85 after scaling to 512, and so fail at the left corners.
        const auto result = squareScaled(quadrantImage(row.width, row.height), row.targetWidth, row.targetHeight);
        ASSERT_TRUE(result) << row.why;
        const int w = static_cast<int>(row.targetWidth);
        const int h = static_cast<int>(row.targetHeight);
        EXPECT_EQ(result->size(), QSize(w, h)) << row.why;
        EXPECT_EQ(result->format(), QImage::Format_RGBA8888_Premultiplied) << row.why;
        // Every corner and each quadrant's middle hold that quadrant's colour: nothing of the cut
        // away magenta reaches the output's edges.
        const QPoint probes[4][2] = {{{0, 0}, {w / 4, h / 4}},
                                     {{w - 1, 0}, {3 * w / 4, h / 4}},
                                     {{0, h - 1}, {w / 4, 3 * h / 4}},
                                     {{w - 1, h - 1}, {3 * w / 4, 3 * h / 4}}};
        for (int quadrant = 0; quadrant < 4; ++quadrant)
            for (const QPoint& probe : probes[quadrant])
                EXPECT_TRUE(near(result->pixelColor(probe), quadrantColours[quadrant]))
                    << row.why << " at " << probe.x() << "," << probe.y();
    }
}

TEST(ImageHelpersSquare, RefusesImpossibleTargets)
{
    const QImage image = quadrantImage(8, 8);
    // 0.5 is above zero but becomes a width of 0 once its fraction is dropped, and 1e12 is too
    // large for a 32-bit int.
    const double refused[][2] = {{0, 512}, {512, -1}, {std::nan(""), 512}, {512, std::numeric_limits<double>::infinity()},
                                 {0.5, 512}, {1e12, 512}};
    for (const auto& size : refused)
        EXPECT_FALSE(squareScaled(image, size[0], size[1])) << size[0] << " x " << size[1];
    EXPECT_FALSE(squareScaled(QImage(), 512, 512));
    EXPECT_EQ(squareScaled(image, 64.9, 32.2)->size(), QSize(64, 32)) << "fractions dropped";
}

TEST(ImageHelpersCoding, PngRoundTripIsPixelExactAndValid)
{
    // This format keeps colour unmultiplied, which the exact comparison needs. In the last column,
    // with alpha 100, premultiplying would turn blue 7 into 3, and scaling that back gives 7.65,
    // not 7.
    QImage image(5, 3, QImage::Format_RGBA8888);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            image.setPixelColor(x, y, QColor(x * 50, y * 80, 7, x == 4 ? 100 : 255));
    const auto png = pngData(image);
    ASSERT_TRUE(png);
    ASSERT_TRUE(png->startsWith("\x89PNG\r\n\x1a\n"));
    QImage decoded;
    ASSERT_TRUE(decoded.loadFromData(*png, "png"));
    // The decoder picks its own pixel format, and images in different formats may compare unequal
    // even with the same colours, hence the conversion first.
    EXPECT_EQ(decoded.convertToFormat(QImage::Format_RGBA8888), image);
    EXPECT_FALSE(pngData(QImage()));

    const auto jpeg = jpegData(image, 0.1);
    ASSERT_TRUE(jpeg);
    EXPECT_TRUE(jpeg->startsWith("\xff\xd8"));

    // The skip leaves the test at once, so the checks that need no outside tool come before it.
    const QString pngcheck = QStandardPaths::findExecutable(QStringLiteral("pngcheck"));
    if (pngcheck.isEmpty())
        GTEST_SKIP() << "pngcheck is not installed (scripts/install-deps.sh adds it)";
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write(*png);
    // Closing flushes the buffered bytes so the other process sees the whole file; the file itself
    // stays on disk until the object is destroyed.
    file.close();
    QProcess check;
    check.start(pngcheck, {file.fileName()});
    ASSERT_TRUE(check.waitForFinished(30000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString();
}

TEST(ImageHelpersColour, NamesAreExact)
{
    struct Row {
        const char* name;
        bool opaque;
        RGBAColor colour;
    };
    // The flag matters only for names that aren't matched exactly: "White" gives opaque black when
    // it is set and clear when it is not, while "clear" stays transparent even with it set.
    const Row rows[] = {
        {"black", false, {0, 0, 0, 1}},
        {"white", false, {1, 1, 1, 1}},
        {"clear", true, {0, 0, 0, 0}},
        {"White", true, {0, 0, 0, 1}},
        {"White", false, {0, 0, 0, 0}},
        {"red", true, {0, 0, 0, 1}},
        {"", false, {0, 0, 0, 0}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(colorNamed(QString::fromLatin1(row.name), row.opaque), row.colour) << row.name << " " << row.opaque;
}

TEST(ImageHelpersPixelBuffer, BuffersHoldTheImageAtTheirSize)
{
    QImage image(4, 2, QImage::Format_RGBA8888);
    image.fill(QColor(200, 100, 50));
    const auto argb = pixelBuffer(image);
    ASSERT_TRUE(argb);
    // Four pixels of four bytes each. Alpha comes first, so red is at byte 1 and blue at byte 3.
    EXPECT_EQ(argb->bytesPerRow, 16);
    EXPECT_EQ(argb->bytes[1], 200);
    EXPECT_EQ(argb->bytes[3], 50);
    // The last pixel of the second row is read, so a wrong row stride would show.
    EXPECT_EQ(imageFromPixelBuffer(*argb)->pixelColor(3, 1), QColor(200, 100, 50));

    const auto grey = grayPixelBuffer(image, 8, 8);
    ASSERT_TRUE(grey);
    // One byte per pixel, at the requested 8 x 8 rather than the image's own 4 x 2.
    EXPECT_EQ(grey->bytes.size(), 64u);
    EXPECT_EQ(imageFromPixelBuffer(*grey)->size(), QSize(8, 8));

    EXPECT_FALSE(pixelBuffer(image, 0, 4));
    EXPECT_FALSE(pixelBuffer(QImage()));
    PixelBuffer truncated = *argb;
    // The buffer still describes two rows of 16 bytes, 32 in all, but now holds 10, so reading it
    // as described would run past the end.
    truncated.bytes.resize(10);
    EXPECT_FALSE(imageFromPixelBuffer(truncated));
}

TEST(ImageHelpersOutputSize, CustomSizeOnlyWhileTheOriginalPackageRuns)
{
    struct Row {
        OutputSizeSettings settings;
        QSizeF size;
        const char* why;
    };
    // In the settings, the first value is the optional custom size, the second chooses 1024 over
    // 512, and the third lets the custom size apply.
    const Row rows[] = {
        {{std::nullopt, false, true}, {512, 512}, "SD class"},
        {{std::nullopt, true, false}, {1024, 1024}, "SDXL class"},
        {{std::nullopt, true, true}, {1024, 1024}, "SDXL class, whatever the package"},
        {{QSizeF(768, 512), false, true}, {768, 512}, "custom size with the original package"},
        {{QSizeF(768, 512), true, false}, {1024, 1024}, "custom size ignored with a split-einsum package"},
        {{QSizeF(768, 512), false, false}, {512, 512}, "custom size ignored with a split-einsum package, SD"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(outputImageSize(row.settings), row.size) << row.why;

    // The call without arguments reads the published settings. 640 x 384 matches neither default,
    // so it can only come from them. EXPECT_EQ carries on after a failure, so the earlier settings
    // are restored either way.
    const auto before = currentOutputSizeSettings();
    publishOutputSizeSettings({QSizeF(640, 384), false, true});
    EXPECT_EQ(outputImageSize(), QSizeF(640, 384));
    publishOutputSizeSettings(before);
}

}  // namespace

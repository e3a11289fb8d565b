#pragma once

// Stateless image helpers: PNG and JPEG coding, the centre square crop drawn at a target size,
// colours by name, pixel buffers, and the default output size of a generation.
//
// The output size depends on the selected model and the compute units, which belong to the main
// thread. The settings hub publishes them as a snapshot whenever they change, and image work on
// any thread reads that snapshot instead of the live settings.

#include <QByteArray>
#include <QImage>
#include <QSizeF>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace Kavro {

// PNG bytes of the image; none for a null image or a failed encode.
std::optional<QByteArray> pngData(const QImage& image);
// JPEG bytes at a compression quality from 0 (smallest) to 1 (best); none for a null image or a
// failed encode.
std::optional<QByteArray> jpegData(const QImage& image, double compressionQuality);

// The centre square of the image (origin halved down on the long side) drawn over exactly
// width × height pixels (fractions dropped) with smooth scaling, as premultiplied RGBA. A
// non-square target stretches the square. None for a null image or a target side that is not
// finite, below 1 or beyond what an image can hold.
std::optional<QImage> squareScaled(const QImage& image, double width, double height);
// The pixel format squareScaled gives.
inline constexpr QImage::Format squaredImageFormat = QImage::Format_RGBA8888_Premultiplied;

// An sRGB colour, components from 0 to 1.
struct RGBAColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 0;
    friend bool operator==(const RGBAColor&, const RGBAColor&) = default;
};

// "black", "white" and "clear", compared exactly; any other name gives opaque black when
// `opaqueWhenUnknown` is true, else transparent.
RGBAColor colorNamed(const QString& name, bool opaqueWhenUnknown);

// A bitmap in one of the two layouts the pixel-buffer helpers make.
struct PixelBuffer {
    enum class Format {
        xrgb32,  // four bytes a pixel: a skipped byte, then red, green, blue
        gray8,   // one byte a pixel
    };
    int width = 0;
    int height = 0;
    Format format = Format::xrgb32;
    int bytesPerRow = 0;
    std::vector<std::uint8_t> bytes;
};

// The image drawn over the whole buffer (stretched when the size differs from its own), composited
// over black: xRGB at the image's size or the given one, or 8-bit grey. None for a null image or a
// size below 1.
std::optional<PixelBuffer> pixelBuffer(const QImage& image);
std::optional<PixelBuffer> pixelBuffer(const QImage& image, int width, int height);
std::optional<PixelBuffer> grayPixelBuffer(const QImage& image);
std::optional<PixelBuffer> grayPixelBuffer(const QImage& image, int width, int height);
// The buffer as an image; none for a buffer whose size or bytes do not fit its format.
std::optional<QImage> imageFromPixelBuffer(const PixelBuffer& buffer);

// What the default output size depends on: the model's own size and class, and whether the
// package that runs is the model's original one, the only package that works at the model's own
// size.
struct OutputSizeSettings {
    std::optional<QSizeF> customSize;
    bool isXL = false;
    bool runsOriginalPackage = false;
    // The size the user chose for the picture, over all of the above.
    std::optional<QSizeF> chosenSize = std::nullopt;
};

// The chosen size when there is one; else the model's own size when its original package runs;
// otherwise 1024 × 1024 for the SDXL class, else 512 × 512.
QSizeF outputImageSize(const OutputSizeSettings& settings);
// The same from the last published snapshot; safe from any thread.
QSizeF outputImageSize();
// Replaces the snapshot; the settings hub calls it on the main thread whenever the loaded
// pipeline, the selected model or the compute units change.
void publishOutputSizeSettings(const OutputSizeSettings& settings);
OutputSizeSettings currentOutputSizeSettings();

}  // namespace Kavro

#include "core/engine/ImageHelpers.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageWriter>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace Kavro {

namespace {

// The largest side an image helper will make; far above any model's size, and well inside what
// QImage and the painter can address.
constexpr double largestImageSide = 32768;

std::optional<QByteArray> encoded(const QImage& image, const char* format, int quality)
{
    if (image.isNull())
        return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    if (!writer.write(image))
        return std::nullopt;
    return bytes;
}

std::optional<int> pixelSide(double side)
{
    if (!std::isfinite(side) || side < 1 || side > largestImageSide)
        return std::nullopt;
    return static_cast<int>(side);
}

std::optional<PixelBuffer> drawnInto(const QImage& image, int width, int height, PixelBuffer::Format format)
{
    if (image.isNull() || width < 1 || height < 1 || width > largestImageSide || height > largestImageSide)
        return std::nullopt;
    QImage canvas(width, height, format == PixelBuffer::Format::gray8 ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
    if (canvas.isNull())
        return std::nullopt;
    canvas.fill(Qt::black);
    {
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRect(0, 0, width, height), image);
    }
    PixelBuffer buffer;
    buffer.width = width;
    buffer.height = height;
    buffer.format = format;
    const int pixelBytes = format == PixelBuffer::Format::gray8 ? 1 : 4;
    buffer.bytesPerRow = width * pixelBytes;
    buffer.bytes.resize(static_cast<std::size_t>(buffer.bytesPerRow) * height);
    for (int y = 0; y < height; ++y) {
        auto* row = buffer.bytes.data() + static_cast<std::size_t>(y) * buffer.bytesPerRow;
        if (format == PixelBuffer::Format::gray8) {
            std::memcpy(row, canvas.constScanLine(y), static_cast<std::size_t>(width));
            continue;
        }
        const auto* source = reinterpret_cast<const QRgb*>(canvas.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            row[x * 4 + 0] = 0;
            row[x * 4 + 1] = static_cast<std::uint8_t>(qRed(source[x]));
            row[x * 4 + 2] = static_cast<std::uint8_t>(qGreen(source[x]));
            row[x * 4 + 3] = static_cast<std::uint8_t>(qBlue(source[x]));
        }
    }
    return buffer;
}

std::mutex snapshotMutex;
OutputSizeSettings snapshot;

}  // namespace

std::optional<QByteArray> pngData(const QImage& image) { return encoded(image, "png", -1); }

std::optional<QByteArray> jpegData(const QImage& image, double compressionQuality)
{
    if (!std::isfinite(compressionQuality))
        return std::nullopt;
    const double quality = std::clamp(compressionQuality, 0.0, 1.0);
    return encoded(image, "jpeg", static_cast<int>(std::lround(quality * 100)));
}

namespace {

// The rectangle of `image` as an image over the same pixels (valid while `image` lives), or a copy
// for formats whose pixels are smaller than a byte.
QImage squareView(const QImage& image, const QRect& square)
{
    if (image.depth() < 8)
        return image.copy(square);
    const qsizetype offset = qsizetype(square.y()) * image.bytesPerLine() + qsizetype(square.x()) * (image.depth() / 8);
    QImage view(image.constBits() + offset, square.width(), square.height(), image.bytesPerLine(), image.format());
    view.setColorTable(image.colorTable());
    view.setColorSpace(image.colorSpace());
    return view;
}

}  // namespace

std::optional<QImage> squareScaled(const QImage& image, double width, double height)
{
    const auto targetWidth = pixelSide(width);
    const auto targetHeight = pixelSide(height);
    if (image.isNull() || !targetWidth || !targetHeight)
        return std::nullopt;
    const int w = image.width();
    const int h = image.height();
    const int side = std::min(w, h);
    const QRect square((w - side) / 2, (h - side) / 2, side, side);
    // Smooth scaling averages the source area when it shrinks, as a high-quality draw does. The
    // square is read in place where the pixel format allows, so a large photo is not copied first.
    const QImage source = w == h ? image : squareView(image, square);
    QImage scaled = source.scaled(*targetWidth, *targetHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                        .convertToFormat(squaredImageFormat);
    if (scaled.isNull() || scaled.width() != *targetWidth || scaled.height() != *targetHeight)
        return std::nullopt;
    return scaled;
}

RGBAColor colorNamed(const QString& name, bool opaqueWhenUnknown)
{
    if (name == QLatin1String("black"))
        return {0, 0, 0, 1};
    if (name == QLatin1String("white"))
        return {1, 1, 1, 1};
    if (name == QLatin1String("clear"))
        return {0, 0, 0, 0};
    return {0, 0, 0, opaqueWhenUnknown ? 1.0 : 0.0};
}

std::optional<PixelBuffer> pixelBuffer(const QImage& image)
{
    return drawnInto(image, image.width(), image.height(), PixelBuffer::Format::xrgb32);
}

std::optional<PixelBuffer> pixelBuffer(const QImage& image, int width, int height)
{
    return drawnInto(image, width, height, PixelBuffer::Format::xrgb32);
}

std::optional<PixelBuffer> grayPixelBuffer(const QImage& image)
{
    return drawnInto(image, image.width(), image.height(), PixelBuffer::Format::gray8);
}

std::optional<PixelBuffer> grayPixelBuffer(const QImage& image, int width, int height)
{
    return drawnInto(image, width, height, PixelBuffer::Format::gray8);
}

std::optional<QImage> imageFromPixelBuffer(const PixelBuffer& buffer)
{
    const int pixelBytes = buffer.format == PixelBuffer::Format::gray8 ? 1 : 4;
    if (buffer.width < 1 || buffer.height < 1 || buffer.bytesPerRow < buffer.width * pixelBytes
        || buffer.bytes.size() < static_cast<std::size_t>(buffer.bytesPerRow) * static_cast<std::size_t>(buffer.height))
        return std::nullopt;
    if (buffer.format == PixelBuffer::Format::gray8) {
        QImage image(buffer.width, buffer.height, QImage::Format_Grayscale8);
        if (image.isNull())
            return std::nullopt;
        for (int y = 0; y < buffer.height; ++y)
            std::memcpy(image.scanLine(y), buffer.bytes.data() + static_cast<std::size_t>(y) * buffer.bytesPerRow,
                        static_cast<std::size_t>(buffer.width));
        return image;
    }
    QImage image(buffer.width, buffer.height, QImage::Format_RGB32);
    if (image.isNull())
        return std::nullopt;
    for (int y = 0; y < buffer.height; ++y) {
        const auto* row = buffer.bytes.data() + static_cast<std::size_t>(y) * buffer.bytesPerRow;
        auto* target = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < buffer.width; ++x)
            target[x] = qRgb(row[x * 4 + 1], row[x * 4 + 2], row[x * 4 + 3]);
    }
    return image;
}

QSizeF outputImageSize(const OutputSizeSettings& settings)
{
    if (settings.chosenSize)
        return *settings.chosenSize;
    if (settings.customSize && settings.runsOriginalPackage)
        return *settings.customSize;
    return settings.isXL ? QSizeF(1024, 1024) : QSizeF(512, 512);
}

QSizeF outputImageSize() { return outputImageSize(currentOutputSizeSettings()); }

void publishOutputSizeSettings(const OutputSizeSettings& settings)
{
    std::lock_guard lock(snapshotMutex);
    snapshot = settings;
}

OutputSizeSettings currentOutputSizeSettings()
{
    std::lock_guard lock(snapshotMutex);
    return snapshot;
}

}  // namespace Kavro

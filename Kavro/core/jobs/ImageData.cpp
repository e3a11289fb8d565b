/*
 * Decodes bytes as PNG or, failing that, as JPEG, and wraps the result in an image handle where
 * one is wanted.
 */
#include "core/jobs/ImageData.h"

#include <QBuffer>
#include <QImageReader>

namespace Kavro {

namespace {

std::optional<QImage> decodeAs(const QByteArray& bytes, const char* format)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    // With detection left on, the reader may go by the bytes' content and accept a format other
    // than the one given.
    reader.setAutoDetectImageFormat(false);
    QImage image;
    if (!reader.read(&image) || image.isNull())
        return std::nullopt;
    return image;
}

}  // namespace

std::optional<QImage> decodePngOrJpeg(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return std::nullopt;
    if (auto image = decodeAs(bytes, "png"))
        return image;
    return decodeAs(bytes, "jpeg");
}

ImageHandle imageFromPngOrJpegData(const QByteArray& bytes)
{
    auto image = decodePngOrJpeg(bytes);
    return image ? makeImageHandle(std::move(*image)) : nullptr;
}

}  // namespace Kavro

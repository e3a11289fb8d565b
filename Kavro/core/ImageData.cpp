#include "core/ImageData.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>

namespace Kavro {

std::optional<QByteArray> encodedImageData(const QImage& image, const char* format, int quality)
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

namespace {

SharedImage decodeAs(const QByteArray& bytes, const char* format)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setAutoDetectImageFormat(false);
    QImage image;
    if (!reader.read(&image) || image.isNull())
        return nullptr;
    return std::make_shared<const QImage>(std::move(image));
}

}  // namespace

SharedImage decodePngOrJpeg(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return nullptr;
    if (auto image = decodeAs(bytes, "png"))
        return image;
    return decodeAs(bytes, "jpeg");
}

}  // namespace Kavro

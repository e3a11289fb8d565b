/*
 * Decodes image bytes as PNG and, if that fails, as JPEG, giving a null handle when neither works.
 */
#include "core/ImageData.h"

#include <QBuffer>
#include <QImageReader>

namespace Kavro {

namespace {

ImageHandle decodeAs(const QByteArray& bytes, const char* format)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    // With detection on, the reader could pick another format from the content, and the PNG
    // attempt might accept something else.
    reader.setAutoDetectImageFormat(false);
    QImage image;
    if (!reader.read(&image))
        return nullptr;
    return makeImageHandle(std::move(image));
}

}  // namespace

ImageHandle imageFromPngOrJpegData(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return nullptr;
    if (auto image = decodeAs(bytes, "png"))
        return image;
    return decodeAs(bytes, "jpeg");
}

}  // namespace Kavro

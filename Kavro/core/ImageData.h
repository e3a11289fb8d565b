#pragma once

// Images inside JSON records: encoded bytes out, PNG-then-JPEG decoding in. Decoding goes
// through QImageReader with an explicit format and no content sniffing, so GIF, BMP and the rest
// read as no image, and with Qt's allocation limit left on, so a hostile 20000 x 20000 header
// yields no image instead of gigabytes of memory.

#include <QByteArray>
#include <QImage>

#include <memory>
#include <optional>

namespace Kavro {

using SharedImage = std::shared_ptr<const QImage>;

// The bytes of the image as `format` ("png" or "jpeg"); quality -1 is the writer's default.
// Nothing for a null image or when the writer fails.
std::optional<QByteArray> encodedImageData(const QImage& image, const char* format, int quality = -1);

// PNG first, then JPEG; nothing when the bytes are neither or cannot be decoded.
SharedImage decodePngOrJpeg(const QByteArray& bytes);

}  // namespace Kavro

#pragma once

// Images read from JSON records: PNG first, then JPEG, through QImageReader with an explicit
// format and no content sniffing, so GIF, BMP and the rest read as no image, and with Qt's
// allocation limit left on, so a hostile 20000 x 20000 header yields no image instead of
// gigabytes of memory. (Encoding is pngData and jpegData, ImageHelpers.h.)

#include "core/common/ImageHandle.h"

#include <QByteArray>
#include <QImage>

#include <optional>

namespace Kavro {

// No image when the bytes are neither PNG nor JPEG or cannot be decoded.
ImageHandle imageFromPngOrJpegData(const QByteArray& bytes);
std::optional<QImage> decodePngOrJpeg(const QByteArray& bytes);

}  // namespace Kavro

#pragma once

// The bytes of a small encoded image, as a server or a file would hold them.

#include <QBuffer>
#include <QColor>
#include <QImage>

#include <string>

namespace testsupport {

inline std::string pngBytes(int side = 4, QColor color = Qt::red)
{
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

}  // namespace testsupport

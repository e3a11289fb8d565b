/*
 * Copies pixels between QImage and the library's bitmap one row at a time, since either side may
 * pad its rows, and wraps finished images in shared read-only handles.
 */
#include "core/common/ImageHandle.h"

#include <cstring>

namespace Kavro {

ImageHandle makeImageHandle(QImage image)
{
    if (image.isNull())
        return nullptr;
    return std::make_shared<const QImage>(std::move(image));
}

ImageHandle imageFromCGImage(const StableDiffusion::CGImage& image)
{
    QImage converted(image.width(), image.height(), QImage::Format_RGBA8888);
    // QImage comes out null for a size that is not positive or a failed allocation, so scanLine is
    // not reached without a buffer.
    if (converted.isNull())
        return nullptr;
    const auto pixels = image.pixels();
    const std::size_t rowBytes = static_cast<std::size_t>(image.width()) * 4;
    // Source rows are stepped by their full stride but only the pixels are copied: at width 3 and
    // 16 bytes per row, 12 bytes are taken and 4 skipped.
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(converted.scanLine(y), pixels.data() + static_cast<std::size_t>(y) * image.bytesPerRow(), rowBytes);
    return std::make_shared<const QImage>(std::move(converted));
}

ImageHandle imageFromCGImage(const std::optional<StableDiffusion::CGImage>& image)
{
    return image ? imageFromCGImage(*image) : nullptr;
}

std::optional<StableDiffusion::CGImage> cgImageFromImage(const QImage& image)
{
    if (image.isNull())
        return std::nullopt;
    // Only a conversion when the format differs; a QImage already in RGBA8888 is read in place.
    const QImage rgba = image.format() == QImage::Format_RGBA8888 ? image : image.convertToFormat(QImage::Format_RGBA8888);
    const std::size_t rowBytes = static_cast<std::size_t>(rgba.width()) * 4;
    // The rows are packed without padding, which is why rowBytes is also the stride passed below.
    std::vector<std::uint8_t> pixels(rowBytes * static_cast<std::size_t>(rgba.height()));
    for (int y = 0; y < rgba.height(); ++y)
        std::memcpy(pixels.data() + static_cast<std::size_t>(y) * rowBytes, rgba.constScanLine(y), rowBytes);
    return StableDiffusion::CGImage(rgba.width(), rgba.height(), rowBytes, std::move(pixels));
}

}  // namespace Kavro

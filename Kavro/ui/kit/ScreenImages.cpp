/*
 * Turns image handles into numbered URLs and serves their pixels to QML, shrunk and blurred on
 * demand. publish files a handle under a number and writes that number, with any blur radius, into
 * the URL. requestImage later parses the same text, looks the handle up, scales first and blurs
 * last. Publishing and loading may happen on different threads, so one mutex guards the registry's
 * maps and counter.
 */
#include "ui/kit/ScreenImages.h"

#include <QStringList>

#include <algorithm>
#include <vector>

namespace Kavro {

namespace {

// One horizontal box-blur pass over premultiplied RGBA rows, from `source` into `target`.
void boxBlurRows(const QImage& source, QImage& target, int radius)
{
    const int width = source.width();
    const int window = 2 * radius + 1;
    for (int y = 0; y < source.height(); ++y) {
        const uchar* in = source.constScanLine(y);
        uchar* out = target.scanLine(y);
        for (int channel = 0; channel < 4; ++channel) {
            // Edge pixels repeat beyond the border, so a uniform image stays uniform.
            auto at = [&](int x) { return int(in[std::clamp(x, 0, width - 1) * 4 + channel]); };
            int sum = 0;
            for (int x = -radius; x <= radius; ++x)
                sum += at(x);
            // The sum slides along the row, so the cost per pixel does not grow with the radius:
            // with radius 2, going from x = 10 to 11 adds pixel 13 and drops pixel 8. Adding half
            // the window rounds to nearest, so a sum of 13 over 5 gives 3.
            for (int x = 0; x < width; ++x) {
                out[x * 4 + channel] = static_cast<uchar>((sum + window / 2) / window);
                sum += at(x + radius + 1) - at(x - radius);
            }
        }
    }
}

// Pixels are copied as quint32, so the format must have 32 bits per pixel.
QImage transposed(const QImage& image)
{
    QImage result(image.height(), image.width(), image.format());
    for (int y = 0; y < image.height(); ++y) {
        const auto* in = reinterpret_cast<const quint32*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            reinterpret_cast<quint32*>(result.scanLine(x))[y] = in[x];
    }
    return result;
}

}  // namespace

QImage blurredImage(const QImage& image, int radius)
{
    if (radius <= 0 || image.isNull())
        return image;
    // Premultiplied colour keeps transparent pixels from bleeding their hidden colour into the
    // average.
    QImage work = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    QImage scratch(work.size(), work.format());
    // Turning the image after the row passes makes the second round blur the columns, and its own
    // turn restores the orientation: 100x40 becomes 40x100, then 100x40 again. The swap keeps the
    // newest pass in work.
    for (int axis = 0; axis < 2; ++axis) {
        for (int pass = 0; pass < 3; ++pass) {
            boxBlurRows(work, scratch, radius);
            std::swap(work, scratch);
        }
        work = transposed(work);
        scratch = QImage(work.size(), work.format());
    }
    return work.convertToFormat(image.hasAlphaChannel() ? QImage::Format_RGBA8888 : QImage::Format_RGB32);
}

QUrl ImageHandleRegistry::publish(const ImageHandle& image, int blurRadius)
{
    if (!image)
        return {};
    int number = 0;
    {
        std::lock_guard lock(mutex_);
        // Forget released handles first: their address may already belong to a new image.
        std::erase_if(byNumber_, [](const auto& entry) { return entry.second.expired(); });
        // Must follow the erase above, which decides which numbers are still live.
        std::erase_if(numberOf_, [this](const auto& entry) { return !byNumber_.contains(entry.second); });
        const auto known = numberOf_.find(image.get());
        if (known != numberOf_.end()) {
            number = known->second;
        } else {
            number = nextNumber_++;
            byNumber_[number] = image;
            numberOf_[image.get()] = number;
        }
    }
    QString path = QString::number(number);
    if (blurRadius > 0)
        path += QStringLiteral("/blur/%1").arg(blurRadius);
    return QUrl(QStringLiteral("image://%1/%2").arg(QLatin1String(ScreenImageProvider::providerName), path));
}

ImageHandle ImageHandleRegistry::find(int number) const
{
    std::lock_guard lock(mutex_);
    const auto found = byNumber_.find(number);
    return found == byNumber_.end() ? nullptr : found->second.lock();
}

ScreenImageProvider::ScreenImageProvider(std::shared_ptr<ImageHandleRegistry> registry)
    : QQuickImageProvider(QQuickImageProvider::Image), registry_(std::move(registry))
{
}

QImage ScreenImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize)
{
    const QStringList parts = id.split(QLatin1Char('/'));
    bool ok = false;
    const int number = parts.value(0).toInt(&ok);
    const ImageHandle image = ok ? registry_->find(number) : nullptr;
    if (!image) {
        if (size)
            *size = {};
        return {};
    }
    int blurRadius = 0;
    if (parts.size() == 3 && parts[1] == QLatin1String("blur"))
        blurRadius = std::max(0, parts[2].toInt());

    QImage shown = *image;  // shares the pixels
    const bool smaller = requestedSize.isValid() || requestedSize.width() > 0 || requestedSize.height() > 0;
    if (smaller) {
        // A side of zero or less sets no limit: a 2000x1000 image asked for at 500x0 fits a
        // 500x1000 box and becomes 500x250. Images are never enlarged.
        QSize target = image->size();
        target.scale(requestedSize.width() > 0 ? requestedSize.width() : image->width(),
                     requestedSize.height() > 0 ? requestedSize.height() : image->height(), Qt::KeepAspectRatio);
        if (target.width() < image->width())
            shown = image->scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    // Blurring after scaling makes the radius count in delivered pixels, and there are fewer of
    // them to process.
    if (blurRadius > 0)
        shown = blurredImage(shown, blurRadius);
    // Reports the full image's size even when the returned pixels are fewer.
    if (size)
        *size = image->size();
    return shown;
}

}  // namespace Kavro

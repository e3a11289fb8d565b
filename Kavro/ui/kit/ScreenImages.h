#pragma once

// Engine images on screen. Images travel as handles (shared, immutable); QML shows them through
// the image provider "kavro" at the size the Image asks for. A full image is never deep-copied:
// at full size the provider hands out a shallow copy of the handle's image.

#include "core/common/ImageHandle.h"

#include <QImage>
#include <QQuickImageProvider>
#include <QUrl>

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace Kavro {

// The blur that stands in for the platform's: three box blurs of `radius` pixels, close to a
// Gaussian, on a (display-sized) copy. Radius 0 returns the image as it is.
QImage blurredImage(const QImage& image, int radius);

// Handles published for QML. The registry holds them weakly: a URL serves its image while the
// view model that published it still holds the handle. Thread-safe (images load off the main
// thread).
class ImageHandleRegistry {
public:
    // "image://kavro/<n>", or ".../<n>/blur/<radius>"; the same handle gives the same number.
    QUrl publish(const ImageHandle& image, int blurRadius = 0);
    // The image behind a provider id; null once the handle is gone or for an unknown id.
    ImageHandle find(int number) const;

private:
    mutable std::mutex mutex_;
    int nextNumber_ = 1;
    std::map<int, std::weak_ptr<const QImage>> byNumber_;
    std::unordered_map<const QImage*, int> numberOf_;
};

class ScreenImageProvider final : public QQuickImageProvider {
public:
    static constexpr const char* providerName = "kavro";

    explicit ScreenImageProvider(std::shared_ptr<ImageHandleRegistry> registry);
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

private:
    std::shared_ptr<ImageHandleRegistry> registry_;
};

}  // namespace Kavro

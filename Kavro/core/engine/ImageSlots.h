#pragma once

// The two images the main screen's parts share: the one the result pane shows, and the one as it
// was before the last upscale. They start empty at launch, are never stored, and live on the main
// thread; every assignment notifies, also of the same image.

#include "core/common/ImageHandle.h"

#include <QObject>

namespace Kavro {

class ImageSlots : public QObject {
    Q_OBJECT
    Q_PROPERTY(Kavro::ImageHandle lastGeneratedImage READ lastGeneratedImage WRITE setLastGeneratedImage NOTIFY lastGeneratedImageChanged)
    Q_PROPERTY(Kavro::ImageHandle imageBeforeUpscale READ imageBeforeUpscale WRITE setImageBeforeUpscale NOTIFY imageBeforeUpscaleChanged)
    Q_PROPERTY(bool hasLastGeneratedImage READ hasLastGeneratedImage NOTIFY lastGeneratedImageChanged)
    Q_PROPERTY(bool hasImageBeforeUpscale READ hasImageBeforeUpscale NOTIFY imageBeforeUpscaleChanged)

public:
    explicit ImageSlots(QObject* parent = nullptr) : QObject(parent) {}
    // The process's slots, created empty on first use.
    static ImageSlots& shared();

    // The image the result pane shows: written when it shows a finished result, by its upscale
    // and undo, and by the model library's settings restore.
    const ImageHandle& lastGeneratedImage() const { return lastGeneratedImage_; }
    void setLastGeneratedImage(const ImageHandle& image)
    {
        lastGeneratedImage_ = image;
        emit lastGeneratedImageChanged();
    }
    bool hasLastGeneratedImage() const { return lastGeneratedImage_ != nullptr; }

    // The image last handed to the upscaler, or the last run's own result; the settings restore
    // empties it.
    const ImageHandle& imageBeforeUpscale() const { return imageBeforeUpscale_; }
    void setImageBeforeUpscale(const ImageHandle& image)
    {
        imageBeforeUpscale_ = image;
        emit imageBeforeUpscaleChanged();
    }
    bool hasImageBeforeUpscale() const { return imageBeforeUpscale_ != nullptr; }

signals:
    void lastGeneratedImageChanged();
    void imageBeforeUpscaleChanged();

private:
    ImageHandle lastGeneratedImage_;
    ImageHandle imageBeforeUpscale_;
};

}  // namespace Kavro

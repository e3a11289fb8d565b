#include "ui/controls/ExtendCanvasViewModel.h"

#include "core/engine/GenerationContext.h"
#include "ui/kit/ScreenImages.h"

#include <StableDiffusion/Inpainting.h>

namespace Kavro {

namespace {

// The new area's noise is the same for every preview of one choice, and for the run after it.
constexpr std::uint32_t fillSeed = 81;

}  // namespace

ExtendCanvasViewModel::ExtendCanvasViewModel(GenerationContext& generation, ImageHandleRegistry* images, QObject* parent)
    : QObject(parent), generation_(generation), images_(images)
{
    rebuild();
}

void ExtendCanvasViewModel::setSide(bool& side, bool value)
{
    side = value;
    rebuild();
}

void ExtendCanvasViewModel::setStep(int value)
{
    if (!steps().contains(value))
        return;
    step_ = value;
    rebuild();
}

bool ExtendCanvasViewModel::canExtend() const { return preview_ != nullptr; }

QString ExtendCanvasViewModel::canvasSizeText() const
{
    if (!preview_)
        return {};
    return QStringLiteral("%1 × %2").arg(preview_->width()).arg(preview_->height());
}

QUrl ExtendCanvasViewModel::previewUrl() const { return preview_ && images_ ? images_->publish(preview_) : QUrl(); }

void ExtendCanvasViewModel::refresh() { rebuild(); }

void ExtendCanvasViewModel::rebuild()
{
    preview_ = nullptr;
    previewMask_ = nullptr;
    const ImageHandle& guide = generation_.startingImage();
    const auto picture = guide ? cgImageFromImage(*guide) : std::nullopt;
    if (picture && (left_ || top_ || right_ || bottom_)) {
        const StableDiffusion::CanvasExtension extension{left_ ? step_ : 0, top_ ? step_ : 0, right_ ? step_ : 0,
                                                         bottom_ ? step_ : 0};
        const auto canvas = StableDiffusion::extendedCanvas(*picture, extension, generation_.maskBlur(), fillSeed);
        preview_ = imageFromCGImage(canvas.image);
        previewMask_ = imageFromCGImage(canvas.mask);
    }
    emit changed();
}

void ExtendCanvasViewModel::apply()
{
    rebuild();
    if (!preview_)
        return;
    const ImageHandle canvas = preview_, mask = previewMask_;
    generation_.setStartingImage(canvas);
    generation_.setMaskImage(mask);
    generation_.setOnlyMasked(true);
    rebuild();
}

}  // namespace Kavro

#include "ui/controls/InpaintViewModel.h"

#include "core/engine/GenerationContext.h"

namespace Kavro {

InpaintViewModel::InpaintViewModel(GenerationContext& generation, ImageHandleRegistry* images, QObject* parent)
    : QObject(parent), generation_(generation), maskEditor_(generation, images), extender_(generation, images)
{
    connect(&generation_, &GenerationContext::maskImageChanged, this, &InpaintViewModel::maskChanged);
    connect(&generation_, &GenerationContext::maskBlurChanged, this, &InpaintViewModel::maskBlurChanged);
    connect(&generation_, &GenerationContext::onlyMaskedChanged, this, &InpaintViewModel::onlyMaskedChanged);
    // The preview follows the guide image and the seam follows the blur.
    connect(&generation_, &GenerationContext::startingImageChanged, &extender_, &ExtendCanvasViewModel::refresh);
    connect(&generation_, &GenerationContext::maskBlurChanged, &extender_, &ExtendCanvasViewModel::refresh);
    connect(&generation_, &GenerationContext::paintMaskRequested, this, &InpaintViewModel::paintMask);
}

bool InpaintViewModel::hasMask() const { return generation_.startingImage() && generation_.maskImage(); }

QString InpaintViewModel::maskState() const
{
    return hasMask() ? QStringLiteral("Mask: painted") : QStringLiteral("Mask: none");
}

int InpaintViewModel::maskBlur() const { return generation_.maskBlur(); }

void InpaintViewModel::setMaskBlur(int value) { generation_.setMaskBlur(value); }

QString InpaintViewModel::maskBlurLabel() const { return QStringLiteral("Mask blur: %1 px").arg(generation_.maskBlur()); }

bool InpaintViewModel::onlyMasked() const { return generation_.onlyMasked(); }

void InpaintViewModel::setOnlyMasked(bool value) { generation_.setOnlyMasked(value); }

void InpaintViewModel::paintMask()
{
    if (!generation_.startingImage())
        return;
    maskEditor_.open();
    editorShown_ = true;
    emit editorShownChanged();
}

void InpaintViewModel::closeEditor(bool keep)
{
    if (keep)
        maskEditor_.done();
    editorShown_ = false;
    emit editorShownChanged();
}

void InpaintViewModel::showExtend()
{
    if (!generation_.startingImage())
        return;
    extender_.refresh();
    extendShown_ = true;
    emit extendShownChanged();
}

void InpaintViewModel::closeExtend(bool apply)
{
    if (apply)
        extender_.apply();
    extendShown_ = false;
    emit extendShownChanged();
}

}  // namespace Kavro

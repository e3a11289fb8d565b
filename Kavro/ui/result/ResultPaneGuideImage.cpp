// The result pane's guide image: the button that sets or removes it, its alert, and Inpaint This.

#include "ui/result/ResultPaneViewModel.h"

#include "core/engine/GenerationContext.h"
#include "core/engine/ImageHelpers.h"
#include "platform/ConsoleLog.h"
#include "platform/MainPoster.h"
#include "platform/UserDefaults.h"

namespace Kavro {

bool ResultPaneViewModel::hasGuideImage() const { return parts_.generation->startingImage() != nullptr; }

// Writing the value already held emits nothing, so a binding that writes it back cannot start a
// round of notifications.
void ResultPaneViewModel::setShowStaringImageAlert(bool value)
{
    if (value == showStaringImageAlert_)
        return;
    showStaringImageAlert_ = value;
    emit guideImageChanged();
}

QString ResultPaneViewModel::guideImageAlertTitle() const
{
    return hasGuideImage() ? QStringLiteral("Remove Guide Image?") : QStringLiteral("Set as Guide Image");
}

QString ResultPaneViewModel::guideImageAlertMessage() const
{
    return hasGuideImage() ? QString() : QString::fromUtf8(ResultPane::guideImageAlertMessage);
}

// Removing a guide image asks each time. Setting one asks only until the alert has been confirmed
// once; after that the tap goes straight to toggleGuideImage().
void ResultPaneViewModel::guideImageButtonTapped()
{
    if (!hasGuideImage() && alreadySeenStaringImageAlert_) {
        toggleGuideImage();
        return;
    }
    setShowStaringImageAlert(true);
}

void ResultPaneViewModel::confirmGuideImageAlert()
{
    toggleGuideImage();
    // A confirmed removal raises this flag as well. It is also written to the defaults, where the
    // constructor reads it back in the next session.
    alreadySeenStaringImageAlert_ = true;
    parts_.defaults->set(QStringLiteral("alreadySeenStaringImageAlert"), alreadySeenStaringImageAlert_);
    emit guideImageChanged();
}

void ResultPaneViewModel::toggleGuideImage()
{
    const ImageHandle shown = lastGeneratedImage();
    if (!shown)
        return;
    if (hasGuideImage()) {
        parts_.generation->setStartingImage(nullptr);
        return;
    }
    const QSizeF size = outputImageSize();
    consoleLog("Guide image size: " + std::to_string(size.width()) + " x " + std::to_string(size.height()));
    std::optional<QImage> scaled = squareScaled(*shown, size.width(), size.height());
    ImageHandle guide = scaled ? makeImageHandle(std::move(*scaled)) : nullptr;
    // The scaled image is handed over through MainPoster instead of being set here, so
    // hasGuideImage() may still be false when this method returns.
    MainPoster::post(this, [this, guide] { setGuideImage(guide); });
}

void ResultPaneViewModel::setGuideImage(ImageHandle image)
{
    parts_.generation->setStartingImage(image);
    // The same -1 that randomizeSeed() sets: a fixed seed chosen for an earlier picture is dropped
    // whenever a new guide image goes in.
    parts_.generation->setSeed(-1);
    parts_.defaults->set(QStringLiteral("disclosedStartingImage"), true);
}

void ResultPaneViewModel::inpaintThis()
{
    if (!canInpaint())
        return;
    // Its own pixels, unscaled: what the mask keeps stays exactly as it was made.
    setGuideImage(lastGeneratedImage());
    // Asked for only after the guide image is set, so the mask request finds the picture it
    // belongs to.
    parts_.generation->requestPaintMask();
}

}  // namespace Kavro

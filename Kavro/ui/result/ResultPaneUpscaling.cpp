// The result pane's upscaling: the button's look and its undo, an upscale from the result with its
// progress, and where the enlargement goes.

#include "ui/result/ResultPaneViewModel.h"

#include "core/engine/GenerationContext.h"
#include "core/engine/ImageSlots.h"
#include "core/engine/ResultStores.h"

namespace Kavro {

using namespace ResultPane;
namespace GS = GenerationStates;

void ResultPaneViewModel::updateCanBeUpscaled()
{
    canBeUpscaled_ = ResultPane::canBeUpscaled(lastGeneratedImage());
    emit upscaleChanged();
}

UpscaleLook ResultPaneViewModel::upscaleLookValue() const
{
    return upscaleLook(parts_.generation->isUpscalingImage(), canBeUpscaled_,
                       parts_.imageSlots->imageBeforeUpscale() != nullptr);
}

QString ResultPaneViewModel::upscaleBusyText() const
{
    if (!parts_.generation->isUpscalingImage())
        return QString();
    return upscaleCounter(parts_.generation->imageUpscaleProgress().value_or(ImageUpscaleProgress{})).text;
}

double ResultPaneViewModel::upscaleFraction() const
{
    if (!parts_.generation->isUpscalingImage())
        return 0;
    return upscaleCounter(parts_.generation->imageUpscaleProgress().value_or(ImageUpscaleProgress{})).fraction;
}

// Equal values stay quiet: the sheets write false again from their close handlers, and a
// notification then would loop through their `visible` bindings.
void ResultPaneViewModel::setShowUpscaleOptions(bool value)
{
    if (value == showUpscaleOptions_)
        return;
    showUpscaleOptions_ = value;
    emit showUpscaleOptionsChanged();
}

void ResultPaneViewModel::upscaleTapped()
{
    GenerationContext& generation = *parts_.generation;
    if (generation.isUpscalingImage())
        return;
    updateCanBeUpscaled();
    generation.setUpscalingVideoProgress(0);
    ImageSlots& imageSlots = *parts_.imageSlots;
    if (!canBeUpscaled_ && imageSlots.imageBeforeUpscale()) {
        // Undo: the image from before the upscale comes back; the batch keeps the enlargement.
        imageSlots.setLastGeneratedImage(imageSlots.imageBeforeUpscale());
        updateCanBeUpscaled();
        const LastGeneration& last = *parts_.lastGeneration;
        generation.setState(GS::Complete{last.lastFullPrompt(), imageSlots.lastGeneratedImage(), last.lastGeneratedSeed(),
                                         0.0, false});
        return;
    }
    if (parts_.lastGeneration->selectedUpscalingModel() != QLatin1String("OFF"))
        upscale(QString());
    else
        setShowUpscaleOptions(!showUpscaleOptions_);
}

void ResultPaneViewModel::upscale(const QString& modelName)
{
    const ImageHandle image = lastGeneratedImage();
    // One owner of the pane at a time: a running generation will replace what is shown.
    if (!image || std::holds_alternative<GS::Running>(parts_.generation->state()))
        return;
    parts_.imageSlots->setImageBeforeUpscale(image);
    parts_.generation->setImageUpscaleProgress(ImageUpscaleProgress{});
    parts_.generation->setIsUpscalingImage(true);
    const std::uint64_t runs = parts_.generation->runsStarted();
    const StableDiffusion::CancellationToken cancellation;
    upscaleInHand_ = cancellation;
    parts_.upscale(
        image, modelName, cancellation,
        [this, runs, cancellation](ImageHandle upscaled) {
            // A cancelled upscale has already given the pane back.
            if (cancellation.isCancelled())
                return;
            upscaleInHand_.reset();
            // A run that started since owns the pane: its result is not overwritten with an
            // enlargement of an older image under the newer run's name and seed.
            if (parts_.generation->runsStarted() != runs)
                upscaled = nullptr;
            handleUpscaledImage(std::move(upscaled));
        },
        this,
        [this, cancellation](int done, int total) {
            // Only the upscale in hand moves the figure.
            if (upscaleInHand_ && upscaleInHand_->sharesFlagWith(cancellation) && !cancellation.isCancelled())
                parts_.generation->setImageUpscaleProgress(ImageUpscaleProgress{done, total});
        });
}

QStringList ResultPaneViewModel::upscaleModels() const
{
    QStringList models{QStringLiteral("Real-ESRGAN"), QStringLiteral("Real-ESRGAN (Anime)")};
    if (const auto& added = parts_.generation->upscalerLibrary())
        models += added->names();
    return models;
}

void ResultPaneViewModel::upscaleOptionChosen(const QString& modelName)
{
    upscale(modelName);
    setShowUpscaleOptions(false);
}

void ResultPaneViewModel::handleUpscaledImage(ImageHandle image)
{
    if (image) {
        LastGeneration& last = *parts_.lastGeneration;
        ImageHandle stored;
        if (last.restoredLibraryImage()) {
            last.setRestoredLibraryImage(image);
            stored = last.restoredLibraryImage();
        } else {
            parts_.imageSlots->setLastGeneratedImage(image);
            stored = image;
            BatchResults& batch = *parts_.batchResults;
            const std::optional<int> index = batch.viewingBatchImageIndex();
            if (index && *index >= 0 && std::size_t(*index) < batch.batchImages().size()) {
                std::vector<BatchImage> images = batch.batchImages();
                images[std::size_t(*index)].image = image;
                batch.setBatchImages(images);
            }
        }
        parts_.generation->setState(GS::Complete{last.lastFullPrompt(), stored, last.lastGeneratedSeed(), 0.0, false});
    }
    parts_.generation->setImageUpscaleProgress(std::nullopt);
    parts_.generation->setIsUpscalingImage(false);
}

}  // namespace Kavro

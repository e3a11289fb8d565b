// What a run asks of the library: the picture's size, derived once, and the configuration the
// request becomes.

#include "core/engine/Pipeline.h"

#include <StableDiffusion/ImageSize.h>

namespace Kavro {

namespace Library = StableDiffusion;

GenerationRequest Pipeline::sizedToStartingImage(GenerationRequest request) const
{
    if (!request.startingImage)
        return request;
    request.hires.reset();
    if (request.maskImage && request.onlyMasked)
        return request;
    const QSize size = startingImageRunSize(request.startingImage->size(), nativeImageSize(), makesOwnSizeOnly());
    request.width = size.width();
    request.height = size.height();
    return request;
}

QSize startingImageRunSize(QSize picture, std::optional<QSize> native, bool ownSizeOnly)
{
    if (!native)
        return picture;
    if (ownSizeOnly)
        return *native;
    const auto fitted = Library::fittedImageSize({picture.width(), picture.height()}, {native->width(), native->height()});
    return QSize(fitted.width, fitted.height);
}

QSize runImageSize(int width, int height, std::optional<QSize> native)
{
    const QSize own = native.value_or(QSize(512, 512));
    return QSize(width > 0 ? width : own.width(), height > 0 ? height : own.height());
}

QSize Pipeline::runImageSize(const GenerationRequest& request) const
{
    return Kavro::runImageSize(request.width, request.height, nativeImageSize());
}

Library::PipelineConfiguration Pipeline::makeConfiguration(const GenerationRequest& request, const QString& fullPrompt,
                                                           std::uint32_t seed) const
{
    Library::PipelineConfiguration configuration(fullPrompt.toStdString());
    configuration.negativePrompt = request.negativePrompt.toStdString();
    configuration.promptWeighting = request.promptWeighting;
    configuration.embeddings = request.embeddings;
    // A starting image not of the run's size (a photo off the size grid) is resized to it, as the
    // web UI's "Just resize" does; an only-masked run takes any size.
    const QSize size = runImageSize(request);
    const auto atRunSize = [&](const QImage& image) {
        if ((request.maskImage && request.onlyMasked) || image.size() == size)
            return cgImageFromImage(image);
        return cgImageFromImage(image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    };
    if (request.startingImage)
        configuration.startingImage = atRunSize(*request.startingImage);
    if (request.startingImage && request.maskImage)
        configuration.maskImage = atRunSize(*request.maskImage);
    configuration.maskBlur = request.maskBlur;
    configuration.onlyMasked = request.onlyMasked;
    configuration.strength = static_cast<float>(request.strength);
    configuration.stepCount = request.stepCount;
    configuration.seed = seed;
    configuration.width = request.width;
    configuration.height = request.height;
    configuration.guidanceScale = request.guidanceScale;
    configuration.clipSkip = request.clipSkip;
    configuration.autoencoder = request.autoencoder;
    configuration.disableSafety = request.disableSafety;
    configuration.useDenoisedIntermediates = true;
    configuration.schedulerType = toLibrary(request.scheduler);
    configuration.schedulerTimestepSpacing = toLibrary(request.timeStepSpacing);
    switch (modelKind_) {
    case PipelineModelKind::sdxl:
        configuration.encoderScaleFactor = 0.13025f;
        configuration.decoderScaleFactor = 0.13025f;
        break;
    case PipelineModelKind::sd3:
        configuration.encoderScaleFactor = 1.5305f;
        configuration.decoderScaleFactor = 1.5305f;
        configuration.decoderShiftFactor = 0.0609f;
        configuration.schedulerTimestepShift = 3.0f;
        break;
    case PipelineModelKind::sd:
        break;
    }
    // Each control image goes as the user chose it, with how to make it: the library prepares it
    // where the size it takes is known. SD 1.x/2.x and XL models take ControlNets; SD3's none.
    if (modelKind_ == PipelineModelKind::sd3)
        return configuration;
    for (std::size_t i = 0; i < request.controlNetImages.size(); ++i) {
        const ImageHandle& image = request.controlNetImages[i];
        if (!image)
            continue;
        auto converted = cgImageFromImage(*image);
        if (!converted)
            throw std::invalid_argument("The control image of the ControlNet \"" +
                                        (i < request.controlNetNames.size() ? request.controlNetNames[i] : std::string()) +
                                        "\" cannot be read");
        configuration.controlNetInputs.push_back(std::move(*converted));
        // The guidance goes with its image, whichever images were left out before it.
        configuration.controlNetGuidance.push_back(
            i < request.controlNetGuidance.size() ? request.controlNetGuidance[i] : StableDiffusion::ControlNetGuidance{});
    }
    return configuration;
}

}  // namespace Kavro

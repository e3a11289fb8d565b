#include "core/engine/StableDiffusionProgress.h"

#include "platform/ConsoleLog.h"

#include <exception>
#include <string>

namespace Kavro {

namespace {

std::vector<ImageHandle> decodedPreviews(const StableDiffusion::PipelineProgress& progress)
{
    try {
        const auto images = progress.pipeline->decodeToImages(progress.currentLatentSamples, progress.configuration);
        std::vector<ImageHandle> handles;
        handles.reserve(images.size());
        for (const auto& image : images)
            handles.push_back(imageFromCGImage(image));
        return handles;
    } catch (const std::exception& error) {
        consoleLog("Preview decoding failed at step " + std::to_string(progress.step) + ": " + error.what());
    } catch (...) {
        consoleLog("Preview decoding failed at step " + std::to_string(progress.step));
    }
    return {nullptr};
}

bool masked(int step, const std::vector<bool>& mask)
{
    return step >= 0 && static_cast<std::size_t>(step) < mask.size() && mask[static_cast<std::size_t>(step)];
}

}  // namespace

std::vector<ImageHandle> PreviewMaker::previews(const StableDiffusion::PipelineProgress& progress,
                                                const std::vector<bool>& mask)
{
    std::optional<StableDiffusion::LatentColourMap> colours;
    {
        std::lock_guard lock(mutex_);
        colours = colours_;
    }
    if (!colours) {
        if (!masked(progress.step, mask) || !progress.pipeline)
            return {nullptr};
        auto decoded = decodedPreviews(progress);
        if (!decoded.empty() && decoded.front() && !progress.currentLatentSamples.empty())
            if (const auto image = cgImageFromImage(*decoded.front()))
                learn(progress.currentLatentSamples.front(), *image);
        return decoded;
    }
    try {
        std::vector<ImageHandle> handles;
        handles.reserve(progress.currentLatentSamples.size());
        for (const auto& latent : progress.currentLatentSamples)
            handles.push_back(imageFromCGImage(colours->preview(latent)));
        return handles.empty() ? std::vector<ImageHandle>{nullptr} : handles;
    } catch (const std::exception& error) {
        consoleLog("Preview failed at step " + std::to_string(progress.step) + ": " + error.what());
    }
    return {nullptr};
}

void PreviewMaker::learn(const StableDiffusion::MLShapedArray<float>& latent, const StableDiffusion::CGImage& image)
{
    if (knowsColours())
        return;
    auto fitted = StableDiffusion::LatentColourMap::fitted(latent, image);
    std::lock_guard lock(mutex_);
    if (!colours_)
        colours_ = std::move(fitted);
}

bool PreviewMaker::knowsColours() const
{
    std::lock_guard lock(mutex_);
    return colours_.has_value();
}

StableDiffusionProgress::StableDiffusionProgress(StableDiffusion::PipelineProgress libraryProgress,
                                                 const std::vector<bool>& previewMask, PreviewMaker& maker)
    : progress(std::move(libraryProgress)), currentImages(maker.previews(progress, previewMask))
{
}

StableDiffusionProgress::StableDiffusionProgress(StableDiffusion::PipelineProgress libraryProgress,
                                                 const std::vector<bool>& previewMask)
    : progress(std::move(libraryProgress)), currentImages{nullptr}
{
    const int step = progress.step;
    if (step >= 0 && static_cast<std::size_t>(step) < previewMask.size() && previewMask[static_cast<std::size_t>(step)]
        && progress.pipeline)
        currentImages = decodedPreviews(progress);
}

}  // namespace Kavro

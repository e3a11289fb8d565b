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

}  // namespace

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

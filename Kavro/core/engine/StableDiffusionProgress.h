#pragma once

// What a run publishes after every denoising step: the library's report of the step and the
// preview images decoded for it.

#include "core/common/ImageHandle.h"

#include <StableDiffusion/StableDiffusionPipelineProtocol.h>

#include <vector>

namespace Kavro {

struct StableDiffusionProgress {
    // Decodes previews only for a step the mask selects; any other step (the index at or beyond
    // the mask's end included) gets one empty slot without decoding. A decode that throws also
    // leaves one empty slot and a console line: a failed preview never stops the run.
    StableDiffusionProgress(StableDiffusion::PipelineProgress progress, const std::vector<bool>& previewMask);
    StableDiffusionProgress(StableDiffusion::PipelineProgress progress, std::vector<ImageHandle> currentImages)
        : progress(std::move(progress)), currentImages(std::move(currentImages))
    {
    }

    StableDiffusion::PipelineProgress progress;
    // Each entry is an image or null; the run may empty the list before publishing.
    std::vector<ImageHandle> currentImages;
};

}  // namespace Kavro

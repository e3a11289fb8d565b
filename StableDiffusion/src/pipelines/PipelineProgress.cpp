#include <StableDiffusion/StableDiffusionPipelineProtocol.h>

#include <exception>

namespace StableDiffusion {

PipelineImages PipelineProgress::currentImages() const {
    if (!pipeline) return {};
    try {
        return pipeline->decodeToImages(currentLatentSamples, configuration);
    } catch (const std::exception&) {
        // A preview is optional; a failed one must not end the generation that asked for it.
        return {};
    }
}

bool PipelineProgress::safetyCheckApplies() const {
    return pipeline && pipeline->canSafetyCheck() && !configuration.disableSafety;
}

}  // namespace StableDiffusion

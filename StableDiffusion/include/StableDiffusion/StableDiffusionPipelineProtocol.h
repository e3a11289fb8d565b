#pragma once

// The contract through which the application holds and drives any diffusion pipeline, and the
// report a pipeline gives after every denoising step.

#include <StableDiffusion/CGImage.h>
#include <StableDiffusion/MLShapedArray.h>
#include <StableDiffusion/PipelineConfiguration.h>
#include <StableDiffusion/PipelineError.h>
#include <StableDiffusion/ResourceManaging.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace StableDiffusion {

class StableDiffusionPipelineProtocol;

// One image per entry; an absent entry is an image the safety check withheld, so entry i always
// belongs to latent (or requested image) i.
using PipelineImages = std::vector<std::optional<CGImage>>;

struct PipelineProgress {
    // A copy of the running pipeline; it shares the pipeline's models.
    std::shared_ptr<StableDiffusionPipelineProtocol> pipeline;
    std::string prompt;
    // 0-based index of the step just completed.
    int step = 0;
    // Steps this run performs, after the strength has trimmed the schedule.
    int stepCount = 0;
    // One per image: the current latents, or the denoised predictions when the configuration
    // asks for denoised intermediates.
    std::vector<MLShapedArray<float>> currentLatentSamples;
    PipelineConfiguration configuration;

    // Decodes the latents on every read (a full VAE pass and, where it applies, the safety
    // check). A preview that cannot be decoded gives no images rather than an error.
    PipelineImages currentImages() const;
    bool safetyCheckApplies() const;
};

// Called after every step on the generating thread; answering false stops the run. An empty
// handler never stops it.
using PipelineProgressHandler = std::function<bool(const PipelineProgress&)>;

class StableDiffusionPipelineProtocol : public ResourceManaging {
public:
    // Whether decodeToImages can withhold unsafe images.
    virtual bool canSafetyCheck() const = 0;

    // Where the pipeline's denoiser (UNet or transformer) computes: "CPU" or a Vulkan device's
    // name, as MLModel::deviceName says; none until it has been loaded.
    virtual std::optional<std::string> computeDeviceName() const { return std::nullopt; }

    // Runs one generation: one entry per requested image, or none when the handler or the
    // configuration's cancellation stopped the run. Errors of the encoders, models, schedulers and
    // decoding pass to the caller.
    virtual PipelineImages generateImages(const PipelineConfiguration& configuration,
                                          const PipelineProgressHandler& progressHandler) const = 0;

    // Throws what generateImages would refuse `configuration` for before its first model call (an
    // image size or step count the models or schedulers do not run), reading only the models'
    // descriptions: a caller that runs several passes checks them all before the first. One that
    // knows nothing to check checks nothing.
    virtual void requireRunnable(const PipelineConfiguration& configuration) const { (void)configuration; }

    // One entry per latent, in order, with the configuration's scale factors (and safety choice);
    // none once the configuration's cancellation is cancelled.
    virtual PipelineImages decodeToImages(const std::vector<MLShapedArray<float>>& latents,
                                          const PipelineConfiguration& configuration) const = 0;
};

}  // namespace StableDiffusion

#pragma once

// What the SD and SDXL pipelines share around their UNet calls: the run's noise stream, the
// starting latents (masked or not), the timesteps, each step's guidance, scheduler update, kept
// area and report, and the end of the run handed to the decoder. Each pipeline keeps only what
// it feeds its UNet.

#include <StableDiffusion/Autoencoder.h>
#include <StableDiffusion/CGImage.h>
#include <StableDiffusion/Decoder.h>
#include <StableDiffusion/Encoder.h>
#include <StableDiffusion/MLShapedArray.h>
#include <StableDiffusion/PipelineConfiguration.h>
#include <StableDiffusion/PipelineSteps.h>
#include <StableDiffusion/RandomGenerator.h>
#include <StableDiffusion/RandomSource.h>
#include <StableDiffusion/Scheduler.h>
#include <StableDiffusion/StableDiffusionPipelineProtocol.h>

#include "pipelines/MaskedRun.h"

#include <memory>
#include <optional>
#include <vector>

namespace StableDiffusion {

class DenoisingRun {
public:
    // Draws every image's starting latents from the run's noise stream: encoded from the
    // starting image, masked or whole (an inpainting UNet asked for no mask repaints the whole
    // picture), or plain noise. `schedulers` hold one scheduler per image, the first one leading.
    DenoisingRun(const PipelineConfiguration& configuration, const std::vector<std::unique_ptr<Scheduler>>& schedulers,
                 const Shape& sampleShape, const std::optional<Encoder>& encoder, float guidanceRescale);
    DenoisingRun(const DenoisingRun&) = delete;
    DenoisingRun& operator=(const DenoisingRun&) = delete;

    // One entry per model call: a second-order sampler calls the model twice for most steps. A
    // sampler that plans its calls as it goes (DPM adaptive) adds its next calls as each is taken,
    // so a loop over them asks stepCount() again at every call.
    const std::vector<int>& timeSteps() const { return timeSteps_; }
    int stepCount() const { return static_cast<int>(timeSteps_.size()); }
    // Where call `step` stands, as the ControlNets' windows and a refiner's hand-over measure it:
    // the call among the calls, or where the calls are planned as the run goes, the steps
    // completed among the steps asked for.
    struct Position {
        int at;
        int of;
    };
    Position positionOf(int step) const;
    const std::vector<MLShapedArray<float>>& latents() const { return latents_; }
    // The masked part of the run; none without a mask.
    const MaskedRun* masked() const { return masked_ ? &*masked_ : nullptr; }

    // Step `step` from the UNet's `noise`, one prediction per image: guidance, each image's
    // scheduler (ancestral noise from the run's stream), the kept area set back (`inpaintingUnet`:
    // the UNet that made the prediction keeps it itself), then the report. False: the handler
    // stopped the run. Throws when the latents stop being finite.
    template <typename Pipeline>
    bool advance(const Pipeline& pipeline, const PipelineProgressHandler& handler,
                 const std::vector<MLShapedArray<float>>& noise, int step, bool inpaintingUnet) {
        applyStep(noise, step, inpaintingUnet);
        // A step's inner model call (second-order samplers) is not reported: progress counts
        // steps; a call that completes several (DPM adaptive's) reports each.
        const int completed = schedulers_.front()->stepsCompletedBy(callOffset_ + static_cast<std::size_t>(step));
        for (int k = 0; k < completed; ++k) {
            if (!reportStep(pipeline, reportingPipeline_, handler, configuration_, completedSteps_++, reportedStepCount_,
                            configuration_.useDenoisedIntermediates ? denoised_ : latents_))
                return false;
        }
        return true;
    }

    // The run's images: none once cancelled; else the denoised latents decoded by `decode`, and
    // for a masked run composited over the starting image.
    template <typename Decode>
    PipelineImages finish(Decode&& decode) const {
        if (configuration_.cancellation.isCancelled()) return {};
        PipelineImages images = decode(denoised_);
        return masked_ ? masked_->composited(std::move(images)) : images;
    }

private:
    void applyStep(const std::vector<MLShapedArray<float>>& noise, int step, bool inpaintingUnet);

    const PipelineConfiguration& configuration_;
    const std::vector<std::unique_ptr<Scheduler>>& schedulers_;
    float guidanceRescale_;
    std::unique_ptr<RandomSource> random_;
    RandomSourceGenerator runNoise_;
    std::optional<MaskedRun> masked_;
    std::vector<MLShapedArray<float>> latents_;
    std::vector<MLShapedArray<float>> denoised_;
    std::vector<int> timeSteps_;
    // The entries of the first scheduler's timeSteps() before the run's first call (a strength
    // skips them).
    std::size_t callOffset_ = 0;
    // The steps reported, and how many the run has completed.
    int reportedStepCount_ = 0;
    int completedSteps_ = 0;
    // The copy every progress report carries; it shares the pipeline's parts.
    std::shared_ptr<StableDiffusionPipelineProtocol> reportingPipeline_;
};

// The start every decoding shares: no images once the run is cancelled; else the decoder's
// images of `latents`, its model released on every way out when `release` (reduced memory).
std::vector<CGImage> decodedImages(const Decoder& decoder, const std::vector<MLShapedArray<float>>& latents,
                                   const PipelineConfiguration& configuration, bool release);

// The decoder and encoder a run takes: the chosen VAE's (its encoder where it has one), else the
// model's own.
inline const Decoder& runDecoder(const PipelineConfiguration& configuration, const Decoder& own) {
    return configuration.autoencoder ? configuration.autoencoder->decoder() : own;
}
inline const std::optional<Encoder>& runEncoder(const PipelineConfiguration& configuration, const std::optional<Encoder>& own) {
    return configuration.autoencoder && configuration.autoencoder->encoder() ? configuration.autoencoder->encoder() : own;
}

}  // namespace StableDiffusion

#include "pipelines/DenoisingRun.h"

#include <StableDiffusion/TinyDecoder.h>

#include <algorithm>

namespace StableDiffusion {

DenoisingRun::DenoisingRun(const PipelineConfiguration& configuration,
                           const std::vector<std::unique_ptr<Scheduler>>& schedulers, const Shape& sampleShape,
                           const std::optional<Encoder>& encoder, float guidanceRescale)
    : configuration_(configuration),
      schedulers_(schedulers),
      guidanceRescale_(guidanceRescale),
      random_(makeRandomSource(configuration)),
      runNoise_(*random_) {
    const Scheduler& first = *schedulers_.front();
    const auto wholeImage = wholeImageInpainting(configuration, sampleShape, encoder);
    if (configuration.isMasked() || wholeImage) {
        masked_.emplace(wholeImage ? *wholeImage : configuration, first, sampleShape, encoder, *random_);
    }
    latents_ = masked_ ? masked_->initialLatents()
                       : generateLatentSamples(configuration, first, sampleShape, encoder, random_.get());
    denoised_ = latents_;

    std::optional<float> timestepStrength;
    if (masked_) {
        timestepStrength = masked_->timestepStrength();
    } else if (configuration.pipelineMode() == PipelineMode::imageToImage) {
        timestepStrength = configuration.strength;
    }
    timeSteps_ = first.calculateTimesteps(timestepStrength);
    callOffset_ = first.timeSteps().size() - std::min(first.timeSteps().size(), timeSteps_.size());
    reportedStepCount_ = first.stepsIn(timeSteps_);
    // A sampler that plans its calls as it goes keeps every image on the first image's calls.
    for (std::size_t i = 1; i < schedulers_.size(); ++i) schedulers_[i]->followLeader(first);
}

DenoisingRun::Position DenoisingRun::positionOf(int step) const {
    if (schedulers_.front()->plansCallsAsItGoes()) return {completedSteps_, reportedStepCount_};
    return {step, stepCount()};
}

void DenoisingRun::applyStep(const std::vector<MLShapedArray<float>>& noise, int step, bool inpaintingUnet) {
    const int timeStep = timeSteps_.at(static_cast<std::size_t>(step));
    // A fresh generator every step, shared by the images in order: image 0 draws first.
    TorchRandomGenerator generator(configuration_.seed);
    for (std::size_t i = 0; i < latents_.size(); ++i) {
        Scheduler& scheduler = *schedulers_[i];
        const float guidanceScale = configuration_.guidanceScale * scheduler.guidanceScaleFactor();
        const MLShapedArray<float> guided = guidedPrediction(noise.at(i), guidanceScale, guidanceRescale_);
        if (scheduler.usesUnconditionedPrediction()) scheduler.setUnconditionedOutput(unconditionedPrediction(noise.at(i)));
        RandomGenerator* stepNoise = scheduler.drawsFromRunNoise() ? static_cast<RandomGenerator*>(&runNoise_) : &generator;
        latents_[i] = scheduler.step(guided, timeStep, latents_[i], stepNoise);
        denoised_[i] = scheduler.modelOutputs().empty() ? latents_[i] : scheduler.modelOutputs().back();
    }
    // The calls the first image's sampler planned on this step join the run's.
    const std::vector<int>& planned = schedulers_.front()->timeSteps();
    if (schedulers_.front()->plansCallsAsItGoes() && planned.size() > callOffset_ + timeSteps_.size())
        timeSteps_.insert(timeSteps_.end(), planned.begin() + static_cast<std::ptrdiff_t>(callOffset_ + timeSteps_.size()), planned.end());
    if (masked_) masked_->keepUnmaskedArea(latents_, denoised_, timeSteps_, step, *schedulers_.front(), inpaintingUnet);
    requireFiniteLatents(latents_);
}

namespace {

// On every way out of a decoding, failures included, drops the decoder's model, or at least the
// buffers its call leaves cached: no later call reuses them (the UNet's next call starts a stage,
// which empties the cache), and until then they would keep a decode's worth of memory resident
// between generations (0.6 GB at 512 x 512 in float32).
struct DecoderRelease {
    const Decoder* decoder;
    ~DecoderRelease() {
        if (decoder) {
            decoder->model()->unloadResources();
        } else {
            releaseUnusedRuntimeMemory();
        }
    }
};

}  // namespace

std::vector<CGImage> decodedImages(const Decoder& decoder, const std::vector<MLShapedArray<float>>& latents,
                                   const PipelineConfiguration& configuration, bool release) {
    if (configuration.cancellation.isCancelled()) return {};
    if (configuration.finalDecoder) return configuration.finalDecoder->decode(latents);
    const DecoderRelease released{release ? &decoder : nullptr};
    return decoder.decode(latents, configuration.decoderScaleFactor);
}

}  // namespace StableDiffusion

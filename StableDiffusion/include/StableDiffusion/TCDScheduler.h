#pragma once

// TCD (trajectory consistency distillation) as ComfyUI's `tcd` runs it, for TCD LoRAs. Each step
// takes the prediction D at σ and re-noises it to the earlier timestep s = ⌊(1 − γ) t'⌋, t' the
// training timestep nearest the next level σ' (s = 0 at the end): x_s = √ᾱ_s D + √(1 − ᾱ_s) ε.
// Before the end it then adds fresh noise to reach σ', x' = x_s / √ᾱ_s + z √(σ'² + 1 − 1/ᾱ_s);
// the last step keeps x_s. γ ("eta") is 0.3 as ComfyUI's default.
//
// The fresh noise continues the run's own noise stream after the initial latents, as Euler a's
// does; ComfyUI draws it from its global generator, so the same recipe gives a picture of the same
// kind but not the same picture.

#include <StableDiffusion/EulerDiscreteScheduler.h>

#include <vector>

namespace StableDiffusion {

class TCDScheduler final : public EulerSchedulerBase {
public:
    explicit TCDScheduler(int stepCount, int trainStepCount = 1000, BetaSchedule betaSchedule = BetaSchedule::scaledLinear,
                          TimeStepSpacing timeStepSpacing = TimeStepSpacing::linspace, float betaStart = 0.00085f,
                          float betaEnd = 0.012f, const SchedulerOptions& options = {}, double gamma = 0.3);

    bool drawsFromRunNoise() const override { return gamma_ > 0.0; }

    // Draws one standard normal array of the output's shape from `generator` at every step but
    // the last; the generator must be given.
    MLShapedArray<float> step(const MLShapedArray<float>& output, int timeStep,
                              const MLShapedArray<float>& sample, RandomGenerator* generator) override;

    // The training timestep each step re-noises its prediction to, one per step.
    const std::vector<int>& targetTimeSteps() const { return targets_; }

private:
    double gamma_;
    std::vector<int> targets_;
    // ᾱ of each target.
    std::vector<double> targetAlphas_;
};

}  // namespace StableDiffusion

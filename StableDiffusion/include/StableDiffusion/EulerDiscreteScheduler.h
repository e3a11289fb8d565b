#pragma once

// Euler schedulers in noise-level (σ) space: σ = √((1 − ᾱ) / ᾱ) interpolated at the spaced
// timesteps (or a Karras ramp between the extreme levels), ending at σ = 0. The network sees the
// sample divided by √(σ² + 1) and a timestep that may be fractional; the initial noise is scaled
// by initNoiseSigma. `EulerDiscreteScheduler` takes plain Euler steps ("Euler");
// `EulerAncestralDiscreteScheduler` steps down to σ_down and adds fresh noise of σ_up drawn from
// the run's noise stream ("Euler a").

#include <StableDiffusion/Scheduler.h>
#include <StableDiffusion/SigmaSchedules.h>

#include <optional>
#include <vector>

namespace StableDiffusion {

class EulerSchedulerBase : public Scheduler {
public:
    float initNoiseSigma() const override { return initNoiseSigma_; }

    // n + 1 noise levels, the last 0.
    const std::vector<float>& sigmas() const { return sigmas_; }
    // The timesteps the network is given, one per step; `timeSteps()` holds them rounded.
    const std::vector<float>& modelTimeSteps() const { return modelTimeSteps_; }

    MLShapedArray<float> scaleModelInput(const MLShapedArray<float>& sample, int timeStep) const override;
    float modelTimeStep(int timeStep) const override;

    // The clean sample plus each noise array scaled by the noise level the run starts at.
    std::vector<MLShapedArray<float>> addNoise(const MLShapedArray<float>& originalSample,
                                               std::span<const MLShapedArray<float>> noise,
                                               float strength) const override;

    // The noise level the sample is at when the model is called for entry `call` of timeSteps():
    // the step's level, or 0 past the last. Samplers that call the model twice a step list both calls.
    virtual float levelOfCall(std::size_t call) const;

protected:
    // Refuses fewer than 1 step (2 with Karras spacing, whose ramp needs two ends).
    EulerSchedulerBase(const char* name, int stepCount, int trainStepCount, BetaSchedule betaSchedule,
                       TimeStepSpacing timeStepSpacing, float betaStart, float betaEnd,
                       const SchedulerOptions& options);

    // The step `timeStep` belongs to: counted from the first step taken, which is found by value.
    std::size_t stepIndexFor(int timeStep) const;
    // The step a step() call takes: refuses an output and sample of different sizes and a step
    // past the last.
    std::size_t stepToTake(const MLShapedArray<float>& output, int timeStep, const MLShapedArray<float>& sample) const;
    // The denoised sample from the network's output at noise level sigma.
    void denoise(const MLShapedArray<float>& output, const MLShapedArray<float>& sample, float sigma,
                 float* x0) const;
    // Moves past the step just taken and records its denoised sample.
    void finishStep(std::size_t index, MLShapedArray<float> denoised);
    // Drops the level before the final 0 and its step: a schedule built for one step more and run
    // without its next-to-last level (DPM2's, as the web UI and ComfyUI build it).
    void discardPenultimateLevel();
    // Runs `levels` instead (descending, one more than the steps, the last the run's end), the
    // network given `modelTimeSteps` (one per step) and the initial noise scaled by
    // `initNoiseSigma`: a sampler that keeps its own time grid (the web UI's UniPC).
    void useLevels(std::vector<float> levels, std::vector<float> modelTimeSteps, float initNoiseSigma);
    // The timestep the network is given at noise level `sigma`, as for the schedule's own levels:
    // the nearest training timestep for a noise-level schedule, else the fractional one.
    float modelTimeStepAt(float sigma) const;

    const char* name_;

private:
    // The model's training levels the timesteps are read from.
    std::optional<DiscreteModelSigmas> levelTable_;
    std::vector<float> logSigmas_;
    std::vector<float> sigmas_;
    std::vector<float> modelTimeSteps_;
    float initNoiseSigma_ = 1.0f;
    std::optional<std::size_t> nextStepIndex_;
};

class EulerDiscreteScheduler final : public EulerSchedulerBase {
public:
    explicit EulerDiscreteScheduler(int stepCount, int trainStepCount = 1000,
                                    BetaSchedule betaSchedule = BetaSchedule::scaledLinear,
                                    TimeStepSpacing timeStepSpacing = TimeStepSpacing::linspace,
                                    float betaStart = 0.00085f, float betaEnd = 0.012f,
                                    const SchedulerOptions& options = {});

    MLShapedArray<float> step(const MLShapedArray<float>& output, int timeStep,
                              const MLShapedArray<float>& sample, RandomGenerator* generator) override;
};

class EulerAncestralDiscreteScheduler final : public EulerSchedulerBase {
public:
    explicit EulerAncestralDiscreteScheduler(int stepCount, int trainStepCount = 1000,
                                             BetaSchedule betaSchedule = BetaSchedule::scaledLinear,
                                             TimeStepSpacing timeStepSpacing = TimeStepSpacing::linspace,
                                             float betaStart = 0.00085f, float betaEnd = 0.012f,
                                             const SchedulerOptions& options = {});

    bool drawsFromRunNoise() const override { return true; }

    // Draws one standard normal array of the output's shape from `generator`, which must be given.
    MLShapedArray<float> step(const MLShapedArray<float>& output, int timeStep,
                              const MLShapedArray<float>& sample, RandomGenerator* generator) override;

    struct AncestralLevels {
        float sigmaUp;
        float sigmaDown;
    };
    // σ_up = √(σ_to² (σ_from² − σ_to²) / σ_from²), σ_down = √(σ_to² − σ_up²).
    static AncestralLevels ancestralLevels(float sigmaFrom, float sigmaTo);
};

}  // namespace StableDiffusion

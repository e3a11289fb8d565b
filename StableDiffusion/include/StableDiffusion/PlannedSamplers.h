#pragma once

// Samplers whose model calls are planned from the step count before the run starts: each call
// has its noise level, and the sample it is given comes from the calls before it. They walk
// levels of their own rather than one per step of the schedule, so timeSteps() lists one entry
// per call and progress counts the steps the user asked for (a call marks the step it completes).

#include <StableDiffusion/EulerDiscreteScheduler.h>

#include <optional>
#include <vector>

namespace StableDiffusion {

class PlannedCallSampler : public EulerSchedulerBase {
public:
    MLShapedArray<float> scaleModelInput(const MLShapedArray<float>& sample, int timeStep) const override;
    float modelTimeStep(int timeStep) const override;
    // A strength starts the run at the first planned step at or below the schedule's level for
    // it; addNoise noises to that step's level.
    std::vector<int> calculateTimesteps(std::optional<float> strength) const override;
    std::vector<MLShapedArray<float>> addNoise(const MLShapedArray<float>& originalSample,
                                               std::span<const MLShapedArray<float>> noise, float strength) const override;
    bool completesStep(std::size_t call) const override;
    float levelOfCall(std::size_t call) const override;

    MLShapedArray<float> step(const MLShapedArray<float>& output, int timeStep, const MLShapedArray<float>& sample,
                              RandomGenerator* generator) final;

    struct PlannedCall {
        float level;
        // The planned step the call belongs to, and whether it completes a step of those asked for.
        std::size_t step;
        bool completesStep;
    };
    const std::vector<PlannedCall>& plannedCalls() const { return calls_; }

protected:
    using EulerSchedulerBase::EulerSchedulerBase;

    // Sets the calls, in order; each step's calls follow one another.
    void plan(std::vector<PlannedCall> calls);
    // The sample for the call after `call`, from its sample and denoised prediction; the last
    // call's is the run's result.
    virtual MLShapedArray<float> advance(std::size_t call, const MLShapedArray<float>& sample,
                                         const MLShapedArray<float>& denoised, RandomGenerator* generator) = 0;
    // The run's result is the last call's sample, not its prediction (DPM fast ends above σ = 0).
    virtual bool endsOnSample() const { return false; }

private:
    std::size_t callIndexFor(int timeStep) const;
    std::size_t firstCallFor(float strength) const;

    std::vector<PlannedCall> calls_;
    std::vector<float> callTimeSteps_;
    std::optional<std::size_t> nextCall_;
};

// The web UI's "DPM fast": k-diffusion's DPM-Solver-fast with η = 1 (the web UI's ancestral η),
// from the model's highest level to its lowest whatever the schedule type, in log σ steps of
// order 3 (then 2 and 1 to spend exactly the asked number of model calls, one per step asked).
// After each solver step it adds noise of √(σ_next² − σ_down²) from the run's noise stream (a
// draw at every step, zero-sized at the last). The run ends at the lowest level, and its sample
// is the result, as the web UI decodes it.
class DPMFastSampler final : public PlannedCallSampler {
public:
    explicit DPMFastSampler(int stepCount, int trainStepCount = 1000, BetaSchedule betaSchedule = BetaSchedule::scaledLinear,
                            float betaStart = 0.00085f, float betaEnd = 0.012f, const SchedulerOptions& options = {});

    bool drawsFromRunNoise() const override { return true; }
    float initNoiseSigma() const override { return sigmaMax_; }

    struct SolverStep {
        int order;
        double t, tNext, tTarget;  // t = −log σ; the solver runs from t to tTarget, the noise tops up to tNext
    };
    const std::vector<SolverStep>& solverSteps() const { return steps_; }

protected:
    MLShapedArray<float> advance(std::size_t call, const MLShapedArray<float>& sample, const MLShapedArray<float>& denoised,
                                 RandomGenerator* generator) override;
    bool endsOnSample() const override { return true; }

private:
    float sigmaMax_ = 0.0f;
    std::vector<SolverStep> steps_;
    // The step's start and the noise predictions of its calls so far.
    std::optional<MLShapedArray<float>> start_;
    std::vector<MLShapedArray<float>> eps_;
};

// The web UI's "Restart": Heun steps over the schedule; from 20 steps on, a Karras schedule of
// fewer steps whose stretch from σ ≈ 2 down to σ ≈ 0.1 is walked again (9 steps once; from 36
// steps, steps / 4 twice), each return to the higher level adding noise of √(σ_high² − σ_low²)
// from the run's noise stream. The steps walked, restarts included, are the steps asked for.
class RestartSampler final : public PlannedCallSampler {
public:
    explicit RestartSampler(int stepCount, int trainStepCount = 1000, BetaSchedule betaSchedule = BetaSchedule::scaledLinear,
                            TimeStepSpacing timeStepSpacing = TimeStepSpacing::karras, float betaStart = 0.00085f,
                            float betaEnd = 0.012f, const SchedulerOptions& options = {});

    bool drawsFromRunNoise() const override { return true; }

    // The Heun steps, (from, to), restarts included.
    const std::vector<std::pair<float, float>>& walk() const { return walk_; }

protected:
    MLShapedArray<float> advance(std::size_t call, const MLShapedArray<float>& sample, const MLShapedArray<float>& denoised,
                                 RandomGenerator* generator) override;

private:
    std::vector<std::pair<float, float>> walk_;
    std::optional<MLShapedArray<float>> start_;
    std::optional<MLShapedArray<float>> slope_;
};

}  // namespace StableDiffusion

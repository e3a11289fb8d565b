#pragma once

// Samplers as the web UI and ComfyUI run them (k-diffusion's formulas), over the noise levels of
// the Euler schedulers (EulerDiscreteScheduler.h): the same spacings, input scaling, timesteps and
// initial noise, so a run differs from an Euler run only in how each step moves the sample.

#include <StableDiffusion/EulerDiscreteScheduler.h>

#include <optional>

namespace StableDiffusion {

// DPM++ 2M: the second-order multistep DPM-Solver++ in log σ. Each step moves the sample
// exponentially towards the denoised prediction, which from the second step on is extrapolated
// from the previous step's over the ratio of the two steps' lengths in log σ; a step that ends at
// σ = 0 lands on the prediction itself.
class DPMPP2MScheduler final : public EulerSchedulerBase {
public:
    explicit DPMPP2MScheduler(int stepCount, int trainStepCount = 1000,
                              BetaSchedule betaSchedule = BetaSchedule::scaledLinear,
                              TimeStepSpacing timeStepSpacing = TimeStepSpacing::linspace, float betaStart = 0.00085f,
                              float betaEnd = 0.012f, const SchedulerOptions& options = {});

    MLShapedArray<float> step(const MLShapedArray<float>& output, int timeStep,
                              const MLShapedArray<float>& sample, RandomGenerator* generator) override;

private:
    std::optional<MLShapedArray<float>> previousDenoised_;
};

// DPM++ 2M SDE (midpoint, η = 1): DPM++ 2M's multistep update damped by e^(−h), plus fresh noise
// of σ' √(1 − e^(−2h)) at every step that does not end at σ = 0. The web UI and ComfyUI draw that
// noise from a Brownian tree over σ seeded with the run's seed; here it continues the run's own
// noise stream after the initial latents, as Euler a's does, so the same recipe gives a picture
// of the same kind but not the same picture.
class DPMPP2MSDEScheduler final : public EulerSchedulerBase {
public:
    explicit DPMPP2MSDEScheduler(int stepCount, int trainStepCount = 1000,
                                 BetaSchedule betaSchedule = BetaSchedule::scaledLinear,
                                 TimeStepSpacing timeStepSpacing = TimeStepSpacing::linspace, float betaStart = 0.00085f,
                                 float betaEnd = 0.012f, const SchedulerOptions& options = {});

    bool drawsFromRunNoise() const override { return true; }

    // Draws one standard normal array of the output's shape from `generator` at every step but
    // the last; the generator must be given.
    MLShapedArray<float> step(const MLShapedArray<float>& output, int timeStep,
                              const MLShapedArray<float>& sample, RandomGenerator* generator) override;

private:
    std::optional<MLShapedArray<float>> previousDenoised_;
    double previousLength_ = 0.0;
};

// LMS: the linear multistep method of order 4 on dx/dσ = (x − D) / σ. Each step adds the last
// (up to) four derivatives, each weighted by the integral over the step of its Lagrange basis
// polynomial in σ; the first steps use as many as they have.
class LMSScheduler final : public EulerSchedulerBase {
public:
    explicit LMSScheduler(int stepCount, int trainStepCount = 1000, BetaSchedule betaSchedule = BetaSchedule::scaledLinear,
                          TimeStepSpacing timeStepSpacing = TimeStepSpacing::linspace, float betaStart = 0.00085f,
                          float betaEnd = 0.012f, const SchedulerOptions& options = {});

    MLShapedArray<float> step(const MLShapedArray<float>& output, int timeStep,
                              const MLShapedArray<float>& sample, RandomGenerator* generator) override;

    static constexpr int order = 4;
    // ∫ from σ_i to σ_(i+1) of the Lagrange basis polynomial of σ_(i−j) over the nodes σ_i … σ_(i−order+1).
    static double coefficient(const std::vector<float>& sigmas, std::size_t i, int order, int j);

private:
    // The latest derivative first.
    std::vector<MLShapedArray<float>> derivatives_;
};

}  // namespace StableDiffusion

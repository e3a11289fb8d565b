#pragma once

// DEIS as ComfyUI runs it (`deis`: tAB-DEIS of order up to 3 over the run's noise levels). Each
// step adds to the sample the last (up to) three derivatives dx/dσ = (x − D) / σ, each weighted by
// the integral over the step of its Lagrange basis polynomial, taken in the time t of a VP
// process fitted to σ from 0.002 to 80 (dσ/dt under the integral, summed as ComfyUI sums it over
// 10 000 points); the first steps use as many derivatives as they have, and the step to σ = 0 is
// Euler's.

#include <StableDiffusion/EulerDiscreteScheduler.h>

#include <vector>

namespace StableDiffusion {

class DEISScheduler final : public EulerSchedulerBase {
public:
    explicit DEISScheduler(int stepCount, int trainStepCount = 1000, BetaSchedule betaSchedule = BetaSchedule::scaledLinear,
                           TimeStepSpacing timeStepSpacing = TimeStepSpacing::linspace, float betaStart = 0.00085f,
                           float betaEnd = 0.012f, const SchedulerOptions& options = {});

    MLShapedArray<float> step(const MLShapedArray<float>& output, int timeStep,
                              const MLShapedArray<float>& sample, RandomGenerator* generator) override;

    static constexpr int maximumOrder = 3;
    // The weights of the derivatives at σ_i, σ_(i−1) … (`order` of them) over the step from σ_i to
    // σ_(i+1) > 0.
    static std::vector<double> coefficients(const std::vector<float>& sigmas, std::size_t i, int order);

private:
    // The latest first.
    std::vector<MLShapedArray<float>> derivatives_;
    std::size_t taken_ = 0;
};

}  // namespace StableDiffusion

#pragma once

// Pseudo-numerical (PLMS) scheduler: an Euler step refined by a second evaluation at the same
// target, then linear multistep updates over up to four past model outputs.

#include <StableDiffusion/Scheduler.h>

#include <optional>
#include <vector>

namespace StableDiffusion {

class PNDMScheduler final : public Scheduler {
public:
    // Refuses fewer than 2 steps: the warm-up pair needs a second-to-last forward timestep.
    explicit PNDMScheduler(int stepCount, int trainStepCount = 1000,
                           BetaSchedule betaSchedule = BetaSchedule::scaledLinear,
                           float betaStart = 0.00085f, float betaEnd = 0.012f, const SchedulerOptions& options = {});

    MLShapedArray<float> step(const MLShapedArray<float>& output, int timeStep,
                              const MLShapedArray<float>& sample, RandomGenerator* generator) override;

    const std::vector<float>& alpha_t() const { return alpha_t_; }
    const std::vector<float>& sigma_t() const { return sigma_t_; }
    const std::vector<float>& lambda_t() const { return lambda_t_; }
    int counter() const { return counter_; }
    const std::vector<MLShapedArray<float>>& ets() const { return ets_; }

private:
    std::vector<float> alpha_t_;
    std::vector<float> sigma_t_;
    std::vector<float> lambda_t_;
    int counter_ = 0;
    std::vector<MLShapedArray<float>> ets_;
    std::optional<MLShapedArray<float>> currentSample_;
};

}  // namespace StableDiffusion

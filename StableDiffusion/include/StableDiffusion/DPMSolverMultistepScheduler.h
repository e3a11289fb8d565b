#pragma once

// DPM-Solver++ (data prediction), multistep of order 2: the first step is first order, later
// steps second order, and short runs drop back to first order for their last two steps.

#include <StableDiffusion/Scheduler.h>

#include <optional>
#include <span>
#include <vector>

namespace StableDiffusion {

class DPMSolverMultistepScheduler final : public Scheduler {
public:
    // Refuses a step count that gives no schedule: fewer than 1 step, or 1 step with Karras
    // spacing (its sigma ramp needs two ends).
    explicit DPMSolverMultistepScheduler(int stepCount, int trainStepCount = 1000,
                                         BetaSchedule betaSchedule = BetaSchedule::scaledLinear,
                                         TimeStepSpacing timeStepSpacing = TimeStepSpacing::linspace,
                                         float betaStart = 0.00085f, float betaEnd = 0.012f,
                                         const SchedulerOptions& options = {});

    float initNoiseSigma() const override { return initNoiseSigma_; }

    MLShapedArray<float> step(const MLShapedArray<float>& output, int timeStep,
                              const MLShapedArray<float>& sample, RandomGenerator* generator) override;

    // Per training timestep, or per step position with Karras sigmas (n + 1 entries).
    const std::vector<float>& alpha_t() const { return alpha_t_; }
    const std::vector<float>& sigma_t() const { return sigma_t_; }
    const std::vector<float>& lambda_t() const { return lambda_t_; }
    int solverOrder() const { return 2; }
    int lowerOrderStepped() const { return lowerOrderStepped_; }
    bool usingKarrasSigmas() const { return usingKarrasSigmas_; }
    // Whether the run follows a noise-level schedule (SigmaSchedules.h), and its levels, the last 0.
    bool usingSigmaSchedule() const { return usingSigmaSchedule_; }
    const std::vector<float>& sigmas() const { return levels_; }

    // With a noise-level schedule: the clean sample and noise weighted by the tables' alpha and
    // sigma at the level the run starts from.
    std::vector<MLShapedArray<float>> addNoise(const MLShapedArray<float>& originalSample,
                                               std::span<const MLShapedArray<float>> noise,
                                               float strength) const override;
    bool useLowerOrderFinal() const { return true; }

    // The timestep whose log-sigma `sigma` falls at, interpolated over the training log-sigmas.
    static int sigmaToT(float sigma, const std::vector<float>& logSigmas);

private:
    std::size_t tableIndex(int timeStep) const;
    void takeSigmaSchedule(TimeStepSpacing spacing, int stepCount, BetaSchedule betaSchedule, float betaStart,
                           float betaEnd);

    std::vector<float> alpha_t_;
    std::vector<float> sigma_t_;
    std::vector<float> lambda_t_;
    int lowerOrderStepped_ = 0;
    bool usingKarrasSigmas_ = false;
    bool usingSigmaSchedule_ = false;
    std::vector<float> levels_;
    float initNoiseSigma_ = 1.0f;
    std::optional<std::size_t> nextStepIndex_;
};

}  // namespace StableDiffusion

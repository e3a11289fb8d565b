#include <StableDiffusion/TCDScheduler.h>

#include <StableDiffusion/RandomGenerator.h>
#include <StableDiffusion/SigmaSchedules.h>

#include "schedulers/ScheduleArithmetic.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace StableDiffusion {

TCDScheduler::TCDScheduler(int stepCount, int trainStepCount, BetaSchedule betaSchedule, TimeStepSpacing timeStepSpacing,
                           float betaStart, float betaEnd, const SchedulerOptions& options, double gamma)
    : EulerSchedulerBase("TCDScheduler", stepCount, trainStepCount, betaSchedule, timeStepSpacing, betaStart, betaEnd,
                         options),
      gamma_(gamma) {
    if (!(gamma >= 0.0 && gamma <= 1.0)) {
        throw SchedulerError(SchedulerError::Kind::invalidArgument, "TCDScheduler: gamma must lie in 0 … 1");
    }
    const DiscreteModelSigmas model(betaSchedule, trainStepCount, betaStart, betaEnd, options.zeroTerminalSNR);
    const std::vector<float>& levels = sigmas();
    // In single precision, as ComfyUI scales its integer timesteps.
    const auto keep = static_cast<float>(1.0 - gamma);
    for (std::size_t k = 1; k < levels.size(); ++k) {
        const int nearest = levels[k] > 0.0f ? model.nearestTimeStep(levels[k]) : 0;
        const int target = k + 1 == levels.size() ? 0 : static_cast<int>(std::floor(keep * static_cast<float>(nearest)));
        const double sigma = model.sigmas()[static_cast<std::size_t>(target)];
        targets_.push_back(target);
        targetAlphas_.push_back(1.0 / (1.0 + sigma * sigma));
    }
}

MLShapedArray<float> TCDScheduler::step(const MLShapedArray<float>& output, int timeStep,
                                        const MLShapedArray<float>& sample, RandomGenerator* generator) {
    const std::size_t index = stepToTake(output, timeStep, sample);
    const float sigma = sigmas()[index];
    const double sigmaNext = sigmas()[index + 1];
    MLShapedArray<float> denoised = schedule::uninitialised(output.shape());
    float* __restrict x0 = denoised.mutableScalars().data();
    denoise(output, sample, sigma, x0);

    // x_s = √ᾱ_s D + √(1 − ᾱ_s) (x − D) / σ, then to σ' as above.
    const double alpha = targetAlphas_[index];
    const bool renoise = gamma_ > 0.0 && sigmaNext > 0.0;
    const double toSigma = renoise ? 1.0 / std::sqrt(alpha) : std::sqrt(1.0 + sigmaNext * sigmaNext);
    const auto onDenoised = static_cast<float>(std::sqrt(alpha) * toSigma);
    const auto onNoise = static_cast<float>(std::sqrt(1.0 - alpha) * toSigma);
    const std::size_t count = output.scalarCount();
    const float* __restrict x = sample.scalars().data();
    MLShapedArray<float> next = schedule::uninitialised(output.shape());
    float* __restrict out = next.mutableScalars().data();
    for (std::size_t e = 0; e < count; ++e) out[e] = onDenoised * x0[e] + onNoise * ((x[e] - x0[e]) / sigma);
    if (renoise) {
        if (generator == nullptr) {
            throw SchedulerError(SchedulerError::Kind::missingGenerator, std::string(name_) + ": a stochastic step was given no generator");
        }
        // Where the target's level reaches σ' (a level at the model's lowest), no noise is left to add.
        const auto spread = static_cast<float>(std::sqrt(std::max(sigmaNext * sigmaNext + 1.0 - 1.0 / alpha, 0.0)));
        const MLShapedArray<double> noise = generator->normalShapedArray(output.shape());
        const double* __restrict z = noise.scalars().data();
        for (std::size_t e = 0; e < count; ++e) out[e] = out[e] + static_cast<float>(z[e]) * spread;
    }
    finishStep(index, std::move(denoised));
    return next;
}

}  // namespace StableDiffusion

/*
 * Builds a short descending list of timesteps and advances a sample along it by predicting the
 * clean result and then noising it again to the next, lower level. The constructor thins an evenly
 * spaced grid of training timesteps into timeSteps_, and step looks up its timestep there to find
 * the level to return to. Each step uses boundaryScalings to blend the current sample with the
 * prediction, so steps should run in the order of timeSteps_. The blended result is also kept in
 * modelOutputs_, replacing the one from the previous step.
 */
#include <StableDiffusion/LCMScheduler.h>

#include <StableDiffusion/RandomGenerator.h>

#include "schedulers/ScheduleArithmetic.h"

#include <cmath>

namespace StableDiffusion {

namespace {
constexpr const char* name = "LCMScheduler";
}

LCMScheduler::LCMScheduler(std::optional<float> strength, int stepCount, int originalStepCount,
                           int trainStepCount, BetaSchedule betaSchedule, float betaStart, float betaEnd,
                           const SchedulerOptions& options) {
    schedule::requireStepCount(stepCount, 1, name);
    schedule::requireTrainStepCount(trainStepCount, 1, name);
    // The upper bound keeps the integer quotient below at 1 or more, so grid values are distinct
    // and stay within 0 to trainStepCount - 1.
    if (originalStepCount < 1 || originalStepCount > trainStepCount) {
        throw SchedulerError(SchedulerError::Kind::invalidArgument,
                             std::string(name) + ": original step count " + std::to_string(originalStepCount) +
                                 " is not between 1 and " + std::to_string(trainStepCount));
    }
    makeTrainingTables(betaSchedule, trainStepCount, betaStart, betaEnd, options);

    // The division truncates before the cast: 1000 / 50 gives 20 and a grid of 19, 39, ... 999,
    // while 1000 / 300 gives 3 and a grid that ends at 899.
    const double c = static_cast<double>(trainStepCount / originalStepCount);
    std::vector<int> grid;
    grid.reserve(static_cast<std::size_t>(originalStepCount));
    for (int i = 1; i <= originalStepCount; ++i) grid.push_back(schedule::roundedToInt(c * i, "timestep") - 1);
    if (strength) {
        const float kept = *strength * static_cast<float>(grid.size());
        // Written as a negated range test so that a NaN strength is rejected too.
        if (!(kept >= 0.0f && kept <= static_cast<float>(grid.size()))) {
            throw SchedulerError(SchedulerError::Kind::invalidArgument,
                                 std::string(name) + ": strength " + std::to_string(*strength) +
                                     " is not between 0 and 1");
        }
        // Cuts from the noisy end: strength 0.5 on 50 entries keeps 25, so the highest timestep
        // falls from 999 to 499.
        grid.resize(static_cast<std::size_t>(kept));
    }

    // The walk from the top never takes index 0, so the grid needs an entry more than the steps.
    const std::size_t steps = static_cast<std::size_t>(stepCount);
    // Also catches a grid emptied by a small strength, before grid.size() - 1 could wrap around.
    if (grid.size() <= steps) throw SchedulerError::unsupportedStepCount(name, stepCount);
    const std::size_t skip = grid.size() / steps;
    // With 50 entries and 4 steps, skip is 12 and indices 49, 37, 25, 13 give timesteps 999, 759,
    // 519, 279. The min stops the unsigned index from wrapping below 0.
    for (std::size_t index = grid.size() - 1; index > 0 && timeSteps_.size() < steps; index -= std::min(skip, index)) {
        timeSteps_.push_back(grid[index]);
    }
    if (timeSteps_.size() < steps) throw SchedulerError::unsupportedStepCount(name, stepCount);

    const int count = static_cast<int>(timeSteps_.size());
    inferenceStepCount_ = count - 1;
    // The product truncates: 4 timesteps at strength 0.2 give 0.8, hence 0, and the count becomes
    // 2 instead of 3.
    if (strength && static_cast<long long>(*strength * static_cast<float>(count)) <= 0) inferenceStepCount_ = count - 2;
}

// At timestep 0 cSkip is 1 and cOut is 0, so the sample passes through unchanged; by 999 cSkip is
// almost 0 and cOut almost 1, so the prediction dominates.
LCMScheduler::BoundaryScalings LCMScheduler::boundaryScalings(int timeStep) {
    const double v = timeStep / 0.1;
    const double cSkip = 0.25 / (v * v + 0.25);
    const double cOut = v / std::abs(std::sqrt(v * v + 0.25));
    return {cSkip, cOut};
}

MLShapedArray<float> LCMScheduler::step(const MLShapedArray<float>& output, int timeStep,
                                        const MLShapedArray<float>& sample, RandomGenerator* generator) {
    schedule::requireSameCount(output, sample, name);
    schedule::requireTimeStepWithin(timeStep, alphasCumProd_.size(), name);
    // Depends on the schedule's length, not on the position in it, so only a one-timestep schedule
    // can run without a generator.
    const bool addsNoise = timeSteps_.size() >= 2;
    if (addsNoise && generator == nullptr) {
        throw SchedulerError(SchedulerError::Kind::missingGenerator,
                             std::string(name) + ": a step that adds noise was given no generator");
    }
    const auto index = schedule::firstIndexOf(timeSteps_, timeStep);
    // The last timestep, or one not in the schedule, falls back to 0 and so uses the first entry
    // of alphasCumProd_.
    const int prev = index && *index + 1 < timeSteps_.size() ? timeSteps_[*index + 1] : 0;
    const float alphaT = alphasCumProd_[static_cast<std::size_t>(timeStep)];
    const float alphaPrev = alphasCumProd_[prev > 0 ? static_cast<std::size_t>(prev) : 0];

    const BoundaryScalings scalings = boundaryScalings(timeStep);
    const float cOut = static_cast<float>(scalings.cOut);
    const float cSkip = static_cast<float>(scalings.cSkip);
    const float noiseScale = std::sqrt(1.0f - alphaT);
    const float signalScale = std::sqrt(alphaT);

    MLShapedArray<float> denoised = schedule::uninitialised(output.shape());
    float* __restrict d = denoised.mutableScalars().data();
    const float* __restrict eps = output.scalars().data();
    const float* __restrict x = sample.scalars().data();
    const std::size_t count = output.scalarCount();
    const PredictionType prediction = options_.predictionType;
    for (std::size_t i = 0; i < count; ++i) {
        const float x0 = schedule::denoisedFrom(prediction, eps[i], x[i], signalScale, noiseScale);
        d[i] = cSkip * x[i] + (cOut * x0 + 0.0f);
    }
    modelOutputs_.clear();
    modelOutputs_.push_back(denoised);
    if (!addsNoise) return denoised;

    const MLShapedArray<double> noise = generator->normalShapedArray(output.shape());
    // The squares of keep and add sum to 1, which mixes estimate and noise at the level of prev.
    const float keep = std::sqrt(alphaPrev);
    const float add = std::sqrt(1.0f - alphaPrev);
    MLShapedArray<float> next = schedule::uninitialised(output.shape());
    float* __restrict out = next.mutableScalars().data();
    const double* __restrict n = noise.scalars().data();
    for (std::size_t i = 0; i < count; ++i) out[i] = add * static_cast<float>(n[i]) + (keep * d[i] + 0.0f);
    return next;
}

}  // namespace StableDiffusion

/*
 * Builds a descending run of noise levels for a flow model and moves latents along it with Euler
 * steps. The constructor fills timeSteps_ and sigmas_ side by side, so one index serves both. The
 * step method finds its index from the integer timestep, or from counter_ when the timestep is not
 * in the table, so calls should come in schedule order. Denoised predictions pile up in
 * modelOutputs_, one per step.
 */
#include <StableDiffusion/DiscreteFlowScheduler.h>

#include "schedulers/ScheduleArithmetic.h"

#include <algorithm>
#include <cmath>

namespace StableDiffusion {

namespace {
constexpr const char* name = "DiscreteFlowScheduler";
}

DiscreteFlowScheduler::DiscreteFlowScheduler(int stepCount, int trainStepCount, float shift) {
    schedule::requireStepCount(stepCount, 2, name);
    schedule::requireTrainStepCount(trainStepCount, 2, name);
    // The negated test also turns away NaN, for which a plain shift <= 0 would be false.
    if (!(shift > 0.0f && std::isfinite(shift))) {
        throw SchedulerError(SchedulerError::Kind::invalidArgument,
                             std::string(name) + ": shift " + std::to_string(shift) +
                                 " is not a positive number");
    }
    trainStepCount_ = trainStepCount;
    inferenceStepCount_ = stepCount;
    trainSteps_ = static_cast<float>(trainStepCount);
    shift_ = shift;

    const std::vector<float> grid =
        linspace(1.0f, trainSteps_, static_cast<int>(schedule::truncatedToInt(trainSteps_, "training steps")));
    const float sigmaMin = shifted(grid.front() / trainSteps_);
    const float sigmaMax = shifted(grid.back() / trainSteps_);
    const std::vector<float> r = linspace(sigmaMin, sigmaMax, stepCount);
    // The grid runs from the lowest level up, so it is walked backwards to put the noisiest step
    // first.
    for (auto value = r.rbegin(); value != r.rend(); ++value) {
        const float scaled = *value * trainSteps_;
        timeSteps_.push_back(static_cast<int>(schedule::truncatedToInt(scaled, "timestep")));
        // The grid's ends are already shifted; shifting again is what the trained models expect.
        sigmas_.push_back(shifted(scaled / trainSteps_));
    }
}

float DiscreteFlowScheduler::shifted(float s) const {
    if (shift_ == 1.0f) return s;
    return (shift_ * s) / ((shift_ - 1.0f) * s + 1.0f);
}

std::vector<float> DiscreteFlowScheduler::calculateFloatTimesteps(std::optional<float> strength) const {
    std::vector<float> timesteps;
    timesteps.reserve(sigmas_.size());
    for (float sigma : sigmas_) timesteps.push_back(sigma * trainSteps_);
    if (!strength) return timesteps;
    const schedule::PartialRun run = schedule::partialRun(*strength, inferenceStepCount_);
    const auto start = static_cast<std::size_t>(std::max(run.startStep, 0LL));
    // A start at or past the end leaves nothing to run; forming the iterator range below would
    // then overrun the vector.
    if (start >= timesteps.size()) return {};
    return {timesteps.begin() + static_cast<std::ptrdiff_t>(start), timesteps.end()};
}

MLShapedArray<float> DiscreteFlowScheduler::step(const MLShapedArray<float>& output, int timeStep,
                                                 const MLShapedArray<float>& sample, RandomGenerator*) {
    schedule::requireSameCount(output, sample, name);
    // The fallback index is the number of steps taken so far, which the range check below has to
    // cover as well.
    const std::size_t k = schedule::firstIndexOf(timeSteps_, timeStep).value_or(static_cast<std::size_t>(counter_));
    if (k >= sigmas_.size()) {
        throw SchedulerError(SchedulerError::Kind::stepOutOfOrder,
                             std::string(name) + ": step " + std::to_string(counter_ + 1) + " of " +
                                 std::to_string(sigmas_.size()) + " at an unknown timestep " +
                                 std::to_string(timeStep));
    }
    const float sigma = sigmas_[k];
    // The last step moves by +sigma rather than down to zero; the pipelines decode the denoised
    // sample, so the returned latents of that step never reach an image.
    const float dt = k + 1 < sigmas_.size() ? sigmas_[k + 1] - sigma : sigma;

    MLShapedArray<float> denoised = schedule::uninitialised(output.shape());
    MLShapedArray<float> next = schedule::uninitialised(output.shape());
    float* __restrict d = denoised.mutableScalars().data();
    float* __restrict out = next.mutableScalars().data();
    const float* __restrict v = output.scalars().data();
    const float* __restrict x = sample.scalars().data();
    for (std::size_t i = 0; i < output.scalarCount(); ++i) {
        d[i] = x[i] - sigma * v[i];
        // Since x - d is sigma * v, the quotient gives back v up to rounding, and the update
        // amounts to x + dt * v.
        out[i] = x[i] + dt * ((x[i] - d[i]) / sigma);
    }

    modelOutputs_.push_back(std::move(denoised));
    ++counter_;
    return next;
}

}  // namespace StableDiffusion

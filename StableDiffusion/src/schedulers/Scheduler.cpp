#include <StableDiffusion/Scheduler.h>

#include "schedulers/ScheduleArithmetic.h"

#include <algorithm>
#include <cmath>

namespace StableDiffusion {

SchedulerError SchedulerError::unsupportedStepCount(const std::string& scheduler, long long stepCount) {
    return SchedulerError(Kind::unsupportedStepCount,
                          scheduler + " cannot run " + std::to_string(stepCount) +
                              (stepCount == 1 ? " step" : " steps"));
}

std::vector<float> linspace(float start, float end, int count) {
    if (count < 0) {
        throw SchedulerError(SchedulerError::Kind::invalidArgument,
                             "linspace: negative count " + std::to_string(count));
    }
    const float step = (end - start) / static_cast<float>(count - 1);
    std::vector<float> values(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = step * static_cast<float>(i) + start;
    return values;
}

std::vector<float> makeBetas(BetaSchedule schedule, int count, float betaStart, float betaEnd) {
    if (schedule == BetaSchedule::linear) return linspace(betaStart, betaEnd, count);
    std::vector<float> betas = linspace(std::sqrt(betaStart), std::sqrt(betaEnd), count);
    for (float& v : betas) v = v * v;
    return betas;
}

MLShapedArray<float> weightedSum(std::span<const double> weights,
                                 std::span<const MLShapedArray<float>> values) {
    using Kind = SchedulerError::Kind;
    if (values.empty()) throw SchedulerError(Kind::mismatchedArrays, "weightedSum: no values");
    if (weights.size() < values.size()) {
        throw SchedulerError(Kind::mismatchedArrays,
                             "weightedSum: " + std::to_string(weights.size()) + " weights for " +
                                 std::to_string(values.size()) + " values");
    }
    const std::size_t count = values[0].scalarCount();
    std::vector<float> narrowed(values.size());
    std::vector<const float*> inputs(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (values[k].scalarCount() != count) {
            throw SchedulerError(Kind::mismatchedArrays,
                                 "weightedSum: value " + describeShape(values[k].shape()) +
                                     " does not match " + describeShape(values[0].shape()));
        }
        narrowed[k] = static_cast<float>(weights[k]);
        inputs[k] = values[k].scalars().data();
    }
    MLShapedArray<float> result = schedule::uninitialised(values[0].shape());
    float* out = result.mutableScalars().data();
    schedule::forEachBlock(count, [&](std::size_t offset, std::size_t length) {
        schedule::accumulateTerms(out + offset, narrowed, inputs, offset, length);
    });
    return result;
}

MLShapedArray<float> weightedSum(std::initializer_list<double> weights,
                                 std::initializer_list<MLShapedArray<float>> values) {
    return weightedSum(std::span<const double>(weights.begin(), weights.size()),
                       std::span<const MLShapedArray<float>>(values.begin(), values.size()));
}

std::vector<float> rescaleZeroTerminalSNR(const std::vector<float>& betas) {
    if (betas.size() < 2) return betas;
    const std::vector<float> cumulative = schedule::cumulativeProduct(schedule::alphasOf(betas));
    std::vector<float> root(cumulative.size());
    for (std::size_t i = 0; i < root.size(); ++i) root[i] = std::sqrt(cumulative[i]);
    // Shift the last root to 0, then scale so the first keeps its value.
    const float first = root.front();
    const float last = root.back();
    const float scale = first / (first - last);
    for (float& r : root) r = (r - last) * scale;
    std::vector<float> rescaled(root.size());
    float previous = 0.0f;
    for (std::size_t i = 0; i < root.size(); ++i) {
        const float product = root[i] * root[i];
        const float alpha = i == 0 ? product : product / previous;
        rescaled[i] = 1.0f - alpha;
        previous = product;
    }
    return rescaled;
}

void Scheduler::makeTrainingTables(BetaSchedule schedule, int trainStepCount, float betaStart, float betaEnd,
                                   const SchedulerOptions& options) {
    trainStepCount_ = trainStepCount;
    options_ = options;
    betas_ = makeBetas(schedule, trainStepCount, betaStart, betaEnd);
    if (options.zeroTerminalSNR) betas_ = rescaleZeroTerminalSNR(betas_);
    alphas_ = schedule::alphasOf(betas_);
    alphasCumProd_ = schedule::cumulativeProduct(alphas_);
}

MLShapedArray<float> Scheduler::scaleModelInput(const MLShapedArray<float>& sample, int) const { return sample; }

std::vector<int> Scheduler::calculateTimesteps(std::optional<float> strength) const {
    if (!strength) return timeSteps_;
    const schedule::PartialRun run = schedule::partialRun(*strength, inferenceStepCount_);
    // The skipped share is counted in inference steps, not list entries: a schedule with more
    // entries than steps (PNDM repeats one) keeps its tail even when the strength runs no step.
    const auto skipped = static_cast<std::size_t>(std::max(run.startStep, 0LL));
    if (skipped >= timeSteps_.size()) return {};
    return {timeSteps_.begin() + static_cast<std::ptrdiff_t>(skipped), timeSteps_.end()};
}

MLShapedArray<float> Scheduler::takeUnconditionedOutput(const char* name, const MLShapedArray<float>& output) {
    if (!unconditionedOutput_) {
        throw SchedulerError(SchedulerError::Kind::stepOutOfOrder,
                             std::string(name) + ": a step was given no unconditioned prediction");
    }
    MLShapedArray<float> taken = std::move(*unconditionedOutput_);
    unconditionedOutput_.reset();
    if (taken.scalarCount() != output.scalarCount()) {
        throw SchedulerError(SchedulerError::Kind::mismatchedArrays,
                             std::string(name) + ": the unconditioned prediction has " + std::to_string(taken.scalarCount()) +
                                 " values, the guided one " + std::to_string(output.scalarCount()));
    }
    return taken;
}

int Scheduler::stepsIn(const std::vector<int>& runTimeSteps) const {
    const std::size_t offset = timeSteps_.size() - std::min(runTimeSteps.size(), timeSteps_.size());
    int steps = 0;
    for (std::size_t k = 0; k < runTimeSteps.size(); ++k) steps += completesStep(offset + k) ? 1 : 0;
    return steps;
}

std::vector<MLShapedArray<float>> Scheduler::addNoise(const MLShapedArray<float>& originalSample,
                                                      std::span<const MLShapedArray<float>> noise,
                                                      float strength) const {
    const schedule::PartialRun run = schedule::partialRun(strength, inferenceStepCount_);
    const long long startStep = std::max(run.startStep, 0LL);

    const auto& acp = alphasCumProd_;
    // Past the end of the list no step runs: the sample stays at the lowest noise level.
    float a = acp.empty() ? 0.0f : acp.front();
    if (startStep < static_cast<long long>(timeSteps_.size())) {
        const int t = timeSteps_[static_cast<std::size_t>(startStep)];
        if (t < 0) {
            a = 0.0f;
        } else if (static_cast<std::size_t>(t) < acp.size()) {
            a = acp[static_cast<std::size_t>(t)];
        } else {
            a = acp.empty() ? 0.0f : acp.back();
        }
    }
    const double sa = std::sqrt(a);
    const double sb = std::sqrt(1.0f - a);

    std::vector<MLShapedArray<float>> noised;
    noised.reserve(noise.size());
    for (const auto& n : noise) noised.push_back(weightedSum({sa, sb}, {originalSample, n}));
    return noised;
}

}  // namespace StableDiffusion

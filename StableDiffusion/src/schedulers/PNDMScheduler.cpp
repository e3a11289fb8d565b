#include <StableDiffusion/PNDMScheduler.h>

#include "schedulers/ScheduleArithmetic.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace StableDiffusion {

namespace {
constexpr const char* name = "PNDMScheduler";
}

PNDMScheduler::PNDMScheduler(int stepCount, int trainStepCount, BetaSchedule betaSchedule,
                             float betaStart, float betaEnd) {
    if (stepCount < 2) throw SchedulerError::unsupportedStepCount(name, stepCount);
    schedule::requireTrainStepCount(trainStepCount, 1, name);
    trainStepCount_ = trainStepCount;
    inferenceStepCount_ = stepCount;
    betas_ = makeBetas(betaSchedule, trainStepCount, betaStart, betaEnd);
    alphas_ = schedule::alphasOf(betas_);
    alphasCumProd_ = schedule::cumulativeProduct(alphas_);
    auto levels = schedule::noiseLevelsOf(alphasCumProd_);
    alpha_t_ = std::move(levels.alpha);
    sigma_t_ = std::move(levels.sigma);
    lambda_t_ = std::move(levels.lambda);

    const int ratio = trainStepCount / stepCount;
    std::vector<int> forward(static_cast<std::size_t>(stepCount));
    for (int i = 0; i < stepCount; ++i) {
        forward[static_cast<std::size_t>(i)] =
            schedule::roundedToInt(static_cast<float>(ratio) * static_cast<float>(i), "timestep") + 1;
    }
    // The second-to-last forward entry runs twice: once for the Euler step, once for its refinement.
    forward.insert(forward.end() - 1, forward[forward.size() - 2]);
    timeSteps_.assign(forward.rbegin(), forward.rend());
    schedule::requireTimeStepsWithin(timeSteps_, trainStepCount, name, stepCount);
}

MLShapedArray<float> PNDMScheduler::step(const MLShapedArray<float>& output, int timeStep,
                                         const MLShapedArray<float>& sample, RandomGenerator*) {
    schedule::requireSameCount(output, sample, name);
    const int ratio = trainStepCount_ / inferenceStepCount_;
    int prev = timeStep - ratio;
    int t = timeStep;
    if (counter_ == 1) {
        if (!currentSample_) {
            throw SchedulerError(SchedulerError::Kind::stepOutOfOrder,
                                 "PNDMScheduler: the warm-up correction has no saved sample");
        }
        prev = timeStep;
        t = timeStep + ratio;
    }
    schedule::requireTimeStepWithin(t, alphasCumProd_.size(), name);
    schedule::requireTimeStepWithin(std::max(prev, 0), alphasCumProd_.size(), name);

    if (counter_ != 1) {
        if (ets_.size() > 3) ets_.erase(ets_.begin(), ets_.end() - 3);
        ets_.push_back(output);
    }

    // The blended output e as weights over at most four arrays, newest first.
    std::array<float, 4> eWeights{};
    std::array<const float*, 4> eInputs{};
    std::size_t terms = 0;
    auto term = [&](double weight, const MLShapedArray<float>& value) {
        eWeights[terms] = static_cast<float>(weight);
        eInputs[terms] = value.scalars().data();
        ++terms;
    };
    const MLShapedArray<float>* s = &sample;
    std::optional<MLShapedArray<float>> savedSample;
    const std::size_t n = ets_.size();
    if (n == 1 && counter_ == 0) {
        currentSample_ = sample;
    } else if (n == 1) {
        term(0.5, output);
        term(0.5, ets_[0]);
        savedSample = std::move(currentSample_);
        currentSample_.reset();
        schedule::requireSameCount(output, *savedSample, name);
        s = &*savedSample;
    } else if (n == 2) {
        term(1.5, ets_[1]);
        term(-0.5, ets_[0]);
    } else if (n == 3) {
        term(23.0 / 12.0, ets_[2]);
        term(-16.0 / 12.0, ets_[1]);
        term(5.0 / 12.0, ets_[0]);
    } else {
        term(55.0 / 24.0, ets_[3]);
        term(-59.0 / 24.0, ets_[2]);
        term(37.0 / 24.0, ets_[1]);
        term(-9.0 / 24.0, ets_[0]);
    }
    const bool blendIsOutput = n == 1 && counter_ == 0;  // the Euler step uses the output as is

    const float a = alphasCumProd_[static_cast<std::size_t>(t)];
    const float b = alphasCumProd_[static_cast<std::size_t>(std::max(prev, 0))];
    const float sampleCoeff = std::sqrt(b / a);
    const float denominator = a * std::sqrt(1.0f - b) + std::sqrt(b * (a * (1.0f - a)));
    const float outputCoeff = -(b - a) / denominator;
    const float alpha = alpha_t_[static_cast<std::size_t>(t)];
    const float sigma = sigma_t_[static_cast<std::size_t>(t)];

    MLShapedArray<float> denoised = schedule::uninitialised(output.shape());
    MLShapedArray<float> next = schedule::uninitialised(output.shape());
    float* __restrict x0 = denoised.mutableScalars().data();
    float* __restrict out = next.mutableScalars().data();
    const float* __restrict current = s->scalars().data();
    const float* __restrict plain = output.scalars().data();
    const std::span<const float> weights(eWeights.data(), terms);
    const std::span<const float* const> inputs(eInputs.data(), terms);

    schedule::forEachBlock(output.scalarCount(), [&](std::size_t offset, auto length) {
        float blended[schedule::blockSize];
        const float* e = plain + offset;
        if (!blendIsOutput) {
            schedule::accumulateTerms(blended, weights, inputs, offset, length);
            e = blended;
        }
        const float* x = current + offset;
        float* d = x0 + offset;
        float* r = out + offset;
        for (std::size_t j = 0; j < length; ++j) d[j] = (x[j] - sigma * e[j]) / alpha;
        for (std::size_t j = 0; j < length; ++j) r[j] = outputCoeff * e[j] + (sampleCoeff * x[j] + 0.0f);
    });

    modelOutputs_.push_back(std::move(denoised));
    ++counter_;
    return next;
}

}  // namespace StableDiffusion

/*
 * Walks a sample down the noise schedule with a linear multistep rule over up to four kept model
 * outputs, warmed up by an Euler step and its averaged correction. The constructor builds the
 * noise tables and the descending timesteps; step() picks its formula from counter_ and the length
 * of ets_, so calls must follow that list in order. Each call gathers the history into a Blend and
 * the table entries into an Update, whose single loop writes both the denoised prediction and the
 * next sample.
 */
#include <StableDiffusion/PNDMScheduler.h>

#include "schedulers/ScheduleArithmetic.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace StableDiffusion {

namespace {

constexpr const char* name = "PNDMScheduler";

// Holds bare pointers into the arrays given to add(), so those arrays must stay alive and unmoved
// until Update::run has finished. Four terms are the most that fit.
struct Blend {
    std::array<float, 4> weights{};
    std::array<const float*, 4> inputs{};
    int terms = 0;

    void add(double weight, const MLShapedArray<float>& value) {
        weights[static_cast<std::size_t>(terms)] = static_cast<float>(weight);
        inputs[static_cast<std::size_t>(terms)] = value.scalars().data();
        ++terms;
    }
};

struct Update {
    float sigma, alpha, sampleCoeff, outputCoeff;
    // A v-predicting model's blend is turned into noise at the step's own timestep:
    // ε = √ᾱ × v + √(1 − ᾱ) × x.
    bool fromV = false;

    // One pass over every element: the blend e (rounded as successive a·x + y passes over zeros),
    // the denoised prediction (x − sigma × e) / alpha and the next sample
    // sampleCoeff × x + outputCoeff × e.
    template <int Terms>
    void run(std::size_t count, const float* __restrict e0, const float* __restrict e1,
             const float* __restrict e2, const float* __restrict e3, const std::array<float, 4>& w,
             const float* __restrict x, float* __restrict x0, float* __restrict next) const {
        const float w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
        for (std::size_t i = 0; i < count; ++i) {
            float e;
            // Terms is fixed at compile time, so the pointers beyond it, which Blend leaves null,
            // are not read.
            if constexpr (Terms == 0) {
                e = e0[i];
            } else {
                e = w0 * e0[i] + 0.0f;
                e = w1 * e1[i] + e;
                if constexpr (Terms > 2) e = w2 * e2[i] + e;
                if constexpr (Terms > 3) e = w3 * e3[i] + e;
            }
            if (fromV) e = alpha * e + sigma * x[i];
            x0[i] = (x[i] - sigma * e) / alpha;
            next[i] = outputCoeff * e + (sampleCoeff * x[i] + 0.0f);
        }
    }
};

}  // namespace

PNDMScheduler::PNDMScheduler(int stepCount, int trainStepCount, BetaSchedule betaSchedule,
                             float betaStart, float betaEnd, const SchedulerOptions& options) {
    // At least two steps, because the repeated entry below is read at size − 2.
    schedule::requireStepCount(stepCount, 2, name);
    schedule::requireTrainStepCount(trainStepCount, 1, name);
    makeTrainingTables(betaSchedule, trainStepCount, betaStart, betaEnd, options);
    // Replaced before the level tables are derived from it: a product of 0 would make alpha 0,
    // which step() divides by, and lambda −∞.
    if (options.zeroTerminalSNR) alphasCumProd_.back() = schedule::zeroTerminalProduct;
    inferenceStepCount_ = stepCount;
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
    // One entry more than stepCount. For 4 steps of 1000 the ratio is 250, forward becomes 1, 251,
    // 501, 501, 751, and the run is 751, 501, 501, 251, 1.
    timeSteps_.assign(forward.rbegin(), forward.rend());
    // With as many inference as training steps the ratio is 1 and the first timestep equals
    // trainStepCount, one past the tables, so it is refused here.
    schedule::requireTimeStepsWithin(timeSteps_, trainStepCount, name, stepCount);
}

MLShapedArray<float> PNDMScheduler::step(const MLShapedArray<float>& output, int timeStep,
                                         const MLShapedArray<float>& sample, RandomGenerator*) {
    schedule::requireSameCount(output, sample, name);
    const int ratio = trainStepCount_ / inferenceStepCount_;
    int prev = timeStep - ratio;
    int t = timeStep;
    // The second call redoes the first move from its start. In the run 751, 501, 501, … it arrives
    // with 501, so t goes back up to 751 and prev is 501 itself.
    if (counter_ == 1) {
        if (!currentSample_) {
            throw SchedulerError(SchedulerError::Kind::stepOutOfOrder,
                                 "PNDMScheduler: the warm-up correction has no saved sample");
        }
        schedule::requireSameCount(output, *currentSample_, name);
        prev = timeStep;
        t = timeStep + ratio;
    }
    schedule::requireTimeStepWithin(t, alphasCumProd_.size(), name);
    // The run ends at timestep 1, where prev drops below 0 (1 − 250 = −249); table entry 0 stands
    // in for it.
    schedule::requireTimeStepWithin(std::max(prev, 0), alphasCumProd_.size(), name);

    // The correction's output stays out of the history, since the third call evaluates the same
    // timestep again and stores that output. Trimming to three before the push caps ets_ at four,
    // the longest formula.
    if (counter_ != 1) {
        if (ets_.size() > 3) ets_.erase(ets_.begin(), ets_.end() - 3);
        ets_.push_back(output);
    }

    // The blended output e as weights over at most four arrays, newest first; no terms means the
    // output itself (the Euler step).
    Blend blend;
    const MLShapedArray<float>* s = &sample;
    std::optional<MLShapedArray<float>> savedSample;
    const std::size_t n = ets_.size();
    if (n == 1 && counter_ == 0) {
        blend.inputs[0] = output.scalars().data();
        currentSample_ = sample;
    } else if (n == 1) {
        blend.add(0.5, output);
        blend.add(0.5, ets_[0]);
        // A moved-from optional still counts as filled, so reset() is what marks the saved sample
        // as spent. savedSample keeps the array alive while s points at it.
        savedSample = std::move(currentSample_);
        currentSample_.reset();
        s = &*savedSample;
    } else if (n == 2) {
        // In each multistep formula the weights add up to 1, so a constant output blends to
        // itself: 1.5 − 0.5, (23 − 16 + 5) / 12, (55 − 59 + 37 − 9) / 24.
        blend.add(1.5, ets_[1]);
        blend.add(-0.5, ets_[0]);
    } else if (n == 3) {
        blend.add(23.0 / 12.0, ets_[2]);
        blend.add(-16.0 / 12.0, ets_[1]);
        blend.add(5.0 / 12.0, ets_[0]);
    } else {
        blend.add(55.0 / 24.0, ets_[3]);
        blend.add(-59.0 / 24.0, ets_[2]);
        blend.add(37.0 / 24.0, ets_[1]);
        blend.add(-9.0 / 24.0, ets_[0]);
    }

    Update update;
    const float a = alphasCumProd_[static_cast<std::size_t>(t)];
    const float b = alphasCumProd_[static_cast<std::size_t>(std::max(prev, 0))];
    // Equal to √b × denoised + √(1 − b) × e, gathered by x and e. With a = 0.25 and b = 0.64 the
    // next sample is 1.6 × x − 0.786 × e.
    update.sampleCoeff = std::sqrt(b / a);
    const float denominator = a * std::sqrt(1.0f - b) + std::sqrt(b * (a * (1.0f - a)));
    update.outputCoeff = -(b - a) / denominator;
    update.alpha = alpha_t_[static_cast<std::size_t>(t)];
    update.sigma = sigma_t_[static_cast<std::size_t>(t)];
    update.fromV = options_.predictionType == PredictionType::v;

    MLShapedArray<float> denoised = schedule::uninitialised(output.shape());
    MLShapedArray<float> next = schedule::uninitialised(output.shape());
    float* x0 = denoised.mutableScalars().data();
    float* out = next.mutableScalars().data();
    const float* x = s->scalars().data();
    const std::size_t count = output.scalarCount();
    const auto& in = blend.inputs;
    const auto& w = blend.weights;
    switch (blend.terms) {
        case 0: update.run<0>(count, in[0], in[1], in[2], in[3], w, x, x0, out); break;
        case 2: update.run<2>(count, in[0], in[1], in[2], in[3], w, x, x0, out); break;
        case 3: update.run<3>(count, in[0], in[1], in[2], in[3], w, x, x0, out); break;
        default: update.run<4>(count, in[0], in[1], in[2], in[3], w, x, x0, out); break;
    }

    modelOutputs_.push_back(std::move(denoised));
    ++counter_;
    return next;
}

}  // namespace StableDiffusion

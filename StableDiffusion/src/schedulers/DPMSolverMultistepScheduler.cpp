/*
 * Steps a sample with second-order multistep DPM-Solver++, predicting the denoised image and
 * reusing the prediction of the step before. The constructor fills tables of alpha, sigma and
 * lambda = log(alpha / sigma), from which step() takes its weights. These tables are indexed by
 * training timestep for the plain spacings, but by position in the run for Karras spacing and for
 * sigma schedules. step() must be called in run order, since it relies on the last stored
 * prediction, and it drops to first order where there is no usable one.
 */
#include <StableDiffusion/DPMSolverMultistepScheduler.h>

#include <StableDiffusion/SigmaSchedules.h>

#include "schedulers/ScheduleArithmetic.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace StableDiffusion {

namespace {

constexpr const char* name = "DPMSolverMultistepScheduler";

// Takes n + 1 even points from 0 to T − 1, highest first, and leaves out the 0. T = 1000 and n = 3
// give 999, 666, 333.
std::vector<int> linspaceTimeSteps(int n, int T) {
    const std::vector<float> v = linspace(0.0f, static_cast<float>(T - 1), n + 1);
    std::vector<int> steps;
    steps.reserve(static_cast<std::size_t>(n));
    for (int k = n; k >= 1; --k) steps.push_back(schedule::roundedToInt(v[static_cast<std::size_t>(k)], "timestep"));
    return steps;
}

// Multiples of a whole-number stride, shifted by one: T = 1000 and n = 20 give a stride of 999 /
// 21 = 47 and the steps 941, 894, down to 48.
std::vector<int> leadingTimeSteps(int n, int T) {
    const int ratio = (T - 1) / (n + 1);
    std::vector<int> steps;
    steps.reserve(static_cast<std::size_t>(n));
    for (int k = n; k >= 1; --k) steps.push_back(k * ratio + 1);
    return steps;
}

}  // namespace

DPMSolverMultistepScheduler::DPMSolverMultistepScheduler(int stepCount, int trainStepCount,
                                                         BetaSchedule betaSchedule,
                                                         TimeStepSpacing timeStepSpacing,
                                                         float betaStart, float betaEnd,
                                                         const SchedulerOptions& options) {
    const int minimum = timeStepSpacing == TimeStepSpacing::karras ? 2 : 1;
    schedule::requireStepCount(stepCount, minimum, name);
    schedule::requireTrainStepCount(trainStepCount, 2, name);
    makeTrainingTables(betaSchedule, trainStepCount, betaStart, betaEnd, options);
    // A zero-terminal-SNR schedule keeps a trace of signal at its last timestep, so that its
    // noise level stays finite.
    if (options.zeroTerminalSNR) alphasCumProd_.back() = schedule::zeroTerminalProduct;
    // Holds the requested count for now; a sigma schedule replaces it with the number of steps it
    // really has.
    inferenceStepCount_ = stepCount;

    // These spacings bring their own levels and fill the tables by position, so none of the code
    // below applies to them.
    if (isSigmaSchedule(timeStepSpacing)) {
        takeSigmaSchedule(timeStepSpacing, stepCount, betaSchedule, betaStart, betaEnd);
        return;
    }

    if (timeStepSpacing != TimeStepSpacing::karras) {
        switch (timeStepSpacing) {
            case TimeStepSpacing::leading: timeSteps_ = leadingTimeSteps(stepCount, trainStepCount); break;
            case TimeStepSpacing::trailing: timeSteps_ = schedule::trailingTimeSteps(stepCount, trainStepCount); break;
            default: timeSteps_ = linspaceTimeSteps(stepCount, trainStepCount); break;
        }
        // The run needs exactly as many timesteps as requested, so a spacing that produced another
        // number is refused.
        if (timeSteps_.size() != static_cast<std::size_t>(stepCount)) throw SchedulerError::unsupportedStepCount(name, stepCount);
        // One entry per training timestep, read after the last product has been adjusted for zero
        // terminal SNR.
        auto levels = schedule::noiseLevelsOf(alphasCumProd_);
        alpha_t_ = std::move(levels.alpha);
        sigma_t_ = std::move(levels.sigma);
        lambda_t_ = std::move(levels.lambda);
        schedule::requireTimeStepsWithin(timeSteps_, trainStepCount, name, stepCount);
        return;
    }

    const std::size_t T = alphasCumProd_.size();
    std::vector<float> trainingSigmas(T);
    std::vector<float> logSigmas(T);
    for (std::size_t i = 0; i < T; ++i) {
        const float reciprocal = 1.0f / alphasCumProd_[i];
        // σ = √((1 − ᾱ) / ᾱ): a product of 0.2 gives √(0.8 × 5) = 2.
        trainingSigmas[i] = std::sqrt((1.0f - alphasCumProd_[i]) * (reciprocal - 0.0f));
        logSigmas[i] = std::log(trainingSigmas[i]);
    }
    const float inverseRho = 1.0f / 7.0f;
    const float minInvRho = std::pow(trainingSigmas.front(), inverseRho);
    const float maxInvRho = std::pow(trainingSigmas.back(), inverseRho);
    const std::vector<float> ramp = linspace(0.0f, 1.0f, stepCount);
    std::vector<float> sigmas(ramp.size());
    for (std::size_t k = 0; k < ramp.size(); ++k) {
        // Even steps in σ^(1/7) crowd the levels toward the low end. Between 128 and 1 the middle
        // of the ramp is 1.5⁷ ≈ 17.1, where an even spacing would have 64.5.
        sigmas[k] = std::pow(maxInvRho + (minInvRho - maxInvRho) * ramp[k], 7.0f);
        timeSteps_.push_back(sigmaToT(sigmas[k], logSigmas));
    }
    sigmas.push_back(sigmas.back());
    for (float sigma : sigmas) {
        const float alpha = 1.0f / std::sqrt(sigma * sigma + 1.0f);
        // alpha² + sigma² = 1 for each entry, so the sample keeps unit variance at any level.
        alpha_t_.push_back(alpha);
        sigma_t_.push_back(sigma * alpha);
    }
    lambda_t_ = schedule::lambdasOf(alpha_t_, sigma_t_);
    usingKarrasSigmas_ = true;
}

// Fills the tables from a list of levels, in which the last one is a destination and not a step.
// Called once from the constructor while the tables are still empty, since it appends to them.
void DPMSolverMultistepScheduler::takeSigmaSchedule(TimeStepSpacing spacing, int stepCount, BetaSchedule betaSchedule,
                                                    float betaStart, float betaEnd) {
    const DiscreteModelSigmas model(betaSchedule, trainStepCount_, betaStart, betaEnd, options_.zeroTerminalSNR);
    const std::vector<float> levels = sigmaSchedule(spacing, model, stepCount);
    if (levels.size() < 2) throw SchedulerError::unsupportedStepCount(name, stepCount);
    // The schedule may return a different number of levels than was asked for, so the count
    // follows the list.
    inferenceStepCount_ = static_cast<int>(levels.size() - 1);
    // One table entry per level, the sample kept at unit variance: alpha = 1 / √(σ² + 1). A last
    // level of 0 has lambda = +∞, and the step onto it returns the denoised sample.
    for (std::size_t k = 0; k < levels.size(); ++k) {
        const float level = levels[k];
        const float alpha = 1.0f / std::sqrt(level * level + 1.0f);
        alpha_t_.push_back(alpha);
        sigma_t_.push_back(level * alpha);
        // The last level gets no timestep, as the model is never called there. That leaves the
        // tables one entry longer than timeSteps_.
        if (k + 1 < levels.size()) timeSteps_.push_back(model.nearestTimeStep(level));
    }
    lambda_t_ = schedule::lambdasOf(alpha_t_, sigma_t_);
    levels_ = levels;
    // A run from the model's highest level starts from pure noise, whose unit variance the
    // sample already has; one from a lower level holds noise of σ alone, scaled as the sample is.
    const float first = levels.front();
    // A lower first level of 0.75 has alpha = 0.8, so its noise is scaled by 0.6.
    initNoiseSigma_ = startsFromPureNoise(first, model) ? 1.0f : first * alpha_t_.front();
    usingSigmaSchedule_ = true;
}

std::vector<MLShapedArray<float>> DPMSolverMultistepScheduler::addNoise(const MLShapedArray<float>& originalSample,
                                                                        std::span<const MLShapedArray<float>> noise,
                                                                        float strength) const {
    if (!usingSigmaSchedule_) return Scheduler::addNoise(originalSample, noise, strength);
    const schedule::PartialRun run = schedule::partialRun(strength, inferenceStepCount_);
    const auto start = static_cast<std::size_t>(std::clamp<long long>(run.startStep, 0, inferenceStepCount_));
    // A start equal to the step count is still a valid index, because the tables have one more
    // entry than there are steps. Where that last level is 0, the original comes back without
    // noise.
    const double sa = alpha_t_[start];
    const double sb = sigma_t_[start];
    std::vector<MLShapedArray<float>> noised;
    noised.reserve(noise.size());
    for (const auto& n : noise) noised.push_back(weightedSum({sa, sb}, {originalSample, n}));
    return noised;
}

// Finds the fractional training timestep of a level by linear interpolation in log σ. logSigmas
// must rise and hold at least two entries.
int DPMSolverMultistepScheduler::sigmaToT(float sigma, const std::vector<float>& logSigmas) {
    const long long T = static_cast<long long>(logSigmas.size());
    const float ls = std::log(sigma);
    long long low = -1;
    for (float entry : logSigmas) {
        // Counts the entries not above ls, stopping at T − 2 so that the upper neighbour exists.
        if (ls - entry >= 0.0f && low < T - 2) low += 1;
    }
    low = std::max(low, 0LL);
    const long long high = low + 1;
    const float lowLog = logSigmas[static_cast<std::size_t>(low)];
    const float highLog = logSigmas[static_cast<std::size_t>(high)];
    // For logs 0, 1, 2, 3 and ls = 1.25 the neighbours are 1 and 2 and w = 0.25, so t = 0.5 + 0.75
    // = 1.25 and the timestep is 1. The limits below pin levels outside the table to its ends.
    float w = (lowLog - ls) / (lowLog - highLog);
    if (w <= 0.0f) w = 0.0f;
    if (w > 1.0f) w = 1.0f;
    const float t = w * static_cast<float>(high) + (1.0f - w) * static_cast<float>(low);
    return schedule::roundedToInt(t, "Karras timestep");
}

std::size_t DPMSolverMultistepScheduler::tableIndex(int timeStep) const {
    // Karras tables are indexed by position, so the timestep is looked up in the run; a repeated
    // one resolves to its first position.
    if (usingKarrasSigmas_) return schedule::firstIndexOf(timeSteps_, timeStep).value_or(0);
    schedule::requireTimeStepWithin(timeStep, alpha_t_.size(), name);
    return static_cast<std::size_t>(timeStep);
}

MLShapedArray<float> DPMSolverMultistepScheduler::step(const MLShapedArray<float>& output, int timeStep,
                                                       const MLShapedArray<float>& sample, RandomGenerator*) {
    schedule::requireSameCount(output, sample, name);
    const std::size_t n = timeSteps_.size();
    std::size_t stepIndex = 0;
    std::size_t s0 = 0;
    std::size_t t = 0;
    std::size_t s1 = 0;
    bool lowerOrder = true;
    // The first call finds its place by timestep, which lets a run start part-way; after that
    // nextStepIndex_ counts on, whatever timestep is passed.
    if (usingSigmaSchedule_) {
        // Steps are counted by position, as a schedule may name one timestep for several levels.
        // Second order needs an earlier step's prediction; the step onto a level of 0 is first
        // order and lands on the denoised sample.
        stepIndex = nextStepIndex_ ? *nextStepIndex_ : schedule::firstIndexOf(timeSteps_, timeStep).value_or(n);
        if (stepIndex >= n) {
            throw SchedulerError(SchedulerError::Kind::stepOutOfOrder,
                                 std::string(name) + ": timestep " + std::to_string(timeStep) + " is not left in its schedule");
        }
        s0 = stepIndex;
        t = stepIndex + 1;
        lowerOrder = !nextStepIndex_ || stepIndex == 0 || levels_[t] == 0.0f;
        s1 = lowerOrder ? s0 : stepIndex - 1;
        nextStepIndex_ = stepIndex + 1;
    } else {
        const auto found = schedule::firstIndexOf(timeSteps_, timeStep);
        // A timestep that is not in the run is treated as the last step.
        stepIndex = found.value_or(n - 1);
        const bool final = stepIndex == n - 1;
        // The last step has no successor and heads for timestep 0.
        const int prev = final ? 0 : timeSteps_[stepIndex + 1];
        // A second-order step reaches back one timestep, and the first position has none. A later
        // step lands there when the schedule repeats its first timestep (Karras spacing over a
        // zero-terminal-SNR schedule maps its highest noise levels onto the last training step): it
        // runs first order, and as every repeated timestep it passes the sample through.
        lowerOrder = lowerOrderStepped_ < 1 || stepIndex == 0 || (n < 15 && (final || stepIndex + 2 == n));
        // With fewer than 15 steps the last two are first order: a 10-step run uses second order
        // at positions 1 to 7 at most.
        s0 = tableIndex(timeStep);
        t = tableIndex(prev);
        s1 = lowerOrder ? s0 : tableIndex(timeSteps_[stepIndex - 1]);
    }
    const float alpha = alpha_t_[s0];
    const float sigma = sigma_t_[s0];

    // Coefficients in double precision from the single-precision tables; weightedSum narrows them.
    const double h = static_cast<double>(lambda_t_[t]) - lambda_t_[s0];
    const double alphaT = alpha_t_[t];
    // The weight of the sample. For equal entries h = 0, so this is 1 and the weight of the
    // prediction 0, and the sample passes through.
    const double w0 = static_cast<double>(sigma_t_[t]) / sigma_t_[s0];
    // α_t (1 − e^(−h)). For a destination at level 0, h is +∞ and α_t is 1, so this becomes 1 and
    // the sample's weight 0.
    const double w1 = (std::exp(-h) - 1.0) * (-alphaT);
    const float sampleWeight = static_cast<float>(w0);
    const float x0Weight = static_cast<float>(w1);

    MLShapedArray<float> denoised = schedule::uninitialised(output.shape());
    MLShapedArray<float> next = schedule::uninitialised(output.shape());
    float* __restrict x0 = denoised.mutableScalars().data();
    float* __restrict out = next.mutableScalars().data();
    const float* __restrict eps = output.scalars().data();
    const float* __restrict x = sample.scalars().data();
    const std::size_t count = output.scalarCount();
    const PredictionType prediction = options_.predictionType;

    if (lowerOrder) {
        for (std::size_t i = 0; i < count; ++i) {
            const float m0 = schedule::denoisedFrom(prediction, eps[i], x[i], alpha, sigma);
            x0[i] = m0;
            // Adding 0.0f turns a negative zero into a positive one, so dropping it can change the
            // result's bits.
            out[i] = x0Weight * m0 + (sampleWeight * x[i] + 0.0f);
        }
    } else {
        // The new prediction is stored at the end of the step, so the last entry here is still
        // that of the step before.
        const MLShapedArray<float>& older = modelOutputs_.back();
        schedule::requireSameCount(output, older, name);
        const double h0 = static_cast<double>(lambda_t_[s0]) - lambda_t_[s1];
        // Compares the previous step's length in lambda with this one. At equal lengths r0 = 1,
        // and the prediction part becomes w1 × (1.5 m0 − 0.5 m1).
        const double r0 = h0 / h;
        const float d1New = static_cast<float>(1.0 / r0);
        const float d1Old = static_cast<float>(-1.0 / r0);
        // Half of x0Weight before narrowing, applied to the slope between the two predictions.
        const float d1Weight = static_cast<float>((alphaT * -0.5) * (std::exp(-h) - 1.0));
        const float* __restrict m1 = older.scalars().data();
        for (std::size_t i = 0; i < count; ++i) {
            const float m0 = schedule::denoisedFrom(prediction, eps[i], x[i], alpha, sigma);
            x0[i] = m0;
            const float d1 = d1Old * m1[i] + (d1New * m0 + 0.0f);
            out[i] = d1Weight * d1 + (x0Weight * m0 + (sampleWeight * x[i] + 0.0f));
        }
    }

    // Comes after the loop, as older refers to an entry of this list. At most two predictions are
    // kept.
    if (modelOutputs_.size() == 2) modelOutputs_.erase(modelOutputs_.begin());
    modelOutputs_.push_back(std::move(denoised));
    // Stops counting at 2, which is enough to tell whether a step has been taken before.
    if (lowerOrderStepped_ <= 1) ++lowerOrderStepped_;
    return next;
}

}  // namespace StableDiffusion

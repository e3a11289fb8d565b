/*
 * Builds the noise levels and timesteps that the samplers derived from EulerSchedulerBase run on,
 * and takes plain and ancestral Euler steps along them. The constructor either adopts a ready
 * sigma schedule or reads levels off the training table; both ways leave sigmas_ one entry longer
 * than the timestep arrays, the extra one being where the run ends. A step gets its index from
 * stepToTake, turns the network's output into a denoised sample with denoise, and closes with
 * finishStep. The first call is placed by its timestep, and after that nextStepIndex_ alone
 * decides the position.
 */
#include <StableDiffusion/EulerDiscreteScheduler.h>

#include <StableDiffusion/RandomGenerator.h>
#include <StableDiffusion/SigmaSchedules.h>

#include "schedulers/ScheduleArithmetic.h"

#include <algorithm>
#include <cmath>

namespace StableDiffusion {

namespace {

// Linear interpolation of `values` (given at 0, 1, …) at x, in double precision: the value itself
// at a grid point, the end values beyond the ends.
double interpolate(const std::vector<float>& values, double x) {
    // The table must not be empty, or this subtraction wraps around to a huge index.
    const std::size_t last = values.size() - 1;
    // Written as a negation so that NaN ends up here too instead of reaching the index conversion
    // below.
    if (!(x > 0.0)) return values.front();
    if (x >= static_cast<double>(last)) return values.back();
    const auto j = static_cast<std::size_t>(std::floor(x));
    if (x == static_cast<double>(j)) return values[j];
    // With 1.0 at index 2 and 3.0 at index 3, x = 2.25 gives 2.0 * 0.25 + 1.0 = 1.5.
    const double slope = (static_cast<double>(values[j + 1]) - values[j]) / 1.0;
    return slope * (x - static_cast<double>(j)) + values[j];
}

// The fractional timestep whose log noise level `sigma` falls at, between the two training
// timesteps around it.
double sigmaToT(double sigma, const std::vector<float>& logSigmas) {
    // The floor keeps the logarithm finite when sigma is zero.
    const double logSigma = std::log(std::max(sigma, 1e-10));
    const std::size_t count = logSigmas.size();
    std::size_t low = 0;
    // The table rises with the timestep, so the last entry at or below logSigma is the lower
    // neighbour. If none qualifies, low stays 0.
    for (std::size_t j = 0; j < count; ++j) {
        if (logSigma - static_cast<double>(logSigmas[j]) >= 0.0) low = j;
    }
    // Holding low one short of the last entry keeps high inside the table, which therefore needs
    // at least two entries.
    low = std::min(low, count - 2);
    const std::size_t high = low + 1;
    const double lowLog = logSigmas[low];
    const double highLog = logSigmas[high];
    // With log levels 0.0 and 2.0 at timesteps 10 and 11, a logSigma of 0.5 gives w = 0.25 and so
    // timestep 10.25.
    double w = (lowLog - logSigma) / (lowLog - highLog);
    // Levels outside the table would extrapolate; clamping pins them to its first or last
    // timestep.
    w = std::clamp(w, 0.0, 1.0);
    return (1.0 - w) * static_cast<double>(low) + w * static_cast<double>(high);
}

// `count` values from 0 to `end`, evenly spaced, the last exactly `end`.
std::vector<double> evenlySpaced(double end, int count) {
    std::vector<double> values(static_cast<std::size_t>(count), 0.0);
    // A single value stays 0, as the spacing below would divide by zero.
    if (count < 2) return values;
    const double step = end / (count - 1);
    for (int i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = i * step + 0.0;
    // Multiplying the step back up can miss the end by a rounding error, so the end is written
    // outright.
    values.back() = end;
    return values;
}

}  // namespace

// Checks the counts first, then fills the training tables, then the run's levels. The two routes
// through the body are exclusive: the sigma schedules return early, and the other spacings carry
// on to the interpolated levels.
EulerSchedulerBase::EulerSchedulerBase(const char* name, int stepCount, int trainStepCount, BetaSchedule betaSchedule,
                                       TimeStepSpacing timeStepSpacing, float betaStart, float betaEnd,
                                       const SchedulerOptions& options)
    : name_(name) {
    // Karras levels are spread between two distinct extremes, so one step is not enough for them.
    const int minimum = timeStepSpacing == TimeStepSpacing::karras ? 2 : 1;
    schedule::requireStepCount(stepCount, minimum, name);
    schedule::requireTrainStepCount(trainStepCount, 2, name);
    makeTrainingTables(betaSchedule, trainStepCount, betaStart, betaEnd, options);
    alphasCumProd_ = schedule::cumulativeProductInDouble(alphas_);
    // A zero-terminal-SNR schedule keeps a trace of signal at its last timestep, so that its
    // noise level stays finite.
    if (options.zeroTerminalSNR) alphasCumProd_.back() = schedule::zeroTerminalProduct;
    inferenceStepCount_ = stepCount;

    if (isSigmaSchedule(timeStepSpacing)) {
        // The network is given the training timestep nearest each level, and the run takes one
        // step per level, however many the schedule holds.
        const DiscreteModelSigmas model(betaSchedule, trainStepCount, betaStart, betaEnd, options.zeroTerminalSNR);
        // While this table is set, modelTimeStepAt answers with the nearest training timestep. It
        // has to be in place, or cleared again, before the loop below asks for timesteps.
        levelTable_.emplace(model);
        sigmas_ = sigmaSchedule(timeStepSpacing, model, stepCount);
        // One level alone describes no step, because a step needs a level to leave and one to
        // reach.
        if (sigmas_.size() < 2) throw SchedulerError::unsupportedStepCount(name, stepCount);
        // The schedule may hold another number of levels than was asked for, so the step count is
        // taken from what came back.
        inferenceStepCount_ = static_cast<int>(sigmas_.size() - 1);
        // The web UI gives the network each level's fractional timestep and scales the initial
        // noise by the first level; ComfyUI the nearest training timestep and, from the highest
        // level, √(σ² + 1).
        const bool webUI = followsWebUIConventions(timeStepSpacing);
        if (webUI) {
            logSigmas_ = model.logSigmas();
            // Without the table, modelTimeStepAt interpolates in logSigmas_ and returns fractional
            // timesteps.
            levelTable_.reset();
        }
        // Stops before the last level, since the network is not called where the run ends.
        for (std::size_t k = 0; k + 1 < sigmas_.size(); ++k) {
            const float t = modelTimeStepAt(sigmas_[k]);
            modelTimeSteps_.push_back(t);
            timeSteps_.push_back(schedule::roundedToInt(t, "timestep"));
        }
        const float first = sigmas_.front();
        const bool unitNoise = startsFromUnitNoise(timeStepSpacing) || (!webUI && startsFromPureNoise(first, model));
        // With a first level of 14.6 the two scales are √214.16 ≈ 14.634 and 14.6 itself.
        initNoiseSigma_ = unitNoise ? std::sqrt(first * first + 1.0f) : first;
        return;
    }

    const std::size_t T = alphasCumProd_.size();
    std::vector<float> trainingSigmas(T);
    std::vector<float> logSigmas(T);
    for (std::size_t i = 0; i < T; ++i) {
        // A cumulative product of 0.5 gives level 1 and one of 0.2 gives level 2. A product of
        // zero would divide by zero, which is why the terminal one is replaced above.
        trainingSigmas[i] = std::sqrt((1.0f - alphasCumProd_[i]) / alphasCumProd_[i]);
        logSigmas[i] = std::log(trainingSigmas[i]);
    }
    // Kept past construction because modelTimeStepAt needs it for levels that lie between the
    // scheduled ones.
    logSigmas_ = logSigmas;

    // Karras levels run between the extreme levels of the evenly spaced schedule.
    std::vector<double> timeSteps;
    switch (timeStepSpacing) {
        case TimeStepSpacing::linspace:
        case TimeStepSpacing::karras:
        default: {
            timeSteps = evenlySpaced(static_cast<double>(trainStepCount - 1), stepCount);
            // Rounding to single precision here means each level is interpolated at the very value
            // that modelTimeSteps_ will hold.
            for (double& t : timeSteps) t = static_cast<float>(t);
            // The values were made in rising order, while a run goes from the noisiest timestep
            // down.
            std::reverse(timeSteps.begin(), timeSteps.end());
            break;
        }
        case TimeStepSpacing::leading:
            for (int t : schedule::leadingEulerTimeSteps(stepCount, trainStepCount)) timeSteps.push_back(t);
            break;
        case TimeStepSpacing::trailing:
            for (int t : schedule::trailingTimeSteps(stepCount, trainStepCount)) timeSteps.push_back(t);
            break;
    }
    // The spacing helpers can return another number of entries than stepCount, and the arrays
    // below count on one entry per step.
    if (timeSteps.size() != static_cast<std::size_t>(stepCount)) throw SchedulerError::unsupportedStepCount(name, stepCount);
    for (double t : timeSteps) {
        // interpolate would quietly hold such a timestep at the table's end, so it is refused here
        // instead.
        if (t < 0.0 || t > static_cast<double>(trainStepCount - 1)) throw SchedulerError::unsupportedStepCount(name, stepCount);
    }

    std::vector<double> levels;
    levels.reserve(timeSteps.size());
    for (double t : timeSteps) levels.push_back(interpolate(trainingSigmas, t));

    if (timeStepSpacing == TimeStepSpacing::karras) {
        // Levels are spaced evenly in σ^(1/7) and raised back. From 128 down to 1 in three steps
        // the roots are 2, 1.5 and 1, which gives 128, about 17.09 and 1.
        constexpr double rho = 7.0;
        const double minInvRho = std::pow(levels.back(), 1.0 / rho);
        const double maxInvRho = std::pow(levels.front(), 1.0 / rho);
        const std::vector<double> ramp = evenlySpaced(1.0, stepCount);
        for (std::size_t k = 0; k < levels.size(); ++k) {
            levels[k] = std::pow(maxInvRho + ramp[k] * (minInvRho - maxInvRho), rho);
            // The levels have moved away from the evenly spaced timesteps, so each timestep is
            // found again from its new level and may be fractional.
            timeSteps[k] = sigmaToT(levels[k], logSigmas);
        }
    }

    for (std::size_t k = 0; k < levels.size(); ++k) {
        sigmas_.push_back(static_cast<float>(levels[k]));
        modelTimeSteps_.push_back(static_cast<float>(timeSteps[k]));
        // The rounded timestep is the key callers pass back in; the network is given the unrounded
        // one through modelTimeStep.
        timeSteps_.push_back(schedule::roundedToInt(modelTimeSteps_.back(), "timestep"));
    }
    // The last step goes down to zero noise. This end level has no timestep of its own.
    sigmas_.push_back(0.0f);

    const float maxSigma = *std::max_element(sigmas_.begin(), sigmas_.end());
    // Evenly spaced and trailing schedules start at the largest level itself; leading ones a step
    // below it, so their noise is scaled as if from one level higher.
    initNoiseSigma_ = timeStepSpacing == TimeStepSpacing::leading ? std::sqrt(maxSigma * maxSigma + 1.0f) : maxSigma;
}

// Once a step has finished, the stored position wins and timeStep is ignored, so timesteps that
// round to the same integer cannot send the run back. Before that the timestep is looked up, which
// lets a run start part-way through the schedule.
std::size_t EulerSchedulerBase::stepIndexFor(int timeStep) const {
    if (nextStepIndex_) return *nextStepIndex_;
    const auto found = schedule::firstIndexOf(timeSteps_, timeStep);
    if (!found) {
        throw SchedulerError(SchedulerError::Kind::timeStepOutOfRange,
                             std::string(name_) + ": timestep " + std::to_string(timeStep) + " is not in its schedule");
    }
    return *found;
}

std::size_t EulerSchedulerBase::stepToTake(const MLShapedArray<float>& output, int timeStep,
                                           const MLShapedArray<float>& sample) const {
    schedule::requireSameCount(output, sample, name_);
    const std::size_t index = stepIndexFor(timeStep);
    // A step needs a level after its own, so the end level's index counts as finished.
    if (index + 1 >= sigmas_.size()) {
        throw SchedulerError(SchedulerError::Kind::stepOutOfOrder, std::string(name_) + ": every step has been taken");
    }
    return index;
}

// Reads the same position as the step itself, so it must be asked before the step is taken;
// afterwards it answers for the next one.
float EulerSchedulerBase::modelTimeStep(int timeStep) const {
    const std::size_t index = stepIndexFor(timeStep);
    if (index >= modelTimeSteps_.size()) {
        throw SchedulerError(SchedulerError::Kind::stepOutOfOrder, std::string(name_) + ": every step has been taken");
    }
    return modelTimeSteps_[index];
}

// Divides by √(σ² + 1), for instance by 2 at σ = √3. It leaves the position alone and, like
// modelTimeStep, has to be called before the step it prepares.
MLShapedArray<float> EulerSchedulerBase::scaleModelInput(const MLShapedArray<float>& sample, int timeStep) const {
    const float sigma = sigmas_.at(stepIndexFor(timeStep));
    const float scale = std::sqrt(sigma * sigma + 1.0f);
    MLShapedArray<float> scaled = schedule::uninitialised(sample.shape());
    float* __restrict out = scaled.mutableScalars().data();
    const float* __restrict x = sample.scalars().data();
    const std::size_t count = sample.scalarCount();
    for (std::size_t i = 0; i < count; ++i) out[i] = x[i] / scale;
    return scaled;
}

std::vector<MLShapedArray<float>> EulerSchedulerBase::addNoise(const MLShapedArray<float>& originalSample,
                                                               std::span<const MLShapedArray<float>> noise,
                                                               float strength) const {
    const schedule::PartialRun run = schedule::partialRun(strength, inferenceStepCount_);
    // The upper bound is the index of the end level, so a run with no steps left still reads a
    // valid entry of sigmas_.
    const auto start = static_cast<std::size_t>(std::clamp<long long>(run.startStep, 0, inferenceStepCount_));
    const float sigma = sigmas_[start];
    std::vector<MLShapedArray<float>> noised;
    noised.reserve(noise.size());
    const float* x = originalSample.scalars().data();
    for (const auto& n : noise) {
        // The loop below reads the original sample by the noise's count, so the two must agree.
        schedule::requireSameCount(n, originalSample, name_);
        MLShapedArray<float> result = schedule::uninitialised(n.shape());
        float* out = result.mutableScalars().data();
        const float* z = n.scalars().data();
        for (std::size_t i = 0; i < n.scalarCount(); ++i) out[i] = x[i] + z[i] * sigma;
        noised.push_back(std::move(result));
    }
    return noised;
}

// Writes one denoised value per output scalar into x0, which the caller must have sized for that.
// The __restrict pointers require that x0 does not overlap output or sample.
void EulerSchedulerBase::denoise(const MLShapedArray<float>& output, const MLShapedArray<float>& sample, float sigma,
                                 float* __restrict x0) const {
    const float* __restrict out = output.scalars().data();
    const float* __restrict x = sample.scalars().data();
    const std::size_t count = output.scalarCount();
    if (options_.predictionType == PredictionType::v) {
        // c_out × v + c_skip × x, with c_skip = 1 / (σ² + 1) applied as a division.
        const float varianceOne = sigma * sigma + 1.0f;
        const float cOut = -sigma / std::sqrt(varianceOne);
        // At σ = 1 this is x / 2 - v / √2.
        for (std::size_t i = 0; i < count; ++i) x0[i] = out[i] * cOut + x[i] / varianceOne;
    } else {
        // Every prediction type other than v is treated as predicted noise, which is scaled by the
        // level and subtracted.
        for (std::size_t i = 0; i < count; ++i) x0[i] = x[i] - sigma * out[i];
    }
}

// Takes out the level just before the end together with its timestep, which is the last in both
// timestep arrays: levels 10, 5, 1, 0 become 10, 5, 0 with the timesteps of 10 and 5.
void EulerSchedulerBase::discardPenultimateLevel() {
    // With two levels there is a single step, and removing its starting level would leave none.
    if (sigmas_.size() < 3) return;
    sigmas_.erase(sigmas_.end() - 2);
    modelTimeSteps_.pop_back();
    timeSteps_.pop_back();
    inferenceStepCount_ -= 1;
}

// Replaces the whole schedule and derives the step count and integer timesteps from it, so the
// arrays stay in step. The position is left as it was, so this belongs before the first step.
void EulerSchedulerBase::useLevels(std::vector<float> levels, std::vector<float> modelTimeSteps, float initNoiseSigma) {
    if (levels.size() < 2 || modelTimeSteps.size() + 1 != levels.size()) {
        throw SchedulerError(SchedulerError::Kind::invalidArgument, std::string(name_) + ": a level per step and the end");
    }
    sigmas_ = std::move(levels);
    modelTimeSteps_ = std::move(modelTimeSteps);
    timeSteps_.clear();
    for (float t : modelTimeSteps_) timeSteps_.push_back(schedule::roundedToInt(t, "timestep"));
    inferenceStepCount_ = static_cast<int>(modelTimeSteps_.size());
    initNoiseSigma_ = initNoiseSigma;
    // From here on modelTimeStepAt goes by logSigmas_.
    levelTable_.reset();
}

// One call is one step here, so the call number indexes the levels directly; past the end the
// level reads as zero.
float EulerSchedulerBase::levelOfCall(std::size_t call) const { return call < sigmas_.size() ? sigmas_[call] : 0.0f; }

float EulerSchedulerBase::modelTimeStepAt(float sigma) const {
    if (levelTable_) return static_cast<float>(levelTable_->nearestTimeStep(sigma));
    return static_cast<float>(sigmaToT(sigma, logSigmas_));
}

// Comes last in a step, so that a step which throws earlier leaves the position unchanged. Just
// the latest prediction is kept in modelOutputs_.
void EulerSchedulerBase::finishStep(std::size_t index, MLShapedArray<float> denoised) {
    modelOutputs_.clear();
    modelOutputs_.push_back(std::move(denoised));
    nextStepIndex_ = index + 1;
}

EulerDiscreteScheduler::EulerDiscreteScheduler(int stepCount, int trainStepCount, BetaSchedule betaSchedule,
                                               TimeStepSpacing timeStepSpacing, float betaStart, float betaEnd,
                                               const SchedulerOptions& options)
    : EulerSchedulerBase("EulerDiscreteScheduler", stepCount, trainStepCount, betaSchedule, timeStepSpacing, betaStart,
                         betaEnd, options) {}

MLShapedArray<float> EulerDiscreteScheduler::step(const MLShapedArray<float>& output, int timeStep,
                                                  const MLShapedArray<float>& sample, RandomGenerator*) {
    const std::size_t index = stepToTake(output, timeStep, sample);
    const float sigma = sigmas()[index];
    // Negative while the levels fall. On a step to zero it equals -sigma, and the update lands on
    // the denoised sample.
    const float dt = sigmas()[index + 1] - sigma;

    MLShapedArray<float> denoised = schedule::uninitialised(output.shape());
    MLShapedArray<float> next = schedule::uninitialised(output.shape());
    float* __restrict x0 = denoised.mutableScalars().data();
    float* __restrict out = next.mutableScalars().data();
    const float* __restrict x = sample.scalars().data();
    denoise(output, sample, sigma, x0);
    const std::size_t count = output.scalarCount();
    for (std::size_t i = 0; i < count; ++i) {
        const float derivative = (x[i] - x0[i]) / sigma;
        out[i] = x[i] + derivative * dt;
    }
    finishStep(index, std::move(denoised));
    return next;
}

EulerAncestralDiscreteScheduler::EulerAncestralDiscreteScheduler(int stepCount, int trainStepCount,
                                                                 BetaSchedule betaSchedule,
                                                                 TimeStepSpacing timeStepSpacing, float betaStart,
                                                                 float betaEnd, const SchedulerOptions& options)
    : EulerSchedulerBase("EulerAncestralDiscreteScheduler", stepCount, trainStepCount, betaSchedule, timeStepSpacing,
                         betaStart, betaEnd, options) {}

// Splits the target level into a part reached by the deterministic step and a part put back as
// noise, with up² + down² = to². From 2 to 1, up is √0.75 ≈ 0.866 and down is 0.5; a target of
// zero makes both zero.
EulerAncestralDiscreteScheduler::AncestralLevels EulerAncestralDiscreteScheduler::ancestralLevels(float sigmaFrom,
                                                                                                  float sigmaTo) {
    const float from2 = sigmaFrom * sigmaFrom;
    const float to2 = sigmaTo * sigmaTo;
    const float up = std::sqrt(to2 * (from2 - to2) / from2);
    const float down = std::sqrt(to2 - up * up);
    return {up, down};
}

MLShapedArray<float> EulerAncestralDiscreteScheduler::step(const MLShapedArray<float>& output, int timeStep,
                                                           const MLShapedArray<float>& sample,
                                                           RandomGenerator* generator) {
    // Tested before anything else, so a missing generator leaves the scheduler's state untouched.
    if (generator == nullptr) {
        throw SchedulerError(SchedulerError::Kind::missingGenerator,
                             std::string(name_) + ": an ancestral step was given no generator");
    }
    const std::size_t index = stepToTake(output, timeStep, sample);
    const float sigma = sigmas()[index];
    const AncestralLevels levels = ancestralLevels(sigma, sigmas()[index + 1]);
    // The deterministic move goes below the next level, and the noise added later makes up the
    // difference.
    const float dt = levels.sigmaDown - sigma;

    MLShapedArray<float> denoised = schedule::uninitialised(output.shape());
    MLShapedArray<float> next = schedule::uninitialised(output.shape());
    float* __restrict x0 = denoised.mutableScalars().data();
    float* __restrict out = next.mutableScalars().data();
    const float* __restrict x = sample.scalars().data();
    denoise(output, sample, sigma, x0);
    // Drawn on every step, even when sigmaUp is zero, so the generator advances by the same amount
    // each time.
    const MLShapedArray<double> noise = generator->normalShapedArray(output.shape());
    const double* __restrict z = noise.scalars().data();
    const float up = levels.sigmaUp;
    const std::size_t count = output.scalarCount();
    for (std::size_t i = 0; i < count; ++i) {
        const float derivative = (x[i] - x0[i]) / sigma;
        const float moved = x[i] + derivative * dt;
        out[i] = moved + static_cast<float>(z[i]) * up;
    }
    finishStep(index, std::move(denoised));
    return next;
}

}  // namespace StableDiffusion

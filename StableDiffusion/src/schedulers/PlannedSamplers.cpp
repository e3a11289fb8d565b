/*
 * Runs samplers whose whole sequence of model calls is laid out in the constructor. A subclass
 * fills its own step table, lists one PlannedCall per model evaluation and hands the list to
 * plan(); step() then turns the output into a denoised sample, passes it to the subclass's
 * advance() and moves nextCall_ on. scaleModelInput() and modelTimeStep() look up that same call
 * without moving it, so they go before the step() they serve. State that spans the calls of one
 * step sits in start_ with eps_ or slope_, so calls must come in planned order.
 */
#include <StableDiffusion/PlannedSamplers.h>

#include <StableDiffusion/RandomGenerator.h>

#include "schedulers/ScheduleArithmetic.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace StableDiffusion {

namespace {

SchedulerError everyCallTaken(const char* name) {
    return SchedulerError(SchedulerError::Kind::stepOutOfOrder, std::string(name) + ": every step has been taken");
}

RandomGenerator& requireGenerator(const char* name, RandomGenerator* generator) {
    if (generator == nullptr) {
        throw SchedulerError(SchedulerError::Kind::missingGenerator, std::string(name) + ": a stochastic step was given no generator");
    }
    return *generator;
}

// x plus the noise drawn from `generator` scaled by `spread`.
void addDrawnNoise(MLShapedArray<float>& x, RandomGenerator& generator, float spread) {
    // Noise is drawn even for a spread of 0, so the generator advances by the same amount whatever
    // the spread.
    const MLShapedArray<double> noise = generator.normalShapedArray(x.shape());
    float* __restrict o = x.mutableScalars().data();
    const double* __restrict z = noise.scalars().data();
    for (std::size_t i = 0; i < x.scalarCount(); ++i) o[i] = o[i] + static_cast<float>(z[i]) * spread;
}

// k-diffusion's Karras ramp of `count` levels from `high` down to `low` (no final 0).
std::vector<double> karrasLevels(int count, double low, double high) {
    // Interpolates evenly in level^(1/7) and raises the result back to the 7th power, which crowds
    // the levels toward the low end. From 128 to 1 in three levels the roots are 2, 1.5 and 1,
    // giving 128, about 17.1 and 1. A count of 1 yields just `high`.
    constexpr double rho = 7.0;
    const double minInvRho = std::pow(low, 1.0 / rho);
    const double maxInvRho = std::pow(high, 1.0 / rho);
    std::vector<double> levels;
    for (int k = 0; k < count; ++k) {
        const double ramp = count > 1 ? static_cast<double>(k) / (count - 1) : 0.0;
        levels.push_back(std::pow(maxInvRho + ramp * (minInvRho - maxInvRho), rho));
    }
    return levels;
}

// Ties keep the earlier index. `levels` must not be empty, as index 0 is the answer when nothing
// is closer.
std::size_t nearestIndex(const std::vector<double>& levels, double level) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < levels.size(); ++k) {
        if (std::fabs(levels[k] - level) < std::fabs(levels[best] - level)) best = k;
    }
    return best;
}

}  // namespace

// Keeps calls_, callTimeSteps_ and timeSteps_ parallel, one entry per call. The model is given the
// fractional timestep; the rounded one serves as the public schedule and as the key that finds a
// run's start.
void PlannedCallSampler::plan(std::vector<PlannedCall> calls) {
    calls_ = std::move(calls);
    callTimeSteps_.clear();
    timeSteps_.clear();
    for (const PlannedCall& call : calls_) {
        callTimeSteps_.push_back(modelTimeStepAt(call.level));
        timeSteps_.push_back(schedule::roundedToInt(callTimeSteps_.back(), "timestep"));
    }
}

std::size_t PlannedCallSampler::callIndexFor(int timeStep) const {
    // Once a run is under way the position decides and timeStep is ignored, because rounded
    // timesteps can repeat: a restarted stretch visits the same levels again. The result equals
    // calls_.size() after the last call, which callers must check before indexing.
    if (nextCall_) return *nextCall_;
    // A run starts on a planned step's first call.
    for (std::size_t k = 0; k < calls_.size(); ++k) {
        if ((k == 0 || calls_[k - 1].step != calls_[k].step) && timeSteps_[k] == timeStep) return k;
    }
    throw SchedulerError(SchedulerError::Kind::timeStepOutOfRange,
                         std::string(name_) + ": timestep " + std::to_string(timeStep) + " is not in its schedule");
}

// Maps a strength to the call where a partial run begins, or to calls_.size() when nothing is left
// to run. The start step indexes sigmas(), but the planned levels need not lie on that ladder, so
// the match is made by level. With 20 steps and strength 0.5 the run starts at the first planned
// step whose level is no higher than sigmas()[10].
std::size_t PlannedCallSampler::firstCallFor(float strength) const {
    const schedule::PartialRun run = schedule::partialRun(strength, inferenceStepCount_);
    // A strength above 1 gives a negative start step, which becomes a full run.
    const auto start = static_cast<std::size_t>(std::clamp<long long>(run.startStep, 0, inferenceStepCount_));
    if (start >= static_cast<std::size_t>(inferenceStepCount_)) return calls_.size();
    const float level = sigmas()[start];
    for (std::size_t k = 0; k < calls_.size(); ++k) {
        const bool startsStep = k == 0 || calls_[k - 1].step != calls_[k].step;
        // The small tolerance accepts a level that rounding left just above the target. Calls
        // inside a step are skipped, since they depend on state its first call stores.
        if (startsStep && calls_[k].level <= level * (1.0f + 1e-6f)) return k;
    }
    return calls_.size();
}

MLShapedArray<float> PlannedCallSampler::scaleModelInput(const MLShapedArray<float>& sample, int timeStep) const {
    const std::size_t index = callIndexFor(timeStep);
    if (index >= calls_.size()) throw everyCallTaken(name_);
    return schedule::inputAtLevel(sample, calls_[index].level);
}

float PlannedCallSampler::modelTimeStep(int timeStep) const {
    const std::size_t index = callIndexFor(timeStep);
    if (index >= calls_.size()) throw everyCallTaken(name_);
    return callTimeSteps_[index];
}

std::vector<int> PlannedCallSampler::calculateTimesteps(std::optional<float> strength) const {
    if (!strength) return timeSteps_;
    // The tail may be empty, when the strength is too small to cover one step.
    const std::size_t first = firstCallFor(*strength);
    return {timeSteps_.begin() + static_cast<std::ptrdiff_t>(first), timeSteps_.end()};
}

std::vector<MLShapedArray<float>> PlannedCallSampler::addNoise(const MLShapedArray<float>& originalSample,
                                                               std::span<const MLShapedArray<float>> noise, float strength) const {
    // Uses the same lookup as calculateTimesteps, so the noise put in matches the level of the
    // first call that will run. With no call left the level is 0 and the sample keeps its values.
    const std::size_t first = firstCallFor(strength);
    return schedule::noisedAtLevel(originalSample, noise, first < calls_.size() ? calls_[first].level : 0.0f, name_);
}

bool PlannedCallSampler::completesStep(std::size_t call) const { return call < calls_.size() && calls_[call].completesStep; }

float PlannedCallSampler::levelOfCall(std::size_t call) const { return call < calls_.size() ? calls_[call].level : 0.0f; }

MLShapedArray<float> PlannedCallSampler::step(const MLShapedArray<float>& output, int timeStep, const MLShapedArray<float>& sample,
                                              RandomGenerator* generator) {
    schedule::requireSameCount(output, sample, name_);
    const std::size_t index = callIndexFor(timeStep);
    if (index >= calls_.size()) throw everyCallTaken(name_);
    MLShapedArray<float> denoised = schedule::uninitialised(output.shape());
    // Must come before advance(), which reads the buffer this fills.
    denoise(output, sample, calls_[index].level, denoised.mutableScalars().data());
    MLShapedArray<float> next = advance(index, sample, denoised, generator);
    modelOutputs_.clear();
    // Holds one entry, replaced on each call. `next` is copied because it is still returned below,
    // while `denoised` has served its purpose and can be moved.
    modelOutputs_.push_back(endsOnSample() && index + 1 == calls_.size() ? next : std::move(denoised));
    // Set last, so a call that throws does not move the position on.
    nextCall_ = index + 1;
    return next;
}

DPMFastSampler::DPMFastSampler(int stepCount, int trainStepCount, BetaSchedule betaSchedule, float betaStart, float betaEnd,
                               const SchedulerOptions& options)
    : PlannedCallSampler("DPMFastSampler", stepCount, trainStepCount, betaSchedule, TimeStepSpacing::linspace, betaStart,
                         betaEnd, options) {
    // The model's own extreme levels, as single-precision values.
    const auto level = [](float alphaCumProd) { return std::sqrt((1.0f - alphaCumProd) / alphaCumProd); };
    sigmaMax_ = level(alphasCumProd().back());
    const double tStart = -std::log(static_cast<double>(sigmaMax_));
    const double tEnd = -std::log(static_cast<double>(level(alphasCumProd().front())));
    // m solver steps evenly spaced in t = −log σ, of orders that spend exactly `stepCount` calls.
    const int m = stepCount / 3 + 1;
    std::vector<int> orders(static_cast<std::size_t>(std::max(m - 1, 0)), 3);
    if (stepCount % 3 == 0) {
        orders.resize(static_cast<std::size_t>(m - 2), 3);
        orders.push_back(2);
        orders.push_back(1);
    } else {
        orders.push_back(stepCount % 3);
    }
    std::vector<PlannedCall> calls;
    for (std::size_t i = 0; i < orders.size(); ++i) {
        const double t = tStart + (tEnd - tStart) * static_cast<double>(i) / m;
        // The last step takes tEnd itself rather than a recomputed value, so rounding cannot shift
        // the end of the range.
        const double tNext = i + 1 == static_cast<std::size_t>(m) ? tEnd : tStart + (tEnd - tStart) * static_cast<double>(i + 1) / m;
        const auto down = EulerAncestralDiscreteScheduler::ancestralLevels(static_cast<float>(std::exp(-t)),
                                                                             static_cast<float>(std::exp(-tNext)))
                              .sigmaDown;
        // Each step solves past tNext to the ancestral split's lower level, and advance() adds
        // noise to come back up. The clamp keeps the solver from going below the model's lowest
        // level.
        const double tTarget = std::min(tEnd, -std::log(static_cast<double>(down)));
        steps_.push_back({orders[i], t, tNext, tTarget});
        const double h = tTarget - t;
        // These fractions of h must agree with the r values in advance(): the inner sample it
        // returns is at exactly the level planned for the next call. For t = −2 and h = 0.3 at
        // order 3, the calls sit at −2, −1.9 and −1.8, levels of about 7.39, 6.69 and 6.05.
        std::vector<double> at{t};
        if (orders[i] == 2) at.push_back(t + h / 2.0);
        if (orders[i] == 3) {
            at.push_back(t + h / 3.0);
            at.push_back(t + 2.0 * h / 3.0);
        }
        // Progress counts model calls, as the web UI's does: the steps asked for are the calls.
        for (double s : at) calls.push_back({static_cast<float>(std::exp(-s)), i, true});
    }
    plan(std::move(calls));
}

MLShapedArray<float> DPMFastSampler::advance(std::size_t call, const MLShapedArray<float>& sample,
                                             const MLShapedArray<float>& denoised, RandomGenerator* generator) {
    const SolverStep& step = steps_.at(plannedCalls()[call].step);
    // A step begins when no start is saved or the planned step index changes; slopes from an
    // earlier step must not mix with the new ones.
    if (!start_ || (call > 0 && plannedCalls()[call - 1].step != plannedCalls()[call].step)) {
        start_ = sample;
        eps_.clear();
    }
    // ε = (x − D) / σ at this call's level.
    const float sigma = plannedCalls()[call].level;
    MLShapedArray<float> eps = schedule::uninitialised(sample.shape());
    {
        float* __restrict e = eps.mutableScalars().data();
        const float* __restrict x = sample.scalars().data();
        const float* __restrict d = denoised.scalars().data();
        for (std::size_t i = 0; i < sample.scalarCount(); ++i) e[i] = (x[i] - d[i]) / sigma;
    }
    eps_.push_back(std::move(eps));
    const MLShapedArray<float>& x = *start_;
    const double h = step.tTarget - step.t;
    const auto sigmaAt = [](double t) { return std::exp(-t); };
    // The number of slopes gathered tells which stage this is: fewer than the order means another
    // inner sample is due, otherwise the step can be finished.
    const std::size_t k = eps_.size();
    constexpr double r1 = 1.0 / 3.0, r2 = 2.0 / 3.0;
    if (static_cast<int>(k) < step.order) {
        // The next inner sample: u₁ (at r = ½ for order 2, ⅓ for order 3), then u₂ at ⅔.
        const double r = step.order == 2 ? 0.5 : (k == 1 ? r1 : r2);
        const double sr = sigmaAt(step.t + r * h);
        // Inner samples are always built from the step's start, not from the previous inner
        // sample, and add no noise, so these calls need no generator.
        if (k == 1) return weightedSum({1.0, -sr * std::expm1(r * h)}, {x, eps_[0]});
        const double c = sr * (r2 / r1) * (std::expm1(r2 * h) / (r2 * h) - 1.0);
        return weightedSum({1.0, -sr * std::expm1(r2 * h) + c, -c}, {x, eps_[0], eps_[1]});
    }
    // The step's end at tTarget, then noise up to tNext.
    const double st = sigmaAt(step.tTarget);
    // The weight −st × expm1(h) is the drop in σ over the step. From σ = 2 to 1, h = ln 2 and
    // expm1(h) = 1, so the weight is −1. expm1 keeps precision when h is small. The slope weights
    // of every order add up to this value.
    const double e1 = std::expm1(h);
    MLShapedArray<float> next;
    if (step.order == 1) {
        next = weightedSum({1.0, -st * e1}, {x, eps_[0]});
    } else if (step.order == 2) {
        // Here c equals st × e1, so the first slope's weight cancels to 0 and the midpoint slope
        // carries the whole step.
        const double c = st / (2.0 * 0.5) * e1;
        next = weightedSum({1.0, -st * e1 + c, -c}, {x, eps_[0], eps_[1]});
    } else {
        // eps_[1] served only to reach the sample at ⅔ and has no part in the end point. For σ
        // from 2 to 1, c is about 0.664, giving weights of −0.336 and −0.664.
        const double c = st / r2 * (e1 / h - 1.0);
        next = weightedSum({1.0, -st * e1 + c, -c}, {x, eps_[0], eps_[2]});
    }
    const double top = sigmaAt(step.tNext);
    // Variances add, so this spread lifts the noise from st to top. The max guards the root
    // against a slightly negative difference. If both ends are tEnd the spread is 0, yet a
    // generator is still required.
    const double spread = std::sqrt(std::max(top * top - st * st, 0.0));
    addDrawnNoise(next, requireGenerator(name_, generator), static_cast<float>(spread));
    // x refers into start_, so the release waits until the last sum is done. An empty start_ makes
    // the next call open a new step.
    start_.reset();
    return next;
}

RestartSampler::RestartSampler(int stepCount, int trainStepCount, BetaSchedule betaSchedule, TimeStepSpacing timeStepSpacing,
                               float betaStart, float betaEnd, const SchedulerOptions& options)
    : PlannedCallSampler("RestartSampler", stepCount, trainStepCount, betaSchedule, timeStepSpacing, betaStart, betaEnd,
                         options) {
    std::vector<double> levels(sigmas().begin(), sigmas().end());
    const int steps = static_cast<int>(levels.size()) - 1;
    int restartSteps = 0, restartTimes = 0;
    std::optional<std::size_t> restartAt;
    // Below 20 steps the schedule is walked once as it stands. From 20 on, part of the step budget
    // moves to the repeated stretch: 20 steps become 11 main and 9 repeated, 40 become 20 main and
    // two passes of 10.
    if (steps >= 20 && levels.size() >= 2) {
        restartSteps = 9;
        restartTimes = 1;
        if (steps >= 36) {
            restartSteps = steps / 4;
            restartTimes = 2;
        }
        // Fewer main steps on a Karras ramp between the schedule's ends; its level nearest 0.1
        // starts the stretch walked again, up to its level nearest 2.
        levels = karrasLevels(steps - restartSteps * restartTimes, levels[levels.size() - 2], levels.front());
        for (double& level : levels) level = static_cast<float>(level);
        levels.push_back(0.0);
        restartAt = nearestIndex(levels, 0.1);
    }
    for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
        walk_.emplace_back(static_cast<float>(levels[i]), static_cast<float>(levels[i + 1]));
        if (restartAt && i + 1 == *restartAt) {
            const std::size_t low = i + 1;
            const std::size_t high = nearestIndex(levels, 2.0);
            // Without a higher level to return to there is no stretch to repeat.
            if (high < low) {
                // One level more than steps, since each step joins two neighbours. The pass goes
                // from the higher level down to the one just reached, after which the main walk
                // carries on from there.
                const std::vector<double> again = karrasLevels(restartSteps + 1, levels[low], levels[high]);
                for (int time = 0; time < restartTimes; ++time) {
                    for (std::size_t k = 0; k + 1 < again.size(); ++k)
                        walk_.emplace_back(static_cast<float>(again[k]), static_cast<float>(again[k + 1]));
                }
            }
        }
    }
    std::vector<PlannedCall> calls;
    for (std::size_t k = 0; k < walk_.size(); ++k) {
        const auto [from, to] = walk_[k];
        // A step ending above 0 takes two calls, at `from` and at `to`; one ending at 0 takes a
        // single call, as the slope at `to` would divide by 0. A walk of 20 steps with only the
        // last ending at 0 makes 39 calls.
        calls.push_back({from, k, !(to > 0.0f)});
        if (to > 0.0f) calls.push_back({to, k, true});
    }
    plan(std::move(calls));
}

MLShapedArray<float> RestartSampler::advance(std::size_t call, const MLShapedArray<float>& sample,
                                             const MLShapedArray<float>& denoised, RandomGenerator* generator) {
    const std::size_t index = plannedCalls()[call].step;
    const auto [from, to] = walk_[index];
    const float dt = to - from;
    const std::size_t count = sample.scalarCount();
    const float* __restrict x = sample.scalars().data();
    const float* __restrict d = denoised.scalars().data();
    MLShapedArray<float> next = schedule::uninitialised(sample.shape());
    float* __restrict o = next.mutableScalars().data();
    // Two neighbouring calls with the same step index mark the second as the correction of the
    // first.
    const bool inner = call > 0 && plannedCalls()[call - 1].step == index;
    if (!inner) {
        MLShapedArray<float> slope = schedule::uninitialised(sample.shape());
        float* __restrict s = slope.mutableScalars().data();
        for (std::size_t i = 0; i < count; ++i) s[i] = (x[i] - d[i]) / from;
        // dt is negative, so the sample moves toward the denoised one. When `to` is 0 this lands
        // on the denoised sample, up to rounding.
        for (std::size_t i = 0; i < count; ++i) o[i] = x[i] + s[i] * dt;
        if (to > 0.0f) {
            // Heun's second call at `to`.
            start_ = sample;
            slope_ = std::move(slope);
            return next;
        }
    } else {
        if (!start_ || !slope_) throw SchedulerError(SchedulerError::Kind::stepOutOfOrder, std::string(name_) + ": an inner call before its step");
        const float* __restrict x0 = start_->scalars().data();
        const float* __restrict s = slope_->scalars().data();
        for (std::size_t i = 0; i < count; ++i) {
            // x is now the predicted sample at `to`, and `to` is above 0 because a second call is
            // planned only then.
            const float slope2 = (x[i] - d[i]) / to;
            o[i] = x0[i] + (s[i] + slope2) / 2.0f * dt;
        }
        start_.reset();
        slope_.reset();
    }
    // A return to a higher level adds the noise between the two.
    if (index + 1 < walk_.size() && walk_[index + 1].first > to) {
        const float high = walk_[index + 1].first;
        addDrawnNoise(next, requireGenerator(name_, generator), std::sqrt(high * high - to * to));
    }
    return next;
}

}  // namespace StableDiffusion

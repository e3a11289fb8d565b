/*
 * Runs a DPM-Solver-23 sampler that picks its own step lengths in t = −log σ. An attempt takes
 * three model calls; the third compares a second-order and a third-order answer, and the error
 * decides whether the attempt stands and how long the next one is. The calls and timesteps of an
 * attempt are planned when the previous one is decided, so the lists grow during the run. step()
 * has to be called in list order, as the attempt's starting sample and noise predictions are held
 * between calls. A sampler with a leader adopts the leader's plan and decisions.
 */
#include <StableDiffusion/DPMAdaptiveSampler.h>

#include <StableDiffusion/RandomGenerator.h>

#include "schedulers/ScheduleArithmetic.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace StableDiffusion {

namespace {

// k-diffusion's defaults for DPM-Solver-23, as the web UI calls it.
constexpr double relativeTolerance = 0.05;
// The floor for values near zero: the relative tolerance takes over once a magnitude exceeds
// 0.0078 / 0.05 = 0.156.
constexpr double absoluteTolerance = 0.0078;
constexpr double initialStep = 0.05;
constexpr double acceptSafety = 0.81;
// The controller's integral gain over the order it assumes: 1.5 at η > 0.
constexpr double integralExponent = 1.0 / 1.5;
constexpr double r1 = 1.0 / 3.0;
constexpr double r2 = 2.0 / 3.0;

// t grows as noise falls, so a run goes from a small t to a larger one.
double sigmaAt(double t) { return std::exp(-t); }

}  // namespace

DPMAdaptiveSampler::DPMAdaptiveSampler(int stepCount, int trainStepCount, BetaSchedule betaSchedule, float betaStart,
                                       float betaEnd, const SchedulerOptions& options)
    : EulerSchedulerBase("DPMAdaptiveSampler", stepCount, trainStepCount, betaSchedule, TimeStepSpacing::linspace, betaStart,
                         betaEnd, options) {
    const auto level = [](float alphaCumProd) { return std::sqrt((1.0f - alphaCumProd) / alphaCumProd); };
    sigmaMax_ = level(alphasCumProd().back());
    tStart_ = -std::log(static_cast<double>(sigmaMax_));
    tEnd_ = -std::log(static_cast<double>(level(alphasCumProd().front())));
    // The timesteps set up so far are dropped: this sampler lists just the calls of attempts
    // already planned, starting with one from the highest level.
    timeSteps_.clear();
    planAttempt(tStart_);
}

// Proposes a step of length h from s, cut off at the lowest noise level. Both t, where the attempt
// ends, and tTarget, where the solver itself aims before noise is added, are limited to tEnd_.
DPMAdaptiveSampler::Attempt DPMAdaptiveSampler::attemptFrom(double s, double h) const {
    Attempt attempt{s, std::min(tEnd_, s + h), 0.0};
    // η = 1: the solver steps to σ_down, the noise tops up to the proposed level.
    const auto down = EulerAncestralDiscreteScheduler::ancestralLevels(static_cast<float>(sigmaAt(s)),
                                                                         static_cast<float>(sigmaAt(attempt.t)))
                          .sigmaDown;
    // A σ_down of 0 would make the negated logarithm +∞, which the limit turns into tEnd_.
    attempt.tTarget = std::min(tEnd_, -std::log(static_cast<double>(down)));
    return attempt;
}

// Places the three calls at the start, one third and two thirds of the way to tTarget. For s = 0
// and a distance of 0.3 they lie at t = 0, 0.1 and 0.2, so at levels 1, 0.905 and 0.819.
std::vector<DPMAdaptiveSampler::Call> DPMAdaptiveSampler::callsOf(const Attempt& attempt, std::size_t index) const {
    const double h = attempt.tTarget - attempt.s;
    std::vector<Call> calls;
    int position = 0;
    for (const double t : {attempt.s, attempt.s + r1 * h, attempt.s + r2 * h}) {
        const auto sigma = static_cast<float>(sigmaAt(t));
        calls.push_back({sigma, modelTimeStepAt(sigma), index, position++});
    }
    return calls;
}

// Appends one attempt with its three calls. calls_ and timeSteps_ grow together, so one index
// serves both.
void DPMAdaptiveSampler::planAttempt(double s) {
    attempts_.push_back(attemptFrom(s, h_));
    for (const Call& call : callsOf(attempts_.back(), attempts_.size() - 1)) {
        calls_.push_back(call);
        timeSteps_.push_back(schedule::roundedToInt(call.modelTimeStep, "timestep"));
    }
}

// A leader of another type, or this sampler itself, leaves it deciding alone. The pointer does not
// own the leader, which must outlive its use here.
void DPMAdaptiveSampler::followLeader(const Scheduler& leader) {
    const auto* adaptive = dynamic_cast<const DPMAdaptiveSampler*>(&leader);
    leader_ = adaptive == this ? nullptr : adaptive;
}

// An image-to-image start is noted before step() replans from it, so until then the first planned
// call still has the old level. The first call's level is therefore read from runStart_ when that
// is set.
double DPMAdaptiveSampler::levelOfFirstCall() const {
    const DPMAdaptiveSampler& owner = leader_ ? *leader_ : *this;
    return owner.runStart_ ? sigmaAt(*owner.runStart_) : owner.calls_.front().level;
}

// Calls are found by position and the timestep is ignored, because a rejected attempt starts again
// at the same one.
std::size_t DPMAdaptiveSampler::callIndexFor(int) const { return nextCall_.value_or(0); }

MLShapedArray<float> DPMAdaptiveSampler::scaleModelInput(const MLShapedArray<float>& sample, int timeStep) const {
    const std::size_t index = callIndexFor(timeStep);
    if (index >= calls().size()) {
        throw SchedulerError(SchedulerError::Kind::stepOutOfOrder, std::string(name_) + ": every step has been taken");
    }
    return schedule::inputAtLevel(sample, static_cast<float>(index == 0 ? levelOfFirstCall() : calls()[index].level));
}

float DPMAdaptiveSampler::modelTimeStep(int timeStep) const {
    const std::size_t index = callIndexFor(timeStep);
    if (index >= calls().size()) {
        throw SchedulerError(SchedulerError::Kind::stepOutOfOrder, std::string(name_) + ": every step has been taken");
    }
    return index == 0 ? modelTimeStepAt(static_cast<float>(levelOfFirstCall())) : calls()[index].modelTimeStep;
}

// Without a strength it returns the calls planned so far. With one it records where the run
// starts, for step() to pick up, and returns the three calls of the first attempt; later ones are
// not known yet.
std::vector<int> DPMAdaptiveSampler::calculateTimesteps(std::optional<float> strength) const {
    if (!strength) return timeSteps_;
    const schedule::PartialRun run = schedule::partialRun(*strength, inferenceStepCount_);
    const auto start = static_cast<std::size_t>(std::clamp<long long>(run.startStep, 0, inferenceStepCount_));
    // A strength that leaves no steps gives an empty list and leaves the recorded start unchanged.
    if (start >= static_cast<std::size_t>(inferenceStepCount_)) return {};
    // The web UI starts an image-to-image run at the schedule's level for the strength.
    runStart_ = -std::log(static_cast<double>(sigmas()[start]));
    std::vector<int> first;
    for (const Call& call : callsOf(attemptFrom(*runStart_, initialStep), 0))
        first.push_back(schedule::roundedToInt(call.modelTimeStep, "timestep"));
    return first;
}

std::vector<MLShapedArray<float>> DPMAdaptiveSampler::addNoise(const MLShapedArray<float>& originalSample,
                                                               std::span<const MLShapedArray<float>> noise, float strength) const {
    const schedule::PartialRun run = schedule::partialRun(strength, inferenceStepCount_);
    const auto start = static_cast<std::size_t>(std::clamp<long long>(run.startStep, 0, inferenceStepCount_));
    // Uses the same start step as calculateTimesteps, so the noised sample matches the level of
    // the first call. Past the last step the level is 0.
    return schedule::noisedAtLevel(originalSample, noise, start < static_cast<std::size_t>(inferenceStepCount_) ? sigmas()[start] : 0.0f,
                                   name_);
}

// Progress counts at the third call of an accepted attempt; other calls and rejected attempts
// report 0.
int DPMAdaptiveSampler::stepsCompletedBy(std::size_t call) const {
    if (call >= calls().size() || calls()[call].position != 2) return 0;
    const Attempt& attempt = attempts()[calls()[call].attempt];
    return attempt.decided && attempt.accepted ? attempt.stepsCompleted : 0;
}

int DPMAdaptiveSampler::stepsIn(const std::vector<int>&) const { return inferenceStepCount_; }

float DPMAdaptiveSampler::levelOfCall(std::size_t call) const { return call < calls().size() ? calls()[call].level : 0.0f; }

int DPMAdaptiveSampler::progressAt(double s) const {
    const double start = runStart_.value_or(tStart_);
    // With a start of −2, an end of 3 and s = 0.5 the share is 0.5, so 20 nominal steps report 10.
    const double share = tEnd_ > start ? (s - start) / (tEnd_ - start) : 1.0;
    return std::clamp(static_cast<int>(std::floor(share * inferenceStepCount_)), 0, inferenceStepCount_);
}

// Judges the attempt just finished, rescales the step length and plans the next attempt unless the
// run is at its end.
bool DPMAdaptiveSampler::decide(double error) {
    Attempt& attempt = attempts_.back();
    // k-diffusion's PID controller with only its integral term: the step grows or shrinks by
    // 1 + atan(ε^(−1/1.5) − 1), and the attempt stands where that factor is at least 0.81.
    const double inverse = 1.0 / (error + 1e-8);
    if (inverseErrors_.empty()) inverseErrors_.assign(3, inverse);
    inverseErrors_[0] = inverse;
    // An error of 1 gives a factor of 1: accepted, same length. An error of 8 gives 8^(−2/3) =
    // 0.25 and 1 + atan(−0.75) = 0.36: rejected, and the retry is about a third as long. The
    // arctangent keeps the factor between 0.21 and 2.57.
    const double factor = 1.0 + std::atan(std::pow(inverseErrors_[0], integralExponent) - 1.0);
    const bool accept = factor >= acceptSafety;
    if (accept) {
        inverseErrors_[2] = inverseErrors_[1];
        inverseErrors_[1] = inverseErrors_[0];
    }
    h_ *= factor;
    attempt.decided = true;
    attempt.accepted = accept;
    // A rejected attempt is planned again from its own start, now with the shorter h_.
    const double s = accept ? attempt.t : attempt.s;
    const bool finished = !(s < tEnd_ - 1e-5);
    if (accept) {
        // Finishing reports the full nominal count, so the shares of the accepted attempts add up
        // to inferenceStepCount_.
        const int reached = finished ? inferenceStepCount_ : progressAt(s);
        attempt.stepsCompleted = reached - progress_;
        progress_ = reached;
    }
    if (!finished) {
        if (attempts_.size() >= static_cast<std::size_t>(maximumAttempts)) {
            throw SchedulerError(SchedulerError::Kind::invalidArgument,
                                 std::string(name_) + ": " + std::to_string(maximumAttempts) +
                                     " attempts did not reach the lowest noise level");
        }
        // Planning appends to attempts_ and may invalidate the attempt reference, so its fields
        // are filled in before this point.
        planAttempt(s);
    }
    return accept;
}

MLShapedArray<float> DPMAdaptiveSampler::step(const MLShapedArray<float>& output, int timeStep,
                                              const MLShapedArray<float>& sample, RandomGenerator* generator) {
    schedule::requireSameCount(output, sample, name_);
    const std::size_t index = callIndexFor(timeStep);
    // Happens once at the first call, when the recorded start differs from the planned one. A
    // follower skips it because its plan is the leader's.
    if (!leader_ && !nextCall_ && runStart_ && attempts_.front().s != *runStart_) {
        // An image-to-image run: the first attempt from the strength's level.
        calls_.clear();
        attempts_.clear();
        timeSteps_.clear();
        planAttempt(*runStart_);
    }
    if (index >= calls().size()) {
        throw SchedulerError(SchedulerError::Kind::stepOutOfOrder, std::string(name_) + ": every step has been taken");
    }
    // Copied, because decide() may append to the list while this call is still in use.
    const Call call = calls()[index];
    MLShapedArray<float> denoised = schedule::uninitialised(output.shape());
    denoise(output, sample, call.level, denoised.mutableScalars().data());
    // The first call of an attempt fixes the sample that its later calls compute from and drops
    // the previous attempt's noise predictions.
    if (call.position == 0) {
        x_ = sample;
        eps_.clear();
        if (!previousLow_) previousLow_ = sample;
    }
    // The number of stored predictions has to equal the position, which catches skipped and
    // repeated calls.
    if (!x_ || static_cast<int>(eps_.size()) != call.position) {
        throw SchedulerError(SchedulerError::Kind::stepOutOfOrder, std::string(name_) + ": a call out of its attempt's order");
    }
    MLShapedArray<float> eps = schedule::uninitialised(sample.shape());
    {
        float* __restrict e = eps.mutableScalars().data();
        const float* __restrict x = sample.scalars().data();
        const float* __restrict d = denoised.scalars().data();
        for (std::size_t i = 0; i < sample.scalarCount(); ++i) e[i] = (x[i] - d[i]) / call.level;
    }
    eps_.push_back(std::move(eps));

    const Attempt planned = attempts()[call.attempt];
    const double h = planned.tTarget - planned.s;
    // Later calls receive an intermediate point as sample, so the formulas go back to the
    // attempt's stored start.
    const MLShapedArray<float>& x = *x_;
    MLShapedArray<float> next;
    if (call.position == 0) {
        // u₁ = x − σ(s + h/3) (e^(h/3) − 1) ε.
        next = weightedSum({1.0, -sigmaAt(planned.s + r1 * h) * std::expm1(r1 * h)}, {x, eps_[0]});
    } else if (call.position == 1) {
        const double s2 = sigmaAt(planned.s + r2 * h);
        const double c = s2 * (r2 / r1) * (std::expm1(r2 * h) / (r2 * h) - 1.0);
        // u₂ = x − σ₂ (e^(2h/3) − 1) ε₀ − c (ε₁ − ε₀). The weights of ε₀ and ε₁ sum to the
        // first-order weight, so equal predictions cancel the correction.
        next = weightedSum({1.0, -s2 * std::expm1(r2 * h) + c, -c}, {x, eps_[0], eps_[1]});
    } else {
        const double st = sigmaAt(planned.tTarget);
        const double e1 = std::expm1(h);
        const double cLow = st / (2.0 * r1) * e1;
        const double cHigh = st / r2 * (e1 / h - 1.0);
        // The second-order answer corrects with the prediction at one third, the third-order one
        // below with that at two thirds. Their difference estimates the error.
        const MLShapedArray<float> low = weightedSum({1.0, -st * e1 + cLow, -cLow}, {x, eps_[0], eps_[1]});
        MLShapedArray<float> high = weightedSum({1.0, -st * e1 + cHigh, -cHigh}, {x, eps_[0], eps_[2]});
        // The root mean square of the two answers' difference over max(atol, rtol × |x|).
        const float* __restrict l = low.scalars().data();
        const float* __restrict hi = high.scalars().data();
        const float* __restrict p = previousLow_->scalars().data();
        double squares = 0.0;
        const std::size_t count = low.scalarCount();
        for (std::size_t i = 0; i < count; ++i) {
            const double delta = std::max(absoluteTolerance, relativeTolerance * std::max(std::fabs(l[i]), std::fabs(p[i])));
            const double d = (static_cast<double>(l[i]) - hi[i]) / delta;
            squares += d * d;
        }
        const double error = std::sqrt(squares) / std::sqrt(static_cast<double>(count));
        // A follower reads the verdict on the same attempt and plans nothing, so the leader has to
        // take this call first.
        const bool accepted = leader_ ? leader_->attempts_.at(call.attempt).accepted : decide(error);
        if (accepted) {
            if (generator == nullptr) {
                throw SchedulerError(SchedulerError::Kind::missingGenerator,
                                     std::string(name_) + ": a stochastic step was given no generator");
            }
            const double top = sigmaAt(planned.t);
            const double bottom = sigmaAt(planned.tTarget);
            // Noise lifts the sample from the solver's level back to the attempt's end: levels 1
            // and 0.6 need √(1 − 0.36) = 0.8. The limit at 0 guards the root against a negative
            // difference.
            const auto spread = static_cast<float>(std::sqrt(std::max(top * top - bottom * bottom, 0.0)));
            const MLShapedArray<double> noise = generator->normalShapedArray(high.shape());
            float* __restrict o = high.mutableScalars().data();
            const double* __restrict z = noise.scalars().data();
            for (std::size_t i = 0; i < count; ++i) o[i] = o[i] + static_cast<float>(z[i]) * spread;
            // Updated on acceptance alone, so a retry is measured against the last answer that
            // stood.
            previousLow_ = low;
            next = std::move(high);
        } else {
            // A rejected attempt hands back its starting sample, which the next attempt needs as
            // its first input.
            next = x;
        }
    }
    // Tested after decide(), which would already have appended the calls of a further attempt.
    const bool last = index + 1 == calls().size() && attempts().back().decided;
    modelOutputs_.clear();
    modelOutputs_.push_back(last ? next : std::move(denoised));
    nextCall_ = index + 1;
    return next;
}

}  // namespace StableDiffusion

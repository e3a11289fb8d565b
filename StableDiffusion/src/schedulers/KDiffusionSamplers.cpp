/*
 * Moves latents between noise levels with higher-order samplers, some deterministic and some
 * adding noise. The one-call samplers reuse predictions or derivatives from earlier steps.
 * TwoCallSampler instead lays each step out as an outer and an inner network call, and hands them
 * to its subclasses' firstUpdate and secondUpdate. Noise comes from a shared Brownian source where
 * one is set and supported, otherwise from the caller's generator. History and position carry over
 * between calls, so a run's calls must follow the schedule's order.
 */
#include <StableDiffusion/KDiffusionSamplers.h>

#include <StableDiffusion/RandomGenerator.h>

#include "runtime/TorchNormals.h"
#include "schedulers/ScheduleArithmetic.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace StableDiffusion {

namespace {

// A stochastic step draws its noise from `generator`, which must be given.
void requireGenerator(const char* name, const RandomGenerator* generator) {
    if (generator == nullptr) {
        throw SchedulerError(SchedulerError::Kind::missingGenerator, std::string(name) + ": a stochastic step was given no generator");
    }
}

}  // namespace

// Sets the source that levelNoise prefers over the generator; a null pointer goes back to the
// generator. The image number is passed along with every request, so one source can serve several
// images.
void BrownianNoiseSampler::useBrownianNoise(std::shared_ptr<BrownianNoise> noise, std::size_t image) {
    noise_ = std::move(noise);
    image_ = image;
}

// Returns noise for the move between two levels. Without a Brownian source the levels play no part
// and a generator is required; with one, the generator is not touched and may be null.
MLShapedArray<double> BrownianNoiseSampler::levelNoise(float from, float to, const Shape& shape,
                                                      RandomGenerator* generator, const char* name) {
    if (!noise_) {
        requireGenerator(name, generator);
        return generator->normalShapedArray(shape);
    }
    const std::vector<float> values = noise_->between(from, to, image_, scalarCountOf(shape));
    // The source yields single precision, widened here so that both branches return the same type.
    return MLShapedArray<double>(std::vector<double>(values.begin(), values.end()), shape);
}

DPMPP2MScheduler::DPMPP2MScheduler(int stepCount, int trainStepCount, BetaSchedule betaSchedule,
                                   TimeStepSpacing timeStepSpacing, float betaStart, float betaEnd,
                                   const SchedulerOptions& options)
    : EulerSchedulerBase("DPMPP2MScheduler", stepCount, trainStepCount, betaSchedule, timeStepSpacing, betaStart, betaEnd,
                         options) {}

// A deterministic second-order step: it blends the sample with the current prediction,
// extrapolated from the previous one where there is a usable one.
MLShapedArray<float> DPMPP2MScheduler::step(const MLShapedArray<float>& output, int timeStep,
                                            const MLShapedArray<float>& sample, RandomGenerator*) {
    const std::size_t index = stepToTake(output, timeStep, sample);
    // The weights are worked out in double precision and narrowed just before the loop, since
    // differences of logarithms lose digits in single precision.
    const double sigma = sigmas()[index];
    const double sigmaNext = sigmas()[index + 1];

    MLShapedArray<float> denoised = schedule::uninitialised(output.shape());
    float* __restrict x0 = denoised.mutableScalars().data();
    denoise(output, sample, static_cast<float>(sigma), x0);

    // x' = (σ'/σ) x + (1 − e^(−h)) D, h = log σ − log σ' (at σ' = 0: x' = D).
    const double keep = sigmaNext / sigma;
    // The logarithm of a zero level is infinite, so the step to zero gets fixed values instead:
    // keep 0 and toward 1.
    const double h = sigmaNext > 0.0 ? std::log(sigma) - std::log(sigmaNext) : 0.0;
    // expm1 keeps its accuracy for short steps, where 1 - e^(-h) would cancel. From 2 to 1, both
    // keep and toward are 0.5.
    const double toward = sigmaNext > 0.0 ? -std::expm1(-h) : 1.0;
    // D extrapolated: (1 + 1/2r) D − (1/2r) D_prev, r the previous step's length over this one's.
    double weightNow = 1.0;
    double weightBefore = 0.0;
    // The extrapolation needs an earlier prediction and an earlier level to measure from. The step
    // to zero leaves it out and returns the current prediction.
    if (previousDenoised_ && sigmaNext > 0.0 && index > 0) {
        const double hLast = std::log(static_cast<double>(sigmas()[index - 1])) - std::log(sigma);
        // Two steps of equal length in log σ give r = 1, hence weights of 1.5 and -0.5, which
        // still add up to 1.
        const double r = hLast / h;
        weightNow = 1.0 + 1.0 / (2.0 * r);
        weightBefore = -1.0 / (2.0 * r);
    }

    MLShapedArray<float> next = schedule::uninitialised(output.shape());
    float* __restrict out = next.mutableScalars().data();
    const float* __restrict x = sample.scalars().data();
    // With no history weightBefore is zero, and x0 merely gives the loop something valid to read.
    const float* __restrict before = previousDenoised_ ? previousDenoised_->scalars().data() : x0;
    const auto k = static_cast<float>(keep);
    const auto a = static_cast<float>(toward * weightNow);
    const auto b = static_cast<float>(toward * weightBefore);
    const std::size_t count = output.scalarCount();
    for (std::size_t i = 0; i < count; ++i) out[i] = k * x[i] + a * x0[i] + b * before[i];

    // Stored only after the loop, because the pointer before still looks into the old prediction
    // until then. This must be a copy, as the next line moves denoised away.
    previousDenoised_ = denoised;
    finishStep(index, std::move(denoised));
    return next;
}

// The heun flag picks the reported name and, in the step, the formula for the correction term.
DPMPP2MSDEScheduler::DPMPP2MSDEScheduler(int stepCount, int trainStepCount, BetaSchedule betaSchedule,
                                         TimeStepSpacing timeStepSpacing, float betaStart, float betaEnd,
                                         const SchedulerOptions& options, bool heun)
    : EulerSchedulerBase(heun ? "DPMPP2MSDEHeunScheduler" : "DPMPP2MSDEScheduler", stepCount, trainStepCount, betaSchedule,
                         timeStepSpacing, betaStart, betaEnd, options),
      heun_(heun) {}

MLShapedArray<float> DPMPP2MSDEScheduler::step(const MLShapedArray<float>& output, int timeStep,
                                               const MLShapedArray<float>& sample, RandomGenerator* generator) {
    // The generator is optional once a Brownian source is set, and the test comes before any state
    // changes.
    if (!hasBrownianNoise()) requireGenerator(name_, generator);
    const std::size_t index = stepToTake(output, timeStep, sample);
    const double sigma = sigmas()[index];
    const double sigmaNext = sigmas()[index + 1];
    MLShapedArray<float> denoised = schedule::uninitialised(output.shape());
    float* __restrict x0 = denoised.mutableScalars().data();
    denoise(output, sample, static_cast<float>(sigma), x0);
    const std::size_t count = output.scalarCount();

    // At level zero the logarithm below is undefined. The result is the prediction itself with no
    // noise added, and the history is dropped.
    if (!(sigmaNext > 0.0)) {
        MLShapedArray<float> landed = denoised;
        previousDenoised_.reset();
        finishStep(index, std::move(denoised));
        return landed;
    }
    // With η = 1: x' = (σ'/σ) e^(−h) x + (1 − e^(−2h)) D, then the midpoint correction
    // ½ (1 − e^(−2h)) / r (D − D_prev), then σ' √(1 − e^(−2h)) z.
    const double h = std::log(sigma) - std::log(sigmaNext);
    // From 2 to 1, e^(-2h) is 0.25, so toward is 0.75, keep is 0.5 * 0.5 = 0.25 and spread is
    // √0.75 ≈ 0.866.
    const double toward = -std::expm1(-2.0 * h);
    const auto keep = static_cast<float>(sigmaNext / sigma * std::exp(-h));
    double correction = 0.0;
    // The first step of a run has no earlier prediction and goes without a correction. The length
    // test also guards the division below.
    if (previousDenoised_ && previousLength_ > 0.0) {
        // For the same step from 2 to 1 the Heun factor is 1 - 0.75 / 1.386 ≈ 0.459 and the
        // midpoint factor 0.375.
        const double factor = heun_ ? toward / (-2.0 * h) + 1.0 : 0.5 * toward;
        // Multiplying by h and dividing by the previous length is the division by r, the ratio of
        // the two lengths.
        correction = factor * h / previousLength_;
    }
    const auto now = static_cast<float>(toward + correction);
    // Equal and opposite to the amount added to now, so the correction vanishes where both
    // predictions agree.
    const auto before = static_cast<float>(-correction);
    const auto spread = static_cast<float>(sigmaNext * std::sqrt(toward));

    const MLShapedArray<double> noise =
        levelNoise(sigmas()[index], sigmas()[index + 1], output.shape(), generator, name_);
    const double* __restrict z = noise.scalars().data();
    const float* __restrict x = sample.scalars().data();
    // Without history the weight before is zero, so reading x0 in its place adds nothing.
    const float* __restrict previous = previousDenoised_ ? previousDenoised_->scalars().data() : x0;
    MLShapedArray<float> next = schedule::uninitialised(output.shape());
    float* __restrict out = next.mutableScalars().data();
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = keep * x[i] + now * x0[i] + before * previous[i] + static_cast<float>(z[i]) * spread;
    }
    previousDenoised_ = denoised;
    // Saved together with the prediction, because the next step needs the length of this one to
    // form its ratio.
    previousLength_ = h;
    finishStep(index, std::move(denoised));
    return next;
}

LMSScheduler::LMSScheduler(int stepCount, int trainStepCount, BetaSchedule betaSchedule, TimeStepSpacing timeStepSpacing,
                           float betaStart, float betaEnd, const SchedulerOptions& options)
    : EulerSchedulerBase("LMSScheduler", stepCount, trainStepCount, betaSchedule, timeStepSpacing, betaStart, betaEnd,
                         options) {}

// Integrates the j-th Lagrange basis polynomial over the step from level i to level i + 1, which
// gives the weight of the derivative j steps back. It reads levels i down to i - order + 1, so i
// must be at least order - 1. For order 1 the polynomial is 1 and the result is to - from, a plain
// Euler step.
double LMSScheduler::coefficient(const std::vector<float>& sigmas, std::size_t i, int order, int j) {
    const auto node = [&](int k) { return static_cast<double>(sigmas[i - static_cast<std::size_t>(k)]); };
    const auto basis = [&](double tau) {
        double product = 1.0;
        for (int k = 0; k < order; ++k) {
            // This product is 1 at node j and 0 at the other nodes. The levels used must differ,
            // or the denominator is zero.
            if (k != j) product *= (tau - node(k)) / (node(j) - node(k));
        }
        return product;
    };
    // Four-point Gauss–Legendre quadrature is exact for the basis polynomials (degree ≤ 3).
    constexpr std::array<double, 2> abscissae{0.33998104358485626, 0.86113631159405258};
    constexpr std::array<double, 2> weights{0.65214515486254614, 0.34785484513745386};
    const double from = sigmas[i];
    const double to = sigmas[i + 1];
    const double middle = 0.5 * (from + to);
    // Negative for falling levels, which gives the result its sign.
    const double half = 0.5 * (to - from);
    double sum = 0.0;
    // The nodes lie symmetrically about the middle, so two stored abscissae give all four points.
    for (std::size_t q = 0; q < abscissae.size(); ++q) {
        sum += weights[q] * (basis(middle - half * abscissae[q]) + basis(middle + half * abscissae[q]));
    }
    return sum * half;
}

// Advances by a weighted sum of the latest derivatives, with weights recomputed for each step
// because the levels are unevenly spaced.
MLShapedArray<float> LMSScheduler::step(const MLShapedArray<float>& output, int timeStep,
                                        const MLShapedArray<float>& sample, RandomGenerator*) {
    const std::size_t index = stepToTake(output, timeStep, sample);
    const float sigma = sigmas()[index];
    MLShapedArray<float> denoised = schedule::uninitialised(output.shape());
    float* __restrict x0 = denoised.mutableScalars().data();
    denoise(output, sample, sigma, x0);

    const std::size_t count = output.scalarCount();
    const float* __restrict x = sample.scalars().data();
    MLShapedArray<float> derivative = schedule::uninitialised(output.shape());
    float* __restrict d = derivative.mutableScalars().data();
    for (std::size_t i = 0; i < count; ++i) d[i] = (x[i] - x0[i]) / sigma;
    // The newest goes to the front, so that entry j belongs to the level j steps back, which is
    // the order coefficient assumes.
    derivatives_.insert(derivatives_.begin(), std::move(derivative));
    if (derivatives_.size() > static_cast<std::size_t>(order)) derivatives_.pop_back();
    // A run that starts part-way (image to image) has no history before its first step.
    const int currentOrder = std::min(static_cast<int>(derivatives_.size()), static_cast<int>(index) + 1);

    // The update accumulates onto a copy of the sample, one derivative at a time.
    MLShapedArray<float> next = sample;
    float* __restrict out = next.mutableScalars().data();
    for (int j = 0; j < currentOrder; ++j) {
        const auto c = static_cast<float>(coefficient(sigmas(), index, currentOrder, j));
        const float* __restrict dj = derivatives_[static_cast<std::size_t>(j)].scalars().data();
        for (std::size_t i = 0; i < count; ++i) out[i] = out[i] + c * dj[i];
    }
    finishStep(index, std::move(denoised));
    return next;
}


namespace {

// out[i] = a x[i] + b y[i], each product and sum rounded on its own.
MLShapedArray<float> combined(float a, const MLShapedArray<float>& x, float b, const MLShapedArray<float>& y) {
    // Shape and count come from x alone, so y must hold at least as many values.
    MLShapedArray<float> out = schedule::uninitialised(x.shape());
    float* __restrict o = out.mutableScalars().data();
    const float* __restrict xs = x.scalars().data();
    const float* __restrict ys = y.scalars().data();
    const std::size_t count = x.scalarCount();
    for (std::size_t i = 0; i < count; ++i) o[i] = a * xs[i] + b * ys[i];
    return out;
}

// x plus the noise scaled by `spread`.
void addScaledNoise(MLShapedArray<float>& x, const MLShapedArray<double>& noise, float spread) {
    // Changes x in place, and the noise must hold at least as many values as x. It is narrowed to
    // single precision before scaling.
    float* __restrict o = x.mutableScalars().data();
    const double* __restrict z = noise.scalars().data();
    const std::size_t count = x.scalarCount();
    for (std::size_t i = 0; i < count; ++i) o[i] = o[i] + static_cast<float>(z[i]) * spread;
}

// x + (x − D) / σ × dt: an Euler step along the derivative at σ.
MLShapedArray<float> eulerStep(const MLShapedArray<float>& x, const MLShapedArray<float>& denoised, float sigma, float dt) {
    MLShapedArray<float> out = schedule::uninitialised(x.shape());
    float* __restrict o = out.mutableScalars().data();
    const float* __restrict xs = x.scalars().data();
    const float* __restrict d = denoised.scalars().data();
    const std::size_t count = x.scalarCount();
    // With dt = -sigma this lands on the denoised sample; sigma itself must not be zero.
    for (std::size_t i = 0; i < count; ++i) o[i] = xs[i] + (xs[i] - d[i]) / sigma * dt;
    return out;
}

// The midpoint of two levels in log σ, for example 2 for levels 4 and 1. Both levels must be
// positive.
double geometricMean(double a, double b) { return std::exp(0.5 * (std::log(a) + std::log(b))); }

// Works in single precision like the updates, so the inner level chosen at construction rests on
// the same lower level that they compute.
double sigmaDown(double sigma, double sigmaNext) {
    return EulerAncestralDiscreteScheduler::ancestralLevels(static_cast<float>(sigma), static_cast<float>(sigmaNext)).sigmaDown;
}

}  // namespace

DPMPP3MSDEScheduler::DPMPP3MSDEScheduler(int stepCount, int trainStepCount, BetaSchedule betaSchedule,
                                         TimeStepSpacing timeStepSpacing, float betaStart, float betaEnd,
                                         const SchedulerOptions& options)
    : EulerSchedulerBase("DPMPP3MSDEScheduler", stepCount, trainStepCount, betaSchedule, timeStepSpacing, betaStart,
                         betaEnd, options) {}

// Uses up to two earlier predictions, so the order grows from one to three over the first three
// steps. The noise matches that of a first-order step whatever the history.
MLShapedArray<float> DPMPP3MSDEScheduler::step(const MLShapedArray<float>& output, int timeStep,
                                               const MLShapedArray<float>& sample, RandomGenerator* generator) {
    if (!hasBrownianNoise()) requireGenerator(name_, generator);
    const std::size_t index = stepToTake(output, timeStep, sample);
    const double sigma = sigmas()[index];
    const double sigmaNext = sigmas()[index + 1];
    MLShapedArray<float> denoised = schedule::uninitialised(output.shape());
    denoise(output, sample, static_cast<float>(sigma), denoised.mutableScalars().data());
    // The step to zero returns the prediction unchanged, draws no noise and leaves the history as
    // it is.
    if (!(sigmaNext > 0.0)) {
        MLShapedArray<float> landed = denoised;
        finishStep(index, std::move(denoised));
        return landed;
    }
    // x' = e^(−2h) x + (1 − e^(−2h)) D + φ₂ d₁ − φ₃ d₂ (the divided differences of the last three
    // predictions), written as weights on D, D₁ and D₂.
    const double h = std::log(sigma) - std::log(sigmaNext);
    const double hEta = 2.0 * h;
    // From 2 to 1, hEta is about 1.386, which gives phi2 ≈ 0.459 and phi3 ≈ -0.169.
    const double phi2 = std::expm1(-hEta) / hEta + 1.0;
    const double phi3 = phi2 / hEta - 0.5;
    // Starts out as the first-order weight on the current prediction. The corrections below add up
    // to zero over the three entries, so equal predictions reduce to this case.
    std::array<double, 3> w{-std::expm1(-hEta), 0.0, 0.0};
    if (previousDenoised_.size() >= 2) {
        // Lengths of the two earlier steps relative to this one, the most recent first.
        const double r0 = previousLengths_[0] / h;
        const double r1 = previousLengths_[1] / h;
        const double a = r0 / (r0 + r1);
        const double b = 1.0 / (r0 + r1);
        // c0 and c1 weigh the slopes (D - D₁) / r0 and (D₁ - D₂) / r1. Expanding those slopes
        // gives the weights on the single predictions.
        const double c0 = phi2 * (1.0 + a) - phi3 * b;
        const double c1 = -phi2 * a + phi3 * b;
        w[0] += c0 / r0;
        w[1] = -c0 / r0 + c1 / r1;
        w[2] = -c1 / r1;
    } else if (previousDenoised_.size() == 1) {
        // With a single earlier prediction, only the first difference is available and the step is
        // second order.
        const double r = previousLengths_[0] / h;
        w[0] += phi2 / r;
        w[1] = -phi2 / r;
    }
    const auto keep = static_cast<float>(std::exp(-hEta));
    const std::array<float, 3> weights{static_cast<float>(w[0]), static_cast<float>(w[1]), static_cast<float>(w[2])};
    const float* __restrict x = sample.scalars().data();
    const float* __restrict d0 = denoised.scalars().data();
    // Where history is short, the matching weight is zero and the current prediction fills the
    // pointer's place.
    const float* __restrict d1 = previousDenoised_.empty() ? d0 : previousDenoised_[0].scalars().data();
    const float* __restrict d2 = previousDenoised_.size() < 2 ? d0 : previousDenoised_[1].scalars().data();
    MLShapedArray<float> next = schedule::uninitialised(output.shape());
    float* __restrict out = next.mutableScalars().data();
    const std::size_t count = output.scalarCount();
    for (std::size_t i = 0; i < count; ++i) out[i] = keep * x[i] + weights[0] * d0[i] + weights[1] * d1[i] + weights[2] * d2[i];
    addScaledNoise(next, levelNoise(sigmas()[index], sigmas()[index + 1], output.shape(), generator, name_),
                   static_cast<float>(sigmaNext * std::sqrt(-std::expm1(-2.0 * h))));

    // Predictions and lengths go in and out together, newest first, so that the same index means
    // the same step in both. This happens after the loop, as d1 and d2 point into the old list.
    previousDenoised_.insert(previousDenoised_.begin(), denoised);
    previousLengths_.insert(previousLengths_.begin(), h);
    // Two entries are all that the formula reads, so older ones are let go.
    if (previousDenoised_.size() > 2) {
        previousDenoised_.pop_back();
        previousLengths_.pop_back();
    }
    finishStep(index, std::move(denoised));
    return next;
}

// Lays the schedule out as network calls, not steps. When the penultimate level is to be dropped,
// the base is asked for one step more, to make up for the one that is lost.
TwoCallSampler::TwoCallSampler(const char* name, int stepCount, int trainStepCount, BetaSchedule betaSchedule,
                               TimeStepSpacing timeStepSpacing, float betaStart, float betaEnd,
                               const SchedulerOptions& options, double (*innerLevel)(double sigma, double sigmaNext),
                               bool discardPenultimate)
    : EulerSchedulerBase(name, discardPenultimate ? stepCount + 1 : stepCount, trainStepCount, betaSchedule, timeStepSpacing,
                         betaStart, betaEnd, options) {
    // Must come before the calls are laid out, since they are built from the levels that remain.
    if (discardPenultimate) discardPenultimateLevel();
    const std::vector<float>& levels = sigmas();
    std::vector<int> calls;
    // Levels 10, 5, 0 produce three calls: outer at 10, inner between 10 and 5, outer at 5.
    // firstCalls_ then holds 0 and 2.
    for (std::size_t step = 0; step + 1 < levels.size(); ++step) {
        firstCalls_.push_back(calls_.size());
        calls_.push_back({step, false, levels[step], modelTimeSteps()[step]});
        calls.push_back(timeSteps_[step]);
        // A step to zero gets no inner call, because the inner levels rest on logarithms or are
        // divided by later.
        if (levels[step + 1] > 0.0f) {
            const auto level = static_cast<float>(innerLevel(levels[step], levels[step + 1]));
            const float t = modelTimeStepAt(level);
            calls_.push_back({step, true, level, t});
            calls.push_back(schedule::roundedToInt(t, "timestep"));
        }
    }
    // Replaced only after the loop, which still reads the per-step entries. From here on
    // timeSteps_ has one entry per call, while sigmas_ and modelTimeSteps_ stay per step.
    timeSteps_ = std::move(calls);
}

std::size_t TwoCallSampler::callIndexFor(int timeStep) const {
    // After the first call the position alone counts. An inner call's timestep may equal an outer
    // one's, so a lookup could land on the wrong call.
    if (nextCall_) return *nextCall_;
    // A run starts on a step's first call.
    for (std::size_t first : firstCalls_) {
        if (timeSteps_[first] == timeStep) return first;
    }
    throw SchedulerError(SchedulerError::Kind::timeStepOutOfRange,
                         std::string(name_) + ": timestep " + std::to_string(timeStep) + " is not in its schedule");
}

// Scales for the level of the pending call, which for an inner call lies off the step's own level.
// It must therefore be called before the matching step.
MLShapedArray<float> TwoCallSampler::scaleModelInput(const MLShapedArray<float>& sample, int timeStep) const {
    const std::size_t index = callIndexFor(timeStep);
    if (index >= calls_.size()) {
        throw SchedulerError(SchedulerError::Kind::stepOutOfOrder, std::string(name_) + ": every step has been taken");
    }
    return schedule::inputAtLevel(sample, calls_[index].level);
}

float TwoCallSampler::modelTimeStep(int timeStep) const {
    const std::size_t index = callIndexFor(timeStep);
    if (index >= calls_.size()) {
        throw SchedulerError(SchedulerError::Kind::stepOutOfOrder, std::string(name_) + ": every step has been taken");
    }
    return calls_[index].modelTimeStep;
}

// Strength is measured in whole steps, so the number to skip is translated through firstCalls_.
// Skipping one step when firstCalls_ is 0, 2 starts at call 2, never on an inner call.
std::vector<int> TwoCallSampler::calculateTimesteps(std::optional<float> strength) const {
    if (!strength) return timeSteps_;
    const schedule::PartialRun run = schedule::partialRun(*strength, inferenceStepCount_);
    const auto skipped = static_cast<std::size_t>(std::max(run.startStep, 0LL));
    if (skipped >= firstCalls_.size()) return {};
    return {timeSteps_.begin() + static_cast<std::ptrdiff_t>(firstCalls_[skipped]), timeSteps_.end()};
}

// True for the last call of a step: an inner call, or an outer call that has no inner one after
// it. Numbers past the end give false.
bool TwoCallSampler::completesStep(std::size_t call) const {
    return call < calls_.size() && (call + 1 == calls_.size() || !calls_[call + 1].inner);
}

float TwoCallSampler::levelOfCall(std::size_t call) const { return call < calls_.size() ? calls_[call].level : 0.0f; }

// Goes straight to the generator; a Brownian source plays no part here.
MLShapedArray<double> TwoCallSampler::drawNoise(const Shape& shape, RandomGenerator* generator) const {
    requireGenerator(name_, generator);
    return generator->normalShapedArray(shape);
}

// Takes one network call. An outer call produces the sample for the inner call and remembers where
// the step began; the inner call then finishes the step from that beginning. A step without an
// inner call is finished at once.
MLShapedArray<float> TwoCallSampler::step(const MLShapedArray<float>& output, int timeStep,
                                          const MLShapedArray<float>& sample, RandomGenerator* generator) {
    schedule::requireSameCount(output, sample, name_);
    const std::size_t index = callIndexFor(timeStep);
    if (index >= calls_.size()) {
        throw SchedulerError(SchedulerError::Kind::stepOutOfOrder, std::string(name_) + ": every step has been taken");
    }
    const Call& call = calls_[index];
    MLShapedArray<float> denoised = schedule::uninitialised(output.shape());
    denoise(output, sample, call.level, denoised.mutableScalars().data());
    MLShapedArray<float> next;
    if (call.inner) {
        // Both are filled by the outer call just before; without them there is no starting point
        // to finish the step from.
        if (!stepStart_ || !stepDenoised_) {
            throw SchedulerError(SchedulerError::Kind::stepOutOfOrder, std::string(name_) + ": an inner call before its step");
        }
        // The update gets the sample from the start of the step as well as the inner one passed in
        // now.
        next = secondUpdate(call.step, *stepStart_, *stepDenoised_, sample, denoised, generator);
        // Cleared only once the update has succeeded, so a throw inside it leaves the pair in
        // place.
        stepStart_.reset();
        stepDenoised_.reset();
    } else if (completesStep(index)) {
        // The step to σ = 0: one Euler call.
        next = eulerStep(sample, denoised, call.level, sigmas()[call.step + 1] - call.level);
    } else {
        next = firstUpdate(call.step, sample, denoised, generator);
        // Saved after firstUpdate returns, for the inner call that follows.
        stepStart_ = sample;
        stepDenoised_ = denoised;
    }
    modelOutputs_.clear();
    modelOutputs_.push_back(std::move(denoised));
    // Counts calls, in contrast to nextStepIndex_ in the base, which counts steps and is not moved
    // here.
    nextCall_ = index + 1;
    return next;
}

// The inner call is made at the next level itself, so the second slope is taken at the far end of
// the step.
HeunScheduler::HeunScheduler(int stepCount, int trainStepCount, BetaSchedule betaSchedule, TimeStepSpacing timeStepSpacing,
                             float betaStart, float betaEnd, const SchedulerOptions& options)
    : TwoCallSampler("HeunScheduler", stepCount, trainStepCount, betaSchedule, timeStepSpacing, betaStart, betaEnd, options,
                     [](double, double sigmaNext) { return sigmaNext; }) {}

// A full Euler step to the next level, whose result serves as the point for the second slope.
MLShapedArray<float> HeunScheduler::firstUpdate(std::size_t step, const MLShapedArray<float>& x,
                                                const MLShapedArray<float>& denoised, RandomGenerator*) {
    const float sigma = sigmas()[step];
    return eulerStep(x, denoised, sigma, sigmas()[step + 1] - sigma);
}

MLShapedArray<float> HeunScheduler::secondUpdate(std::size_t step, const MLShapedArray<float>& x,
                                                 const MLShapedArray<float>& denoised, const MLShapedArray<float>& inner,
                                                 const MLShapedArray<float>& innerDenoised, RandomGenerator*) {
    const float sigma = sigmas()[step];
    const float sigmaNext = sigmas()[step + 1];
    const float dt = sigmaNext - sigma;
    MLShapedArray<float> out = schedule::uninitialised(x.shape());
    float* __restrict o = out.mutableScalars().data();
    const float* __restrict xs = x.scalars().data();
    const float* __restrict d = denoised.scalars().data();
    const float* __restrict x2 = inner.scalars().data();
    const float* __restrict d2 = innerDenoised.scalars().data();
    for (std::size_t i = 0; i < x.scalarCount(); ++i) {
        const float slope = (xs[i] - d[i]) / sigma;
        // The next level is above zero here, because inner calls exist only for such steps.
        const float slope2 = (x2[i] - d2[i]) / sigmaNext;
        // The mean of both slopes is applied from the step's start: slopes 1 and 3 with dt = -1
        // move x by -2.
        o[i] = xs[i] + (slope + slope2) / 2.0f * dt;
    }
    return out;
}

// The unary plus turns each lambda into a plain function pointer, which gives both arms of the
// conditional one type. The ancestral form takes its midpoint towards the lower level from
// ancestralLevels instead of the next level.
DPM2Scheduler::DPM2Scheduler(bool ancestral, int stepCount, int trainStepCount, BetaSchedule betaSchedule,
                             TimeStepSpacing timeStepSpacing, float betaStart, float betaEnd, const SchedulerOptions& options)
    : TwoCallSampler(ancestral ? "DPM2AncestralScheduler" : "DPM2Scheduler", stepCount, trainStepCount, betaSchedule,
                     timeStepSpacing, betaStart, betaEnd, options,
                     ancestral ? +[](double sigma, double sigmaNext) { return geometricMean(sigma, sigmaDown(sigma, sigmaNext)); }
                               : +[](double sigma, double sigmaNext) { return geometricMean(sigma, sigmaNext); },
                     true),
      ancestral_(ancestral) {}

// Goes just as far as the inner level, where the network is called again.
MLShapedArray<float> DPM2Scheduler::firstUpdate(std::size_t step, const MLShapedArray<float>& x,
                                                const MLShapedArray<float>& denoised, RandomGenerator*) {
    const float sigma = sigmas()[step];
    return eulerStep(x, denoised, sigma, static_cast<float>(innerLevelOf(step)) - sigma);
}

// A midpoint step: the slope found at the inner level is applied over the whole distance from the
// step's start, and the outer call's prediction is not needed.
MLShapedArray<float> DPM2Scheduler::secondUpdate(std::size_t step, const MLShapedArray<float>& x, const MLShapedArray<float>&,
                                                 const MLShapedArray<float>& inner, const MLShapedArray<float>& innerDenoised,
                                                 RandomGenerator* generator) {
    const float sigma = sigmas()[step];
    const float sigmaNext = sigmas()[step + 1];
    const auto levels = EulerAncestralDiscreteScheduler::ancestralLevels(sigma, sigmaNext);
    // The ancestral form aims below the next level and lets the noise raise it again.
    const float target = ancestral_ ? levels.sigmaDown : sigmaNext;
    const auto middle = static_cast<float>(innerLevelOf(step));
    const float dt = target - sigma;
    MLShapedArray<float> out = schedule::uninitialised(x.shape());
    float* __restrict o = out.mutableScalars().data();
    const float* __restrict xs = x.scalars().data();
    const float* __restrict x2 = inner.scalars().data();
    const float* __restrict d2 = innerDenoised.scalars().data();
    // Divides by the inner level, because x2 and d2 belong to that level and not to the step's
    // first one.
    for (std::size_t i = 0; i < x.scalarCount(); ++i) o[i] = xs[i] + (x2[i] - d2[i]) / middle * dt;
    // A generator is demanded only in the ancestral form; the plain one accepts null.
    if (ancestral_) addScaledNoise(out, drawNoise(x.shape(), generator), levels.sigmaUp);
    return out;
}

// Its inner level is the log midpoint between the current level and the lower ancestral one, which
// is what the weights in both updates build on.
DPMPP2SAncestralScheduler::DPMPP2SAncestralScheduler(int stepCount, int trainStepCount, BetaSchedule betaSchedule,
                                                     TimeStepSpacing timeStepSpacing, float betaStart, float betaEnd,
                                                     const SchedulerOptions& options)
    : TwoCallSampler("DPMPP2SAncestralScheduler", stepCount, trainStepCount, betaSchedule, timeStepSpacing, betaStart,
                     betaEnd, options,
                     [](double sigma, double sigmaNext) { return geometricMean(sigma, sigmaDown(sigma, sigmaNext)); }) {}

MLShapedArray<float> DPMPP2SAncestralScheduler::firstUpdate(std::size_t step, const MLShapedArray<float>& x,
                                                            const MLShapedArray<float>& denoised, RandomGenerator*) {
    // x₂ = (σ_s / σ) x − (e^(−h/2) − 1) D, h = log σ − log σ_down.
    const double sigma = sigmas()[step];
    // Positive here, because the first update runs only for steps whose next level is above zero;
    // the logarithm below depends on that.
    const double down = sigmaDown(sigma, sigmas()[step + 1]);
    const double h = std::log(sigma) - std::log(down);
    // For a step from 2 to 1, down is 0.5 and the inner level is 1, so both weights come to 0.5.
    return combined(static_cast<float>(innerLevelOf(step) / sigma), x, static_cast<float>(-std::expm1(-0.5 * h)), denoised);
}

// Starts again from the step's first sample and uses the inner prediction alone, now over the full
// length h. From 2 to 1 the weights are 0.25 and 0.75, with noise of 0.866.
MLShapedArray<float> DPMPP2SAncestralScheduler::secondUpdate(std::size_t step, const MLShapedArray<float>& x,
                                                             const MLShapedArray<float>&, const MLShapedArray<float>&,
                                                             const MLShapedArray<float>& innerDenoised,
                                                             RandomGenerator* generator) {
    const float sigma = sigmas()[step];
    const auto levels = EulerAncestralDiscreteScheduler::ancestralLevels(sigma, sigmas()[step + 1]);
    const double h = std::log(static_cast<double>(sigma)) - std::log(static_cast<double>(levels.sigmaDown));
    MLShapedArray<float> out = combined(static_cast<float>(levels.sigmaDown / static_cast<double>(sigma)), x,
                                        static_cast<float>(-std::expm1(-h)), innerDenoised);
    addScaledNoise(out, drawNoise(x.shape(), generator), levels.sigmaUp);
    return out;
}

// The inner level is the log midpoint between the current level and the next one, with no
// ancestral split, since each stage makes its own split later.
DPMPPSDEScheduler::DPMPPSDEScheduler(int stepCount, int trainStepCount, BetaSchedule betaSchedule,
                                     TimeStepSpacing timeStepSpacing, float betaStart, float betaEnd,
                                     const SchedulerOptions& options)
    : TwoCallSampler("DPMPPSDEScheduler", stepCount, trainStepCount, betaSchedule, timeStepSpacing, betaStart, betaEnd,
                     options, [](double sigma, double sigmaNext) { return geometricMean(sigma, sigmaNext); }) {}

namespace {

// The ancestral stage from σ to `to`: (σ_down / σ) x + (1 − σ_down / σ) D, plus noise of σ_up.
MLShapedArray<float> ancestralStage(double sigma, double to, const MLShapedArray<float>& x, const MLShapedArray<float>& denoised,
                                    const MLShapedArray<double>& noise) {
    const auto levels = EulerAncestralDiscreteScheduler::ancestralLevels(static_cast<float>(sigma), static_cast<float>(to));
    const double ratio = static_cast<double>(levels.sigmaDown) / sigma;
    // expm1 of the logarithm is ratio - 1, so the two weights add up to 1. The logarithm needs a
    // ratio above zero, hence a target level above zero.
    MLShapedArray<float> out = combined(static_cast<float>(ratio), x, static_cast<float>(-std::expm1(std::log(ratio))), denoised);
    addScaledNoise(out, noise, levels.sigmaUp);
    return out;
}

}  // namespace

// Gives the noise for one of a step's two stages. With a Brownian source both intervals begin at
// the current level, so the midpoint's interval is part of the full one and the two noises are
// related.
MLShapedArray<double> DPMPPSDEScheduler::stageNoise(std::size_t step, bool toMidpoint, const Shape& shape,
                                                   RandomGenerator* generator) {
    // Without that source, each stage makes a fresh draw from the generator and the levels do not
    // matter.
    if (!hasBrownianNoise()) return drawNoise(shape, generator);
    // k-diffusion's levels: σ(t) = e^(−t) of t = −log σ, the midpoint s = t + ½ (t' − t), in
    // PyTorch's single precision (a level one unit in the last place off can round to another
    // millionth in the tree).
    const float t = -runtime::torchLog(sigmas()[step]);
    const float tNext = -runtime::torchLog(sigmas()[step + 1]);
    const float h = tNext - t;
    const float s = t + h * 0.5f;
    // Passed through log and exp instead of being read from sigmas(), as the round trip may change
    // the last digit.
    const float from = runtime::torchExp(-t);
    const float to = runtime::torchExp(-(toMidpoint ? s : tNext));
    return levelNoise(from, to, shape, generator, name_);
}

// Noise is already added on the way to the midpoint, so a step uses noise twice.
MLShapedArray<float> DPMPPSDEScheduler::firstUpdate(std::size_t step, const MLShapedArray<float>& x,
                                                    const MLShapedArray<float>& denoised, RandomGenerator* generator) {
    return ancestralStage(sigmas()[step], innerLevelOf(step), x, denoised, stageNoise(step, true, x.shape(), generator));
}

// Runs the full step from its first sample and not from the noisy midpoint, which serves only to
// obtain innerDenoised.
MLShapedArray<float> DPMPPSDEScheduler::secondUpdate(std::size_t step, const MLShapedArray<float>& x, const MLShapedArray<float>&,
                                                     const MLShapedArray<float>&, const MLShapedArray<float>& innerDenoised,
                                                     RandomGenerator* generator) {
    // With r = ½ the step's prediction is the midpoint's alone.
    return ancestralStage(sigmas()[step], sigmas()[step + 1], x, innerDenoised, stageNoise(step, false, x.shape(), generator));
}

}  // namespace StableDiffusion

#include <StableDiffusion/KDiffusionSamplers.h>

#include <StableDiffusion/RandomGenerator.h>

#include "schedulers/ScheduleArithmetic.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace StableDiffusion {

DPMPP2MScheduler::DPMPP2MScheduler(int stepCount, int trainStepCount, BetaSchedule betaSchedule,
                                   TimeStepSpacing timeStepSpacing, float betaStart, float betaEnd,
                                   const SchedulerOptions& options)
    : EulerSchedulerBase("DPMPP2MScheduler", stepCount, trainStepCount, betaSchedule, timeStepSpacing, betaStart, betaEnd,
                         options) {}

MLShapedArray<float> DPMPP2MScheduler::step(const MLShapedArray<float>& output, int timeStep,
                                            const MLShapedArray<float>& sample, RandomGenerator*) {
    const std::size_t index = stepToTake(output, timeStep, sample);
    const double sigma = sigmas()[index];
    const double sigmaNext = sigmas()[index + 1];

    MLShapedArray<float> denoised = schedule::uninitialised(output.shape());
    float* __restrict x0 = denoised.mutableScalars().data();
    denoise(output, sample, static_cast<float>(sigma), x0);

    // x' = (σ'/σ) x + (1 − e^(−h)) D, h = log σ − log σ' (at σ' = 0: x' = D).
    const double keep = sigmaNext / sigma;
    const double h = sigmaNext > 0.0 ? std::log(sigma) - std::log(sigmaNext) : 0.0;
    const double toward = sigmaNext > 0.0 ? -std::expm1(-h) : 1.0;
    // D extrapolated: (1 + 1/2r) D − (1/2r) D_prev, r the previous step's length over this one's.
    double weightNow = 1.0;
    double weightBefore = 0.0;
    if (previousDenoised_ && sigmaNext > 0.0 && index > 0) {
        const double hLast = std::log(static_cast<double>(sigmas()[index - 1])) - std::log(sigma);
        const double r = hLast / h;
        weightNow = 1.0 + 1.0 / (2.0 * r);
        weightBefore = -1.0 / (2.0 * r);
    }

    MLShapedArray<float> next = schedule::uninitialised(output.shape());
    float* __restrict out = next.mutableScalars().data();
    const float* __restrict x = sample.scalars().data();
    const float* __restrict before = previousDenoised_ ? previousDenoised_->scalars().data() : x0;
    const auto k = static_cast<float>(keep);
    const auto a = static_cast<float>(toward * weightNow);
    const auto b = static_cast<float>(toward * weightBefore);
    const std::size_t count = output.scalarCount();
    for (std::size_t i = 0; i < count; ++i) out[i] = k * x[i] + a * x0[i] + b * before[i];

    previousDenoised_ = denoised;
    finishStep(index, std::move(denoised));
    return next;
}

DPMPP2MSDEScheduler::DPMPP2MSDEScheduler(int stepCount, int trainStepCount, BetaSchedule betaSchedule,
                                         TimeStepSpacing timeStepSpacing, float betaStart, float betaEnd,
                                         const SchedulerOptions& options)
    : EulerSchedulerBase("DPMPP2MSDEScheduler", stepCount, trainStepCount, betaSchedule, timeStepSpacing, betaStart,
                         betaEnd, options) {}

MLShapedArray<float> DPMPP2MSDEScheduler::step(const MLShapedArray<float>& output, int timeStep,
                                               const MLShapedArray<float>& sample, RandomGenerator* generator) {
    if (generator == nullptr) {
        throw SchedulerError(SchedulerError::Kind::missingGenerator,
                             std::string(name_) + ": a stochastic step was given no generator");
    }
    const std::size_t index = stepToTake(output, timeStep, sample);
    const double sigma = sigmas()[index];
    const double sigmaNext = sigmas()[index + 1];
    MLShapedArray<float> denoised = schedule::uninitialised(output.shape());
    float* __restrict x0 = denoised.mutableScalars().data();
    denoise(output, sample, static_cast<float>(sigma), x0);
    const std::size_t count = output.scalarCount();

    if (!(sigmaNext > 0.0)) {
        MLShapedArray<float> landed = denoised;
        previousDenoised_.reset();
        finishStep(index, std::move(denoised));
        return landed;
    }
    // With η = 1: x' = (σ'/σ) e^(−h) x + (1 − e^(−2h)) D, then the midpoint correction
    // ½ (1 − e^(−2h)) / r (D − D_prev), then σ' √(1 − e^(−2h)) z.
    const double h = std::log(sigma) - std::log(sigmaNext);
    const double toward = -std::expm1(-2.0 * h);
    const auto keep = static_cast<float>(sigmaNext / sigma * std::exp(-h));
    double correction = 0.0;
    if (previousDenoised_ && previousLength_ > 0.0) correction = 0.5 * toward * h / previousLength_;
    const auto now = static_cast<float>(toward + correction);
    const auto before = static_cast<float>(-correction);
    const auto spread = static_cast<float>(sigmaNext * std::sqrt(toward));

    const MLShapedArray<double> noise = generator->normalShapedArray(output.shape());
    const double* __restrict z = noise.scalars().data();
    const float* __restrict x = sample.scalars().data();
    const float* __restrict previous = previousDenoised_ ? previousDenoised_->scalars().data() : x0;
    MLShapedArray<float> next = schedule::uninitialised(output.shape());
    float* __restrict out = next.mutableScalars().data();
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = keep * x[i] + now * x0[i] + before * previous[i] + static_cast<float>(z[i]) * spread;
    }
    previousDenoised_ = denoised;
    previousLength_ = h;
    finishStep(index, std::move(denoised));
    return next;
}

LMSScheduler::LMSScheduler(int stepCount, int trainStepCount, BetaSchedule betaSchedule, TimeStepSpacing timeStepSpacing,
                           float betaStart, float betaEnd, const SchedulerOptions& options)
    : EulerSchedulerBase("LMSScheduler", stepCount, trainStepCount, betaSchedule, timeStepSpacing, betaStart, betaEnd,
                         options) {}

double LMSScheduler::coefficient(const std::vector<float>& sigmas, std::size_t i, int order, int j) {
    const auto node = [&](int k) { return static_cast<double>(sigmas[i - static_cast<std::size_t>(k)]); };
    const auto basis = [&](double tau) {
        double product = 1.0;
        for (int k = 0; k < order; ++k) {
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
    const double half = 0.5 * (to - from);
    double sum = 0.0;
    for (std::size_t q = 0; q < abscissae.size(); ++q) {
        sum += weights[q] * (basis(middle - half * abscissae[q]) + basis(middle + half * abscissae[q]));
    }
    return sum * half;
}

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
    derivatives_.insert(derivatives_.begin(), std::move(derivative));
    if (derivatives_.size() > static_cast<std::size_t>(order)) derivatives_.pop_back();
    // A run that starts part-way (image to image) has no history before its first step.
    const int currentOrder = std::min(static_cast<int>(derivatives_.size()), static_cast<int>(index) + 1);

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

}  // namespace StableDiffusion

/*
 * Integrates the sampling equation with a polynomial through the current derivative and those of
 * earlier steps. Each step denoises the sample, forms the derivative (x − x0) / σ and adds the
 * derivatives weighted by coefficients(). Those weights are integrals of dσ/dt times Lagrange
 * basis polynomials over the time of a VP process, so noise levels are first mapped to its time.
 * The derivative history and the count of steps taken persist between calls and limit the order a
 * step can use.
 */
#include <StableDiffusion/DEISScheduler.h>

#include "schedulers/ScheduleArithmetic.h"

#include <algorithm>
#include <cmath>

namespace StableDiffusion {

namespace {

// The VP process DEIS works in, fitted so that σ runs from 0.002 at t = 0.001 to 80 at t = 1:
// σ(t)² + 1 = exp(½ β_d t² + β_min t).
struct VPProcess {
    double betaD;
    double betaMin;

    VPProcess() {
        constexpr double epsilon = 1e-3;
        constexpr double sigmaMin = 0.002;
        constexpr double sigmaMax = 80.0;
        // Dividing the condition at t = ε by ε and subtracting the one at t = 1 cancels β_min and
        // leaves ½ β_d (ε − 1). The result is about 17.54, and the next line puts it back into the
        // condition at t = 1.
        betaD = 2.0 * (std::log1p(sigmaMin * sigmaMin) / epsilon - std::log1p(sigmaMax * sigmaMax)) / (epsilon - 1.0);
        betaMin = std::log1p(sigmaMax * sigmaMax) - 0.5 * betaD;
    }

    // The inverse of σ(t): the larger root of ½ β_d t² + β_min t = log(1 + σ²).
    double timeOf(double sigma) const {
        return (std::sqrt(betaMin * betaMin + 2.0 * betaD * std::log1p(sigma * sigma)) - betaMin) / betaD;
    }

    // dσ/dt = −½ (d log α / dt) / √(α (1 − α)), α = exp(−½ β_d t² − β_min t).
    double sigmaSlope(double t) const {
        const double logAlpha = -0.5 * t * t * betaD - t * betaMin;
        const double alpha = std::exp(logAlpha);
        // −expm1(log α) is 1 − α without the cancellation that a plain subtraction suffers near t
        // = 0, where α is close to 1.
        return 0.5 * (t * betaD + betaMin) / std::sqrt(alpha * -std::expm1(logAlpha));
    }
};

// ComfyUI's integral: the sum over 10 000 evenly spaced points from the step's start to its end,
// both included, each weighted by a 10 000th of the step.
constexpr int integrationPoints = 10000;

}  // namespace

DEISScheduler::DEISScheduler(int stepCount, int trainStepCount, BetaSchedule betaSchedule, TimeStepSpacing timeStepSpacing,
                             float betaStart, float betaEnd, const SchedulerOptions& options)
    : EulerSchedulerBase("DEISScheduler", stepCount, trainStepCount, betaSchedule, timeStepSpacing, betaStart, betaEnd,
                         options) {}

// Returns one weight per derivative, newest first. It reads sigmas[i − order + 1] through sigmas[i
// + 1], so order may not exceed i + 1, and the levels used as nodes must differ, as their time
// differences are divisors.
std::vector<double> DEISScheduler::coefficients(const std::vector<float>& sigmas, std::size_t i, int order) {
    static const VPProcess process;
    std::vector<double> nodes;
    for (int k = 0; k < order; ++k) nodes.push_back(process.timeOf(sigmas[i - static_cast<std::size_t>(k)]));
    const double from = nodes.front();
    const double to = process.timeOf(sigmas[i + 1]);
    const double spacing = (to - from) / (integrationPoints - 1);
    std::vector<double> sums(static_cast<std::size_t>(order), 0.0);
    for (int p = 0; p < integrationPoints; ++p) {
        const double tau = from + p * spacing;
        const double slope = process.sigmaSlope(tau);
        for (int j = 0; j < order; ++j) {
            double basis = 1.0;
            for (int k = 0; k < order; ++k) {
                // Basis j is 1 at its own node and 0 at the others. With order 1 the product is
                // empty and stays 1.
                if (k != j) basis *= (tau - nodes[static_cast<std::size_t>(k)]) / (nodes[static_cast<std::size_t>(j)] - nodes[static_cast<std::size_t>(k)]);
            }
            sums[static_cast<std::size_t>(j)] += slope * basis;
        }
    }
    // Time falls along with σ, so to − from is negative. For order 1 the weight comes out close to
    // σ' − σ, the Euler step.
    for (double& sum : sums) sum *= (to - from) / integrationPoints;
    return sums;
}

MLShapedArray<float> DEISScheduler::step(const MLShapedArray<float>& output, int timeStep,
                                         const MLShapedArray<float>& sample, RandomGenerator*) {
    const std::size_t index = stepToTake(output, timeStep, sample);
    const float sigma = sigmas()[index];
    const float sigmaNext = sigmas()[index + 1];
    MLShapedArray<float> denoised = schedule::uninitialised(output.shape());
    float* __restrict x0 = denoised.mutableScalars().data();
    denoise(output, sample, sigma, x0);

    const std::size_t count = output.scalarCount();
    const float* __restrict x = sample.scalars().data();
    MLShapedArray<float> derivative = schedule::uninitialised(output.shape());
    float* __restrict d = derivative.mutableScalars().data();
    for (std::size_t e = 0; e < count; ++e) d[e] = (x[e] - x0[e]) / sigma;

    // A run that starts part-way (image to image) has no derivatives before its first step.
    int order = std::min(static_cast<int>(taken_) + 1, maximumOrder);
    // The landing step is plain Euler with dt = −σ, which gives the denoised sample: σ = 2, x = 5
    // and x0 = 1 give d = 2 and 5 − 4 = 1.
    if (!(sigmaNext > 0.0f)) order = 1;
    MLShapedArray<float> next = schedule::uninitialised(output.shape());
    float* __restrict out = next.mutableScalars().data();
    if (order == 1) {
        const float dt = sigmaNext - sigma;
        for (std::size_t e = 0; e < count; ++e) out[e] = x[e] + dt * d[e];
    } else {
        const std::vector<double> c = coefficients(sigmas(), index, order);
        const auto now = static_cast<float>(c[0]);
        for (std::size_t e = 0; e < count; ++e) out[e] = x[e] + now * d[e];
        for (int j = 1; j < order; ++j) {
            const auto w = static_cast<float>(c[static_cast<std::size_t>(j)]);
            // Weight j belongs to the derivative j steps back. The current one has weight 0 and is
            // not in the history yet, hence the shift by one.
            const float* __restrict before = derivatives_[static_cast<std::size_t>(j - 1)].scalars().data();
            for (std::size_t e = 0; e < count; ++e) out[e] = out[e] + w * before[e];
        }
    }
    // Inserted after the update, since d points into this tensor, and at the front to keep the
    // newest first.
    derivatives_.insert(derivatives_.begin(), std::move(derivative));
    // The current derivative supplies one of the maximumOrder terms, so one fewer is kept.
    if (derivatives_.size() > static_cast<std::size_t>(maximumOrder - 1)) derivatives_.pop_back();
    ++taken_;
    finishStep(index, std::move(denoised));
    return next;
}

}  // namespace StableDiffusion

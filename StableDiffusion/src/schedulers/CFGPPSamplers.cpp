/*
 * Takes sampler steps that work from two denoised predictions of one sample: D from the guided
 * model output, and D_u from the unconditioned output taken on the same call. D_u gives the
 * direction of the remaining noise, while D, or the difference D − D_u, carries the guidance. Two
 * samplers finish a step in one model call, and one of them keeps D_u for the next step's
 * second-order correction. The third spends two calls on a step and holds the first call's
 * guidance until the second adds it back. Step i runs from sigmas()[i] to sigmas()[i + 1].
 */
#include <StableDiffusion/CFGPPSamplers.h>

#include <StableDiffusion/RandomGenerator.h>

#include "schedulers/ScheduleArithmetic.h"

#include <cmath>
#include <string>

namespace StableDiffusion {

namespace {

// The denoised prediction of `output` for `sample` at `sigma`, through the scheduler's own denoise.
template <typename Denoise>
MLShapedArray<float> denoisedBy(Denoise&& denoise, const MLShapedArray<float>& output) {
    // The tensor starts without defined contents, so the callback has to write each scalar before
    // the result is read.
    MLShapedArray<float> denoised = schedule::uninitialised(output.shape());
    denoise(output, denoised.mutableScalars().data());
    return denoised;
}

}  // namespace

EulerCFGPPScheduler::EulerCFGPPScheduler(bool ancestral, int stepCount, int trainStepCount, BetaSchedule betaSchedule,
                                         TimeStepSpacing timeStepSpacing, float betaStart, float betaEnd,
                                         const SchedulerOptions& options, float guidanceScaleFactor)
    : EulerSchedulerBase(ancestral ? "EulerAncestralCFGPPScheduler" : "EulerCFGPPScheduler", stepCount, trainStepCount,
                         betaSchedule, timeStepSpacing, betaStart, betaEnd, options),
      ancestral_(ancestral),
      guidanceScaleFactor_(guidanceScaleFactor) {}

// Moves from σ to the next level along (x − D_u) / σ, starting at D instead of D_u. The ancestral
// form steps lower, to σ_down, and then adds fresh noise of strength σ_up.
MLShapedArray<float> EulerCFGPPScheduler::step(const MLShapedArray<float>& output, int timeStep,
                                               const MLShapedArray<float>& sample, RandomGenerator* generator) {
    const std::size_t index = stepToTake(output, timeStep, sample);
    const MLShapedArray<float> unconditioned = takeUnconditionedOutput(name_, output);
    const float sigma = sigmas()[index];
    const float sigmaNext = sigmas()[index + 1];
    const auto denoiseAt = [&](const MLShapedArray<float>& from) {
        return denoisedBy([&](const MLShapedArray<float>& o, float* x0) { denoise(o, sample, sigma, x0); }, from);
    };
    // Computed ahead of the branch because both the landing step and the ordinary step need D.
    MLShapedArray<float> denoised = denoiseAt(output);
    // At a next level of 0 no noise is left to carry, so the step returns D itself. This comes
    // before the generator check, so an ancestral run may take its landing step with a null
    // generator. The negated test also sends a NaN level here.
    if (!(sigmaNext > 0.0f)) {
        // A copy, because finishStep takes over the original while the caller receives this one.
        MLShapedArray<float> landed = denoised;
        finishStep(index, std::move(denoised));
        return landed;
    }
    const MLShapedArray<float> denoisedUnconditioned = denoiseAt(unconditioned);
    // Without the ancestral split the step goes straight to the next level and adds no noise.
    float down = sigmaNext;
    float up = 0.0f;
    if (ancestral_) {
        if (generator == nullptr) {
            throw SchedulerError(SchedulerError::Kind::missingGenerator, std::string(name_) + ": a stochastic step was given no generator");
        }
        const auto levels = EulerAncestralDiscreteScheduler::ancestralLevels(sigma, sigmaNext);
        down = levels.sigmaDown;
        up = levels.sigmaUp;
    }
    MLShapedArray<float> next = schedule::uninitialised(output.shape());
    float* __restrict out = next.mutableScalars().data();
    const float* __restrict x = sample.scalars().data();
    const float* __restrict d = denoised.scalars().data();
    const float* __restrict u = denoisedUnconditioned.scalars().data();
    const std::size_t count = output.scalarCount();
    // For σ = 2, down = 1, x = 3, D = 1 and D_u = 0.5 the noise direction is (3 − 0.5) / 2 = 1.25,
    // and the result is 1 + 1.25 = 2.25. Using D in both places would give 2.
    for (std::size_t i = 0; i < count; ++i) out[i] = d[i] + down * ((x[i] - u[i]) / sigma);
    if (ancestral_) {
        // The draw is in double precision and each value is narrowed before scaling. Changing the
        // draw or its shape changes the images a seed produces.
        const MLShapedArray<double> noise = generator->normalShapedArray(output.shape());
        const double* __restrict z = noise.scalars().data();
        for (std::size_t i = 0; i < count; ++i) out[i] = out[i] + static_cast<float>(z[i]) * up;
    }
    // The loop reads denoised through d, so the tensor can be moved away only after it.
    finishStep(index, std::move(denoised));
    return next;
}

DPMPP2MCFGPPScheduler::DPMPP2MCFGPPScheduler(int stepCount, int trainStepCount, BetaSchedule betaSchedule,
                                             TimeStepSpacing timeStepSpacing, float betaStart, float betaEnd,
                                             const SchedulerOptions& options)
    : EulerSchedulerBase("DPMPP2MCFGPPScheduler", stepCount, trainStepCount, betaSchedule, timeStepSpacing, betaStart,
                         betaEnd, options) {}

// A deterministic second-order step: the generator parameter is unnamed and no noise is drawn. It
// needs the D_u of the step before and falls back to first order when there is none.
MLShapedArray<float> DPMPP2MCFGPPScheduler::step(const MLShapedArray<float>& output, int timeStep,
                                                 const MLShapedArray<float>& sample, RandomGenerator*) {
    const std::size_t index = stepToTake(output, timeStep, sample);
    const MLShapedArray<float> unconditioned = takeUnconditionedOutput(name_, output);
    const double sigma = sigmas()[index];
    const double sigmaNext = sigmas()[index + 1];
    const auto denoiseAt = [&](const MLShapedArray<float>& from) {
        return denoisedBy([&](const MLShapedArray<float>& o, float* x0) { denoise(o, sample, static_cast<float>(sigma), x0); },
                          from);
    };
    MLShapedArray<float> denoised = denoiseAt(output);
    MLShapedArray<float> denoisedUnconditioned = denoiseAt(unconditioned);

    // x' = D − e^(−h) D_u + e^(−h) x + c (D − D_u,prev), e^(−h) = σ'/σ, c = −(e^(−h) − 1) / 2r.
    const double keep = sigmaNext / sigma;
    double correction = 0.0;
    // Each condition guards one input of the correction: a stored D_u, a finite logarithm of the
    // next level, and an earlier level to read. A run that starts part-way has index > 0 but no
    // stored D_u, so its first step is first order.
    if (previousUnconditioned_ && sigmaNext > 0.0 && index > 0) {
        const double h = std::log(sigma) - std::log(sigmaNext);
        const double hLast = std::log(static_cast<double>(sigmas()[index - 1])) - std::log(sigma);
        // For levels 4, 2, 1 with the step going from 2 to 1, both h and hLast are log 2, so r = 1
        // and c = (1 − 0.5) / 2 = 0.25. The expm1 call keeps precision when the levels lie close
        // together.
        correction = -std::expm1(-h) / (2.0 * (hLast / h));
    }
    const auto k = static_cast<float>(keep);
    const auto c = static_cast<float>(correction);
    MLShapedArray<float> next = schedule::uninitialised(output.shape());
    float* __restrict out = next.mutableScalars().data();
    const float* __restrict x = sample.scalars().data();
    const float* __restrict d = denoised.scalars().data();
    const float* __restrict u = denoisedUnconditioned.scalars().data();
    // Without a previous D_u the correction weight is 0, so pointing at u merely gives the loop
    // valid memory to read.
    const float* __restrict before = previousUnconditioned_ ? previousUnconditioned_->scalars().data() : u;
    const std::size_t count = output.scalarCount();
    // With k = 0.5, c = 0.25, D = 1, D_u = 0.5, x = 3 and a previous D_u of 0.6 this is 1 − 0.25 +
    // 1.5 + 0.1 = 2.35.
    for (std::size_t i = 0; i < count; ++i) out[i] = d[i] - k * u[i] + k * x[i] + c * (d[i] - before[i]);

    // Replaced after the loop, because before may point into the old tensor and u points into the
    // new one.
    previousUnconditioned_ = std::move(denoisedUnconditioned);
    finishStep(index, std::move(denoised));
    return next;
}

DPMPP2SAncestralCFGPPScheduler::DPMPP2SAncestralCFGPPScheduler(int stepCount, int trainStepCount, BetaSchedule betaSchedule,
                                                               TimeStepSpacing timeStepSpacing, float betaStart,
                                                               float betaEnd, const SchedulerOptions& options)
    : TwoCallSampler("DPMPP2SAncestralCFGPPScheduler", stepCount, trainStepCount, betaSchedule, timeStepSpacing, betaStart,
                     betaEnd, options, [](double sigma, double sigmaNext) {
                         // Computed in single precision from the same two levels as in
                         // firstUpdate, so the inner level and the weights there rest on the same
                         // σ_down.
                         const double down =
                             EulerAncestralDiscreteScheduler::ancestralLevels(static_cast<float>(sigma), static_cast<float>(sigmaNext))
                                 .sigmaDown;
                         // Half-way in log σ, which is the geometric mean: σ = 4 and σ_down = 1
                         // place the inner call at 2.
                         return std::exp(0.5 * (std::log(sigma) + std::log(down)));
                     }) {}

// First half of a step: it stores the guidance for secondUpdate and returns the sample x₂ at which
// the inner model call is made.
MLShapedArray<float> DPMPP2SAncestralCFGPPScheduler::firstUpdate(std::size_t step, const MLShapedArray<float>& x,
                                                                 const MLShapedArray<float>& denoised, RandomGenerator*) {
    const MLShapedArray<float> unconditioned = takeUnconditionedOutput(name_, denoised);
    const double sigma = sigmas()[step];
    MLShapedArray<float> denoisedUnconditioned = schedule::uninitialised(x.shape());
    denoise(unconditioned, x, static_cast<float>(sigma), denoisedUnconditioned.mutableScalars().data());
    // The guidance D − D_u of the step's first call, added back at its end.
    MLShapedArray<float> guidance = schedule::uninitialised(x.shape());
    {
        float* __restrict g = guidance.mutableScalars().data();
        const float* __restrict d = denoised.scalars().data();
        const float* __restrict u = denoisedUnconditioned.scalars().data();
        for (std::size_t i = 0; i < x.scalarCount(); ++i) g[i] = d[i] - u[i];
    }
    // secondUpdate refuses to run without this value and clears it when done, so the two updates
    // have to alternate.
    guidance_ = std::move(guidance);
    // x₂ = (σ_s / σ) x − (e^(−h/2) − 1) D_u, h = log σ − log σ_down.
    const double down = EulerAncestralDiscreteScheduler::ancestralLevels(static_cast<float>(sigma), sigmas()[step + 1]).sigmaDown;
    // The distance runs to σ_down and not to the next level, as the added noise makes up the rest.
    const double h = std::log(sigma) - std::log(down);
    // With σ = 4, σ_down = 1 and the inner level 2, a = 0.5 and b = 1 − e^(−h/2) = 0.5. The
    // weights sum to 1 apart from rounding.
    const auto a = static_cast<float>(innerLevelOf(step) / sigma);
    const auto b = static_cast<float>(-std::expm1(-0.5 * h));
    MLShapedArray<float> out = schedule::uninitialised(x.shape());
    float* __restrict o = out.mutableScalars().data();
    const float* __restrict xs = x.scalars().data();
    const float* __restrict u = denoisedUnconditioned.scalars().data();
    for (std::size_t i = 0; i < x.scalarCount(); ++i) o[i] = a * xs[i] + b * u[i];
    return out;
}

// Second half of a step: it goes back to the step's own sample x and covers the whole way to
// σ_down with the inner call's D_u. The inner sample serves just to obtain that prediction.
MLShapedArray<float> DPMPP2SAncestralCFGPPScheduler::secondUpdate(std::size_t step, const MLShapedArray<float>& x,
                                                                  const MLShapedArray<float>&, const MLShapedArray<float>& inner,
                                                                  const MLShapedArray<float>& innerDenoised,
                                                                  RandomGenerator* generator) {
    const MLShapedArray<float> unconditioned = takeUnconditionedOutput(name_, innerDenoised);
    if (!guidance_) {
        throw SchedulerError(SchedulerError::Kind::stepOutOfOrder, std::string(name_) + ": an inner call before its step");
    }
    const float sigma = sigmas()[step];
    MLShapedArray<float> innerUnconditioned = schedule::uninitialised(x.shape());
    // The inner output belongs to the inner sample at the inner level, so it has to be denoised
    // with those and not with x and σ.
    denoise(unconditioned, inner, static_cast<float>(innerLevelOf(step)), innerUnconditioned.mutableScalars().data());
    const auto levels = EulerAncestralDiscreteScheduler::ancestralLevels(sigma, sigmas()[step + 1]);
    const double h = std::log(static_cast<double>(sigma)) - std::log(static_cast<double>(levels.sigmaDown));
    const auto a = static_cast<float>(levels.sigmaDown / static_cast<double>(sigma));
    const auto b = static_cast<float>(-std::expm1(-h));
    const MLShapedArray<double> noise = drawNoise(x.shape(), generator);
    MLShapedArray<float> out = schedule::uninitialised(x.shape());
    float* __restrict o = out.mutableScalars().data();
    const float* __restrict xs = x.scalars().data();
    const float* __restrict u = innerUnconditioned.scalars().data();
    const double* __restrict z = noise.scalars().data();
    const float* __restrict g = guidance_->scalars().data();
    // For σ = 4 and σ_down = 1 the weights are a = 0.25 and b = 0.75. With x = 8, D_u = 2, a
    // guidance of 1 and a zero draw the result is 2 + 1.5 + 1 = 4.5.
    for (std::size_t i = 0; i < x.scalarCount(); ++i) {
        o[i] = a * xs[i] + b * u[i];
        o[i] = o[i] + static_cast<float>(z[i]) * levels.sigmaUp;
        o[i] = o[i] + g[i];
    }
    // Cleared after the loop's last read through g, so a repeated inner call throws instead of
    // adding stale guidance.
    guidance_.reset();
    return out;
}

}  // namespace StableDiffusion

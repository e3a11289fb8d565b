#pragma once

// Noise-level schedules picked from a discrete model's own table of training noise levels, as
// ComfyUI's samplers build them ("normal", "simple", "sgm_uniform", "exponential",
// "ddim_uniform"). A schedule is a descending list of noise levels σ; a run takes one step from
// each level to the next, so a list of n + 1 levels runs n steps. The Euler samplers and
// DPM-Solver++ run these lists when their spacing names one of them.

#include <StableDiffusion/PipelineOptions.h>
#include <StableDiffusion/Scheduler.h>

#include <vector>

namespace StableDiffusion {

// The noise level σ = √((1 − ᾱ) / ᾱ) of every training timestep, ascending, worked in double
// precision from the betas and narrowed to single precision, with their logarithms (also taken
// in double precision). A zero-terminal-SNR model's levels are rescaled so that the last one
// keeps a trace of signal.
class DiscreteModelSigmas {
public:
    DiscreteModelSigmas(BetaSchedule schedule, int trainStepCount, float betaStart, float betaEnd,
                        bool zeroTerminalSNR = false);

    const std::vector<float>& sigmas() const { return sigmas_; }
    const std::vector<float>& logSigmas() const { return logSigmas_; }
    float sigmaMin() const { return sigmas_.front(); }
    float sigmaMax() const { return sigmas_.back(); }

    // σ at a fractional timestep: its logarithm interpolated linearly between the training
    // timesteps around it; clamped to the table's ends.
    float sigmaAt(float timeStep) const;
    // The training timestep whose log σ lies nearest to log `sigma` (the first of equals): the
    // timestep the network is given for that level.
    int nearestTimeStep(float sigma) const;

private:
    std::vector<float> sigmas_;
    std::vector<float> logSigmas_;
};

// Whether `spacing` names a noise-level schedule of this file rather than a timestep spacing.
bool isSigmaSchedule(TimeStepSpacing spacing);
// Whether a run of the schedule `spacing` names follows the web UI's conventions: the initial
// noise scaled by the first level, and the network given the fractional timestep of each level.
bool followsWebUIConventions(TimeStepSpacing spacing);
// Whether the schedule's initial noise has unit variance in the network's input, √(σ₀² + 1), from
// whatever level it starts (the web UI's timestep samplers).
bool startsFromUnitNoise(TimeStepSpacing spacing);

// The descending noise levels of the schedule `spacing` names for `stepCount` steps, ending at 0
// (or, for a model whose lowest level is 0, at that level). `ddimUniform` takes every
// (T / stepCount)-th training level, which may give a step more or less than asked for.
// Refuses a spacing that is not a noise-level schedule and a step count outside 1 ... 1000.
std::vector<float> sigmaSchedule(TimeStepSpacing spacing, const DiscreteModelSigmas& model, int stepCount);

// Whether a run from `firstSigma` starts from pure noise: the first level is the model's highest
// (to a relative 10⁻⁵) or above it. Such a run scales its initial noise by √(σ² + 1), as if the
// sample held no signal at all, rather than by σ.
bool startsFromPureNoise(float firstSigma, const DiscreteModelSigmas& model);

}  // namespace StableDiffusion

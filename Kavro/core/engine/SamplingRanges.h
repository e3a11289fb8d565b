#pragma once

// The values the sampling controls (steps, guidance, the hires fix's steps) allow; with the LCM
// sampler a run takes fewer steps and less guidance. A value from elsewhere (a recipe, a job) is
// brought into these ranges.

namespace Kavro::SamplingRanges {

inline constexpr double stepsMinimum = 1;
inline constexpr double guidanceMinimum = 0.1;
// The hires fix's steps: 0 takes the first pass's count.
inline constexpr int hiresStepsMaximum = 150;

// The guidance an LCM run is lowered to where the one before asked for far more. Exactly 1 would
// run the prompt's row alone at half the work; this keeps a trace of the negative prompt, as the
// app always has, and a user who wants the short way sets 1.
inline constexpr float fewStepGuidance = 1.015f;

constexpr double stepsMaximum(bool lcm) { return lcm ? 16 : 150; }
constexpr double guidanceMaximum(bool lcm) { return lcm ? 5 : 20; }

}  // namespace Kavro::SamplingRanges

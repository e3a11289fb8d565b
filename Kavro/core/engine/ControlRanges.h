#pragma once

// The values the steps and guidance controls allow; with the LCM sampler a run takes fewer steps
// and less guidance. A value from elsewhere (a recipe) is brought into these ranges.

namespace Kavro::ControlRanges {

inline constexpr double stepsMinimum = 1;
inline constexpr double guidanceMinimum = 0.1;

// The guidance a few-step (LCM) run starts at where the one before asked for far more: at exactly
// 1 the guided prediction is the prompt's alone, and the pipelines run the prompt's row only, at
// half the work of any other scale.
inline constexpr float fewStepGuidance = 1.0f;

constexpr double stepsMaximum(bool lcm) { return lcm ? 16 : 150; }
constexpr double guidanceMaximum(bool lcm) { return lcm ? 5 : 20; }

}  // namespace Kavro::ControlRanges

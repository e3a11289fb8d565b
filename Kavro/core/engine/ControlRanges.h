#pragma once

// The values the steps and guidance controls allow; with the LCM sampler a run takes fewer steps
// and less guidance. A value from elsewhere (a recipe) is brought into these ranges.

namespace Kavro::ControlRanges {

inline constexpr double stepsMinimum = 1;
inline constexpr double guidanceMinimum = 0.1;
// The hires fix's steps: 0 takes the first pass's count.
inline constexpr int hiresStepsMaximum = 150;

constexpr double stepsMaximum(bool lcm) { return lcm ? 16 : 150; }
constexpr double guidanceMaximum(bool lcm) { return lcm ? 5 : 20; }

}  // namespace Kavro::ControlRanges

#pragma once

// Every value a run takes and the range it takes it in: the controls offer these ranges, the
// preparation step brings a value from elsewhere (a recipe, the command line, a server's graph)
// into them, and the server advertises them. With the LCM sampler a run takes fewer steps and
// less guidance.

#include "core/engine/GenerationEnums.h"

#include <StableDiffusion/ImageSize.h>

#include <algorithm>
#include <cstdint>

namespace Kavro::SamplingRanges {

struct Range {
    double minimum;
    double maximum;

    constexpr bool contains(double value) const { return value >= minimum && value <= maximum; }
    constexpr double clamped(double value) const { return std::clamp(value, minimum, maximum); }
};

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

constexpr Range steps(bool lcm) { return {stepsMinimum, stepsMaximum(lcm)}; }

// The fewest steps a sampler runs with a schedule, by the sampler table's rules: PLMS and SD3's
// sampler take two, and so does a Karras schedule, whose first and last noise levels are two steps.
constexpr double fewestSteps(StableDiffusionScheduler scheduler, TimeStepSpacing spacing)
{
    return fewestStepsFor(scheduler, spacing);
}
constexpr Range steps(StableDiffusionScheduler scheduler, TimeStepSpacing spacing)
{
    return {fewestSteps(scheduler, spacing), stepsMaximum(scheduler == StableDiffusionScheduler::lcmScheduler)};
}
constexpr Range guidance(bool lcm) { return {guidanceMinimum, guidanceMaximum(lcm)}; }

// How much of a starting image is repainted.
inline constexpr Range strength{0, 1};
// The seeds of the app's generator.
inline constexpr std::uint32_t seedMaximum = 0xffffffffu;
// A LoRA's weight, as the LoRA list offers it.
inline constexpr Range loraWeight{-2, 2};
// A ControlNet's weight, and where in the run it starts and ends steering (fractions of it).
inline constexpr Range controlNetWeight{0, 2};
inline constexpr Range controlNetGuidance{0, 1};
// The hires fix: its scale, its steps (0: the first pass's count) and its denoising strength.
inline constexpr Range hiresScale{1, 4};
inline constexpr Range hiresSteps{0, hiresStepsMaximum};
inline constexpr Range hiresDenoising{0.01, 1};
// The blur of a mask's edge, in pixels.
inline constexpr Range maskBlur{0, 64};
// A picture's side: a multiple of 8 from 256 up to twice the model's own, whose largest is 1024.
// Which sides a given model takes is the size rule's (SizeRule.h).
inline constexpr Range imageSide{StableDiffusion::smallestImageSide, 2048};
inline constexpr int imageSideStep = StableDiffusion::imageSizeStep;
// How many layers before the text encoder's last its conditioning is taken, plus one ("Clip skip").
inline constexpr Range clipSkip{1, 12};
// Pictures in one run.
inline constexpr Range imageCount{1, 10000};
// The characters of one prompt (the prompt, the style, the negative prompt, a graph's text): far
// above what any text encoder reads, and small enough that a request cannot fill a disk with the
// recipes its pictures carry.
inline constexpr int promptCharactersMaximum = 32000;

}  // namespace Kavro::SamplingRanges

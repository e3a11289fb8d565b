#pragma once

// What a run takes for each value no one set, by the model it runs on: the values the app chooses
// as the model loads. Every door asks here: the window as a model loads, the command line and the
// server for a job's unset values, and a request made in code.

#include "core/catalogue/ModelInfo.h"
#include "core/engine/GenerationEnums.h"
#include "core/request/SamplingRanges.h"

#include <QString>

namespace Kavro {

// The prompts the window starts with, and the negative prompt of a run that names none.
namespace DefaultPrompts {
inline const QString positive = QStringLiteral("Clouds of color, blue skies, dawn glow, epic, visual motion-illusion, creative rush");
inline const QString style = QStringLiteral("intricate details, breathtaking, amazing, award-winning");
inline const QString negative =
    QStringLiteral("malformation, bad anatomy, bad hands, missing fingers, cropped, low quality, bad quality, jpeg artifacts, watermark");
}  // namespace DefaultPrompts

struct ModelDefaults {
    StableDiffusionScheduler scheduler = StableDiffusionScheduler::dpmSolverMultistepScheduler;
    TimeStepSpacing spacing = TimeStepSpacing::linspace;
    int steps = 20;
    float guidance = 7.5f;
    // How much of a starting image is repainted.
    double strength = 0.5;
    // The text encoder's last layer.
    int clipSkip = 1;
};

// An LCM model runs its own sampler in a few steps with little guidance; SDXL takes the Karras
// schedule, which its few-step runs need; the others the uniform one.
constexpr ModelDefaults defaultsForModel(bool lcm, bool xl)
{
    ModelDefaults defaults;
    if (lcm) {
        defaults.scheduler = StableDiffusionScheduler::lcmScheduler;
        defaults.steps = 3;
        defaults.guidance = SamplingRanges::fewStepGuidance;
    }
    if (xl)
        defaults.spacing = TimeStepSpacing::karras;
    return defaults;
}

inline ModelDefaults defaultsForModel(const ModelInfo& model) { return defaultsForModel(model.isLCM, model.isXL); }

// A model that is neither LCM nor SDXL; what a request made in code starts from.
inline constexpr ModelDefaults plainModelDefaults = defaultsForModel(false, false);

}  // namespace Kavro

#pragma once

// A job in the names users see (a model, LoRAs, ControlNets by name; a sampler, a size), its
// defaults and the rules the app's controls apply, and the app's GenerationRequest it becomes.
// A saved picture's recipe can be read into one, with the app's notices about what it could not
// take.

#include "core/engine/ControlNetLibrary.h"
#include "core/engine/GenerationEnums.h"
#include "core/engine/HiresSettings.h"
#include "core/engine/Pipeline.h"
#include "core/recipes/GenerationParameters.h"
#include "headless/HeadlessCatalogue.h"

#include <StableDiffusion/PipelineConfiguration.h>

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace Kavro {

struct LoRAUse {
    QString name;
    double weight = 1.0;
};

struct ControlNetUse {
    QString name;
    QImage image;
    // Each unset value is the one the app keeps for this ControlNet.
    std::optional<double> weight;
    std::optional<double> guidanceStart;
    std::optional<double> guidanceEnd;
    std::optional<StableDiffusion::ControlPreprocessor> preprocessor;
    std::optional<StableDiffusion::ControlImageResizeMode> resizeMode;
};

// Each unset value takes the app's default for the model (what the app chooses when the model
// loads: the LCM sampler, 3 steps and guidance 1.015 for an LCM model; DPM++ 2M, 20 steps and 7.5
// otherwise; Karras spacing for SDXL, uniform for the others).
struct HeadlessJob {
    QString model;
    QString prompt;
    // None: the app's default negative prompt.
    std::optional<QString> negativePrompt;
    std::optional<int> steps;
    std::optional<float> guidanceScale;
    // None: a random seed.
    std::optional<std::uint32_t> seed;
    std::optional<StableDiffusionScheduler> scheduler;
    std::optional<TimeStepSpacing> spacing;
    // None: the model's own size.
    std::optional<QSize> size;
    // Besides those the prompt names with `<lora:NAME:WEIGHT>`.
    std::vector<LoRAUse> loras;
    QImage startingImage;
    // How much of the starting image is repainted (0 … 1); none: the app's 0.5.
    std::optional<double> strength;
    // White repaints, black keeps; only with a starting image.
    QImage maskImage;
    int maskBlur = 4;
    bool onlyMasked = false;
    std::vector<ControlNetUse> controlNets;
    std::optional<HiresSettings> hires;
    int imageCount = 1;
    // Steps with a preview image, spread evenly; 0: none.
    int previews = 0;
    // None: the app's stored choice.
    std::optional<bool> disableSafety;
    // The images of a batch after the first take the seeds after the job's, so the batch is
    // fixed by its seed (ComfyUI's way); otherwise they are random, as the app's batch is.
    bool seedsFollowOn = false;
};

// The request and what the app would tell the user about the job's values (a value brought into
// the control's range, …).
struct PreparedJob {
    InstalledModel model;
    GenerationRequest request;
    QStringList notices;
    bool seedsFollowOn = false;
};

// Resolves every name against `catalogue` and applies the app's rules: the defaults above, steps
// and guidance brought into the controls' ranges (said in `notices`), the LCM sampler only for an
// LCM model or with an LCM LoRA, an SD3 model's own sampler. Throws HeadlessError for what no run
// can use: an unknown model, LoRA or ControlNet, strength outside 0 … 1, a mask without a starting
// image, a starting image for a model that cannot start from one, steps below 1, a batch below 1.
// The size is checked against the loaded model by the engine.
PreparedJob prepareJob(const HeadlessJob& job, const HeadlessCatalogue& catalogue);

// The job a saved picture's recipe holds (its prompt, negative prompt, settings, size, hires pass,
// LoRAs named in the prompt; the model it names, where one installed has its hash or name), with
// the app's notices for what it cannot take. Throws HeadlessError when `png` carries no recipe.
struct RecipeJob {
    HeadlessJob job;
    QStringList notices;
};
RecipeJob jobFromRecipe(const GenerationParameters& recipe, const HeadlessCatalogue& catalogue);
RecipeJob jobFromRecipePng(const QByteArray& png, const HeadlessCatalogue& catalogue);

}  // namespace Kavro

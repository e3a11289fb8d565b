#pragma once

// The settings of a run in the names users see (GenerationSettings) resolved against what the
// application-support folder holds, with the app's defaults for the model, into the
// GenerationRequest the preparation step takes. A saved picture's recipe can be read into
// settings, with the app's notices about what it could not take.

#include "core/recipes/GenerationParameters.h"
#include "core/request/GenerationRequest.h"
#include "core/request/GenerationSettings.h"
#include "core/request/RangePolicy.h"
#include "headless/HeadlessCatalogue.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace Kavro {

// The request and what the app would tell the user about the job's values (a value brought into
// the control's range, …).
struct PreparedJob {
    InstalledModel model;
    GenerationRequest request;
    QStringList notices;
    bool seedsFollowOn = false;
};

// Resolves every name against `catalogue` and applies the app's rules: the model's defaults
// (ModelDefaults.h), the LCM sampler only for an LCM model or with an LCM LoRA, an SD3 model's own
// sampler; each value is judged against its range by `policy` (RangePolicy.h; what is brought in
// is said in `notices`). Throws HeadlessError
// for what no run can use: an unknown model, LoRA or ControlNet, a mask without a starting image,
// and what the preparation step refuses. The size is checked against the loaded model as the run
// starts.
PreparedJob prepareJob(const GenerationSettings& job, const HeadlessCatalogue& catalogue, RangePolicy policy = RangePolicy::clamp);

// The job a saved picture's recipe holds (its prompt, negative prompt, settings, size, hires pass,
// LoRAs named in the prompt; the model it names, where one installed has its hash or name), with
// the app's notices for what it cannot take. Throws HeadlessError when `png` carries no recipe.
struct RecipeJob {
    GenerationSettings job;
    QStringList notices;
};
RecipeJob jobFromRecipe(const GenerationParameters& recipe, const HeadlessCatalogue& catalogue);
RecipeJob jobFromRecipePng(const QByteArray& png, const HeadlessCatalogue& catalogue);

}  // namespace Kavro

#pragma once

// What a recipe read back does to the generation controls: the values it sets, each brought into
// what the controls allow, the ControlNets it switches on and off, and, for each value it could
// not set as it stands, why. Decided over a snapshot of the controls and of what is installed;
// the caller writes the values in the order of the fields below, then asks what changed.

#include "core/catalogue/ModelCatalogue.h"
#include "core/common/FileHash.h"
#include "core/engine/ControlNetLibrary.h"
#include "core/engine/GenerationEnums.h"
#include "core/engine/HiresSettings.h"
#include "core/engine/VAELibrary.h"
#include "core/recipes/RunRecipe.h"

#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace Kavro {

// What the controls hold that a recipe may change.
struct RecipeControls {
    QString stylePrompt;
    float steps = 0;
    float guidanceScale = 0;
    double seed = 0;
    StableDiffusionScheduler scheduler{};
    TimeStepSpacing spacing{};
    int clipSkip = 1;
    // The VAE chosen for the selected model; empty: its own.
    QString vae;
    // The chosen size; 0 × 0 is the model's own.
    QSize imageSize;
    bool hiresFix = false;
    HiresSettings hires;
    QString negativePrompt;
    // The size a run from the guide image makes, while a guide image is on.
    std::optional<QSize> guideImageRunSize;
    // A mask is drawn over the guide image.
    bool mask = false;
};

// A ControlNet added here, as a recipe meets it.
struct AddedControlNet {
    QString name;
    QString hash;
    ControlNetLibrary::Settings settings;
};

// What a recipe is matched with on this device.
struct RecipeSurroundings {
    // The selected model, as the settings hold it; none when there is no selection to read.
    std::optional<ModelInfo> selectedModel;
    // The catalogue as this device sees it.
    ModelListSnapshot models;
    // The hash a recipe names a model by (an imported model's recorded checkpoint hash, a
    // built-in model's id); asked only when the recipe names a hash.
    std::function<QString(const ModelInfo&)> modelHash;
    std::vector<NamedHash> loras;
    std::vector<NamedHash> embeddings;
    // The LoRAs switched on in the LoRA list.
    QStringList lorasOn;
    // The ControlNets added; none when there is no ControlNet list at all.
    std::optional<std::vector<AddedControlNet>> controlNets;
    // Why the ControlNets could not be read, when they could not.
    std::optional<QString> controlNetsUnreadable;
    // The VAEs added; none when the app keeps none.
    std::optional<std::vector<VAELibrary::Entry>> vaes;
    // Whether a control image is chosen for the ControlNet of that name.
    std::function<bool(const QString&)> hasControlImage;
};

// What a recipe did to the controls.
struct RecipeRestore {
    bool promptApplied = false;
    bool settingsApplied = false;  // a setting beyond the prompts
    // Each value not applied, or applied changed, and why.
    QStringList notApplied;
    // What the recipe changed that stays for every later run (the sampler, schedule type, size,
    // hires fix, steps, guidance and seed) and the style prompt it emptied.
    QStringList changed;
    // The installed model the recipe's model was matched with, when it is the selected one.
    QString model;
};

// The recipe's prompts (the style cleared: the recipe's prompt is whole), steps, guidance, seed,
// sampler, spacing and strength, with the LCM sampler only for an LCM model or with an LCM LoRA;
// numbers beyond the controls' ranges are brought into them, for the sampler the recipe leaves
// chosen. The model is not chosen: the recipe's model is matched with those installed, by hash
// and else by name, and said. A size is taken when the selected model makes it, with the hires
// fix. Its LoRAs and embeddings are matched with those added, by name or else by hash; LoRAs on in
// the list that its prompt does not name go off. Its ControlNets are switched on with their
// settings, the others off.
struct RecipeApplication {
    // The outcome so far: `changed` holds the ControlNets switched off; recipeChanges adds the rest.
    RecipeRestore restore;
    // The ControlNets' new settings, in order.
    std::vector<std::pair<QString, ControlNetLibrary::Settings>> controlNets;
    // The LoRAs on in the list that the recipe's prompt does not name: they go off (its own come
    // on through its prompt's tags).
    QStringList lorasOff;
    QString prompt;  // with the LoRAs and embeddings renamed as added here
    QString negativePrompt;
    std::optional<StableDiffusionScheduler> scheduler;
    std::optional<TimeStepSpacing> spacing;
    // A recipe without "Clip skip" ran with the text encoder's last layer, so it sets 1.
    int clipSkip = 1;
    // The VAE the selected model then decodes with (empty: its own): the recipe's, found by its
    // hash or else its name; none where it is not added or does not fit (said).
    std::optional<QString> vae;
    std::optional<double> seed;
    std::optional<float> steps;
    std::optional<float> guidanceScale;
    std::optional<double> strength;
    // The controls' size (0 × 0: the model's own) and hires fix; sizes only with a selected model.
    std::optional<QSize> imageSize;
    std::optional<bool> hiresFix;
    std::optional<HiresSettings> hires;
    // The first pass's size the hires fix was judged at; none without a selected model.
    std::optional<QSize> firstPassSize;
    // The recipe makes its picture from text while a guide image is on: the guide image goes off,
    // or the next run would start from it at its size and in one pass.
    bool guideImageOff = false;
};

RecipeApplication recipeApplication(const RecipeSettings& recipe, const RecipeControls& controls,
                                    const RecipeSurroundings& surroundings);

// What applying `application` changed that stays for every later run, from what the controls held
// before and hold now: the emptied style prompt, the negative prompt, the guide image switched off,
// the sampler, schedule type, size, hires fix, and the steps, guidance, seed and clip skip.
QStringList recipeChanges(const RecipeApplication& application, const RecipeControls& before, const RecipeControls& after);

}  // namespace Kavro

#pragma once

// The recipe of an image Kavro made, and the settings a recipe read back can give the controls.

#include "core/engine/GenerationEnums.h"
#include "core/engine/InpaintSettings.h"
#include "core/common/FileHash.h"
#include "core/engine/Pipeline.h"
#include "core/recipes/ControlNetRecipe.h"
#include "core/recipes/GenerationParameters.h"
#include "core/request/GenerationSettings.h"

#include <QImage>
#include <QSize>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace Kavro {

// The key of the PNG text chunk that holds a recipe.
inline const QString parametersKey = QStringLiteral("parameters");

// The sampler name recipes use for a scheduler, as the web UI names it ("DPM++ 2M", "PLMS",
// "LCM", "Discrete Flow", "Euler", "Euler a"), and back: every spelling of its row in the sampler
// table is taken too ("PNDM", "DPM++ 2M Karras", the app's display names, ComfyUI's "dpmpp_2m").
// Matching ignores case.
QString samplerName(StableDiffusionScheduler scheduler);
// The sampler's name as the controls show it (PNDM, which other tools call PLMS).
QString samplerLabel(StableDiffusionScheduler scheduler);
std::optional<StableDiffusionScheduler> schedulerForSamplerName(const QString& name);
// The web UI's name for a sampler (its recipes' and API's), and back: where the web UI's words
// arrive its "DPM++ 2M" is k-diffusion's, not the app's own solver; names the web UI lacks are
// read as schedulerForSamplerName reads them.
QString webUISamplerName(StableDiffusionScheduler scheduler);
std::optional<StableDiffusionScheduler> schedulerForWebUISampler(const QString& name);
// "Karras" in a sampler name written before schedule types had a key of their own.
std::optional<TimeStepSpacing> spacingInSamplerName(const QString& name);
// The "Schedule type" the app's recipes write for a spacing ("Uniform", "DDIM", "Karras", "Normal",
// "Simple", "SGM Uniform", "Exponential", "Beta" with ComfyUI's meaning; "DDIM Uniform" for ComfyUI's
// "ddim_uniform"; "Exponential (web UI)" for the web UI's), and back: our earlier "Linear" and
// "Leading" and ComfyUI's schedulers are read too.
QString scheduleTypeName(TimeStepSpacing spacing);
std::optional<TimeStepSpacing> spacingForScheduleType(const QString& name);
// Where the web UI's words arrive (its recipes, its API): its own meaning of a schedule type
// ("Exponential" with its conventions, "DDIM" its DDIM Uniform levels), else as above.
std::optional<TimeStepSpacing> spacingForWebUIScheduleType(const QString& name);
// A schedule type as the controls and notices name it: ours with the web UI's name, which the
// recipes write, beside it where the two differ ("Linear (Uniform)").
QString scheduleTypeLabel(TimeStepSpacing spacing);

// Whether a recipe's hash names what we hold under `installedHash`: the same text in any case,
// or a shorter form (other tools once wrote 10 digits) as the start of ours.
bool recipeHashNames(const QString& recipeHash, const QString& installedHash);

// The first 10 hex digits of the checkpoint's SHA-256 that the importer keeps in the model
// folder's ImportedModel.json; empty when there is none.
QString recordedModelHash(const std::filesystem::path& modelFolder);

// What one image of a run records: the prompt it ran with, its settings, its size (of the first
// pass, for a two-pass run, with the second pass's settings), its model
// (an imported model's hash, a built-in model's catalogue name) and, for a masked run, the mask's
// settings and the kind of run.
GenerationParameters runParameters(const GenerationRequest& request, const QString& prompt, std::uint32_t seed,
                                   QSize size, const std::optional<LoadedPackage>& package,
                                   const std::optional<InpaintSettings>& inpaint = std::nullopt);

// The recipe of an image enlarged after it was made: its source's, with the size it has now and
// the upscaler named ("Postprocess upscaler", as other tools write it). Empty when the source
// has none.
QString upscaledRecipe(const QString& sourceRecipe, QSize size, const QString& upscalerName);

// The settings a recipe holds, as a run's settings in names (the negative prompt always set, the
// model left unnamed), and what it says beyond them; what cannot become a setting is said in
// `notes`. The size of an image enlarged after it was made is not one it was made at. The model is
// named, not chosen: the caller compares it with what is installed.
struct RecipeSettings : GenerationSettings {
    QString modelName;
    QString modelHash;
    // "VAE" and "VAE hash": the VAE the recipe's picture was decoded with, by its file's name and
    // short hash; empty: the model's own.
    QString vaeName;
    QString vaeHash;
    // "Lora hashes" and "TI hashes": the LoRAs and embeddings the recipe was made with.
    std::vector<NamedHash> loraHashes;
    std::vector<NamedHash> embeddingHashes;
    // "ControlNet 0", "ControlNet 1" …: the ControlNets the recipe was made with, whose images
    // the recipe does not carry.
    std::vector<ControlNetRecipeUnit> controlNetUnits;
    QStringList notes;
};

// `addedUpscaler` says whether an upscaler the user added goes by a name; without it a "Hires
// upscaler" other than a latent mode or a bundled upscaler is one Kavro lacks (Latent, said).
RecipeSettings recipeSettings(const GenerationParameters& parameters,
                              const std::function<bool(const QString&)>& addedUpscaler = {});

// The keys a two-pass run writes: "Denoising strength", "Hires upscale" or "Hires resize",
// "Hires steps", "Hires upscaler".
std::vector<std::pair<QString, QString>> hiresParameterPairs(const HiresSettings& hires);

// "name1: hash1, name2: hash2", as the "Lora hashes" and "TI hashes" values hold them, and back.
QString namedHashesText(const std::vector<NamedHash>& hashes);
std::vector<NamedHash> parseNamedHashes(const QString& text);

// Matches the recipe's LoRAs and embeddings with those installed. A LoRA or an embedding
// installed under another name but with the recipe's hash is renamed in the prompts; what is not
// installed at all is said in `notes`.
void matchInstalledFiles(RecipeSettings& recipe, const std::vector<NamedHash>& installedLoRAs,
                         const std::vector<NamedHash>& installedEmbeddings);

}  // namespace Kavro

#pragma once

// The request a run is made from: what the library's pipeline runs, with the app's names for its
// values. Every front door makes one the same way, from GenerationSettings (SettingsRequest.h):
// the window from its controls' (core/engine/WindowSettings.h), the command line and the server
// from theirs (headless/HeadlessJob.h resolves the names); then the preparation step
// (RequestPreparation.h) brings it into the ranges and checks it against the loaded model.

#include "core/common/FileHash.h"
#include "core/common/ImageHandle.h"
#include "core/engine/GenerationEnums.h"
#include "core/engine/HiresSettings.h"
#include "core/recipes/ControlNetRecipe.h"
#include "core/request/ModelDefaults.h"

#include <StableDiffusion/Autoencoder.h>
#include <StableDiffusion/LoRA.h>
#include <StableDiffusion/PipelineConfiguration.h>
#include <StableDiffusion/PromptWeighting.h>

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Kavro {

// A setting that has no value a run can use (a seed beyond 32 bits, steps that are not a whole
// positive number once rounded up, ...). The settings stay saved; nothing is run.
class GenerationRequestError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// One generation request, taken from the settings on the main thread before the run starts.
struct GenerationRequest {
    QString prompt;
    QString stylePrompt;
    QString negativePrompt;
    // Prompts read with weights, BREAK and chunks beyond 75 tokens; off: as plain text, cut.
    bool promptWeighting = true;
    // Textual-inversion embeddings the prompts may name; none when null.
    std::shared_ptr<const StableDiffusion::TextualInversions> embeddings;
    StableDiffusionScheduler scheduler = plainModelDefaults.scheduler;
    TimeStepSpacing timeStepSpacing = TimeStepSpacing::karras;
    float guidanceScale = plainModelDefaults.guidance;
    // SD 1.x/2.x: conditioning from the text encoder's layer clipSkip - 1 before its last (1: the
    // last). SDXL and SD3 already take their penultimate layer and, as the web UI, read none.
    int clipSkip = plainModelDefaults.clipSkip;
    // A VAE the user chose in place of the model's own, and what the recipe names it by (its
    // file's name and short hash); null: the model's own.
    std::shared_ptr<const StableDiffusion::Autoencoder> autoencoder;
    NamedHash vae;
    double strength = 1.0;
    int stepCount = plainModelDefaults.steps;
    // None asks for a random seed.
    std::optional<std::uint32_t> seed;
    int previews = 0;
    PreviewDrawing previewDrawing = PreviewDrawing::tinyDecoderWhereAdded;
    // The pictures come from the tiny decoder of the model's family (when the user added one).
    bool tinyFinalDecode = false;
    // Set by the run when its pictures came from a tiny decoder: its name ("TAESD"), which the
    // recipe records as the VAE.
    QString tinyDecoderUsed;
    bool disableSafety = false;
    ImageHandle startingImage;
    // Repaints part of the starting image; see GenerationContext.
    ImageHandle maskImage;
    int maskBlur = 4;
    bool onlyMasked = false;
    // The control images as the user chose them: the library prepares each at the run's size.
    std::vector<ImageHandle> controlNetImages;
    // How each ControlNet image steers the run (its weight, start, end, preprocessor and
    // fitting), in the same order, and what the recipe records of each ControlNet.
    std::vector<StableDiffusion::ControlNetGuidance> controlNetGuidance;
    std::vector<ControlNetRecipeUnit> controlNetRecipe;
    // The ControlNets the images are for, in the same order: an SD run is prepared with these.
    std::vector<std::string> controlNetNames;
    int imageCount = 1;
    // Merged into the model's weights for this run (the prompt's `<lora:…>` tags already taken
    // out of `prompt`).
    std::vector<StableDiffusion::LoRA> loras;
    // What the recipe names: the LoRAs above and the embeddings the prompts use, with their hashes.
    std::vector<NamedHash> loraHashes;
    std::vector<NamedHash> embeddingHashes;
    // The picture's size in pixels; 0 takes the model's own. A run from a starting image takes
    // the starting image's (see Pipeline::sizedToStartingImage).
    int width = 0;
    int height = 0;
    // A second pass at a larger size; none: one pass. Never with a starting image.
    std::optional<HiresSettings> hires;
};

}  // namespace Kavro

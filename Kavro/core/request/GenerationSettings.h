#pragma once

// A run's settings in the names users see: a model, LoRAs and ControlNets by name, a sampler, a
// size. Every door fills one: the window from its controls (WindowSettings.h), the command line
// and the server from their input. Its values become the request's in one place
// (SettingsRequest.h); its names are resolved by the door (headless/HeadlessJob.h against the
// catalogue, the window against its libraries), and the preparation step brings its values into
// the ranges (SamplingRanges.h). A saved picture's recipe is read into one too.

#include "core/engine/GenerationEnums.h"
#include "core/engine/HiresSettings.h"

#include <StableDiffusion/PipelineConfiguration.h>

#include <QImage>
#include <QSize>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace Kavro {

struct LoRAUse {
    QString name;
    double weight = 1.0;

    bool operator==(const LoRAUse&) const = default;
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

// Each unset value takes the app's default for the model (ModelDefaults.h).
struct GenerationSettings {
    QString model;
    QString prompt;
    // Joined to the prompt as the run reads it (the window's style field); empty: none.
    QString stylePrompt;
    // None: the app's default negative prompt.
    std::optional<QString> negativePrompt;
    std::optional<int> steps;
    std::optional<float> guidanceScale;
    // None: a random seed.
    std::optional<std::uint32_t> seed;
    std::optional<StableDiffusionScheduler> scheduler;
    std::optional<TimeStepSpacing> spacing;
    // "Clip skip": none takes the text encoder's last layer.
    std::optional<int> clipSkip;
    // The VAE by its name (or its file's name); none: the one chosen for the model in the app;
    // empty: the model's own.
    std::optional<QString> vae;
    // None: the model's own size; a side of 0 takes the model's own side (the window's controls).
    // A run from a starting image takes the image's.
    std::optional<QSize> size;
    // Besides those the prompt names with `<lora:NAME:WEIGHT>`.
    std::vector<LoRAUse> loras;
    QImage startingImage;
    // How much of the starting image is repainted (0 … 1); none: the model's default.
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
    // How previews are drawn: by the tiny decoder the user added for the model's family where
    // there is one (else the latent colour map), or always by the colour map.
    PreviewDrawing previewDrawing = PreviewDrawing::tinyDecoderWhereAdded;
    // The run's pictures come from that tiny decoder rather than the model's own (a fast end for
    // few-step models); the recipe names it.
    bool tinyFinalDecode = false;
    // None: the app's stored choice.
    std::optional<bool> disableSafety;
    // The images of a batch after the first take the seeds after the job's, so the batch is
    // fixed by its seed (ComfyUI's way); otherwise they are random, as the app's batch is.
    bool seedsFollowOn = false;
};

}  // namespace Kavro

#pragma once

#include <StableDiffusion/CGImage.h>
#include <StableDiffusion/CancellationToken.h>
#include <StableDiffusion/ControlImage.h>
#include <StableDiffusion/MLShapedArray.h>
#include <StableDiffusion/PipelineOptions.h>
#include <StableDiffusion/PromptWeighting.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace StableDiffusion {

class TinyDecoder;

// How one ControlNet steers a run, as users know it from other tools.
struct ControlNetGuidance {
    // Its residuals are multiplied by this ("weight").
    float conditioningScale = 1.0f;
    // It runs at step i of n when start <= i / n and (i + 1) / n <= end.
    float guidanceStart = 0.0f;
    float guidanceEnd = 1.0f;
    // How its control image is made of the image given and fitted to the picture's size.
    ControlImageSettings controlImage;

    // The scale of its residuals at step `step` of `stepCount`: the weight within start and end,
    // 0 outside. Compared in single precision, as the fractions are given: step 2 of 10 lies
    // within a start of 0.2.
    float scaleAt(int step, int stepCount) const {
        const float from = static_cast<float>(static_cast<double>(step) / stepCount);
        const float to = static_cast<float>(static_cast<double>(step + 1) / stepCount);
        return from < guidanceStart || to > guidanceEnd ? 0.0f : conditioningScale;
    }

    bool operator==(const ControlNetGuidance& other) const = default;
};

// One request to a diffusion pipeline. Every field is open to the caller; the defaults suit an
// SD 1.x/2.x text-to-image run, and each pipeline reads only the fields that concern it.
class Autoencoder;

struct PipelineConfiguration {
    explicit PipelineConfiguration(std::string prompt) : prompt(std::move(prompt)) {}

    std::string prompt;
    // The unconditioned row of guidance.
    std::string negativePrompt;
    // SD and SDXL: prompts read with weights, BREAK and chunks beyond the encoder's length (see
    // PromptWeighting.h); off, a prompt is read as plain text and cut at the encoder's length.
    bool promptWeighting = true;
    // SD 1.x/2.x ("Clip skip"): the CLIP text encoder's hidden states N - 1 layers before its last,
    // through the final layer norm; 1 takes the last layer's. Above 1 the model must take it (see
    // TextEncoder::skipsLayers), or the run is refused. SDXL and SD3 already condition on the
    // penultimate layer and, as the web UI, read no clip skip.
    int clipSkip = 1;
    // SD and SDXL: textual-inversion embeddings the prompts may name (none when null).
    std::shared_ptr<const TextualInversions> embeddings;
    std::optional<CGImage> startingImage;
    // The image's size in pixels, each side a multiple of 8 from 256 up to twice the model's own
    // (see ImageSize.h); 0 takes the model's own side. A starting image or mask is of this size.
    int width = 0;
    int height = 0;
    // Image-to-image from latents in place of a starting image: [1, C, height / 8, width / 8],
    // scaled as the encoder's would be (an enlarged first pass of a two-pass run).
    std::optional<MLShapedArray<float>> startingLatent;
    // Repaints only part of the starting image, of the same size: white repaints, black keeps, grey
    // in between. The result is composited over the starting image through the mask feathered by
    // `maskBlur` pixels, so the kept pixels stay as they were.
    std::optional<CGImage> maskImage;
    int maskBlur = 4;
    // The masked area's bounding box, grown by `onlyMaskedPadding` pixels, is cut out, generated at
    // the model's size and pasted back; the starting image may then be of any size.
    bool onlyMasked = false;
    int onlyMaskedPadding = 32;
    // Share of the schedule an image-to-image run performs.
    float strength = 1.0f;
    // SDXL: fraction of the steps after which the refiner takes over.
    float refinerStart = 0.8f;
    int imageCount = 1;
    int stepCount = 50;
    std::uint32_t seed = 0;
    float guidanceScale = 7.5f;
    // SD: one image per ControlNet model, in model order, as the user chose it: the run prepares
    // and fits each as its guidance says, at the size the ControlNet takes.
    std::vector<CGImage> controlNetInputs;
    // SD: how each ControlNet steers the run, in model order; one not listed takes the defaults.
    std::vector<ControlNetGuidance> controlNetGuidance;
    bool disableSafety = false;
    // Progress reports the denoised predictions instead of the current latents.
    bool useDenoisedIntermediates = false;
    StableDiffusionScheduler schedulerType = StableDiffusionScheduler::pndmScheduler;
    TimeStepSpacing schedulerTimestepSpacing = TimeStepSpacing::linspace;
    float schedulerTimestepShift = 3.0f;
    // What the model predicts, whether its noise schedule was rescaled to zero terminal SNR, and
    // the guidance rescale φ (the guided prediction's deviation matched to the prompt row's, mixed
    // in by φ). Absent: the SD and SDXL pipelines take the model folder's own, from its
    // ImportedModel.json, or else epsilon, no rescaling and φ = 0.
    std::optional<PredictionType> predictionType;
    std::optional<bool> zeroTerminalSNR;
    std::optional<float> guidanceRescale;
    StableDiffusionRNG rngType = StableDiffusionRNG::numpyRNG;
    float encoderScaleFactor = 0.18215f;
    float decoderScaleFactor = 0.18215f;
    // A VAE the user chose in place of the model's own (its decoder, and its encoder where it has
    // one); none: the model's own. One of another family is refused.
    std::shared_ptr<const Autoencoder> autoencoder;
    // SD3: added after the division by the decoder scale factor.
    float decoderShiftFactor = 0.0f;
    // SDXL geometry and refiner conditioning. The sizes are given for a 1024 x 1024 run and scaled
    // to the run's own (see StableDiffusionXLPipeline.h): the defaults are the run's height and width.
    float originalSize = 1024.0f;
    float cropsCoordsTopLeft = 0.0f;
    float targetSize = 1024.0f;
    float aestheticScore = 6.0f;
    float negativeAestheticScore = 2.5f;
    // The final images (and any decode the run makes) come from this tiny decoder rather than
    // the model's own: a fast decode for few-step models. None: the model's decoder.
    std::shared_ptr<const TinyDecoder> finalDecoder;
    // Looked at between the stages of a run (text encoding, each step, decoding, the safety
    // check); once it is cancelled the run stops there and gives no images.
    CancellationToken cancellation;

    // Image-to-image only when a starting image (or latent) is given and less than the whole
    // schedule runs.
    PipelineMode pipelineMode() const {
        return (startingImage || startingLatent) && strength < 1.0f ? PipelineMode::imageToImage : PipelineMode::textToImage;
    }

    // A masked run: a mask beside a starting image.
    bool isMasked() const { return startingImage && maskImage; }

    // Field by field; floats compare as numbers, images by size and pixels.
    bool operator==(const PipelineConfiguration& other) const = default;

    // Consistent with ==: equal configurations hash alike (negative zero as positive zero).
    std::size_t hashValue() const;
};

}  // namespace StableDiffusion

template <>
struct std::hash<StableDiffusion::PipelineConfiguration> {
    std::size_t operator()(const StableDiffusion::PipelineConfiguration& configuration) const {
        return configuration.hashValue();
    }
};

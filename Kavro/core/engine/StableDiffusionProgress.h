#pragma once

// What a run publishes after every denoising step: the library's report of the step and the
// preview images decoded for it.

#include "core/common/ImageHandle.h"

#include <StableDiffusion/LatentColourMap.h>
#include <StableDiffusion/StableDiffusionPipelineProtocol.h>
#include <StableDiffusion/TinyDecoder.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Kavro {

// The previews of a loaded model's runs. With a tiny decoder (TAESD and its kin) each step the
// mask selects is drawn by it, a picture close to the result's; a decoder that fails gives way to
// the colour map for good. Without one: once the model's latent colours are known, every step
// gets the latent preview: its latents mapped to colours, drawn in microseconds. Until then a
// step the mask selects is decoded fully, and that decode (or a run's result) teaches the colours.
class PreviewMaker {
public:
    // Draws the previews with `decoder` from now on; null: the colour map.
    void useDecoder(std::shared_ptr<const StableDiffusion::TinyDecoder> decoder);
    bool drawsWithDecoder() const;
    // The previews of one step: the latent preview of each image once the colours are known; a
    // full decode at a masked step while they are not; else one empty slot. A preview that
    // fails leaves one empty slot and a console line: a failed preview never stops the run.
    std::vector<ImageHandle> previews(const StableDiffusion::PipelineProgress& progress, const std::vector<bool>& mask);
    // Learns the colours from an image decoded from `latent`, unless they are known.
    void learn(const StableDiffusion::MLShapedArray<float>& latent, const StableDiffusion::CGImage& image);
    bool knowsColours() const;
    // Keeps the colours in `decoderFolder` (the model's VAE decoder) from one start to the next,
    // so a new process does not decode fully to learn them again: colours kept there for the very
    // decoder file in it are taken now, and colours learnt later are written there. Colours kept
    // for another decoder file (the model imported again) are ignored and replaced. A folder that
    // cannot be read or written only costs the decode.
    void keepColoursIn(const std::filesystem::path& decoderFolder);

    // The file the colours are kept in, inside the decoder folder.
    static inline const char* keptColoursFile = "PreviewColours.json";

private:
    void keep(const StableDiffusion::LatentColourMap& colours) const;

    mutable std::mutex mutex_;
    std::shared_ptr<const StableDiffusion::TinyDecoder> decoder_;
    std::optional<StableDiffusion::LatentColourMap> colours_;
    std::filesystem::path keptIn_;
};

struct StableDiffusionProgress {
    // Decodes previews only for a step the mask selects; any other step (the index at or beyond
    // the mask's end included) gets one empty slot without decoding. A decode that throws also
    // leaves one empty slot and a console line: a failed preview never stops the run.
    StableDiffusionProgress(StableDiffusion::PipelineProgress progress, const std::vector<bool>& previewMask);
    // The previews `maker` makes for the step.
    StableDiffusionProgress(StableDiffusion::PipelineProgress progress, const std::vector<bool>& previewMask,
                            PreviewMaker& maker);
    StableDiffusionProgress(StableDiffusion::PipelineProgress progress, std::vector<ImageHandle> currentImages)
        : progress(std::move(progress)), currentImages(std::move(currentImages))
    {
    }

    StableDiffusion::PipelineProgress progress;
    // Each entry is an image or null; the run may empty the list before publishing.
    std::vector<ImageHandle> currentImages;
};

}  // namespace Kavro

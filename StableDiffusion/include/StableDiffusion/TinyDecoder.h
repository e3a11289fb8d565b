#pragma once

// The tiny preview decoders (TAESD for SD 1.x/2.x, TAESDXL for SDXL, TAESD3 for SD3): a few
// megabytes of 3x3 convolutions that turn the denoising latents into a picture close to the full
// decoder's in a small fraction of its time. Steps show them as previews, and few-step models may
// end with one in place of the full decode. An imported one is a compiled model folder whose
// model.json also says which models it is for.

#include <StableDiffusion/CGImage.h>
#include <StableDiffusion/ManagedMLModel.h>
#include <StableDiffusion/MLShapedArray.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace StableDiffusion {

enum class TinyDecoderFamily { stableDiffusion, stableDiffusionXL, stableDiffusion3 };

// "TAESD", "TAESDXL", "TAESD3": the names users know them by.
std::string_view displayName(TinyDecoderFamily family);
// The latent channels the family's models denoise: 4, or 16 for SD3.
int latentChannelsOf(TinyDecoderFamily family);
// The family named "TAESD", "TAESDXL" or "TAESD3" (any case); none for another name.
std::optional<TinyDecoderFamily> tinyDecoderFamilyNamed(std::string_view name);

// What an imported decoder's model.json says of it.
struct TinyDecoderInfo {
    TinyDecoderFamily family = TinyDecoderFamily::stableDiffusion;
    int latentChannels = 4;
    // How many times the decoder enlarges each latent pixel's side.
    int scale = 8;
};

// The key of model.json under which the import records TinyDecoderInfo.
inline constexpr const char* tinyDecoderDescriptionKey = "tinyDecoder";

class TinyDecoder final : public ResourceManaging {
public:
    // Loads nothing.
    TinyDecoder(std::filesystem::path modelAt, std::shared_ptr<const MLModelConfiguration> configuration);

    // What the folder's model.json says of the decoder; none for a folder that holds no tiny
    // decoder (or none that can be read).
    static std::optional<TinyDecoderInfo> describe(const std::filesystem::path& modelAt);

    const ManagedMLModelRef& model() const { return model_; }
    void loadResources() override { model_->loadResources(); }
    void unloadResources() noexcept override { model_->unloadResources(); }

    // One picture per latent, in latent order. The latents are those the model denoises, taken
    // as they are (a tiny decoder works in the denoising model's space, scaled and shifted).
    // Throws ShapeError for latents of another channel count than the decoder's.
    std::vector<CGImage> decode(const std::vector<MLShapedArray<float>>& latents) const;

private:
    ManagedMLModelRef model_;
};

}  // namespace StableDiffusion

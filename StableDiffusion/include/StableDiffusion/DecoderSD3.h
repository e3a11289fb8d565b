#pragma once

// The VAE decoder of SD3 models ("VAEDecoder.mlmodelc"). Its latents are scaled and then shifted
// before decoding.

#include <StableDiffusion/CGImage.h>
#include <StableDiffusion/ManagedMLModel.h>
#include <StableDiffusion/ModelFeatures.h>

#include <filesystem>
#include <memory>
#include <vector>

namespace StableDiffusion {

class DecoderSD3 final : public ResourceManaging {
public:
    // Loads nothing.
    DecoderSD3(const std::filesystem::path& modelAt, std::shared_ptr<const MLModelConfiguration> configuration);

    const ManagedMLModelRef& model() const { return model_; }

    void loadResources() override { model_->loadResources(); }
    void unloadResources() noexcept override { model_->unloadResources(); }

    // One image per latent, in latent order; every value x reaches the model as
    // x / scaleFactor + shiftFactor, the division first.
    std::vector<CGImage> decode(const std::vector<MLShapedArray<float>>& latents, float scaleFactor,
                                float shiftFactor) const;

private:
    ManagedMLModelRef model_;
};

}  // namespace StableDiffusion

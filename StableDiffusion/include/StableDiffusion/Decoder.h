#pragma once

// The VAE decoder of SD 1.x/2.x and SDXL models ("VAEDecoder.mlmodelc"): latents to images, all
// latents of a call in one batch. Used for results and for step previews alike.

#include <StableDiffusion/CGImage.h>
#include <StableDiffusion/ManagedMLModel.h>
#include <StableDiffusion/ModelFeatures.h>

#include <filesystem>
#include <memory>
#include <vector>

namespace StableDiffusion {

class Decoder final : public ResourceManaging {
public:
    // Loads nothing.
    Decoder(const std::filesystem::path& modelAt, std::shared_ptr<const MLModelConfiguration> configuration);

    const ManagedMLModelRef& model() const { return model_; }

    void loadResources() override { model_->loadResources(); }
    void unloadResources() noexcept override { model_->unloadResources(); }

    // One image per latent, in latent order; each latent is divided by `scaleFactor` first.
    std::vector<CGImage> decode(const std::vector<MLShapedArray<float>>& latents, float scaleFactor) const;

private:
    ManagedMLModelRef model_;
};

}  // namespace StableDiffusion

#pragma once

// The SD3 denoising network ("MultiModalDiffusionTransformer.mlmodelc"). Predictions run all
// latents of a call in one batch, through a chain of one or more models like the chunked UNet.

#include <StableDiffusion/ManagedMLModel.h>
#include <StableDiffusion/ModelFeatures.h>

#include <filesystem>
#include <memory>
#include <vector>

namespace StableDiffusion {

class MultiModalDiffusionTransformer final : public ResourceManaging {
public:
    // Loads nothing.
    MultiModalDiffusionTransformer(const std::filesystem::path& modelAt,
                                   std::shared_ptr<const MLModelConfiguration> configuration);

    const std::vector<ManagedMLModelRef>& models() const { return models_; }

    void loadResources() override;
    void unloadResources() noexcept override;
    void prewarmResources() override;

    // Shapes the first model declares; reading one loads it.
    Shape latentImageEmbeddingsShape() const;
    Shape tokenLevelTextEmbeddingsShape() const;

    // One noise prediction per latent, in latent order.
    std::vector<MLShapedArray<float>> predictNoise(const std::vector<MLShapedArray<float>>& latents, float timeStep,
                                                   const MLShapedArray<float>& tokenLevelTextEmbeddings,
                                                   const MLShapedArray<float>& pooledTextEmbeddings) const;

private:
    std::vector<ManagedMLModelRef> models_;
};

}  // namespace StableDiffusion

#pragma once

// The denoising network of SD 1.x/2.x and SDXL models, whole ("Unet.mlmodelc") or split into
// chunks that run one after the other ("UnetChunk1.mlmodelc", "UnetChunk2.mlmodelc"). All latents
// of a call go through each chunk in one batch prediction.

#include <StableDiffusion/ManagedMLModel.h>
#include <StableDiffusion/ModelFeatures.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace StableDiffusion {

class Unet final : public ResourceManaging {
public:
    // The whole model. Loads nothing.
    Unet(const std::filesystem::path& modelAt, std::shared_ptr<const MLModelConfiguration> configuration);
    // The chunks in running order; refuses an empty list. Loads nothing.
    Unet(const std::vector<std::filesystem::path>& chunksAt, std::shared_ptr<const MLModelConfiguration> configuration);

    // Copies share the holders.
    const std::vector<ManagedMLModelRef>& models() const { return models_; }

    void loadResources() override;
    void unloadResources() noexcept override;
    // One chunk at a time, so a chunked model never has both chunks resident.
    void prewarmResources() override;

    // Shapes the first chunk declares for "sample" and "time_ids"; reading one loads that chunk.
    Shape latentSampleShape() const;
    Shape latentTimeIdShape() const;
    // Whether the text conditioning may hold several chunks of tokens: every model that takes
    // "encoder_hidden_states" declares its token axis repeating. Loads nothing.
    bool takesTextChunks() const;

    // One noise prediction per latent, in latent order. Each latent holds the guidance rows of one
    // image, [2, C, h, w], or its conditioned row alone, [1, C, h, w]; the conditioning and any
    // residuals hold as many rows. `additionalResiduals`, when given, holds
    // one dictionary of extra inputs per latent (ControlNet residuals); an entry named like a base
    // input replaces it.
    std::vector<MLShapedArray<float>> predictNoise(const std::vector<MLShapedArray<float>>& latents, float timeStep,
                                                   const MLShapedArray<float>& hiddenStates,
                                                   const std::optional<std::vector<NamedArrays>>& additionalResiduals =
                                                       std::nullopt) const;

    // The SDXL form, with pooled text states and geometry conditioning.
    std::vector<MLShapedArray<float>> predictNoise(const std::vector<MLShapedArray<float>>& latents, float timeStep,
                                                   const MLShapedArray<float>& hiddenStates,
                                                   const MLShapedArray<float>& pooledStates,
                                                   const MLShapedArray<float>& geometryConditioning,
                                                   const std::optional<std::vector<NamedArrays>>& additionalResiduals =
                                                       std::nullopt) const;

private:
    std::vector<MLShapedArray<float>> predict(const std::vector<MLFeatureProvider>& batch, const MLPredictionOptions& options) const;

    std::vector<ManagedMLModelRef> models_;
};

}  // namespace StableDiffusion

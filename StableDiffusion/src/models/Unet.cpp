#include <StableDiffusion/Unet.h>

#include "WrapperSupport.h"

namespace StableDiffusion {

namespace {

// One residual set per latent, where residuals are given.
void requireResidualSets(const ManagedMLModel& model, const std::vector<MLShapedArray<float>>& latents,
                         const std::optional<std::vector<NamedArrays>>& residuals) {
    if (!residuals || residuals->size() >= latents.size()) return;
    throw ModelContractError(ModelContractError::Kind::countMismatch, wrappers::modelName(model), "additionalResiduals",
                             std::to_string(residuals->size()) + " residual sets for " + std::to_string(latents.size()) + " latents");
}

}  // namespace

Unet::Unet(const std::filesystem::path& modelAt, std::shared_ptr<const MLModelConfiguration> configuration)
    : models_{std::make_shared<ManagedMLModel>(modelAt, std::move(configuration))} {}

Unet::Unet(const std::vector<std::filesystem::path>& chunksAt,
           std::shared_ptr<const MLModelConfiguration> configuration) {
    if (chunksAt.empty()) throw std::invalid_argument("Unet: no model chunks given");
    for (const auto& chunk : chunksAt) models_.push_back(std::make_shared<ManagedMLModel>(chunk, configuration));
}

void Unet::loadResources() { StableDiffusion::loadResources(models_); }
void Unet::unloadResources() noexcept { StableDiffusion::unloadResources(models_); }
void Unet::prewarmResources() { StableDiffusion::prewarmResources(models_); }

Shape Unet::latentSampleShape() const { return wrappers::declaredInputShape(*models_.front(), "sample"); }
Shape Unet::latentTimeIdShape() const { return wrappers::declaredInputShape(*models_.front(), "time_ids"); }

bool Unet::takesTextChunks() const {
    // Read from the descriptions on disk: asked while the text encoder is resident, it must not
    // load a UNet beside it.
    for (const auto& model : models_) {
        try {
            const MLModelDescription description = readModelDescription(model->modelURL() / "model.json");
            const MLFeatureDescription* states = description.input("encoder_hidden_states");
            if (states && !states->repeatingAxis) return false;
        } catch (const MLModelError&) {
            return false;  // the load will say what is wrong
        }
    }
    return true;
}

std::vector<MLShapedArray<float>> Unet::predictNoise(const std::vector<MLShapedArray<float>>& latents, float timeStep,
                                                     const MLShapedArray<float>& hiddenStates,
                                                     const std::optional<std::vector<NamedArrays>>& additionalResiduals) const {
    requireResidualSets(*models_.front(), latents, additionalResiduals);
    const MLPredictionOptions latentRows = wrappers::guidanceRowsOf(latents);
    const MLPredictionOptions rows = wrappers::guidanceRowsOf(latents, latentSampleShape());
    const MLMultiArray timestep(
        wrappers::timestepInput(static_cast<float>(timeStep), latentRows.rows > 0 ? latentRows.rows : 2));
    const MLMultiArray states(hiddenStates);
    std::vector<MLFeatureProvider> batch;
    batch.reserve(latents.size());
    for (std::size_t i = 0; i < latents.size(); ++i) {
        MLFeatureProvider features({{"sample", MLMultiArray(latents[i])},
                                    {"timestep", timestep},
                                    {"encoder_hidden_states", states}});
        if (additionalResiduals) {
            for (const auto& [name, residual] : (*additionalResiduals)[i]) features.set(name, MLMultiArray(residual));
        }
        batch.push_back(std::move(features));
    }
    return predict(batch, rows);
}

std::vector<MLShapedArray<float>> Unet::predictNoise(const std::vector<MLShapedArray<float>>& latents, float timeStep,
                                                     const MLShapedArray<float>& hiddenStates,
                                                     const MLShapedArray<float>& pooledStates,
                                                     const MLShapedArray<float>& geometryConditioning,
                                                     const std::optional<std::vector<NamedArrays>>& additionalResiduals) const {
    requireResidualSets(*models_.front(), latents, additionalResiduals);
    const MLPredictionOptions latentRows = wrappers::guidanceRowsOf(latents);
    const MLPredictionOptions rows = wrappers::guidanceRowsOf(latents, latentSampleShape());
    const MLMultiArray timestep(
        wrappers::timestepInput(static_cast<float>(timeStep), latentRows.rows > 0 ? latentRows.rows : 2));
    const MLMultiArray states(hiddenStates);
    const MLMultiArray pooled(pooledStates);
    const MLMultiArray geometry(geometryConditioning);
    std::vector<MLFeatureProvider> batch;
    batch.reserve(latents.size());
    for (std::size_t i = 0; i < latents.size(); ++i) {
        MLFeatureProvider features({{"sample", MLMultiArray(latents[i])},
                                    {"timestep", timestep},
                                    {"encoder_hidden_states", states},
                                    {"text_embeds", pooled},
                                    {"time_ids", geometry}});
        if (additionalResiduals) {
            for (const auto& [name, residual] : (*additionalResiduals)[i]) features.set(name, MLMultiArray(residual));
        }
        batch.push_back(std::move(features));
    }
    return predict(batch, rows);
}

std::vector<MLShapedArray<float>> Unet::predict(const std::vector<MLFeatureProvider>& batch,
                                                const MLPredictionOptions& options) const {
    const MLBatchProvider results = wrappers::chainedBatchPrediction(models_, MLBatchProvider(batch), options);
    return wrappers::firstOutputs(results, *models_.back());
}

}  // namespace StableDiffusion

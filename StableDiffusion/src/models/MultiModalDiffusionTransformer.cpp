#include <StableDiffusion/MultiModalDiffusionTransformer.h>

#include "WrapperSupport.h"

namespace StableDiffusion {

MultiModalDiffusionTransformer::MultiModalDiffusionTransformer(
    const std::filesystem::path& modelAt, std::shared_ptr<const MLModelConfiguration> configuration)
    : models_{std::make_shared<ManagedMLModel>(modelAt, std::move(configuration))} {}

void MultiModalDiffusionTransformer::loadResources() { StableDiffusion::loadResources(models_); }
void MultiModalDiffusionTransformer::unloadResources() noexcept { StableDiffusion::unloadResources(models_); }
void MultiModalDiffusionTransformer::prewarmResources() { StableDiffusion::prewarmResources(models_); }

Shape MultiModalDiffusionTransformer::latentImageEmbeddingsShape() const {
    return wrappers::declaredInputShape(*models_.front(), "latent_image_embeddings");
}

Shape MultiModalDiffusionTransformer::tokenLevelTextEmbeddingsShape() const {
    return wrappers::declaredInputShape(*models_.front(), "token_level_text_embeddings");
}

std::vector<MLShapedArray<float>> MultiModalDiffusionTransformer::predictNoise(
    const std::vector<MLShapedArray<float>>& latents, float timeStep, const MLShapedArray<float>& tokenLevelTextEmbeddings,
    const MLShapedArray<float>& pooledTextEmbeddings) const {
    const MLPredictionOptions rows = wrappers::guidanceRowsOf(latents);
    const MLMultiArray timestep(wrappers::timestepInput(timeStep, rows.rows > 0 ? rows.rows : 2));
    const MLMultiArray tokens(tokenLevelTextEmbeddings);
    const MLMultiArray pooled(pooledTextEmbeddings);
    std::vector<MLFeatureProvider> batch;
    batch.reserve(latents.size());
    for (const auto& latent : latents) {
        batch.emplace_back(std::map<std::string, MLMultiArray>{{"latent_image_embeddings", MLMultiArray(latent)},
                                                               {"timestep", timestep},
                                                               {"token_level_text_embeddings", tokens},
                                                               {"pooled_text_embeddings", pooled}});
    }
    const MLBatchProvider results = wrappers::chainedBatchPrediction(models_, MLBatchProvider(std::move(batch)), rows);
    return wrappers::firstOutputs(results, *models_.back());
}

}  // namespace StableDiffusion

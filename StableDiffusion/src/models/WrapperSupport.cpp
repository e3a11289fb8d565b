#include "WrapperSupport.h"

namespace StableDiffusion::wrappers {

std::string modelName(const ManagedMLModel& model) { return model.modelURL().filename().string(); }

Shape declaredInputShape(ManagedMLModel& model, std::string_view name) {
    const MLModelDescription description = model.description();
    const MLFeatureDescription* input = description.input(name);
    if (!input) {
        throw ModelContractError(ModelContractError::Kind::inputNotDeclared, modelName(model), std::string(name),
                                 "the model declares no such input");
    }
    return input->shape;
}

std::string firstInputName(ManagedMLModel& model) {
    const MLModelDescription description = model.description();
    if (description.inputs.empty()) {
        throw ModelContractError(ModelContractError::Kind::inputNotDeclared, modelName(model), "<first input>",
                                 "the model declares no input");
    }
    return description.inputs.front().name;
}

MLShapedArray<float> timestepInput(float value, int rows) { return MLShapedArray<float>(value, {rows}); }

MLPredictionOptions guidanceRowsOf(const std::vector<MLShapedArray<float>>& latents) {
    if (latents.empty() || latents.front().shape().empty()) return {};
    return {latents.front().shape().front()};
}

MLPredictionOptions guidanceRowsOf(const std::vector<MLShapedArray<float>>& latents, const Shape& declaredSample) {
    const MLPredictionOptions rows = guidanceRowsOf(latents);
    if (!declaredSample.empty() && rows.rows >= declaredSample.front()) return {};
    return rows;
}

MLBatchProvider chainedBatchPrediction(const std::vector<ManagedMLModelRef>& models, const MLBatchProvider& inputs,
                                       const MLPredictionOptions& options) {
    MLBatchProvider result =
        models.front()->perform([&](const MLModel& m) { return m.predictions(inputs, options); });
    for (std::size_t k = 1; k < models.size(); ++k) {
        std::vector<MLFeatureProvider> merged;
        merged.reserve(result.count());
        for (std::size_t i = 0; i < result.count(); ++i) {
            MLFeatureProvider features = result.features(i);
            if (i < inputs.count()) {
                for (const auto& [name, value] : inputs.features(i).features()) {
                    if (!features.featureValue(name)) features.set(name, value);
                }
            }
            merged.push_back(std::move(features));
        }
        const MLBatchProvider batch(std::move(merged));
        result = models[k]->perform([&](const MLModel& m) { return m.predictions(batch, options); });
    }
    return result;
}

MLShapedArray<float> firstOutput(const MLFeatureProvider& result, const ManagedMLModel& model) {
    const auto& features = result.features();
    if (features.empty()) {
        throw ModelContractError(ModelContractError::Kind::outputMissing, modelName(model), "<first output>",
                                 "the result holds no output");
    }
    return features.begin()->second.shapedArray<float>();
}

std::vector<MLShapedArray<float>> firstOutputs(const MLBatchProvider& results, const ManagedMLModel& model) {
    std::vector<MLShapedArray<float>> outputs;
    outputs.reserve(results.count());
    for (const auto& result : results.array()) outputs.push_back(firstOutput(result, model));
    return outputs;
}


std::vector<CGImage> decodeToImages(ManagedMLModel& decoder, const std::vector<MLShapedArray<float>>& inputs) {
    const MLBatchProvider results = decoder.perform([&](const MLModel& m) {
        const auto& declared = m.modelDescription().inputs;
        if (declared.empty()) {
            throw ModelContractError(ModelContractError::Kind::inputNotDeclared, modelName(decoder), "<first input>",
                                     "the model declares no input");
        }
        std::vector<MLFeatureProvider> batch;
        batch.reserve(inputs.size());
        for (const auto& input : inputs) batch.emplace_back(std::map<std::string, MLMultiArray>{{declared.front().name, MLMultiArray(input)}});
        return m.predictions(MLBatchProvider(std::move(batch)));
    });
    std::vector<CGImage> images;
    images.reserve(results.count());
    for (const auto& result : results.array()) images.push_back(CGImage::fromShapedArray(firstOutput(result, decoder)));
    return images;
}

}  // namespace StableDiffusion::wrappers

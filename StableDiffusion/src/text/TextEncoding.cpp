#include "text/TextEncoding.h"

#include <iostream>

namespace StableDiffusion {

namespace {

const MLFeatureDescription& firstInput(const MLModel& model) {
    const auto& inputs = model.modelDescription().inputs;
    if (inputs.empty() || inputs.front().shape.empty()) {
        throw MLModelError(MLModelError::Kind::descriptionInvalid, model.location().string(),
                           "Text encoder " + model.location().filename().string() +
                               " has no token input with a shape");
    }
    return inputs.front();
}

}  // namespace

Shape textModelInputShape(ManagedMLModel& model) {
    return model.perform([](const MLModel& loaded) { return firstInput(loaded).shape; });
}

std::vector<std::int64_t> fitPromptToLength(const BPETokenizer& tokenizer, const std::string& text, int length) {
    if (length < 1) {
        throw MLModelError(MLModelError::Kind::descriptionInvalid, "",
                           "Text encoder takes " + std::to_string(length) + " tokens");
    }
    auto [tokens, ids] = tokenizer.tokenize(text, length);
    const auto count = static_cast<std::size_t>(length);
    if (ids.size() > count) {
        // Keep the end token: CLIP models read their pooled output at its position.
        tokens.resize(count - 1);
        ids.resize(count - 1);
        tokens.push_back(tokenizer.endToken());
        // As tokenize() maps it: the end token is also the unknown token.
        ids.push_back(tokenizer.tokenID(tokenizer.endToken()).value_or(0));
        std::cout << "Needed to truncate input '" << text << "' to '" << tokenizer.decode(tokens) << "'" << std::endl;
    }
    return ids;
}

MLFeatureProvider predictFromTokenIDs(ManagedMLModel& model, const std::vector<std::int64_t>& ids) {
    std::vector<float> values(ids.begin(), ids.end());
    return model.perform([&](const MLModel& loaded) {
        const MLFeatureDescription& input = firstInput(loaded);
        MLShapedArray<float> array(std::move(values), input.shape);
        return loaded.prediction(MLFeatureProvider({{input.name, MLMultiArray(array)}}));
    });
}

MLShapedArray<float> floatOutput(const MLFeatureProvider& result, const ManagedMLModel& model, std::string_view name) {
    const MLMultiArray* value = result.featureValue(name);
    if (!value) {
        throw MLModelError(MLModelError::Kind::outputInvalid, std::string(name),
                           "Text encoder " + model.modelURL().filename().string() + " gave no output \"" +
                               std::string(name) + "\"");
    }
    return value->shapedArray<float>();
}

}  // namespace StableDiffusion

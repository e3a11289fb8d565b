/*
 * Shared steps for running CLIP text encoders. A prompt is tokenized and fitted to the model's
 * length, then its IDs are wrapped in a chunk and passed to predictChunk(), where the feature set
 * is built to match what the loaded model declares. Models differ in whether they have the
 * optional "token_vectors" and "clip_skip" inputs, so these are looked up by name on each
 * prediction. Callers then pull outputs from the result with floatOutput().
 */
#include "text/TextEncoding.h"

#include <algorithm>
#include <iostream>
#include <map>

namespace StableDiffusion {

namespace {

// Where text encoders written by the importer take embedding rows.
constexpr std::string_view tokenVectorsInput = "token_vectors";
// Where SD 1.x/2.x encoders take how many layers before the last to stop (1: the last).
constexpr std::string_view clipSkipInput = "clip_skip";

// The token input is found by position, not by name. The returned reference belongs to the model's
// description, so callers use it inside perform().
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
    // The lambda's return type is deduced as a plain Shape, so the shape is copied out before
    // perform() returns.
    return model.perform([](const MLModel& loaded) { return firstInput(loaded).shape; });
}

std::vector<std::int64_t> fitPromptToLength(const BPETokenizer& tokenizer, const std::string& text, int length) {
    // Must come before the cut below: with a length of 0, count - 1 would wrap around to a huge
    // size.
    if (length < 1) {
        throw MLModelError(MLModelError::Kind::descriptionInvalid, "",
                           "Text encoder takes " + std::to_string(length) + " tokens");
    }
    // The tokenizer is given the length and pads short prompts, so what remains to handle here is
    // a list that is too long.
    auto [tokens, ids] = tokenizer.tokenize(text, length);
    const auto count = static_cast<std::size_t>(length);
    // With a length of 77 and 80 tokens, the first 76 are kept and the end token becomes the 77th.
    if (ids.size() > count) {
        // Keep the end token: CLIP models read their pooled output at its position.
        tokens.resize(count - 1);
        ids.resize(count - 1);
        tokens.push_back(tokenizer.endToken());
        // As tokenize() maps it: the end token is also the unknown token.
        ids.push_back(tokenizer.tokenID(tokenizer.endToken()).value_or(0));
        // The token strings were cut together with the IDs so that this message can show the text
        // that was kept.
        std::cout << "Needed to truncate input '" << text << "' to '" << tokenizer.decode(tokens) << "'" << std::endl;
    }
    return ids;
}

MLFeatureProvider predictFromTokenIDs(ManagedMLModel& model, const std::vector<std::int64_t>& ids, int clipSkip) {
    PromptChunk chunk;
    // A chunk with IDs and no vectors makes this the plain case of predictChunk(), so both share
    // one set of checks.
    chunk.ids = ids;
    return predictChunk(model, chunk, clipSkip);
}

MLFeatureProvider predictChunk(ManagedMLModel& model, const PromptChunk& chunk, int clipSkip) {
    // Checked before the model is used, so a bad value fails without running it.
    if (clipSkip < 1) {
        throw MLModelError(MLModelError::Kind::inputShape, std::string(clipSkipInput),
                           "CLIP skip " + std::to_string(clipSkip) + " is out of range: 1 takes the last layer");
    }
    // The input takes floats; these hold whole numbers exactly up to 2^24, so IDs below that
    // survive the conversion.
    std::vector<float> values(chunk.ids.begin(), chunk.ids.end());
    for (const auto& [position, row] : chunk.vectors) {
        // The -1 replaces the token ID where an embedding row supplies the vector. A position past
        // the end of the IDs is left unmarked here.
        if (position >= 0 && static_cast<std::size_t>(position) < values.size()) values[static_cast<std::size_t>(position)] = -1.0f;
    }
    return model.perform([&](const MLModel& loaded) {
        const MLFeatureDescription& input = firstInput(loaded);
        // `values` is moved out, so this callback is good for one run. The IDs take the input's
        // declared shape, so a chunk needs as many IDs as that shape has scalars.
        std::map<std::string, MLMultiArray> features{{input.name, MLMultiArray(MLShapedArray<float>(std::move(values), input.shape))}};
        const MLFeatureDescription* vectorsInput = loaded.modelDescription().input(tokenVectorsInput);
        // Without this check the rows would be dropped silently while their positions still
        // carried -1.
        if (!vectorsInput && !chunk.vectors.empty()) {
            throw MLModelError(MLModelError::Kind::inputShape, std::string(tokenVectorsInput),
                               "Text encoder " + loaded.location().filename().string() +
                                   " cannot take embeddings: import the model again to use them");
        }
        // A model that declares this input gets it on each run, filled with zeros when the chunk
        // has no rows.
        if (vectorsInput) {
            const Shape& shape = vectorsInput->shape;
            const std::size_t width = shape.empty() ? 0 : static_cast<std::size_t>(shape.back());
            std::vector<float> rows(scalarCountOf(shape), 0.0f);
            for (const auto& [position, row] : chunk.vectors) {
                // Rows are laid out one after another: position 3 at width 768 fills scalars 2304
                // to 3071.
                const std::size_t at = static_cast<std::size_t>(position) * width;
                // The row must match the width exactly, and its end must lie within the array, or
                // the copy would write past it.
                if (row.size() != width || at + width > rows.size()) {
                    throw MLModelError(MLModelError::Kind::inputShape, std::string(tokenVectorsInput),
                                       "An embedding of width " + std::to_string(row.size()) + " does not fit text encoder " +
                                           loaded.location().filename().string() + ", which takes " + std::to_string(width));
                }
                std::copy(row.begin(), row.end(), rows.begin() + static_cast<std::ptrdiff_t>(at));
            }
            features.emplace(vectorsInput->name, MLMultiArray(MLShapedArray<float>(std::move(rows), shape)));
        }
        // A model with this input is given the value even when it is the default of 1. A model
        // without it is accepted for 1 and refused above that, rather than ignoring the request.
        if (const MLFeatureDescription* skipInput = loaded.modelDescription().input(clipSkipInput)) {
            features.emplace(skipInput->name, MLMultiArray(MLShapedArray<float>(static_cast<float>(clipSkip), Shape{1})));
        } else if (clipSkip > 1) {
            throw MLModelError(MLModelError::Kind::inputShape, std::string(clipSkipInput),
                               "Text encoder " + loaded.location().filename().string() + " cannot skip layers (CLIP skip " +
                                   std::to_string(clipSkip) + "): import the model again to use CLIP skip");
        }
        return loaded.prediction(MLFeatureProvider(std::move(features)));
    });
}

bool takesClipSkip(ManagedMLModel& model) {
    return model.description().input(clipSkipInput) != nullptr;
}

int tokenVectorWidth(ManagedMLModel& model) {
    return model.perform([](const MLModel& loaded) {
        const MLFeatureDescription* input = loaded.modelDescription().input(tokenVectorsInput);
        // An input declared with an empty shape also counts as width 0.
        return input && !input->shape.empty() ? input->shape.back() : 0;
    });
}

// The model is used just for its file name in the error; the value comes from `result`.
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

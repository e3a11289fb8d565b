/*
 * Runs a text encoder that gives two results per prediction: hidden states per token
 * ("hidden_embeds") and one pooled vector ("pooled_outputs"). Text goes through fitting to the
 * model's length and then the ID overload of encode(). Prompts split by promptChunks() go through
 * the chunk overload, which joins the hidden states but takes the pooled vector from the first
 * chunk.
 */
#include <StableDiffusion/TextEncoderXL.h>

#include "text/TextEncoding.h"

namespace StableDiffusion {

TextEncoderXL::TextEncoderXL(BPETokenizer tokenizer, const std::filesystem::path& modelAt,
                             std::shared_ptr<const MLModelConfiguration> configuration)
    : tokenizer_(std::move(tokenizer)), model_(std::make_shared<ManagedMLModel>(modelAt, std::move(configuration))) {}

void TextEncoderXL::loadResources() { model_->loadResources(); }
void TextEncoderXL::unloadResources() noexcept { model_->unloadResources(); }

Shape TextEncoderXL::inputShape() { return textModelInputShape(*model_); }

TextEncoderXLOutput TextEncoderXL::encode(const std::string& text) {
    return encode(fitPromptToLength(tokenizer_, text, inputShape().back()));
}

// One prediction feeds both outputs. No CLIP skip is passed, so the default of 1 applies.
TextEncoderXLOutput TextEncoderXL::encode(const std::vector<std::int64_t>& ids) {
    const MLFeatureProvider result = predictFromTokenIDs(*model_, ids);
    MLShapedArray<float> hidden = floatOutput(result, *model_, "hidden_embeds");
    MLShapedArray<float> pooled = floatOutput(result, *model_, "pooled_outputs");
    return {std::move(hidden), std::move(pooled)};
}

}  // namespace StableDiffusion

namespace StableDiffusion {

std::vector<PromptChunk> TextEncoderXL::promptChunks(const std::string& text, const PromptEmbeddings* embeddings) {
    return StableDiffusion::promptChunks(tokenizer_, text, inputShape().back(), embeddings);
}

TextEncoderXLOutput TextEncoderXL::encode(const std::vector<PromptChunk>& chunks) {
    std::vector<MLShapedArray<float>> outputs;
    outputs.reserve(chunks.size());
    std::optional<MLShapedArray<float>> pooled;
    for (const PromptChunk& chunk : chunks) {
        const MLFeatureProvider result = predictChunk(*model_, chunk);
        // The weights scale the hidden states; the pooled output is stored as the model gave it.
        outputs.push_back(weightedHiddenStates(floatOutput(result, *model_, "hidden_embeds"), chunk.weights));
        // Later chunks lengthen the hidden states but leave the pooled vector alone, so its size
        // does not depend on the prompt's length.
        if (!pooled) pooled = floatOutput(result, *model_, "pooled_outputs");
    }
    // An empty chunk list leaves `pooled` unset and throws here, so the join below has at least
    // one output to work on.
    if (!pooled) throw ShapeError("a prompt encodes to at least one chunk");
    auto hidden = outputs.size() == 1 ? outputs.front() : MLShapedArray<float>::concatenating(outputs, 1);
    return {std::move(hidden), std::move(*pooled)};
}

int TextEncoderXL::tokenVectorWidth() { return StableDiffusion::tokenVectorWidth(*model_); }

}  // namespace StableDiffusion

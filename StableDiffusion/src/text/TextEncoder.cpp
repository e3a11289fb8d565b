/*
 * Turns a prompt into the hidden states of a CLIP text encoder. Text is fitted to the last
 * dimension of the model's input shape and run as one row of IDs. Alternatively, promptChunks()
 * splits it for that same length, and the chunk overload of encode() runs the model once per chunk
 * and joins the results. Both paths read the "last_hidden_state" output. A small table also maps
 * scripts to names and back.
 */
#include <StableDiffusion/TextEncoder.h>

#include "text/TextEncoding.h"

#include <array>
#include <utility>

namespace StableDiffusion {

namespace {

// Both lookups below scan this table, so a new script needs one entry here and a larger array
// size.
constexpr std::array<std::pair<Script, std::string_view>, 3> scriptNames{{
    {Script::latin, "latin"},
    {Script::cyrillic, "cyrillic"},
    {Script::cjk, "cjk"},
}};

}  // namespace

// A script that is not in the table gives an empty view. The views point at string literals, so
// they stay valid for the whole run.
std::string_view rawValue(Script script) {
    for (const auto& [value, name] : scriptNames) {
        if (value == script) return name;
    }
    return {};
}

// The match is exact and case-sensitive: "latin" gives Script::latin, while "Latin" gives nullopt.
std::optional<Script> scriptFromRawValue(std::string_view rawValue) {
    for (const auto& [value, name] : scriptNames) {
        if (name == rawValue) return value;
    }
    return std::nullopt;
}

TextEncoder::TextEncoder(BPETokenizer tokenizer, const std::filesystem::path& modelAt,
                         std::shared_ptr<const MLModelConfiguration> configuration)
    : tokenizer_(std::move(tokenizer)),
      model_(std::make_shared<ManagedMLModel>(modelAt, std::move(configuration))),
      queue_(std::make_shared<SerialQueue>("textencoder.predict")) {}

void TextEncoder::loadResources() { model_->loadResources(); }
void TextEncoder::unloadResources() noexcept { model_->unloadResources(); }

Shape TextEncoder::inputShape() { return textModelInputShape(*model_); }

MLShapedArray<float> TextEncoder::encode(const std::string& text) { return encode(text, 1); }

MLShapedArray<float> TextEncoder::encode(const std::string& text, int clipSkip) {
    return encode(fitPromptToLength(tokenizer_, text, inputShape().back()), clipSkip);
}

MLShapedArray<float> TextEncoder::encode(const std::vector<std::int64_t>& ids, int clipSkip) {
    return floatOutput(predictFromTokenIDs(*model_, ids, clipSkip), *model_, "last_hidden_state");
}

std::vector<PromptChunk> TextEncoder::promptChunks(const std::string& text, const PromptEmbeddings* embeddings) {
    return StableDiffusion::promptChunks(tokenizer_, text, inputShape().back(), embeddings);
}

MLShapedArray<float> TextEncoder::encode(const std::vector<PromptChunk>& chunks, int clipSkip) {
    std::vector<MLShapedArray<float>> outputs;
    outputs.reserve(chunks.size());
    for (const PromptChunk& chunk : chunks) {
        // Weights are applied to a chunk's own output before joining, while its rows still line up
        // with chunk.weights.
        outputs.push_back(weightedHiddenStates(floatOutput(predictChunk(*model_, chunk, clipSkip), *model_, "last_hidden_state"),
                                               chunk.weights));
    }
    // Joining runs along axis 1, the token axis: two outputs of [1, 77, 768] become [1, 154, 768].
    // A single output is returned as it is.
    return outputs.size() == 1 ? outputs.front() : MLShapedArray<float>::concatenating(outputs, 1);
}

int TextEncoder::tokenVectorWidth() { return StableDiffusion::tokenVectorWidth(*model_); }

bool TextEncoder::skipsLayers() { return takesClipSkip(*model_); }

}  // namespace StableDiffusion

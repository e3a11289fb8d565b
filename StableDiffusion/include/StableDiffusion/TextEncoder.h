#pragma once

// The CLIP text encoder of SD 1.x/2.x: a prompt to the per-token hidden states that condition the
// UNet.

#include <StableDiffusion/BPETokenizer.h>
#include <StableDiffusion/MLShapedArray.h>
#include <StableDiffusion/PromptWeighting.h>
#include <StableDiffusion/ManagedMLModel.h>
#include <StableDiffusion/ResourceManaging.h>
#include <StableDiffusion/SerialQueue.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace StableDiffusion {

class TextEncoderModel : public ResourceManaging {
public:
    virtual MLShapedArray<float> encode(const std::string& text) = 0;
};

// The writing system a multilingual text encoder was chosen for; kept by the SD pipeline.
enum class Script { latin, cyrillic, cjk };

std::string_view rawValue(Script script);
std::optional<Script> scriptFromRawValue(std::string_view rawValue);

// Copies share the model holder.
class TextEncoder final : public TextEncoderModel {
public:
    // Loads nothing and cannot fail.
    TextEncoder(BPETokenizer tokenizer, const std::filesystem::path& modelAt,
                std::shared_ptr<const MLModelConfiguration> configuration);

    void loadResources() override;
    void unloadResources() noexcept override;

    // Tokenizes to the model's token count (cutting a longer prompt, with one printed line) and
    // returns the "last_hidden_state" output.
    MLShapedArray<float> encode(const std::string& text) override;
    // `clipSkip` N takes the hidden states N - 1 layers before the last, through the final layer
    // norm (1: the last layer's). Above 1 it needs a model that can skip (see skipsLayers); one
    // that cannot is refused with an error that says so.
    MLShapedArray<float> encode(const std::string& text, int clipSkip);
    // Runs the model on token IDs; they must fill the model's input shape.
    MLShapedArray<float> encode(const std::vector<std::int64_t>& ids, int clipSkip = 1);

    // The weighted prompt's chunks for this encoder, the named embeddings among them.
    std::vector<PromptChunk> promptChunks(const std::string& text, const PromptEmbeddings* embeddings = nullptr);
    // Every chunk encoded and weighted, joined along the tokens: [1, tokens × chunks, C].
    MLShapedArray<float> encode(const std::vector<PromptChunk>& chunks, int clipSkip = 1);
    // The width of the embedding rows the model takes; 0 when it takes none.
    int tokenVectorWidth();
    // Whether the model takes a CLIP skip: models imported before it existed always run to the
    // last layer.
    bool skipsLayers();

    // The shape of the model's input, read from its description (loading it when needed).
    Shape inputShape();

    const BPETokenizer& tokenizer() const { return tokenizer_; }
    const ManagedMLModelRef& model() const { return model_; }
    // "textencoder.predict": carries no work; model access runs on the holder's own queue.
    const std::string& queueLabel() const { return queue_->label(); }

private:
    BPETokenizer tokenizer_;
    ManagedMLModelRef model_;
    std::shared_ptr<SerialQueue> queue_;
};

}  // namespace StableDiffusion

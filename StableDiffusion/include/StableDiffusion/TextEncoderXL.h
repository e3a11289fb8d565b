#pragma once

// The CLIP text encoder of SDXL and SD3: per-token hidden states and a pooled text embedding.

#include <StableDiffusion/BPETokenizer.h>
#include <StableDiffusion/MLShapedArray.h>
#include <StableDiffusion/PromptWeighting.h>
#include <StableDiffusion/ManagedMLModel.h>
#include <StableDiffusion/ResourceManaging.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace StableDiffusion {

// Hidden states first, then the pooled embedding.
using TextEncoderXLOutput = std::pair<MLShapedArray<float>, MLShapedArray<float>>;

class TextEncoderXLModel : public ResourceManaging {
public:
    virtual TextEncoderXLOutput encode(const std::string& text) = 0;
};

// Copies share the model holder.
class TextEncoderXL final : public TextEncoderXLModel {
public:
    // Loads nothing and cannot fail.
    TextEncoderXL(BPETokenizer tokenizer, const std::filesystem::path& modelAt,
                  std::shared_ptr<const MLModelConfiguration> configuration);

    void loadResources() override;
    void unloadResources() noexcept override;

    // Tokenizes to the model's token count (cutting a longer prompt, with one printed line) and
    // returns the "hidden_embeds" and "pooled_outputs" outputs.
    TextEncoderXLOutput encode(const std::string& text) override;
    TextEncoderXLOutput encode(const std::vector<std::int64_t>& ids);

    // The weighted prompt's chunks for this encoder, the named embeddings among them.
    std::vector<PromptChunk> promptChunks(const std::string& text, const PromptEmbeddings* embeddings = nullptr);
    // Every chunk encoded and weighted, joined along the tokens: [1, tokens × chunks, C]; the
    // pooled embedding is the first chunk's, unweighted.
    TextEncoderXLOutput encode(const std::vector<PromptChunk>& chunks);
    // The width of the embedding rows the model takes; 0 when it takes none.
    int tokenVectorWidth();

    Shape inputShape();

    const BPETokenizer& tokenizer() const { return tokenizer_; }
    const ManagedMLModelRef& model() const { return model_; }

private:
    BPETokenizer tokenizer_;
    ManagedMLModelRef model_;
};

}  // namespace StableDiffusion

#pragma once

// The T5 text encoder of SD3 models: the prompt's token IDs, ended by the end-of-sequence ID and
// padded, with an attention mask, in; the encoder's hidden states out.

#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/MLShapedArray.h>
#include <StableDiffusion/ManagedMLModel.h>
#include <StableDiffusion/ResourceManaging.h>
#include <StableDiffusion/TokenizerConfig.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace StableDiffusion {

struct TextEncoderT5Output {
    MLShapedArray<float> encoderHiddenStates;
};

class TextEncoderT5Model : public ResourceManaging {
public:
    virtual TextEncoderT5Output encode(std::string_view text) = 0;
};

// Copies share the tokenizer and the model holder.
class TextEncoderT5 final : public TextEncoderT5Model {
public:
    // Loads nothing and cannot fail.
    TextEncoderT5(std::shared_ptr<const Tokenizer> tokenizer, const std::filesystem::path& modelAt,
                  std::shared_ptr<const MLModelConfiguration> configuration);

    void loadResources() override { model_->loadResources(); }
    void unloadResources() noexcept override { model_->unloadResources(); }

    // Prompts longer than the model's token count are cut, with one line on standard output.
    TextEncoderT5Output encode(std::string_view text) override;
    // Keeps the first L - 1 IDs, appends the end-of-sequence ID and pads to L.
    TextEncoderT5Output encode(const std::vector<std::int64_t>& ids);

    // The shape of the model's first input, read through the holder on every call.
    Shape inputShape() const;

    const std::shared_ptr<const Tokenizer>& tokenizer() const { return tokenizer_; }
    const ManagedMLModelRef& model() const { return model_; }

private:
    std::shared_ptr<const Tokenizer> tokenizer_;
    ManagedMLModelRef model_;
};

}  // namespace StableDiffusion

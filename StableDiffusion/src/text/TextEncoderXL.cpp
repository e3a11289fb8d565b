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

TextEncoderXLOutput TextEncoderXL::encode(const std::vector<std::int64_t>& ids) {
    const MLFeatureProvider result = predictFromTokenIDs(*model_, ids);
    MLShapedArray<float> hidden = floatOutput(result, *model_, "hidden_embeds");
    MLShapedArray<float> pooled = floatOutput(result, *model_, "pooled_outputs");
    return {std::move(hidden), std::move(pooled)};
}

}  // namespace StableDiffusion

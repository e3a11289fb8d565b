/*
 * Runs a T5 text encoder on one row of token IDs and returns its "encoder_hidden_states" as
 * floats. The text overload of encode() tokenizes, cuts to the model's length and hands over to
 * the ID overload, which adds the end token, pads, builds the mask and predicts. Both ask the
 * model for its input shape first, since that shape sets the row length and is reused for the two
 * input arrays.
 */
#include <StableDiffusion/TextEncoderT5.h>

#include <iostream>

namespace StableDiffusion {

namespace {

constexpr const char* idsFeature = "input_ids";
constexpr const char* maskFeature = "attention_mask";
constexpr const char* outputFeature = "encoder_hidden_states";

// The token count L of a [1, L]-like input shape; anything else breaks the model's contract.
int tokenCount(const Shape& shape) {
    // The size test comes first so that shape[1] is read only when it exists. The lower bound of 1
    // is what lets encode() compute length - 1 without wrapping.
    if (shape.size() < 2 || shape[1] < 1) {
        throw MLModelError(MLModelError::Kind::inputShape, idsFeature,
                           "T5 text encoder input needs a shape [.., L] with L >= 1, not " + describeShape(shape));
    }
    return shape[1];
}

}  // namespace

TextEncoderT5::TextEncoderT5(std::shared_ptr<const Tokenizer> tokenizer, const std::filesystem::path& modelAt,
                             std::shared_ptr<const MLModelConfiguration> configuration)
    : tokenizer_(std::move(tokenizer)), model_(std::make_shared<ManagedMLModel>(modelAt, std::move(configuration))) {}

// Takes the shape of the model's first input, whatever its name, from inside perform(), and
// returns it by value.
Shape TextEncoderT5::inputShape() const {
    return model_->perform([](const MLModel& model) {
        const auto& inputs = model.modelDescription().inputs;
        if (inputs.empty()) {
            throw MLModelError(MLModelError::Kind::descriptionInvalid, idsFeature, "T5 text encoder has no inputs");
        }
        return inputs.front().shape;
    });
}

TextEncoderT5Output TextEncoderT5::encode(std::string_view text) {
    const Shape shape = inputShape();
    // Called for its check alone: a malformed shape throws here, before shape.back() is read.
    tokenCount(shape);
    const auto inputLength = static_cast<std::size_t>(shape.back());
    std::vector<std::int64_t> ids = tokenizer_->tokenize(text).tokenIDs;
    // This cut reports the loss. The ID overload still reserves the last place for the end token,
    // so with a length of 4, five IDs become four here and then three plus the end token.
    if (ids.size() > inputLength) {
        ids.resize(inputLength);
        std::cout << "Needed to truncate input for TextEncoderT5" << std::endl;
    }
    return encode(ids);
}

TextEncoderT5Output TextEncoderT5::encode(const std::vector<std::int64_t>& ids) {
    const Shape shape = inputShape();
    const auto length = static_cast<std::size_t>(tokenCount(shape));
    // Rejects batches: [1, 128] holds 128 scalars and passes, while [2, 128] holds 256 and throws.
    if (scalarCountOf(shape) != length) {
        throw MLModelError(MLModelError::Kind::inputShape, idsFeature,
                           "T5 text encoder input must hold one row of tokens, not " + describeShape(shape));
    }

    // Keeps at most length - 1 IDs so that the end token fits. With a length of 4, the single ID 5
    // becomes 5, end, pad, pad.
    std::vector<std::int64_t> padded(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), length - 1)));
    padded.push_back(tokenizer_->eosTokenId());
    padded.resize(length, tokenizer_->padTokenId());

    // With the Unigram IDs this marks pad positions 1 and every other position 0.
    const TokenID pad = tokenizer_->padTokenId(), mask = tokenizer_->maskTokenId();
    std::vector<float> idValues(length), maskValues(length);
    for (std::size_t i = 0; i < length; ++i) {
        idValues[i] = static_cast<float>(padded[i]);
        maskValues[i] = static_cast<float>(padded[i] == pad ? mask : pad);
    }
    // Must follow the loop, which also writes position 0.
    maskValues[0] = static_cast<float>(tokenizer_->bosTokenId());

    // Both arrays reuse the model's own shape, which the check above showed to hold exactly
    // `length` scalars.
    MLFeatureProvider input({
        {idsFeature, MLMultiArray(MLShapedArray<float>(std::move(idValues), shape))},
        {maskFeature, MLMultiArray(MLShapedArray<float>(std::move(maskValues), shape))},
    });
    return model_->perform([&](const MLModel& model) {
        const MLFeatureProvider output = model.prediction(input);
        const MLMultiArray* states = output.featureValue(outputFeature);
        // The output is looked up by name, so a model that names it differently ends in this
        // error.
        if (!states) {
            throw MLModelError(MLModelError::Kind::outputInvalid, outputFeature,
                               "T5 text encoder gave no encoder_hidden_states");
        }
        return TextEncoderT5Output{states->shapedArray<float>()};
    });
}

}  // namespace StableDiffusion

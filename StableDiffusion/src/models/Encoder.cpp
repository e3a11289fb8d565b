#include <StableDiffusion/Encoder.h>

#include "WrapperSupport.h"

#include <algorithm>
#include <cmath>

namespace StableDiffusion {

namespace {

std::string_view rawValueOf(Encoder::Error::Code) { return "sampleInputShapeNotCorrect"; }

}  // namespace

// The description is the one the platform gives this error; the app's error mapping and its users'
// reports know it by this text.
Encoder::Error::Error(Code code)
    : std::runtime_error("The operation couldn’t be completed. (StableDiffusion.Encoder.Error error 0.)"), code_(code) {}

std::string_view Encoder::Error::rawValue() const { return rawValueOf(code_); }

Encoder::Encoder(const std::filesystem::path& modelAt, std::shared_ptr<const MLModelConfiguration> configuration)
    : model_(std::make_shared<ManagedMLModel>(modelAt, std::move(configuration))) {}

Shape Encoder::inputShape() const {
    return model_->perform([&](const MLModel& m) {
        const auto& inputs = m.modelDescription().inputs;
        if (inputs.empty()) {
            throw ModelContractError(ModelContractError::Kind::inputNotDeclared, wrappers::modelName(*model_),
                                     "<first input>", "the model declares no input");
        }
        return inputs.front().shape;
    });
}

MLShapedArray<float> Encoder::encode(const CGImage& image, float scaleFactor, RandomSource& random) const {
    return encode(image.planarRGBShapedArray(-1.0f, 1.0f), scaleFactor, random);
}

MLShapedArray<float> Encoder::encode(const MLShapedArray<float>& pixels, float scaleFactor, RandomSource& random) const {
    // Any size the model's image plane takes; the pipeline keeps it to the run's.
    MLFeatureDescription declared;
    declared.shape = inputShape();
    if (!declared.accepts(pixels.shape())) throw Error(Error::Code::sampleInputShapeNotCorrect);

    const std::string inputName = wrappers::firstInputName(*model_);
    const MLFeatureProvider input({{inputName, MLMultiArray(pixels)}});
    const MLFeatureProvider result = model_->perform([&](const MLModel& m) { return m.prediction(input); });
    const MLShapedArray<float> distribution = wrappers::firstOutput(result, *model_);

    // [1, C, h, w]: channels 0-3 are the mean, 4-7 the log-variance.
    const Shape& shape = distribution.shape();
    if (shape.size() != 4 || shape[0] < 1 || shape[1] < 8) {
        throw ModelContractError(ModelContractError::Kind::outputShape, wrappers::modelName(*model_),
                                 result.featureNames().front(),
                                 "shape " + describeShape(shape) + " is not [1, 8 or more, h, w]");
    }
    const std::size_t count = 4 * static_cast<std::size_t>(shape[2]) * static_cast<std::size_t>(shape[3]);
    const float* mean = distribution.scalars().data();  // batch item 0, channels 0-3
    const float* logVariance = mean + count;              // channels 4-7

    return MLShapedArray<float>::filled({1, 4, shape[2], shape[3]}, [&](std::span<float> sample) {
        for (std::size_t i = 0; i < count; ++i) {
            const float clamped = std::min(std::max(logVariance[i], -30.0f), 20.0f);
            const float deviation = std::exp(0.5f * clamped);
            const auto drawn = static_cast<float>(random.nextNormal(mean[i], deviation));
            sample[i] = drawn * scaleFactor;
        }
    });
}

}  // namespace StableDiffusion

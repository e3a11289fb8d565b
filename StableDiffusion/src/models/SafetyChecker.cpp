#include <StableDiffusion/SafetyChecker.h>

#include "WrapperSupport.h"

#include <array>

namespace StableDiffusion {

namespace {

std::string describe(SafetyChecker::SafetyCheckError::Code code) {
    constexpr std::array<const char*, 4> texts{"imageResizeFailure", "imageToFloatFailure", "modelInputFailure",
                                               "unexpectedModelOutput"};
    return texts[static_cast<std::size_t>(code)];
}

}  // namespace

SafetyChecker::SafetyCheckError::SafetyCheckError(Code code) : std::runtime_error(describe(code)), code_(code) {}

SafetyChecker::SafetyChecker(const std::filesystem::path& modelAt,
                             std::shared_ptr<const MLModelConfiguration> configuration)
    : model_(std::make_shared<ManagedMLModel>(modelAt, std::move(configuration))) {}

MLShapedArray<float> SafetyChecker::normalizedInput(const CGImage& resized) {
    const int width = resized.width();
    const int height = resized.height();
    const std::size_t plane = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    return MLShapedArray<float>::filled({1, 3, height, width}, [&](std::span<float> out) {
        for (std::size_t c = 0; c < 3; ++c) {
            // Per level, as (x - mean) × (1 / deviation): one table per channel.
            std::array<float, 256> level;
            const float factor = 1.0f / standardDeviation[c];
            for (int l = 0; l < 256; ++l) level[l] = (static_cast<float>(l) / 255.0f - mean[c]) * factor;
            float* channel = out.data() + c * plane;
            for (int y = 0; y < height; ++y) {
                const std::uint8_t* row = resized.pixels().data() + static_cast<std::size_t>(y) * resized.bytesPerRow();
                for (int x = 0; x < width; ++x) *channel++ = level[row[4 * x + c]];
            }
        }
    });
}

bool SafetyChecker::isSafe(const CGImage& image) const {
    // Rows and columns follow the tensor layout [1, 3, height, width].
    const Shape declared = wrappers::declaredInputShape(*model_, "clip_input");
    if (declared.size() < 4 || declared[2] < 1 || declared[3] < 1) {
        throw ModelContractError(ModelContractError::Kind::inputShape, wrappers::modelName(*model_), "clip_input",
                                 "declared shape " + describeShape(declared) + " is not [1, 3, height, width]");
    }
    const int height = declared[2];
    const int width = declared[3];
    const CGImage resized = image.resized(width, height);

    // The classifier ignores "images"; it is given zeros rather than whatever memory held.
    const MLFeatureProvider input({{"clip_input", MLMultiArray(normalizedInput(resized))},
                                   {"adjustment", MLMultiArray(MLShapedArray<float>(0.0f, {1}))},
                                   {"images", MLMultiArray({1, 512, 512, 3}, MLMultiArrayDataType::float16)}});
    const MLFeatureProvider result = model_->perform([&](const MLModel& m) { return m.prediction(input); });

    const MLMultiArray* verdict = result.featureValue("has_nsfw_concepts");
    if (!verdict || verdict->count() == 0) throw SafetyCheckError(SafetyCheckError::Code::unexpectedModelOutput);
    return verdict->scalarAsDouble(0) == 0.0;
}

}  // namespace StableDiffusion

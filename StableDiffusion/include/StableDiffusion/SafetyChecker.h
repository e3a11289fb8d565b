#pragma once

// The optional image classifier of SD 1.x/2.x models ("SafetyChecker.mlmodelc"), which judges
// whether a generated image shows unsafe content.

#include <StableDiffusion/CGImage.h>
#include <StableDiffusion/ManagedMLModel.h>
#include <StableDiffusion/ModelFeatures.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace StableDiffusion {

class SafetyChecker final : public ResourceManaging {
public:
    class SafetyCheckError : public std::runtime_error {
    public:
        enum class Code { imageResizeFailure, imageToFloatFailure, modelInputFailure, unexpectedModelOutput };

        explicit SafetyCheckError(Code code);
        Code code() const { return code_; }
        bool operator==(const SafetyCheckError& other) const { return code_ == other.code_; }

    private:
        Code code_;
    };

    // Per-channel normalisation of the classifier's input, red, green, blue.
    static constexpr float mean[3] = {0.485f, 0.456f, 0.406f};
    static constexpr float standardDeviation[3] = {0.229f, 0.224f, 0.225f};

    // Loads nothing.
    SafetyChecker(const std::filesystem::path& modelAt, std::shared_ptr<const MLModelConfiguration> configuration);

    const ManagedMLModelRef& model() const { return model_; }

    void loadResources() override { model_->loadResources(); }
    void unloadResources() noexcept override { model_->unloadResources(); }

    // True unless the classifier judges the image unsafe. The image is resized to the
    // classifier's declared "clip_input" size and normalised per channel first.
    bool isSafe(const CGImage& image) const;

    // The classifier's "clip_input" for an image already of the declared size: planar red,
    // green, blue of shape [1, 3, height, width], each level / 255 normalised per channel.
    static MLShapedArray<float> normalizedInput(const CGImage& resized);

private:
    ManagedMLModelRef model_;
};

}  // namespace StableDiffusion

#pragma once

// The VAE encoder ("VAEEncoder.mlmodelc"): a starting image becomes initial latents, sampled from
// the diagonal Gaussian the model predicts with the caller's random source.

#include <StableDiffusion/CGImage.h>
#include <StableDiffusion/ManagedMLModel.h>
#include <StableDiffusion/ModelFeatures.h>
#include <StableDiffusion/RandomSource.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace StableDiffusion {

class Encoder final : public ResourceManaging {
public:
    class Error : public std::runtime_error {
    public:
        enum class Code { sampleInputShapeNotCorrect };

        explicit Error(Code code);
        Code code() const { return code_; }
        std::string_view rawValue() const;
        bool operator==(const Error& other) const { return code_ == other.code_; }

    private:
        Code code_;
    };

    // Loads nothing.
    Encoder(const std::filesystem::path& modelAt, std::shared_ptr<const MLModelConfiguration> configuration);

    const ManagedMLModelRef& model() const { return model_; }

    void loadResources() override { model_->loadResources(); }
    void unloadResources() noexcept override { model_->unloadResources(); }

    // The shape of the model's first input; loads the model.
    Shape inputShape() const;

    // Latents [1, 4, h, w] for `image`, drawn from `random` (advanced in place) and multiplied by
    // `scaleFactor`. An image whose tensor shape differs from the model's input throws
    // sampleInputShapeNotCorrect before anything is drawn.
    MLShapedArray<float> encode(const CGImage& image, float scaleFactor, RandomSource& random) const;
    // The same for pixels already in -1...1, [1, 3, H, W] (a masked image, say).
    MLShapedArray<float> encode(const MLShapedArray<float>& pixels, float scaleFactor, RandomSource& random) const;

private:
    ManagedMLModelRef model_;
};

}  // namespace StableDiffusion

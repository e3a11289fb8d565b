#pragma once

// The pipeline of SD3 models: two CLIP text encoders and an optional T5 encoder condition the
// multimodal diffusion transformer, which denoises under the discrete flow scheduler; the SD3 VAE
// decodes. Which optional parts exist is decided by the model folder when the pipeline is built.

#include <StableDiffusion/DecoderSD3.h>
#include <StableDiffusion/Encoder.h>
#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/MultiModalDiffusionTransformer.h>
#include <StableDiffusion/StableDiffusionPipelineProtocol.h>
#include <StableDiffusion/TextEncoderT5.h>
#include <StableDiffusion/TextEncoderXL.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace StableDiffusion {

// A latent list the preview cannot read: "Invalid latent array".
class DecodeError : public std::runtime_error {
public:
    DecodeError();
    static constexpr int code = 0;
};

class StableDiffusion3Pipeline final : public StableDiffusionPipelineProtocol {
public:
    // Where each part of a model folder lives.
    struct ResourceURLs {
        explicit ResourceURLs(const std::filesystem::path& resourcesAt);

        std::filesystem::path textEncoderURL;
        std::filesystem::path textEncoder2URL;
        std::filesystem::path textEncoderT5URL;
        std::filesystem::path mmditURL;
        std::filesystem::path decoderURL;
        std::filesystem::path encoderURL;
        std::filesystem::path vocabURL;
        std::filesystem::path mergesURL;
        std::filesystem::path configT5URL;
        std::filesystem::path dataT5URL;
    };

    // The two conditioning arrays of one run, prompt in row 0 and negative prompt in row 1.
    struct ModelInputs {
        MLShapedArray<float> hiddenStates;  // [2, 4096, 1, 154]: CLIP positions 0-76, T5 positions 77-153
        MLShapedArray<float> pooledStates;  // [2, 2048]
    };

    // Red, green and blue weight of each of the 16 latent channels, for the preview.
    using RGBFactors = std::array<std::array<float, 3>, 16>;
    static const RGBFactors rgbFactors;

    // Reads the tokenizer files and builds every part; loads no model. The T5 encoder is built only
    // when its model and both tokenizer files exist, the VAE encoder only when its model exists.
    StableDiffusion3Pipeline(const std::filesystem::path& resourcesAt, const MLModelConfiguration& configuration = {},
                             bool reduceMemory = false);

    // Parts, shared by every copy of the pipeline.
    const std::shared_ptr<TextEncoderXLModel>& textEncoder() const { return parts_->textEncoder; }
    const std::shared_ptr<TextEncoderXLModel>& textEncoder2() const { return parts_->textEncoder2; }
    // Null when the folder has no T5 encoder.
    const std::shared_ptr<TextEncoderT5Model>& textEncoderT5() const { return parts_->textEncoderT5; }
    const MultiModalDiffusionTransformer& mmdit() const { return parts_->mmdit; }
    const DecoderSD3& decoder() const { return parts_->decoder; }
    const std::optional<Encoder>& encoder() const { return parts_->encoder; }
    bool reduceMemory() const { return parts_->reduceMemory; }

    bool canSafetyCheck() const override { return false; }
    std::optional<std::string> computeDeviceName() const override;

    // Without reduceMemory: loads every model but the VAE encoder, which only image-to-image would
    // use and generation refuses. With it: prewarms the same models instead, and they load on
    // first use.
    void loadResources() override;
    void unloadResources() noexcept override;
    void prewarmResources() override;

    // Text-to-image only: a run that asks for image-to-image is refused before any model is used.
    PipelineImages generateImages(const PipelineConfiguration& configuration,
                                  const PipelineProgressHandler& progressHandler) const override;
    void requireRunnable(const PipelineConfiguration& configuration) const override;
    // No safety check: every entry holds an image.
    PipelineImages decodeToImages(const std::vector<MLShapedArray<float>>& latents,
                                  const PipelineConfiguration& configuration) const override;

    // Both prompts through every text encoder, laid out for the transformer; the prompt alone
    // when the run takes no unconditioned row.
    ModelInputs makeModelInputs(const PipelineConfiguration& configuration, bool unconditionedRow = true) const;

    // A quick colour sketch of the first latent, made without any model: each position's 16
    // channels are projected to RGB, enlarged eight times and softened. The result holds one
    // image of 8 × the latent's width and height.
    std::vector<CGImage> previewImage(const std::vector<MLShapedArray<float>>& latents) const;

    // Three values per pixel in row order, each -1...1 mapped to 0...255, as an opaque image
    // enlarged eight times. None (with one printed line) when no such image can be made.
    static std::optional<CGImage> rgbImage(int width, int height, const std::vector<float>& values);

private:
    struct Parts {
        std::shared_ptr<TextEncoderXLModel> textEncoder;
        std::shared_ptr<TextEncoderXLModel> textEncoder2;
        std::shared_ptr<TextEncoderT5Model> textEncoderT5;
        MultiModalDiffusionTransformer mmdit;
        DecoderSD3 decoder;
        std::optional<Encoder> encoder;
        bool reduceMemory = false;
    };

    static std::shared_ptr<Parts> makeParts(const std::filesystem::path& resourcesAt,
                                            const MLModelConfiguration& configuration, bool reduceMemory);

    // Never changed once built; copies of the pipeline share it, and with it the model holders.
    std::shared_ptr<Parts> parts_;
};

}  // namespace StableDiffusion

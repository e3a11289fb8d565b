#pragma once

#include <StableDiffusion/ImageSize.h>

// The pipeline of SDXL models: two CLIP text encoders (the first optional), a base UNet that also
// takes pooled text states and geometry conditioning (controlled when ControlNet models are
// named), an optional refiner UNet that takes over for the last steps, the VAE decoder and an
// optional VAE encoder. Which files the model folder holds decides the parts.

#include <StableDiffusion/ControlNet.h>
#include <StableDiffusion/Decoder.h>
#include <StableDiffusion/Encoder.h>
#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/PipelineSteps.h>
#include <StableDiffusion/StableDiffusionPipelineProtocol.h>
#include <StableDiffusion/TextEncoderXL.h>
#include <StableDiffusion/Unet.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace StableDiffusion {

class StableDiffusionXLPipeline final : public StableDiffusionPipelineProtocol {
public:
    // Where each part of a model folder lives. Touches no file.
    struct ResourceURLs {
        explicit ResourceURLs(const std::filesystem::path& resourcesAt);

        std::filesystem::path textEncoderURL;
        std::filesystem::path textEncoder2URL;
        std::filesystem::path unetURL;
        std::filesystem::path unetChunk1URL;
        std::filesystem::path unetChunk2URL;
        std::filesystem::path unetRefinerURL;
        std::filesystem::path unetRefinerChunk1URL;
        std::filesystem::path unetRefinerChunk2URL;
        std::filesystem::path decoderURL;
        std::filesystem::path encoderURL;
        std::filesystem::path vocabURL;
        std::filesystem::path mergesURL;
        std::filesystem::path controlNetDirURL;
        std::filesystem::path controlledUnetURL;
        std::filesystem::path controlledUnetChunk1URL;
        std::filesystem::path controlledUnetChunk2URL;

        // The compiled model of that name inside the "controlnet" folder; only plain names.
        std::filesystem::path controlNetURL(const std::string& name) const;
    };

    // The conditioning of one UNet for a whole run. Row 0 of each array belongs to the negative
    // prompt, row 1 to the prompt.
    struct ModelInputs {
        MLShapedArray<float> hiddenStates;          // [2, C, 1, T]
        MLShapedArray<float> pooledStates;          // [2, P]
        MLShapedArray<float> geometryConditioning;  // "time_ids": [2, 6] or [12] (base), [2, 5] (refiner)
    };
    // The prompt's row of each, for a run at guidance 1; the geometry must have two rows.
    static ModelInputs conditionedInputs(const ModelInputs& inputs);

    // Reads both tokenizers (one pair of files, two pad tokens) and builds every part; loads no
    // model. Only the tokenizer's errors and ControlNet names that are not plain names or name a
    // ControlNet of another family fail the construction. The VAE models run on a copy of
    // `configuration` set to CPU and GPU; the text encoders and UNets use it as given. With
    // ControlNets, the base UNet is the controlled one (made beside a whole UNet as the SD 1.x
    // pipeline makes it); they steer the base's steps, never the refiner's.
    explicit StableDiffusionXLPipeline(const std::filesystem::path& resourcesAt,
                                       const MLModelConfiguration& configuration = {}, bool reduceMemory = false,
                                       const std::vector<std::string>& controlNet = {});

    // Holds the given parts as they are. `textEncoder2` is required; `textEncoder` may be null.
    StableDiffusionXLPipeline(std::shared_ptr<TextEncoderXLModel> textEncoder,
                              std::shared_ptr<TextEncoderXLModel> textEncoder2, Unet unet,
                              std::optional<Unet> unetRefiner, Decoder decoder, std::optional<Encoder> encoder,
                              bool reduceMemory);

    // Parts, shared by every copy of the pipeline.
    const std::shared_ptr<TextEncoderXLModel>& textEncoder() const { return parts_->textEncoder; }
    const std::shared_ptr<TextEncoderXLModel>& textEncoder2() const { return parts_->textEncoder2; }
    const Unet& unet() const { return parts_->unet; }
    const std::optional<ControlNet>& controlNet() const { return parts_->controlNet; }
    const std::optional<Unet>& unetRefiner() const { return parts_->unetRefiner; }
    const Decoder& decoder() const { return parts_->decoder; }
    const std::optional<Encoder>& encoder() const { return parts_->encoder; }
    bool reduceMemory() const { return parts_->reduceMemory; }
    // How the folder's model was trained; what a configuration that leaves it open runs with.
    const ModelTraining& training() const { return parts_->training; }

    // No safety checker: every decoded image is returned.
    bool canSafetyCheck() const override { return false; }
    std::optional<std::string> computeDeviceName() const override;

    // Without reduceMemory: loads the required models, then the optional ones, whose failures are
    // printed and skipped; the refiner is only prewarmed. With it: prewarms everything.
    void loadResources() override;
    void unloadResources() noexcept override;
    void prewarmResources() override;

    PipelineImages generateImages(const PipelineConfiguration& configuration,
                                  const PipelineProgressHandler& progressHandler) const override;
    void requireRunnable(const PipelineConfiguration& configuration) const override;
    PipelineImages decodeToImages(const std::vector<MLShapedArray<float>>& latents,
                                  const PipelineConfiguration& configuration) const override;

    // The steps generation is made of, open for inspection.

    // Prompt and negative prompt encoded for the base UNet (both encoders) or for the refiner
    // (second encoder only).
    ModelInputs makeModelInputs(const PipelineConfiguration& configuration, bool refinerLayout) const;
    // One text's hidden states [1, T, C] and pooled states [1, P].
    TextEncoderXLOutput encodeText(const std::string& text, bool refinerLayout) const;
    // Both prompts read with weights, chunks and embeddings; prompt first.
    std::pair<TextEncoderXLOutput, TextEncoderXLOutput> encodeWeightedPrompts(const PipelineConfiguration& configuration,
                                                                              bool refinerLayout) const;
    MLShapedArray<float> joinedHiddenStates(const MLShapedArray<float>& hidden, const MLShapedArray<float>& hidden2) const;

    // The square the configuration's original and target sizes are given for: its defaults.
    static constexpr float conditioningSquare = 1024.0f;
    // [originalSize, originalSize, crop, crop, targetSize, targetSize] twice: [2, 6] when the
    // base UNet's "time_ids" shape has more than one dimension, else [12]. The sizes are given for
    // a conditioningSquare run; at the `run`'s size each (height, width) pair is scaled by its own
    // side, so the defaults condition on the run's own height and width (768 x 768 is told
    // [768, 768, 0, 0, 768, 768], whatever size the model was imported at). No run size: as given.
    static MLShapedArray<float> baseGeometryConditioning(const PipelineConfiguration& configuration,
                                                         const Shape& timeIdShape, ImageSize run = {});
    // [originalSize, originalSize, crop, crop, score]: row 0 with the negative aesthetic score,
    // row 1 with the aesthetic score; the original size scaled as above.
    static MLShapedArray<float> refinerGeometryConditioning(const PipelineConfiguration& configuration,
                                                            ImageSize run = {});

    // The index of the first step the refiner runs: refinerStart × stepCount, truncated. Throws
    // PipelineArgumentError for a product that is not a finite 64-bit integer.
    static std::int64_t refinerStartStep(float refinerStart, int stepCount);

private:
    struct Parts {
        std::shared_ptr<TextEncoderXLModel> textEncoder;
        std::shared_ptr<TextEncoderXLModel> textEncoder2;
        Unet unet;
        std::optional<Unet> unetRefiner;
        Decoder decoder;
        std::optional<Encoder> encoder;
        bool reduceMemory = false;
        ModelTraining training;
        std::optional<ControlNet> controlNet;
    };

    // The first text encoder, refiner and VAE encoder: each failure is printed as one line
    // ("Error <verb> resources for <part>: ...") and the others go on.
    static void prepareOptionalParts(Parts& parts, const std::string& verb, void (ResourceManaging::*prepare)());

    static std::shared_ptr<Parts> makeParts(const std::filesystem::path& resourcesAt,
                                            const MLModelConfiguration& configuration, bool reduceMemory,
                                            const std::vector<std::string>& controlNet);

    // Never changed once built; copies of the pipeline share it, and with it the model holders.
    std::shared_ptr<Parts> parts_;
};

}  // namespace StableDiffusion

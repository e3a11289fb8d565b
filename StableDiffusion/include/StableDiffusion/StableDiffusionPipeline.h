#pragma once

// The pipeline of Stable Diffusion 1.x and 2.x models. Which files the model folder holds decides
// its parts: a whole or chunked UNet (controlled when ControlNet models are named), the optional
// VAE encoder for image-to-image, and the optional safety checker.

#include <StableDiffusion/ControlNet.h>
#include <StableDiffusion/Decoder.h>
#include <StableDiffusion/Encoder.h>
#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/PipelineSteps.h>
#include <StableDiffusion/SafetyChecker.h>
#include <StableDiffusion/StableDiffusionPipelineProtocol.h>
#include <StableDiffusion/TextEncoder.h>
#include <StableDiffusion/Unet.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace StableDiffusion {

class StableDiffusionPipeline final : public StableDiffusionPipelineProtocol {
public:
    // Where each part of a model folder lives.
    struct ResourceURLs {
        explicit ResourceURLs(const std::filesystem::path& resourcesAt);

        std::filesystem::path textEncoderURL;
        std::filesystem::path unetURL;
        std::filesystem::path unetChunk1URL;
        std::filesystem::path unetChunk2URL;
        std::filesystem::path decoderURL;
        std::filesystem::path encoderURL;
        std::filesystem::path safetyCheckerURL;
        std::filesystem::path vocabURL;
        std::filesystem::path mergesURL;
        std::filesystem::path controlNetDirURL;
        std::filesystem::path controlledUnetURL;
        std::filesystem::path controlledUnetChunk1URL;
        std::filesystem::path controlledUnetChunk2URL;
        std::filesystem::path multilingualTextEncoderProjectionURL;

        // The compiled model of that name inside the "controlnet" folder. Names come from
        // settings and become paths, so only plain names are taken: no separator, no "..",
        // not empty.
        std::filesystem::path controlNetURL(const std::string& name) const;
    };

    // Reads the tokenizer files and builds every part; loads no model. Tokenizer errors and
    // ControlNet names that are not plain names fail the construction. With ControlNets, a
    // folder with a whole UNet but no controlled one gets it made beside it, sharing the UNet's
    // program file.
    StableDiffusionPipeline(const std::filesystem::path& resourcesAt, const std::vector<std::string>& controlNet,
                            const MLModelConfiguration& configuration = {}, bool disableSafety = false,
                            bool reduceMemory = false, bool useMultilingualTextEncoder = false,
                            std::optional<Script> script = std::nullopt);

    // Parts, shared by every copy of the pipeline.
    const std::shared_ptr<TextEncoderModel>& textEncoder() const { return parts_->textEncoder; }
    const Unet& unet() const { return parts_->unet; }
    const Decoder& decoder() const { return parts_->decoder; }
    const std::optional<Encoder>& encoder() const { return parts_->encoder; }
    const std::optional<SafetyChecker>& safetyChecker() const { return parts_->safetyChecker; }
    const std::optional<ControlNet>& controlNet() const { return parts_->controlNet; }
    bool reduceMemory() const { return parts_->reduceMemory; }
    bool useMultilingualTextEncoder() const { return parts_->useMultilingualTextEncoder; }
    std::optional<Script> script() const { return parts_->script; }
    // How the folder's model was trained; what a configuration that leaves it open runs with.
    const ModelTraining& training() const { return parts_->training; }

    bool canSafetyCheck() const override { return parts_->safetyChecker.has_value(); }
    std::optional<std::string> computeDeviceName() const override;

    // Without reduceMemory: loads every model. With it: prewarms them, one at a time, and each
    // loads again on first use.
    void loadResources() override;
    void unloadResources() noexcept override;
    void prewarmResources() override;

    PipelineImages generateImages(const PipelineConfiguration& configuration,
                                  const PipelineProgressHandler& progressHandler) const override;
    void requireRunnable(const PipelineConfiguration& configuration) const override;
    PipelineImages decodeToImages(const std::vector<MLShapedArray<float>>& latents,
                                  const PipelineConfiguration& configuration) const override;

private:
    struct Parts {
        std::shared_ptr<TextEncoderModel> textEncoder;
        Unet unet;
        Decoder decoder;
        std::optional<Encoder> encoder;
        std::optional<SafetyChecker> safetyChecker;
        std::optional<ControlNet> controlNet;
        bool reduceMemory = false;
        bool useMultilingualTextEncoder = false;
        std::optional<Script> script;
        ModelTraining training;
    };

    PipelineImages applySafetyCheck(const std::vector<CGImage>& images) const;

    static std::shared_ptr<Parts> makeParts(const std::filesystem::path& resourcesAt,
                                            const std::vector<std::string>& controlNet,
                                            const MLModelConfiguration& configuration, bool disableSafety,
                                            bool reduceMemory, bool useMultilingualTextEncoder,
                                            std::optional<Script> script);

    // Never changed once built; copies of the pipeline share it, and with it the model holders.
    std::shared_ptr<Parts> parts_;
};

}  // namespace StableDiffusion

#include <StableDiffusion/StableDiffusionPipeline.h>

#include <StableDiffusion/BPETokenizer.h>

#include "pipelines/ControlNetRun.h"
#include "pipelines/ControlledUnet.h"
#include "pipelines/ModelFolder.h"

namespace StableDiffusion {

namespace fs = std::filesystem;

StableDiffusionPipeline::ResourceURLs::ResourceURLs(const fs::path& resourcesAt)
    : textEncoderURL(resourcesAt / "TextEncoder.mlmodelc"),
      unetURL(resourcesAt / "Unet.mlmodelc"),
      unetChunk1URL(resourcesAt / "UnetChunk1.mlmodelc"),
      unetChunk2URL(resourcesAt / "UnetChunk2.mlmodelc"),
      decoderURL(resourcesAt / "VAEDecoder.mlmodelc"),
      encoderURL(resourcesAt / "VAEEncoder.mlmodelc"),
      safetyCheckerURL(resourcesAt / "SafetyChecker.mlmodelc"),
      vocabURL(resourcesAt / "vocab.json"),
      mergesURL(resourcesAt / "merges.txt"),
      controlNetDirURL(resourcesAt / "controlnet"),
      controlledUnetURL(resourcesAt / "ControlledUnet.mlmodelc"),
      controlledUnetChunk1URL(resourcesAt / "ControlledUnetChunk1.mlmodelc"),
      controlledUnetChunk2URL(resourcesAt / "ControlledUnetChunk2.mlmodelc"),
      multilingualTextEncoderProjectionURL(resourcesAt / "MultilingualTextEncoderProjection.mlmodelc") {}

fs::path StableDiffusionPipeline::ResourceURLs::controlNetURL(const std::string& name) const {
    return controlNetModelURL(controlNetDirURL, name);
}

std::shared_ptr<StableDiffusionPipeline::Parts> StableDiffusionPipeline::makeParts(
    const fs::path& resourcesAt, const std::vector<std::string>& controlNet,
    const MLModelConfiguration& configuration, bool disableSafety, bool reduceMemory,
    bool useMultilingualTextEncoder, std::optional<Script> script) {
    const ResourceURLs urls(resourcesAt);
    auto modelConfiguration = std::make_shared<const MLModelConfiguration>(configuration);

    BPETokenizer tokenizer(urls.mergesURL, urls.vocabURL, "<|endoftext|>");
    auto textEncoder = std::make_shared<TextEncoder>(std::move(tokenizer), urls.textEncoderURL, modelConfiguration);

    std::vector<fs::path> controlNetURLs;
    controlNetURLs.reserve(controlNet.size());
    for (const auto& name : controlNet) {
        controlNetURLs.push_back(urls.controlNetURL(name));
        requireControlNetFamily(controlNetURLs.back(), name, /*xl=*/false);
    }

    // ControlNet residuals need a UNet that takes them as inputs.
    const bool controlled = !controlNetURLs.empty();
    if (controlled) provideControlledUnet(resourcesAt, controlNetURLs.front());
    const fs::path& whole = controlled ? urls.controlledUnetURL : urls.unetURL;
    const fs::path& chunk1 = controlled ? urls.controlledUnetChunk1URL : urls.unetChunk1URL;
    const fs::path& chunk2 = controlled ? urls.controlledUnetChunk2URL : urls.unetChunk2URL;
    // The whole model is not looked for: a missing one shows at its first load.
    Unet unet = modelFolderHolds(chunk1) && modelFolderHolds(chunk2)
                    ? Unet(std::vector<fs::path>{chunk1, chunk2}, modelConfiguration)
                    : Unet(whole, modelConfiguration);

    Decoder decoder(urls.decoderURL, modelConfiguration);

    std::optional<SafetyChecker> safetyChecker;
    if (!disableSafety && modelFolderHolds(urls.safetyCheckerURL)) safetyChecker.emplace(urls.safetyCheckerURL, modelConfiguration);

    std::optional<Encoder> encoder;
    if (modelFolderHolds(urls.encoderURL)) encoder.emplace(urls.encoderURL, modelConfiguration);

    std::optional<ControlNet> controlNetModels;
    if (controlled) controlNetModels.emplace(controlNetURLs, modelConfiguration);

    return std::make_shared<Parts>(Parts{
        std::move(textEncoder),
        std::move(unet),
        std::move(decoder),
        std::move(encoder),
        std::move(safetyChecker),
        std::move(controlNetModels),
        reduceMemory,
        // No multilingual encoder is built from the folder; the flag only tells generation to
        // hand the text encoder's output to the UNet as it is.
        useMultilingualTextEncoder,
        script,
        ModelTraining::readFrom(resourcesAt),
    });
}

StableDiffusionPipeline::StableDiffusionPipeline(const fs::path& resourcesAt, const std::vector<std::string>& controlNet,
                                                 const MLModelConfiguration& configuration, bool disableSafety,
                                                 bool reduceMemory, bool useMultilingualTextEncoder,
                                                 std::optional<Script> script)
    : parts_(makeParts(resourcesAt, controlNet, configuration, disableSafety, reduceMemory,
                       useMultilingualTextEncoder, script)) {}

void StableDiffusionPipeline::loadResources() {
    Parts& p = *parts_;
    if (p.reduceMemory) {
        prewarmResources();
        return;
    }
    p.unet.loadResources();
    p.textEncoder->loadResources();
    p.decoder.loadResources();
    if (p.encoder) p.encoder->loadResources();
    if (p.controlNet) p.controlNet->loadResources();
    if (p.safetyChecker) p.safetyChecker->loadResources();
}

void StableDiffusionPipeline::prewarmResources() {
    // One model at a time, so the pipeline never holds more than one of them while warming up.
    Parts& p = *parts_;
    p.textEncoder->prewarmResources();
    p.unet.prewarmResources();
    p.decoder.prewarmResources();
    if (p.encoder) p.encoder->prewarmResources();
    if (p.controlNet) p.controlNet->prewarmResources();
    if (p.safetyChecker) p.safetyChecker->prewarmResources();
}

void StableDiffusionPipeline::unloadResources() noexcept {
    Parts& p = *parts_;
    p.textEncoder->unloadResources();
    p.unet.unloadResources();
    p.decoder.unloadResources();
    if (p.encoder) p.encoder->unloadResources();
    if (p.controlNet) p.controlNet->unloadResources();
    if (p.safetyChecker) p.safetyChecker->unloadResources();
}

}  // namespace StableDiffusion

#include <StableDiffusion/StableDiffusion3Pipeline.h>

#include <StableDiffusion/Autoencoder.h>
#include <StableDiffusion/TinyDecoder.h>

#include <StableDiffusion/BPETokenizer.h>
#include <StableDiffusion/DiscreteFlowScheduler.h>
#include <StableDiffusion/PipelineSteps.h>
#include <StableDiffusion/PreTrainedTokenizer.h>
#include <StableDiffusion/RandomGenerator.h>

#include "pipelines/ModelFolder.h"

#include <string>

namespace StableDiffusion {

namespace fs = std::filesystem;

namespace {

// Fixed geometry of the transformer's text conditioning.
constexpr int textTokenCount = 77;
constexpr int pooledWidth = 2048;
constexpr int t5Width = 4096;
constexpr int flowTrainStepCount = 1000;

void requireShape(bool holds, const std::string& what, const Shape& shape) {
    if (!holds) throw ShapeError(what + ", got " + describeShape(shape));
}

// The T5 states [d0, d1, d2, n] cut to their first 77 positions on the last axis.
MLShapedArray<float> cropT5HiddenStates(const MLShapedArray<float>& states) {
    const Shape& shape = states.shape();
    requireShape(shape.size() == 4 && shape[3] >= textTokenCount,
                 "T5 hidden states must be [batch, channels, 1, >= 77 tokens]", shape);
    if (shape[3] == textTokenCount) return states;
    const std::size_t rows = static_cast<std::size_t>(shape[0]) * shape[1] * shape[2];
    const std::size_t width = static_cast<std::size_t>(shape[3]);
    const float* in = states.scalars().data();
    return MLShapedArray<float>::filled({shape[0], shape[1], shape[2], textTokenCount}, [&](std::span<float> out) {
        for (std::size_t r = 0; r < rows; ++r) {
            std::copy_n(in + r * width, textTokenCount, out.data() + r * textTokenCount);
        }
    });
}

// Token-level [1, 4096, 1, 154] and pooled [1, 2048] states of one text.
std::pair<MLShapedArray<float>, MLShapedArray<float>> encodeText(TextEncoderXLModel& first, TextEncoderXLModel& second,
                                                                  TextEncoderT5Model* t5, const std::string& text) {
    auto [hidden1, pooled1] = first.encode(text);
    auto [hidden2, pooled2] = second.encode(text);
    const MLShapedArray<float> t5States =
        t5 ? t5->encode(text).encoderHiddenStates : MLShapedArray<float>(0.0f, {1, t5Width, 1, textTokenCount});

    requireShape(hidden1.shape().size() == 3 && hidden1.shape()[0] == 1 && hidden1.shape()[1] == textTokenCount,
                 "first CLIP hidden states must be [1, 77, width]", hidden1.shape());
    requireShape(hidden2.shape().size() == 3 && hidden2.shape()[0] == 1 && hidden2.shape()[1] == textTokenCount,
                 "second CLIP hidden states must be [1, 77, width]", hidden2.shape());
    const int clipWidth = hidden1.shape()[2] + hidden2.shape()[2];
    requireShape(clipWidth == pooledWidth, "CLIP hidden state widths must add up to 2048", {clipWidth});
    const MLShapedArray<float> padding(0.0f, {1, textTokenCount, t5Width - pooledWidth});
    const auto clip = hiddenStatesForUnet(MLShapedArray<float>::concatenating({hidden1, hidden2, padding}, 2));

    const auto cropped = cropT5HiddenStates(t5States);
    requireShape(cropped.shape() == Shape{1, t5Width, 1, textTokenCount}, "T5 hidden states must be [1, 4096, 1, n]",
                 t5States.shape());

    auto pooled = MLShapedArray<float>::concatenating({pooled1, pooled2}, 1);
    requireShape(pooled.shape() == Shape{1, pooledWidth}, "pooled CLIP outputs must join to [1, 2048]", pooled.shape());
    return {MLShapedArray<float>::concatenating({clip, cropped}, 3), std::move(pooled)};
}

}  // namespace

DecodeError::DecodeError() : std::runtime_error("Invalid latent array") {}

StableDiffusion3Pipeline::ResourceURLs::ResourceURLs(const fs::path& resourcesAt)
    : textEncoderURL(resourcesAt / "TextEncoder.mlmodelc"),
      textEncoder2URL(resourcesAt / "TextEncoder2.mlmodelc"),
      textEncoderT5URL(resourcesAt / "TextEncoderT5.mlmodelc"),
      mmditURL(resourcesAt / "MultiModalDiffusionTransformer.mlmodelc"),
      decoderURL(resourcesAt / "VAEDecoder.mlmodelc"),
      encoderURL(resourcesAt / "VAEEncoder.mlmodelc"),
      vocabURL(resourcesAt / "vocab.json"),
      mergesURL(resourcesAt / "merges.txt"),
      configT5URL(resourcesAt / "tokenizer_config.json"),
      dataT5URL(resourcesAt / "tokenizer.json") {}

std::shared_ptr<StableDiffusion3Pipeline::Parts> StableDiffusion3Pipeline::makeParts(
    const fs::path& resourcesAt, const MLModelConfiguration& configuration, bool reduceMemory) {
    const ResourceURLs urls(resourcesAt);
    auto modelConfiguration = std::make_shared<const MLModelConfiguration>(configuration);

    // The two CLIP tokenizers differ only in their pad token.
    auto textEncoder = std::make_shared<TextEncoderXL>(BPETokenizer(urls.mergesURL, urls.vocabURL, "<|endoftext|>"),
                                                       urls.textEncoderURL, modelConfiguration);
    auto textEncoder2 = std::make_shared<TextEncoderXL>(BPETokenizer(urls.mergesURL, urls.vocabURL, "!"),
                                                        urls.textEncoder2URL, modelConfiguration);

    std::shared_ptr<TextEncoderT5Model> textEncoderT5;
    if (modelFolderHolds(urls.configT5URL) && modelFolderHolds(urls.dataT5URL) &&
        modelFolderHolds(urls.textEncoderT5URL)) {
        auto tokenizer = std::make_shared<const PreTrainedTokenizer>(urls.configT5URL, urls.dataT5URL);
        textEncoderT5 = std::make_shared<TextEncoderT5>(std::move(tokenizer), urls.textEncoderT5URL, modelConfiguration);
    }

    MultiModalDiffusionTransformer mmdit(urls.mmditURL, modelConfiguration);
    DecoderSD3 decoder(urls.decoderURL, modelConfiguration);
    std::optional<Encoder> encoder;
    if (modelFolderHolds(urls.encoderURL)) encoder.emplace(urls.encoderURL, modelConfiguration);

    return std::make_shared<Parts>(Parts{std::move(textEncoder), std::move(textEncoder2), std::move(textEncoderT5),
                                         std::move(mmdit), std::move(decoder), std::move(encoder), reduceMemory});
}

StableDiffusion3Pipeline::StableDiffusion3Pipeline(const fs::path& resourcesAt, const MLModelConfiguration& configuration,
                                                   bool reduceMemory)
    : parts_(makeParts(resourcesAt, configuration, reduceMemory)) {}

void StableDiffusion3Pipeline::loadResources() {
    Parts& p = *parts_;
    if (p.reduceMemory) {
        prewarmResources();
        return;
    }
    p.textEncoder->loadResources();
    p.textEncoder2->loadResources();
    if (p.textEncoderT5) p.textEncoderT5->loadResources();
    p.mmdit.loadResources();
    p.decoder.loadResources();
    // The encoder serves only image-to-image, which this pipeline refuses: it is never loaded.
}

void StableDiffusion3Pipeline::prewarmResources() {
    Parts& p = *parts_;
    p.textEncoder->prewarmResources();
    p.textEncoder2->prewarmResources();
    if (p.textEncoderT5) p.textEncoderT5->prewarmResources();
    p.mmdit.prewarmResources();
    p.decoder.prewarmResources();
}

void StableDiffusion3Pipeline::unloadResources() noexcept {
    Parts& p = *parts_;
    p.textEncoder->unloadResources();
    p.textEncoder2->unloadResources();
    if (p.textEncoderT5) p.textEncoderT5->unloadResources();
    p.mmdit.unloadResources();
    p.decoder.unloadResources();
    if (p.encoder) p.encoder->unloadResources();
}

StableDiffusion3Pipeline::ModelInputs StableDiffusion3Pipeline::makeModelInputs(
    const PipelineConfiguration& configuration, bool unconditionedRow) const {
    Parts& p = *parts_;
    auto prompt = encodeText(*p.textEncoder, *p.textEncoder2, p.textEncoderT5.get(), configuration.prompt);
    if (!unconditionedRow) return {std::move(prompt.first), std::move(prompt.second)};
    auto negative = encodeText(*p.textEncoder, *p.textEncoder2, p.textEncoderT5.get(), configuration.negativePrompt);
    return {MLShapedArray<float>::concatenating({prompt.first, negative.first}, 0),
            MLShapedArray<float>::concatenating({prompt.second, negative.second}, 0)};
}

void StableDiffusion3Pipeline::requireRunnable(const PipelineConfiguration& configuration) const {
    // The flow scheduler keeps no alpha products to noise a start image with, and the VAE encoder
    // makes 4-channel latents where the transformer takes 16: there is no sound image-to-image run.
    if (configuration.pipelineMode() == PipelineMode::imageToImage) {
        throw PipelineArgumentError(PipelineArgumentError::Kind::pipelineMode, "image-to-image with an SD3 model");
    }
    if (configuration.maskImage) {
        throw PipelineArgumentError(PipelineArgumentError::Kind::pipelineMode, "inpainting with an SD3 model");
    }
    if (configuration.imageCount < 1) {
        throw PipelineArgumentError(PipelineArgumentError::Kind::imageCount, std::to_string(configuration.imageCount));
    }
    requireAutoencoderFamily(configuration.autoencoder.get(), AutoencoderFamily::stableDiffusion3);
    // The transformer's position embedding is cut for the model's own size when it is imported.
    const Shape sampleShape = parts_->mmdit.latentImageEmbeddingsShape();
    const ImageSize native = nativeImageSize(sampleShape);
    if (const ImageSize size = requestedImageSize(configuration.width, configuration.height, native); size != native) {
        const std::string text = std::to_string(size.width) + "x" + std::to_string(size.height);
        throw PipelineArgumentError(PipelineArgumentError::Kind::imageSize, text,
                                    "image size " + text + ": an SD3 model runs only at its own size, " +
                                        std::to_string(native.width) + "x" + std::to_string(native.height));
    }
}

PipelineImages StableDiffusion3Pipeline::generateImages(const PipelineConfiguration& configuration,
                                                        const PipelineProgressHandler& progressHandler) const try {
    // A model call stopped by the run's token ends the run as a cancelled one, mid-call.
    const MLCancellationScope stoppable(configuration.cancellation);
    Parts& p = *parts_;
    requireRunnable(configuration);
    const Shape sampleShape = p.mmdit.latentImageEmbeddingsShape();

    // SD3 always runs the flow scheduler, whatever scheduler the configuration names. Built before
    // any model runs, so a step count it refuses costs nothing.
    std::vector<std::unique_ptr<DiscreteFlowScheduler>> schedulers;
    schedulers.reserve(static_cast<std::size_t>(configuration.imageCount));
    for (int i = 0; i < configuration.imageCount; ++i) {
        try {
            schedulers.push_back(std::make_unique<DiscreteFlowScheduler>(configuration.stepCount, flowTrainStepCount,
                                                                         configuration.schedulerTimestepShift));
        } catch (const SchedulerError& error) {
            if (error.kind() != SchedulerError::Kind::unsupportedStepCount) throw;
            throw stepCountRefused(configuration.stepCount, error);
        }
    }

    const CancellationToken& cancellation = configuration.cancellation;
    if (cancellation.isCancelled()) return {};
    // At guidance 1 the transformer takes the prompt's row alone.
    const bool unconditionedRow = runsUnconditionedRow(configuration.guidanceScale);
    const ModelInputs inputs = makeModelInputs(configuration, unconditionedRow);
    if (p.reduceMemory) {
        p.textEncoder->unloadResources();
        p.textEncoder2->unloadResources();
        if (p.textEncoderT5) p.textEncoderT5->unloadResources();
    }

    auto latents =
        generateLatentSamples(configuration, *schedulers.front(), sampleShape, std::nullopt);
    auto denoised = latents;

    const std::vector<float> timeSteps = schedulers.front()->calculateFloatTimesteps(std::nullopt);
    const int stepCount = static_cast<int>(timeSteps.size());

    std::shared_ptr<StableDiffusionPipelineProtocol> reportingPipeline;
    std::vector<MLShapedArray<float>> stacked(latents.size());
    for (int step = 0; step < stepCount; ++step) {
        if (cancellation.isCancelled()) return {};
        // Each image goes in as two rows, prompt then negative prompt, or as the prompt's alone.
        for (std::size_t i = 0; i < latents.size(); ++i) stacked[i] = guidanceRowsOf(latents[i], unconditionedRow);
        const auto predictions = p.mmdit.predictNoise(stacked, timeSteps[static_cast<std::size_t>(step)],
                                                      inputs.hiddenStates, inputs.pooledStates);

        // Made afresh each step like the other pipelines'; the flow scheduler draws nothing from it.
        TorchRandomGenerator generator(configuration.seed);
        for (std::size_t i = 0; i < latents.size(); ++i) {
            DiscreteFlowScheduler& scheduler = *schedulers[i];
            const auto guided = guidedPrediction(predictions.at(i), configuration.guidanceScale, 0.0f, GuidanceRows::promptFirst);
            latents[i] = scheduler.step(guided, scheduler.timeSteps().at(static_cast<std::size_t>(step)), latents[i],
                                        &generator);
            denoised[i] = scheduler.modelOutputs().empty() ? latents[i] : scheduler.modelOutputs().back();
        }
        requireFiniteLatents(latents);

        if (!reportStep(*this, reportingPipeline, progressHandler, configuration, step, stepCount,
                        configuration.useDenoisedIntermediates ? denoised : latents)) {
            return {};
        }
    }

    if (p.reduceMemory) p.mmdit.unloadResources();
    if (cancellation.isCancelled()) return {};
    return decodeToImages(denoised, configuration);
} catch (const MLModelError& error) {
    if (error.kind() != MLModelError::Kind::cancelled) throw;
    return {};
}

PipelineImages StableDiffusion3Pipeline::decodeToImages(const std::vector<MLShapedArray<float>>& latents,
                                                        const PipelineConfiguration& configuration) const try {
    const MLCancellationScope stoppable(configuration.cancellation);
    Parts& p = *parts_;
    if (configuration.cancellation.isCancelled()) return {};
    if (configuration.finalDecoder) {
        auto images = configuration.finalDecoder->decode(latents);
        return PipelineImages(std::make_move_iterator(images.begin()), std::make_move_iterator(images.end()));
    }
    std::vector<CGImage> images;
    const DecoderSD3& decoder = configuration.autoencoder ? configuration.autoencoder->decoderSD3() : p.decoder;
    try {
        images = decoder.decode(latents, configuration.decoderScaleFactor, configuration.decoderShiftFactor);
    } catch (...) {
        if (p.reduceMemory) p.decoder.unloadResources();
        throw;
    }
    if (p.reduceMemory) p.decoder.unloadResources();
    return PipelineImages(std::make_move_iterator(images.begin()), std::make_move_iterator(images.end()));
} catch (const MLModelError& error) {
    if (error.kind() != MLModelError::Kind::cancelled) throw;
    return {};
}

std::optional<std::string> StableDiffusion3Pipeline::computeDeviceName() const { return deviceNameOf(parts_->mmdit.models()); }

}  // namespace StableDiffusion

#include <StableDiffusion/StableDiffusionXLPipeline.h>

#include <StableDiffusion/Autoencoder.h>
#include <StableDiffusion/BPETokenizer.h>
#include <StableDiffusion/ModelFeatures.h>
#include <StableDiffusion/PipelineError.h>
#include <StableDiffusion/PipelineSteps.h>
#include <StableDiffusion/RandomGenerator.h>

#include "pipelines/ControlNetRun.h"
#include "pipelines/ControlledUnet.h"
#include "pipelines/DenoisingRun.h"
#include "pipelines/MaskedRun.h"
#include "pipelines/ModelFolder.h"
#include "pipelines/PromptEncoding.h"

#include <cmath>
#include <exception>
#include <iostream>
#include <limits>
#include <utility>

namespace StableDiffusion {

namespace {

// The model's scheduler options, marked as an SDXL model's.
SchedulerOptions xlSchedulerOptions(const ModelTraining& training, const PipelineConfiguration& configuration) {
    SchedulerOptions options = training.schedulerOptions(configuration);
    options.sdxl = true;
    return options;
}

// The model file an encoder runs, for errors; encoders built by callers may be of any kind.
std::string modelNameOf(const TextEncoderXLModel& encoder, const char* fallback) {
    if (const auto* clip = dynamic_cast<const TextEncoderXL*>(&encoder)) {
        return clip->model()->modelURL().filename().string();
    }
    return fallback;
}

std::string modelNameOf(const Unet& unet) { return unet.models().front()->modelURL().filename().string(); }

}  // namespace

StableDiffusionXLPipeline::ResourceURLs::ResourceURLs(const std::filesystem::path& resourcesAt)
    : textEncoderURL(resourcesAt / "TextEncoder.mlmodelc"),
      textEncoder2URL(resourcesAt / "TextEncoder2.mlmodelc"),
      unetURL(resourcesAt / "Unet.mlmodelc"),
      unetChunk1URL(resourcesAt / "UnetChunk1.mlmodelc"),
      unetChunk2URL(resourcesAt / "UnetChunk2.mlmodelc"),
      unetRefinerURL(resourcesAt / "UnetRefiner.mlmodelc"),
      unetRefinerChunk1URL(resourcesAt / "UnetRefinerChunk1.mlmodelc"),
      unetRefinerChunk2URL(resourcesAt / "UnetRefinerChunk2.mlmodelc"),
      decoderURL(resourcesAt / "VAEDecoder.mlmodelc"),
      encoderURL(resourcesAt / "VAEEncoder.mlmodelc"),
      vocabURL(resourcesAt / "vocab.json"),
      mergesURL(resourcesAt / "merges.txt"),
      controlNetDirURL(resourcesAt / "controlnet"),
      controlledUnetURL(resourcesAt / "ControlledUnet.mlmodelc"),
      controlledUnetChunk1URL(resourcesAt / "ControlledUnetChunk1.mlmodelc"),
      controlledUnetChunk2URL(resourcesAt / "ControlledUnetChunk2.mlmodelc") {}

std::filesystem::path StableDiffusionXLPipeline::ResourceURLs::controlNetURL(const std::string& name) const {
    return controlNetModelURL(controlNetDirURL, name);
}

StableDiffusionXLPipeline::StableDiffusionXLPipeline(const std::filesystem::path& resourcesAt,
                                                     const MLModelConfiguration& configuration, bool reduceMemory,
                                                     const std::vector<std::string>& controlNet)
    : parts_(makeParts(resourcesAt, configuration, reduceMemory, controlNet)) {}

StableDiffusionXLPipeline::StableDiffusionXLPipeline(std::shared_ptr<TextEncoderXLModel> textEncoder,
                                                     std::shared_ptr<TextEncoderXLModel> textEncoder2, Unet unet,
                                                     std::optional<Unet> unetRefiner, Decoder decoder,
                                                     std::optional<Encoder> encoder, bool reduceMemory)
    : parts_(std::make_shared<Parts>(Parts{std::move(textEncoder), std::move(textEncoder2), std::move(unet),
                                           std::move(unetRefiner), std::move(decoder), std::move(encoder),
                                           reduceMemory})) {
    if (!parts_->textEncoder2) throw std::invalid_argument("StableDiffusionXLPipeline: no second text encoder");
}

std::shared_ptr<StableDiffusionXLPipeline::Parts> StableDiffusionXLPipeline::makeParts(
    const std::filesystem::path& resourcesAt, const MLModelConfiguration& configuration, bool reduceMemory,
    const std::vector<std::string>& controlNet) {
    const ResourceURLs urls(resourcesAt);
    const auto modelConfiguration = std::make_shared<const MLModelConfiguration>(configuration);

    // Both encoders share one pair of tokenizer files; the tokenizers differ only in the pad token.
    BPETokenizer tokenizer(urls.mergesURL, urls.vocabURL, "<|endoftext|>");
    std::shared_ptr<TextEncoderXLModel> textEncoder;
    if (modelFolderHolds(urls.textEncoderURL)) {
        textEncoder = std::make_shared<TextEncoderXL>(tokenizer, urls.textEncoderURL, modelConfiguration);
    }
    BPETokenizer tokenizer2(tokenizer.merges(), tokenizer.vocabulary(), "!");
    auto textEncoder2 = std::make_shared<TextEncoderXL>(std::move(tokenizer2), urls.textEncoder2URL, modelConfiguration);

    std::vector<std::filesystem::path> controlNetURLs;
    for (const auto& name : controlNet) {
        controlNetURLs.push_back(urls.controlNetURL(name));
        requireControlNetFamily(controlNetURLs.back(), name, /*xl=*/true);
        controlNetURLs.back() = controlNetModelFor(resourcesAt, controlNetURLs.back(), name);
    }
    // ControlNet residuals need a base UNet that takes them as inputs.
    const bool controlled = !controlNetURLs.empty();
    if (controlled) provideControlledUnet(resourcesAt, controlNetURLs.front());
    const auto& chunk1 = controlled ? urls.controlledUnetChunk1URL : urls.unetChunk1URL;
    const auto& chunk2 = controlled ? urls.controlledUnetChunk2URL : urls.unetChunk2URL;
    // One chunk alone counts as no chunks.
    Unet unet = modelFolderHolds(chunk1) && modelFolderHolds(chunk2)
                    ? Unet(std::vector{chunk1, chunk2}, modelConfiguration)
                    : Unet(controlled ? urls.controlledUnetURL : urls.unetURL, modelConfiguration);
    std::optional<ControlNet> controlNetModels;
    if (controlled) controlNetModels.emplace(controlNetURLs, modelConfiguration);

    std::optional<Unet> unetRefiner;
    if (modelFolderHolds(urls.unetRefinerChunk1URL) && modelFolderHolds(urls.unetRefinerChunk2URL)) {
        unetRefiner.emplace(std::vector{urls.unetRefinerChunk1URL, urls.unetRefinerChunk2URL}, modelConfiguration);
    } else if (modelFolderHolds(urls.unetRefinerURL)) {
        unetRefiner.emplace(urls.unetRefinerURL, modelConfiguration);
    }

    // The VAE always runs on CPU and GPU, whatever the caller chose for the other models.
    auto vaeConfiguration = std::make_shared<MLModelConfiguration>(configuration);
    vaeConfiguration->computeUnits = MLComputeUnits::cpuAndGPU;
    Decoder decoder(urls.decoderURL, vaeConfiguration);
    std::optional<Encoder> encoder;
    if (modelFolderHolds(urls.encoderURL)) encoder.emplace(urls.encoderURL, vaeConfiguration);

    return std::make_shared<Parts>(Parts{std::move(textEncoder), std::move(textEncoder2), std::move(unet),
                                         std::move(unetRefiner), std::move(decoder), std::move(encoder),
                                         reduceMemory, ModelTraining::readFrom(resourcesAt), std::move(controlNetModels)});
}

// ---------------------------------------------------------------------------------------------
// Resources

void StableDiffusionXLPipeline::loadResources() {
    Parts& parts = *parts_;
    if (parts.reduceMemory) {
        prewarmResources();
        return;
    }
    parts.textEncoder2->loadResources();
    parts.unet.loadResources();
    if (parts.controlNet) parts.controlNet->loadResources();
    parts.decoder.loadResources();
    prepareOptionalParts(parts, "loading", &ResourceManaging::loadResources);
}

void StableDiffusionXLPipeline::prewarmResources() {
    Parts& parts = *parts_;
    parts.textEncoder2->prewarmResources();
    parts.unet.prewarmResources();
    if (parts.controlNet) parts.controlNet->prewarmResources();
    parts.decoder.prewarmResources();
    prepareOptionalParts(parts, "prewarming", &ResourceManaging::prewarmResources);
}

void StableDiffusionXLPipeline::prepareOptionalParts(Parts& parts, const std::string& verb,
                                                     void (ResourceManaging::*prepare)()) {
    const auto attempt = [&](const char* part, auto&& body) {
        try {
            body();
        } catch (const std::exception& error) {
            std::cout << "Error " << verb << " resources for " << part << ": " << error.what() << '\n';
        }
    };
    if (parts.textEncoder) attempt("textEncoder", [&] { ((*parts.textEncoder).*prepare)(); });
    // The refiner runs only at the end of a generation: made ready, never kept resident.
    if (parts.unetRefiner) attempt("unetRefiner", [&] { parts.unetRefiner->prewarmResources(); });
    if (parts.encoder) attempt("vae encoder", [&] { ((*parts.encoder).*prepare)(); });
}

void StableDiffusionXLPipeline::unloadResources() noexcept {
    Parts& parts = *parts_;
    if (parts.textEncoder) parts.textEncoder->unloadResources();
    parts.textEncoder2->unloadResources();
    parts.unet.unloadResources();
    if (parts.controlNet) parts.controlNet->unloadResources();
    if (parts.unetRefiner) parts.unetRefiner->unloadResources();
    parts.decoder.unloadResources();
    if (parts.encoder) parts.encoder->unloadResources();
}

// ---------------------------------------------------------------------------------------------
// Conditioning

TextEncoderXLOutput StableDiffusionXLPipeline::encodeText(const std::string& text, bool refinerLayout) const {
    Parts& parts = *parts_;
    if (refinerLayout) return parts.textEncoder2->encode(text);
    if (!parts.textEncoder) throw PipelineError(PipelineError::Code::startingText2ImgWithoutTextEncoder);

    MLShapedArray<float> hidden = parts.textEncoder->encode(text).first;
    auto [hidden2, pooled2] = parts.textEncoder2->encode(text);
    return {joinedHiddenStates(hidden, hidden2), std::move(pooled2)};
}

std::pair<TextEncoderXLOutput, TextEncoderXLOutput> StableDiffusionXLPipeline::encodeWeightedPrompts(
    const PipelineConfiguration& configuration, bool refinerLayout) const {
    Parts& parts = *parts_;
    auto* second = dynamic_cast<TextEncoderXL*>(parts.textEncoder2.get());
    auto* first = refinerLayout ? nullptr : dynamic_cast<TextEncoderXL*>(parts.textEncoder.get());
    const Unet& unet = refinerLayout && parts.unetRefiner ? *parts.unetRefiner : parts.unet;
    const auto chunked = [&](TextEncoderXL& encoder, std::initializer_list<std::string_view> keys) {
        const int width = configuration.embeddings ? encoder.tokenVectorWidth() : 0;
        const PromptEmbeddings embeddings =
            configuration.embeddings ? embeddingsFor(*configuration.embeddings, width, keys) : PromptEmbeddings(0);
        return matchedChunks(encoder.promptChunks(configuration.prompt, &embeddings),
                             encoder.promptChunks(configuration.negativePrompt, &embeddings),
                             emptyPromptChunk(encoder.tokenizer(), encoder.inputShape().back()),
                             [&] { return unet.takesTextChunks(); });
    };
    const ChunkedPrompts chunks2 = chunked(*second, {"clip_g"});
    TextEncoderXLOutput prompt = second->encode(chunks2.prompt);
    TextEncoderXLOutput negative = second->encode(chunks2.negative);
    if (!first) return {std::move(prompt), std::move(negative)};

    const ChunkedPrompts chunks1 = chunked(*first, {"clip_l"});
    const auto joined = [&](const MLShapedArray<float>& hidden, TextEncoderXLOutput& output) {
        return TextEncoderXLOutput{joinedHiddenStates(hidden, output.first), std::move(output.second)};
    };
    return {joined(first->encode(chunks1.prompt).first, prompt), joined(first->encode(chunks1.negative).first, negative)};
}

MLShapedArray<float> StableDiffusionXLPipeline::joinedHiddenStates(const MLShapedArray<float>& hidden,
                                                                   const MLShapedArray<float>& hidden2) const {
    // Joined along the channel axis; both encoders must give [1, T, C] over the same tokens.
    const Shape& first = hidden.shape();
    const Shape& second = hidden2.shape();
    if (first.size() != 3 || second.size() != 3 || first[0] != second[0] || first[1] != second[1]) {
        throw ModelContractError(ModelContractError::Kind::outputShape,
                                 modelNameOf(*parts_->textEncoder2, "TextEncoder2.mlmodelc"), "hidden_embeds",
                                 "hidden states " + describeShape(second) + " cannot be joined to the first encoder's " +
                                     describeShape(first));
    }
    return MLShapedArray<float>::concatenating({hidden, hidden2}, 2);
}

StableDiffusionXLPipeline::ModelInputs StableDiffusionXLPipeline::makeModelInputs(
    const PipelineConfiguration& configuration, bool refinerLayout) const {
    Parts& parts = *parts_;
    const bool weighted = configuration.promptWeighting && dynamic_cast<TextEncoderXL*>(parts.textEncoder2.get()) &&
                          (refinerLayout || dynamic_cast<TextEncoderXL*>(parts.textEncoder.get()));
    auto [promptOutput, negativeOutput] =
        weighted ? encodeWeightedPrompts(configuration, refinerLayout)
                 : std::pair{encodeText(configuration.prompt, refinerLayout), encodeText(configuration.negativePrompt, refinerLayout)};
    auto& [promptHidden, promptPooled] = promptOutput;
    auto& [negativeHidden, negativePooled] = negativeOutput;
    ModelInputs inputs;
    inputs.hiddenStates = hiddenStatesForUnet(MLShapedArray<float>::concatenating({negativeHidden, promptHidden}, 0));
    inputs.pooledStates = MLShapedArray<float>::concatenating({negativePooled, promptPooled}, 0);
    const ImageSize run = requestedImageSize(configuration.width, configuration.height,
                                             nativeImageSize(parts_->unet.latentSampleShape()));
    inputs.geometryConditioning = refinerLayout
                                      ? refinerGeometryConditioning(configuration, run)
                                      : baseGeometryConditioning(configuration, parts_->unet.latentTimeIdShape(), run);
    return inputs;
}

StableDiffusionXLPipeline::ModelInputs StableDiffusionXLPipeline::conditionedInputs(const ModelInputs& inputs) {
    return {conditionedRow(inputs.hiddenStates), conditionedRow(inputs.pooledStates), conditionedRow(inputs.geometryConditioning)};
}

namespace {

// (height, width) of a size given for a run of the conditioning's own square, at `run`: the
// defaults become the run's own height and width, whatever size the model was imported at.
std::pair<float, float> scaledToRun(float size, ImageSize run) {
    if (run.width <= 0 || run.height <= 0) return {size, size};
    const float square = StableDiffusionXLPipeline::conditioningSquare;
    return {size * static_cast<float>(run.height) / square, size * static_cast<float>(run.width) / square};
}

}  // namespace

MLShapedArray<float> StableDiffusionXLPipeline::baseGeometryConditioning(const PipelineConfiguration& configuration,
                                                                         const Shape& timeIdShape, ImageSize run) {
    const auto [originalHeight, originalWidth] = scaledToRun(configuration.originalSize, run);
    const auto [targetHeight, targetWidth] = scaledToRun(configuration.targetSize, run);
    const std::vector<float> row{originalHeight,                   originalWidth,
                                 configuration.cropsCoordsTopLeft, configuration.cropsCoordsTopLeft,
                                 targetHeight,                     targetWidth};
    const MLShapedArray<float> single(row, timeIdShape.size() > 1 ? Shape{1, 6} : Shape{6});
    return MLShapedArray<float>::concatenating({single, single}, 0);
}

MLShapedArray<float> StableDiffusionXLPipeline::refinerGeometryConditioning(const PipelineConfiguration& configuration,
                                                                            ImageSize run) {
    const auto [originalHeight, originalWidth] = scaledToRun(configuration.originalSize, run);
    const auto row = [&](float score) {
        return MLShapedArray<float>({originalHeight, originalWidth,
                                     configuration.cropsCoordsTopLeft, configuration.cropsCoordsTopLeft, score},
                                    Shape{1, 5});
    };
    return MLShapedArray<float>::concatenating({row(configuration.negativeAestheticScore), row(configuration.aestheticScore)},
                                               0);
}

std::int64_t StableDiffusionXLPipeline::refinerStartStep(float refinerStart, int stepCount) {
    // In 32-bit floats, truncated toward zero: 0.8 of 51 steps hands over at step 40.
    const float product = refinerStart * static_cast<float>(stepCount);
    // 2^63 is exactly representable; anything at or past it (or NaN) has no integer step.
    constexpr float limit = 9223372036854775808.0f;
    if (!(product > -limit && product < limit)) {
        throw PipelineArgumentError(PipelineArgumentError::Kind::refinerStart, std::to_string(refinerStart));
    }
    return static_cast<std::int64_t>(product);
}

// ---------------------------------------------------------------------------------------------
// Generation

void StableDiffusionXLPipeline::requireRunnable(const PipelineConfiguration& configuration) const {
    requireServableRequest(configuration);
    requireAutoencoderFamily(configuration.autoencoder.get(), AutoencoderFamily::stableDiffusionXL);
    runSampleShape(configuration, parts_->unet.latentSampleShape());
    makeSchedulers(1, configuration, xlSchedulerOptions(parts_->training, configuration));
}

PipelineImages StableDiffusionXLPipeline::generateImages(const PipelineConfiguration& configuration,
                                                         const PipelineProgressHandler& progressHandler) const try {
    // A model call stopped by the run's token ends the run as a cancelled one, mid-call.
    const MLCancellationScope stoppable(configuration.cancellation);
    Parts& parts = *parts_;
    requireServableRequest(configuration);
    requireAutoencoderFamily(configuration.autoencoder.get(), AutoencoderFamily::stableDiffusionXL);
    const Shape declaredSample = parts.unet.latentSampleShape();
    if (declaredSample.empty()) {
        throw ModelContractError(ModelContractError::Kind::inputShape, modelNameOf(parts.unet), "sample",
                                 "declares no dimensions");
    }
    // Refused before any model runs when the model does not run at the size asked for.
    const Shape sampleShape = runSampleShape(configuration, declaredSample);
    if (configuration.isMasked() && configuration.onlyMasked) {
        if (!parts.encoder) throw PipelineError(PipelineError::Code::startingImageProvidedWithoutEncoder);
        const ImageSize modelImage = runImageSize(configuration, declaredSample, parts.encoder);
        return generateOnlyMasked(configuration, modelImage.width, modelImage.height,
                                  [&](const PipelineConfiguration& inner) { return generateImages(inner, progressHandler); });
    }
    // Built before any model runs, so a step count the scheduler refuses costs nothing.
    const auto schedulers = makeSchedulers(configuration.imageCount, configuration,
                                           xlSchedulerOptions(parts.training, configuration));
    const float guidanceRescale = parts.training.guidanceRescaleFor(configuration);

    // A base UNet that takes five geometry values per row was made for refiner conditioning.
    // The shape comes from its description alone: the UNet loads only for the denoising, after
    // the text encoders have left memory.
    const Shape timeIdShape = parts.unet.latentTimeIdShape();
    const bool fiveValueTimeIds = !timeIdShape.empty() && timeIdShape.back() == 5;

    // ControlNets take what the base takes: both encoders' states and six geometry values.
    if (parts.controlNet && (!parts.textEncoder || fiveValueTimeIds)) {
        throw PipelineArgumentError(PipelineArgumentError::Kind::controlNetFamily, modelNameOf(parts.unet),
                                    "ControlNets run with an SDXL base model that has both text encoders");
    }

    const CancellationToken& cancellation = configuration.cancellation;
    if (cancellation.isCancelled()) return {};
    std::optional<ModelInputs> baseInputs;
    if (parts.textEncoder) baseInputs = makeModelInputs(configuration, fiveValueTimeIds);
    if (cancellation.isCancelled()) return {};
    std::optional<ModelInputs> refinerInputs;
    if (parts.unetRefiner || fiveValueTimeIds) {
        // The same encoding when the base inputs already have the refiner layout.
        if (baseInputs && fiveValueTimeIds) {
            refinerInputs = baseInputs;
        } else {
            refinerInputs = makeModelInputs(configuration, true);
        }
    }
    if (parts.reduceMemory) {
        if (parts.textEncoder) parts.textEncoder->unloadResources();
        parts.textEncoder2->unloadResources();
    }

    if (cancellation.isCancelled()) return {};
    DenoisingRun run(configuration, schedulers, sampleShape, runEncoder(configuration, parts.encoder), guidanceRescale);
    if (parts.reduceMemory && parts.encoder) parts.encoder->unloadResources();
    const MaskedRun* masked = run.masked();
    const Scheduler& firstScheduler = *schedulers.front();

    // A refiner takes plain latents even after an inpainting base.
    const auto takesMask = [&](const Unet* unet) { return masked && masked->inpaintingUnet() && unet == &parts.unet; };
    const std::vector<int>& timeSteps = run.timeSteps();
    const std::vector<MLShapedArray<float>>& latents = run.latents();
    // Only a refiner hands over; without one the fraction is not read.
    const std::int64_t refinerStep = parts.unetRefiner ? refinerStartStep(configuration.refinerStart, run.positionOf(0).of)
                                                       : std::numeric_limits<std::int64_t>::max();

    // At guidance 1 each UNet call takes the prompt's row alone, unless the sampler steps along
    // the unconditioned prediction too. A base that takes its geometry flat, both rows in one
    // axis ([12]), keeps its two rows.
    const bool unconditionedRow = runsUnconditionedRow(configuration.guidanceScale, firstScheduler) || timeIdShape.size() < 2;
    if (!unconditionedRow) {
        for (auto* inputs : {&baseInputs, &refinerInputs}) {
            if (*inputs) **inputs = conditionedInputs(**inputs);
        }
    }

    // The ControlNets' conditioning for the whole run: the control images embedded once, the base
    // inputs' states, and the size conditioning in the layout the ControlNets declare.
    std::vector<MLShapedArray<float>> controlNetConditions;
    NamedArrays controlNetAdded;
    if (parts.controlNet) {
        controlNetConditions = StableDiffusion::controlNetConditions(&*parts.controlNet, configuration, sampleShape, unconditionedRow);
        const ImageSize runSize = requestedImageSize(configuration.width, configuration.height, nativeImageSize(declaredSample));
        const MLShapedArray<float> geometry = baseGeometryConditioning(configuration, {2, 6}, runSize);
        controlNetAdded = {{"text_embeds", baseInputs->pooledStates},
                           {"time_ids", unconditionedRow ? geometry : conditionedRow(geometry)}};
    }
    std::vector<MLShapedArray<float>> controlNetLatents(parts.controlNet ? latents.size() : 0);

    const Unet* currentUnet = &parts.unet;
    const ModelInputs* currentInputs = baseInputs ? &*baseInputs : refinerInputs ? &*refinerInputs : nullptr;
    const std::size_t imageCount = latents.size();
    std::vector<MLShapedArray<float>> unetLatents(imageCount);

    for (int step = 0; step < run.stepCount(); ++step) {
        if (cancellation.isCancelled()) return {};
        const int timeStep = timeSteps[static_cast<std::size_t>(step)];
        const float modelTimeStep = firstScheduler.modelTimeStep(timeStep);
        const DenoisingRun::Position position = run.positionOf(step);
        if (parts.unetRefiner && currentUnet != &*parts.unetRefiner && position.at >= refinerStep) {
            // Hand over: the base UNet leaves memory before the refiner's first prediction loads it.
            parts.unet.unloadResources();
            currentUnet = &*parts.unetRefiner;
            currentInputs = &*refinerInputs;
            if (parts.controlNet) parts.controlNet->unloadResources();
        }
        // The ControlNets steer the base's steps only; they take the plain latents, never an
        // inpainting UNet's mask and masked image.
        const bool controlled = parts.controlNet && currentUnet == &parts.unet;
        for (std::size_t i = 0; i < imageCount; ++i) {
            const MLShapedArray<float> input = schedulers[i]->scaleModelInput(latents[i], timeStep);
            unetLatents[i] = masked ? masked->unetSample(input, takesMask(currentUnet), unconditionedRow)
                                    : guidanceRowsOf(input, unconditionedRow);
            if (controlled) controlNetLatents[i] = guidanceRowsOf(input, unconditionedRow);
        }
        if (!currentInputs) throw PipelineError(PipelineError::Code::missingUnetInputs);

        std::optional<std::vector<NamedArrays>> residuals;
        if (controlled) {
            residuals = parts.controlNet->execute(controlNetLatents, modelTimeStep, currentInputs->hiddenStates, controlNetConditions,
                                                  controlNetScales(configuration, parts.controlNet->models().size(), position.at, position.of),
                                                  controlNetAdded);
        }
        const std::vector<MLShapedArray<float>> noise =
            currentUnet->predictNoise(unetLatents, modelTimeStep, currentInputs->hiddenStates, currentInputs->pooledStates,
                                      currentInputs->geometryConditioning, residuals);
        if (noise.size() != imageCount) {
            throw ModelContractError(ModelContractError::Kind::countMismatch, modelNameOf(*currentUnet), "sample",
                                     std::to_string(noise.size()) + " predictions for " + std::to_string(imageCount) +
                                         " latents");
        }

        if (!run.advance(*this, progressHandler, noise, step, takesMask(currentUnet))) return {};
    }

    if (parts.reduceMemory) {
        parts.unet.unloadResources();
        if (parts.controlNet) parts.controlNet->unloadResources();
    }
    if (parts.unetRefiner) parts.unetRefiner->unloadResources();
    return run.finish([&](const auto& denoised) { return decodeToImages(denoised, configuration); });
} catch (const MLModelError& error) {
    if (error.kind() != MLModelError::Kind::cancelled) throw;
    return {};
}

PipelineImages StableDiffusionXLPipeline::decodeToImages(const std::vector<MLShapedArray<float>>& latents,
                                                         const PipelineConfiguration& configuration) const try {
    const MLCancellationScope stoppable(configuration.cancellation);
    Parts& parts = *parts_;
    std::vector<CGImage> images = decodedImages(runDecoder(configuration, parts.decoder), latents, configuration, parts.reduceMemory);
    PipelineImages result;
    result.reserve(images.size());
    for (auto& image : images) result.emplace_back(std::move(image));
    return result;
} catch (const MLModelError& error) {
    if (error.kind() != MLModelError::Kind::cancelled) throw;
    return {};
}

std::optional<std::string> StableDiffusionXLPipeline::computeDeviceName() const { return deviceNameOf(parts_->unet.models()); }

}  // namespace StableDiffusion

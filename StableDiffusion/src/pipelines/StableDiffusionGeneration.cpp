#include <StableDiffusion/PipelineSteps.h>
#include <StableDiffusion/RandomGenerator.h>
#include <StableDiffusion/StableDiffusionPipeline.h>

#include "pipelines/ControlNetRun.h"
#include "pipelines/PromptEncoding.h"
#include "pipelines/DenoisingRun.h"
#include "pipelines/MaskedRun.h"

namespace StableDiffusion {

namespace {

// A clip skip the text encoder can take: 1 always; more only with a CLIP encoder imported with
// the input for it.
void requireClipSkip(const PipelineConfiguration& configuration, TextEncoderModel& encoder) {
    const int skip = configuration.clipSkip;
    if (skip < 1) throw PipelineArgumentError(PipelineArgumentError::Kind::clipSkip, std::to_string(skip));
    if (skip == 1) return;
    auto* clip = dynamic_cast<TextEncoder*>(&encoder);
    if (!clip || !clip->skipsLayers()) {
        throw PipelineArgumentError(PipelineArgumentError::Kind::clipSkip, std::to_string(skip),
                                    "CLIP skip " + std::to_string(skip) + " needs a text encoder that can skip layers; " +
                                        (clip ? "import the model again to use it" : "this model's cannot"));
    }
}

}  // namespace

void StableDiffusionPipeline::requireRunnable(const PipelineConfiguration& configuration) const {
    requireServableRequest(configuration);
    requireClipSkip(configuration, *parts_->textEncoder);
    requireAutoencoderFamily(configuration.autoencoder.get(), AutoencoderFamily::stableDiffusion);
    runSampleShape(configuration, parts_->unet.latentSampleShape());
    makeSchedulers(1, configuration, parts_->training.schedulerOptions(configuration));
}

PipelineImages StableDiffusionPipeline::generateImages(const PipelineConfiguration& configuration,
                                                       const PipelineProgressHandler& progressHandler) const try {
    // A model call stopped by the run's token ends the run as a cancelled one, mid-call.
    const MLCancellationScope stoppable(configuration.cancellation);
    Parts& p = *parts_;
    requireServableRequest(configuration);
    requireClipSkip(configuration, *p.textEncoder);
    requireAutoencoderFamily(configuration.autoencoder.get(), AutoencoderFamily::stableDiffusion);
    // Refused before any model runs when the model does not run at the size asked for.
    const Shape sampleShape = runSampleShape(configuration, p.unet.latentSampleShape());
    if (configuration.isMasked() && configuration.onlyMasked) {
        if (!p.encoder) throw PipelineError(PipelineError::Code::startingImageProvidedWithoutEncoder);
        const ImageSize modelImage = runImageSize(configuration, p.unet.latentSampleShape(), p.encoder);
        return generateOnlyMasked(configuration, modelImage.width, modelImage.height,
                                  [&](const PipelineConfiguration& inner) { return generateImages(inner, progressHandler); });
    }
    // Built before any model runs, so a step count the scheduler refuses costs nothing.
    auto schedulers = makeSchedulers(configuration.imageCount, configuration, p.training.schedulerOptions(configuration));
    const float guidanceRescale = p.training.guidanceRescaleFor(configuration);

    // Every UNet and ControlNet call takes one image as a batch of two rows, row 0 with the
    // negative prompt and row 1 with the prompt; at guidance 1 as the prompt's row alone, unless
    // the sampler steps along the unconditioned prediction too.
    const bool unconditionedRow = runsUnconditionedRow(configuration.guidanceScale, *schedulers.front());

    const CancellationToken& cancellation = configuration.cancellation;
    if (cancellation.isCancelled()) return {};
    MLShapedArray<float> promptEmbedding, negativePromptEmbedding;
    auto* clip = dynamic_cast<TextEncoder*>(p.textEncoder.get());
    if (configuration.promptWeighting && clip) {
        const int width = configuration.embeddings ? clip->tokenVectorWidth() : 0;
        const PromptEmbeddings embeddings =
            configuration.embeddings ? embeddingsFor(*configuration.embeddings, width, {"emb_params"}) : PromptEmbeddings(0);
        const int length = clip->inputShape().back();
        const auto chunks = matchedChunks(clip->promptChunks(configuration.prompt, &embeddings),
                                          clip->promptChunks(configuration.negativePrompt, &embeddings),
                                          emptyPromptChunk(clip->tokenizer(), length),
                                          [&] { return p.unet.takesTextChunks(); });
        promptEmbedding = clip->encode(chunks.prompt, configuration.clipSkip);
        if (cancellation.isCancelled()) return {};
        // The negative prompt still shapes the prompt's chunks above, so that both paths condition alike.
        if (unconditionedRow) negativePromptEmbedding = clip->encode(chunks.negative, configuration.clipSkip);
    } else if (clip) {
        promptEmbedding = clip->encode(configuration.prompt, configuration.clipSkip);
        if (cancellation.isCancelled()) return {};
        if (unconditionedRow) negativePromptEmbedding = clip->encode(configuration.negativePrompt, configuration.clipSkip);
    } else {
        promptEmbedding = p.textEncoder->encode(configuration.prompt);
        if (cancellation.isCancelled()) return {};
        if (unconditionedRow) negativePromptEmbedding = p.textEncoder->encode(configuration.negativePrompt);
    }
    if (p.reduceMemory) p.textEncoder->unloadResources();
    if (cancellation.isCancelled()) return {};

    const auto concatenated =
        unconditionedRow ? MLShapedArray<float>::concatenating({negativePromptEmbedding, promptEmbedding}, 0) : promptEmbedding;
    const auto hiddenStates = p.useMultilingualTextEncoder ? concatenated : hiddenStatesForUnet(concatenated);

    DenoisingRun run(configuration, schedulers, sampleShape, runEncoder(configuration, p.encoder), guidanceRescale);
    if (p.reduceMemory && p.encoder) p.encoder->unloadResources();
    const MaskedRun* masked = run.masked();
    const bool inpaintingUnet = masked && masked->inpaintingUnet();

    const std::vector<MLShapedArray<float>> controlNetConditions =
        StableDiffusion::controlNetConditions(p.controlNet ? &*p.controlNet : nullptr, configuration, sampleShape, unconditionedRow);

    const std::vector<int>& timeSteps = run.timeSteps();
    const std::vector<MLShapedArray<float>>& latents = run.latents();

    std::vector<MLShapedArray<float>> unetLatents(latents.size());
    for (int step = 0; step < run.stepCount(); ++step) {
        if (cancellation.isCancelled()) return {};
        const int t = timeSteps[static_cast<std::size_t>(step)];
        for (std::size_t i = 0; i < latents.size(); ++i) {
            unetLatents[i] = guidanceRowsOf(schedulers[i]->scaleModelInput(latents[i], t), unconditionedRow);
        }
        const float modelTimeStep = schedulers.front()->modelTimeStep(t);

        std::optional<std::vector<NamedArrays>> residuals;
        if (p.controlNet) {
            const DenoisingRun::Position position = run.positionOf(step);
            residuals = p.controlNet->execute(unetLatents, modelTimeStep, hiddenStates, controlNetConditions,
                                              controlNetScales(configuration, p.controlNet->models().size(), position.at, position.of));
        }

        // An inpainting UNet also takes the mask and the masked image; a ControlNet never does.
        if (inpaintingUnet) {
            for (std::size_t i = 0; i < latents.size(); ++i) {
                unetLatents[i] = masked->unetSample(schedulers[i]->scaleModelInput(latents[i], t), true, unconditionedRow);
            }
        }
        const auto noise = p.unet.predictNoise(unetLatents, modelTimeStep, hiddenStates, residuals);
        if (!run.advance(*this, progressHandler, noise, step, inpaintingUnet)) return {};
    }

    if (p.reduceMemory) {
        if (p.controlNet) p.controlNet->unloadResources();
        p.unet.unloadResources();
    }

    // The final images come from the denoised latents whatever the previews showed.
    return run.finish([&](const auto& denoised) { return decodeToImages(denoised, configuration); });
} catch (const MLModelError& error) {
    if (error.kind() != MLModelError::Kind::cancelled) throw;
    return {};
}

PipelineImages StableDiffusionPipeline::decodeToImages(const std::vector<MLShapedArray<float>>& latents,
                                                       const PipelineConfiguration& configuration) const try {
    const MLCancellationScope stoppable(configuration.cancellation);
    Parts& p = *parts_;
    const auto images = decodedImages(runDecoder(configuration, p.decoder), latents, configuration, p.reduceMemory);

    if (configuration.disableSafety || !p.safetyChecker) return PipelineImages(images.begin(), images.end());
    // Images nobody will see are not checked.
    if (configuration.cancellation.isCancelled()) return {};

    auto checked = applySafetyCheck(images);
    if (p.reduceMemory) p.safetyChecker->unloadResources();
    return checked;
} catch (const MLModelError& error) {
    if (error.kind() != MLModelError::Kind::cancelled) throw;
    return {};
}

PipelineImages StableDiffusionPipeline::applySafetyCheck(const std::vector<CGImage>& images) const {
    PipelineImages checked;
    checked.reserve(images.size());
    for (const auto& image : images) {
        if (parts_->safetyChecker->isSafe(image)) {
            checked.emplace_back(image);
        } else {
            checked.emplace_back(std::nullopt);
        }
    }
    return checked;
}

std::optional<std::string> StableDiffusionPipeline::computeDeviceName() const { return deviceNameOf(parts_->unet.models()); }

}  // namespace StableDiffusion

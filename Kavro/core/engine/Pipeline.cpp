#include "core/engine/Pipeline.h"

#include "core/recipes/RunRecipe.h"

#include "core/common/NumberText.h"
#include "core/engine/PreviewDecoderLibrary.h"
#include "core/engine/ResultStores.h"
#include "core/engine/RunFlags.h"
#include "core/engine/SizeRule.h"
#include "platform/ConsoleLog.h"
#include "platform/MainPoster.h"

#include <StableDiffusion/HiresFix.h>
#include <StableDiffusion/PipelineSteps.h>
#include <StableDiffusion/SampleTimer.h>
#include <StableDiffusion/StableDiffusion3Pipeline.h>
#include <StableDiffusion/StableDiffusionPipeline.h>
#include <StableDiffusion/StableDiffusionXLPipeline.h>
#include <StableDiffusion/TextEncoder.h>
#include <StableDiffusion/TextEncoderXL.h>

#include <QDateTime>
#include <QUuid>

#include <cmath>
#include <limits>

namespace Kavro {

namespace Library = StableDiffusion;

// ---------------------------------------------------------------------------------------------
// Seeds and preview steps

std::vector<bool> evenlySpacedStepMask(int stepCount, int previews)
{
    if (stepCount <= 0)
        return {};
    std::vector<bool> mask(static_cast<std::size_t>(stepCount), false);
    if (previews <= 0)
        return mask;
    const double spacing = double(stepCount) / double(previews);
    for (int i = 0; i < previews; ++i) {
        const double index = std::round(spacing * i);  // halves away from zero
        if (index >= 0 && index < stepCount)
            mask[static_cast<std::size_t>(index)] = true;
    }
    return mask;
}

// ---------------------------------------------------------------------------------------------
// The loaded model

Pipeline::Pipeline(std::shared_ptr<Library::StableDiffusionPipelineProtocol> pipeline, std::uint32_t maxSeed,
                   PipelineModelKind modelKind, Services services)
    : pipeline_(std::move(pipeline)), maxSeed_(maxSeed), modelKind_(modelKind), services_(std::move(services))
{
    if (!services_.randomDraw)
        services_.randomDraw = systemRandomDraw();
    if (!services_.clock)
        services_.clock = Library::SampleTimer::monotonicTime;
    if (!services_.wallClock)
        services_.wallClock = [] { return QDateTime::currentMSecsSinceEpoch() / 1000.0; };
}

bool Pipeline::canStartFromImage() const
{
    const auto held = pipeline();
    const Library::StableDiffusionPipelineProtocol* loaded = held.get();
    if (const auto* sd = dynamic_cast<const Library::StableDiffusionPipeline*>(loaded))
        return sd->encoder().has_value();
    if (const auto* xl = dynamic_cast<const Library::StableDiffusionXLPipeline*>(loaded))
        return xl->encoder().has_value();
    if (const auto* sd3 = dynamic_cast<const Library::StableDiffusion3Pipeline*>(loaded))
        return sd3->encoder().has_value();
    return loaded != nullptr;
}

bool Pipeline::isInpaintingModel() const
{
    const auto held = pipeline();
    const Library::StableDiffusionPipelineProtocol* loaded = held.get();
    const Library::Unet* unet = nullptr;
    if (const auto* sd = dynamic_cast<const Library::StableDiffusionPipeline*>(loaded))
        unet = &sd->unet();
    else if (const auto* xl = dynamic_cast<const Library::StableDiffusionXLPipeline*>(loaded))
        unet = &xl->unet();
    if (!unet)
        return false;
    try {
        const Library::Shape sample = unet->latentSampleShape();
        return sample.size() == 4 && sample[1] == 9;
    } catch (const std::exception&) {
        return false;  // a model that cannot say is run, and fails, as any other
    }
}

std::optional<QSize> Pipeline::nativeImageSize() const
{
    const auto held = pipeline();
    const Library::StableDiffusionPipelineProtocol* loaded = held.get();
    try {
        Library::Shape sample;
        if (const auto* sd = dynamic_cast<const Library::StableDiffusionPipeline*>(loaded))
            sample = sd->unet().latentSampleShape();
        else if (const auto* xl = dynamic_cast<const Library::StableDiffusionXLPipeline*>(loaded))
            sample = xl->unet().latentSampleShape();
        else if (const auto* sd3 = dynamic_cast<const Library::StableDiffusion3Pipeline*>(loaded))
            sample = sd3->mmdit().latentImageEmbeddingsShape();
        else
            return std::nullopt;
        const auto size = Library::nativeImageSize(sample);
        return QSize(size.width, size.height);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool Pipeline::textEncoderSkipsLayers() const
{
    const auto loaded = pipeline();
    if (const auto* sd = dynamic_cast<const Library::StableDiffusionPipeline*>(loaded.get()))
        if (auto* encoder = dynamic_cast<StableDiffusion::TextEncoder*>(sd->textEncoder().get()))
            return encoder->skipsLayers();
    return false;
}

std::optional<int> Pipeline::promptTokenCount(const QString& text) const
{
    const auto loaded = pipeline();  // held while its tokenizer is read: a preparation may replace it
    const StableDiffusion::BPETokenizer* tokenizer = nullptr;
    if (const auto* sd = dynamic_cast<const Library::StableDiffusionPipeline*>(loaded.get())) {
        if (const auto* encoder = dynamic_cast<const StableDiffusion::TextEncoder*>(sd->textEncoder().get()))
            tokenizer = &encoder->tokenizer();
    } else if (const auto* xl = dynamic_cast<const Library::StableDiffusionXLPipeline*>(loaded.get())) {
        if (const auto* encoder = dynamic_cast<const StableDiffusion::TextEncoderXL*>(xl->textEncoder2().get()))
            tokenizer = &encoder->tokenizer();
    }
    if (!tokenizer)
        return std::nullopt;
    try {
        const auto tokens = tokenizer->tokenize(text.toStdString()).tokens.size();
        return int(std::min<std::size_t>(tokens < 2 ? 0 : tokens - 2, std::numeric_limits<int>::max()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::shared_ptr<Library::StableDiffusionPipelineProtocol> Pipeline::pipeline() const
{
    std::lock_guard lock(pipelineMutex_);
    return pipeline_;
}

void Pipeline::setControlNetPreparer(std::vector<std::string> prepared, ControlNetPreparer prepare)
{
    std::lock_guard lock(pipelineMutex_);
    controlNetNames_ = std::move(prepared);
    prepareControlNets_ = std::move(prepare);
}

std::vector<std::string> Pipeline::controlNetNames() const
{
    std::lock_guard lock(pipelineMutex_);
    return controlNetNames_;
}

QString Pipeline::modelFamily() const
{
    return modelKind_ != PipelineModelKind::sd3 ? ControlNetLibrary::modelFamily(modelFolder_) : QString();
}

std::shared_ptr<Library::StableDiffusionPipelineProtocol> Pipeline::pipelineFor(const std::vector<std::string>& controlNets)
{
    // One preparation at a time; the screens keep reading the pipeline in hand meanwhile.
    std::lock_guard preparing(preparationMutex_);
    std::shared_ptr<Library::StableDiffusionPipelineProtocol> before;
    ControlNetPreparer prepare;
    {
        std::lock_guard lock(pipelineMutex_);
        if (modelKind_ == PipelineModelKind::sd3 || controlNets == controlNetNames_)
            return pipeline_;
        before = pipeline_;
        prepare = prepareControlNets_;
    }
    if (!prepare)
        throw std::runtime_error("ControlNets cannot run with this model");
    // The models of the set before go first: with reduced memory only one model is held at a time.
    if (before)
        before->unloadResources();
    std::string names;
    for (const auto& name : controlNets)
        names += (names.empty() ? "" : ", ") + name;
    consoleLog("Preparing the pipeline for the ControlNets [" + names + "]");
    auto prepared = prepare(controlNets);
    std::lock_guard lock(pipelineMutex_);
    pipeline_ = prepared;
    controlNetNames_ = controlNets;
    return prepared;
}

Pipeline::~Pipeline()
{
    if (const auto held = pipeline())
        held->unloadResources();
    consoleLog("Pipeline instance is being deinitialized.");
}

std::uint32_t Pipeline::drawSeed() const
{
    return Kavro::drawSeed(maxSeed_, services_.randomDraw);
}

void Pipeline::beginRun(const Library::CancellationToken& cancellation)
{
    if (nembaArtistAlreadyCancelled_.exchange(false))
        cancellation.cancel();
    std::lock_guard lock(runsMutex_);
    for (const auto& run : runsInHand_)
        if (run.sharesFlagWith(cancellation))
            return;
    runsInHand_.push_back(cancellation);
    lastRun_ = cancellation;
}

void Pipeline::endRun(const Library::CancellationToken& cancellation)
{
    std::lock_guard lock(runsMutex_);
    std::erase_if(runsInHand_, [&](const auto& run) { return run.sharesFlagWith(cancellation); });
}

void Pipeline::setCanceled(bool canceled)
{
    if (!canceled)
        return;  // a run once asked to stop stays asked
    std::lock_guard lock(runsMutex_);
    for (const auto& run : runsInHand_)
        run.cancel();
}

bool Pipeline::canceled() const
{
    std::lock_guard lock(runsMutex_);
    for (const auto& run : runsInHand_)
        if (run.isCancelled())
            return true;
    return runsInHand_.empty() && lastRun_ && lastRun_->isCancelled();
}

// ---------------------------------------------------------------------------------------------
// A run

// What one run holds from its start to its outcome.
struct Pipeline::Run {
    GenerationRequest request;
    Library::CancellationToken cancellation;
    // The run keeps its own reference: a model switch meanwhile never frees the pipeline under it.
    std::shared_ptr<Library::StableDiffusionPipelineProtocol> library;
    // The prompt the model reads, and the one the result and its recipe name, with its LoRAs.
    QString fullPrompt;
    QString recordedPrompt;
    // What the result keeps of a masked run.
    std::optional<InpaintSettings> inpaint;
    std::optional<Library::HiresFix> hires;
    QSize firstPassSize;
    // The latents of the last step reported: the ones the result is decoded from.
    std::optional<Library::MLShapedArray<float>> reportedLatent;
};

GenerationOutcome Pipeline::generate(const GenerationRequest& asked, Library::CancellationToken cancellation)
{
    Run run{sizedToStartingImage(asked), cancellation};
    const GenerationRequest& request = run.request;
    run.library = pipelineFor(request.controlNetNames);
    if (!request.disableSafety && !classifier().isAvailable())
        throw SafetyFilterUnavailable(classifier().modelFolder(), classifier().loadError());

    // A run requested through beginRun is in hand already; a direct call begins here.
    beginRun(cancellation);
    struct EndRun {
        Pipeline& pipeline;
        const Library::CancellationToken& cancellation;
        ~EndRun() { pipeline.endRun(cancellation); }
    } endRun{*this, cancellation};
    clearSafetyFlags();
    consoleLog("Generating… with previews: " + std::to_string(request.previews));
    consoleLog("Strength: " + doubleText(request.strength));
    applyLoRAs(request);
    // The preview colours an earlier start learnt of this model are taken before its first run.
    if (request.previews > 0 && !modelFolder_.empty())
        std::call_once(keptColoursRead_, [&] { previewMaker_.keepColoursIn(modelFolder_ / "VAEDecoder.mlmodelc"); });

    // The tiny decoder of the model's family draws the previews and, when asked, the pictures.
    const auto tiny = request.previewDrawing == PreviewDrawing::tinyDecoderWhereAdded || request.tinyFinalDecode
                          ? tinyDecoder()
                          : nullptr;
    previewMaker_.useDecoder(request.previewDrawing == PreviewDrawing::tinyDecoderWhereAdded ? tiny : nullptr);
    if (request.tinyFinalDecode && tiny)
        run.request.tinyDecoderUsed = QString::fromUtf8(StableDiffusion::displayName(tinyFamily()).data());

    const std::uint32_t startingSeed = request.seed ? *request.seed : drawSeed();
    writePrompts(run);

    Library::SampleTimer stepTimer(services_.clock);
    stepTimer.start();
    consoleLog(std::string(rawValue(request.scheduler)));

    auto configuration = makeConfiguration(request, run.fullPrompt, startingSeed);
    configuration.cancellation = cancellation;
    if (!run.request.tinyDecoderUsed.isEmpty())
        configuration.finalDecoder = tiny;
    const Library::PipelineProgressHandler handleProgress = progressHandler(run, stepTimer);
    if (configuration.isMasked())
        run.inpaint = InpaintSettings{configuration.maskBlur, configuration.onlyMasked, configuration.onlyMaskedPadding,
                                      isInpaintingModel()};
    prepareHiresFix(run);

    std::vector<BatchImage> batch;
    std::uint32_t seed = startingSeed;
    double lastDuration = 0;
    for (int index = 0; index < request.imageCount; ++index) {
        const double started = services_.clock();
        configuration.seed = seed;
        batch.push_back(generateImage(run, configuration, handleProgress));
        lastDuration = services_.clock() - started;
        storeResult(run, index, batch.back());
        consoleLog((cancellation.isCancelled() ? "Cancelled after " : "Got images in ") + doubleText(lastDuration));

        if (index < request.imageCount - 1)
            seed = drawSeed();
        if (cancellation.isCancelled())
            break;
    }
    consoleLog("Got " + std::to_string(batch.size()) + " images");

    GenerationOutcome outcome;
    outcome.image = batch.empty() ? nullptr : batch.back().image;
    outcome.lastSeed = batch.empty() ? startingSeed : batch.back().seed;
    outcome.interval = lastDuration;
    outcome.userCanceled = cancellation.isCancelled();
    if (const auto median = stepTimer.median(); median && *median > 0)
        outcome.itsPerSecond = 1.0 / *median;
    outcome.isNSFW = isNSFW_;
    outcome.safetyCheckFailed = safetyCheckFailed_;
    return outcome;
}

StableDiffusion::TinyDecoderFamily Pipeline::tinyFamily() const
{
    switch (modelKind_) {
    case PipelineModelKind::sd3:
        return StableDiffusion::TinyDecoderFamily::stableDiffusion3;
    case PipelineModelKind::sdxl:
        return StableDiffusion::TinyDecoderFamily::stableDiffusionXL;
    case PipelineModelKind::sd:
        break;
    }
    return StableDiffusion::TinyDecoderFamily::stableDiffusion;
}

std::shared_ptr<const StableDiffusion::TinyDecoder> Pipeline::tinyDecoder()
{
    if (previewDecoderFolder_.empty())
        return nullptr;
    const auto entry = PreviewDecoderLibrary(previewDecoderFolder_).decoderFor(tinyFamily());
    std::lock_guard lock(tinyDecoderMutex_);
    if (!entry) {
        tinyDecoder_ = nullptr;
        return nullptr;
    }
    if (!tinyDecoder_ || tinyDecoder_->model()->modelURL() != entry->folder) {
        Library::MLModelConfiguration configuration;
        if (loadedPackage_) {
            configuration.computeUnits = loadedPackage_->computeUnits;
            configuration.eightBitProducts = loadedPackage_->eightBitProducts;
        }
        tinyDecoder_ = std::make_shared<StableDiffusion::TinyDecoder>(
            entry->folder, std::make_shared<const Library::MLModelConfiguration>(configuration));
    }
    return tinyDecoder_;
}

void Pipeline::clearSafetyFlags()
{
    isNSFW_ = false;
    safetyCheckFailed_ = false;
    sensitiveContentDetected().store(false);
    safetyCheckFailed().store(false);
}

void Pipeline::applyLoRAs(const GenerationRequest& request)
{
    // Only the models the LoRAs change otherwise than the last run's reload, as they are next used.
    if (weightChanges_)
        weightChanges_->set(StableDiffusion::loraWeightChanges(modelFolder_, request.loras));
    else if (!request.loras.empty())
        throw StableDiffusion::LoRAError(StableDiffusion::LoRAError::Kind::needsImport, "LoRAs cannot be applied to this model");
}

void Pipeline::writePrompts(Run& run) const
{
    const GenerationRequest& request = run.request;
    run.fullPrompt = request.stylePrompt.isEmpty() ? request.prompt : request.prompt + QStringLiteral(", ") + request.stylePrompt;
    if (!request.disableSafety)
        run.fullPrompt = censorPrompt(run.fullPrompt);
    consoleLog("fullPrompt: " + run.fullPrompt.toStdString());
    // The result and its recipe say which LoRAs made it, as recipes do.
    run.recordedPrompt = run.fullPrompt;
    for (const auto& lora : request.loras) {
        run.recordedPrompt += QStringLiteral(" <lora:%1:%2>")
                                  .arg(QString::fromStdString(lora.file.stem().string()), QString::number(lora.weight, 'g', 4));
    }
}

Library::PipelineProgressHandler Pipeline::progressHandler(Run& run, Library::SampleTimer& stepTimer)
{
    return [this, &run, &stepTimer, previewMask = evenlySpacedStepMask(run.request.stepCount, run.request.previews)](
               const Library::PipelineProgress& progress) {
        stepTimer.stop();
        // A step of a cancelled run is not worth a preview and its check.
        if (run.cancellation.isCancelled())
            return false;
        if (run.request.previews > 0) {
            if (!previewMaker_.knowsColours() && !progress.currentLatentSamples.empty())
                run.reportedLatent = progress.currentLatentSamples.front();
            publishProgress(StableDiffusionProgress(progress, previewMask, previewMaker_), run.request.disableSafety);
        } else {
            publishProgress(StableDiffusionProgress(progress, previewMask), run.request.disableSafety);
        }
        if (progress.step != progress.stepCount)
            stepTimer.start();
        return !run.cancellation.isCancelled();
    };
}

void Pipeline::prepareHiresFix(Run& run) const
{
    // A second pass at a larger size: the first pass's latents enlarged, or its image through a
    // bundled upscaler and resized to the size the library asks (covering the target, which it
    // then crops).
    if (!run.request.hires)
        return;
    const HiresSettings& settings = *run.request.hires;
    run.firstPassSize = runImageSize(run.request);
    const QSize target = hiresTargetSize(run.firstPassSize, settings);
    if (const auto refusal = imageSizeRefusal(target, nativeImageSize().value_or(QSize(512, 512)), makesOwnSizeOnly()))
        throw std::invalid_argument("The hires fix's size " + refusal->toStdString());
    run.hires = libraryHiresFix(run.firstPassSize, settings);
    Upscaler& upscaler = services_.upscaler ? *services_.upscaler : Upscaler::shared();
    // An upscaler the user added goes before the bundled ones' other names ("4x-AnimeSharp" is no
    // name of the bundled anime model).
    if (const auto added = latentUpscaleNamed(settings.upscaler) ? std::nullopt : upscaler.addedUpscaler(settings.upscaler)) {
        run.hires->enlargeImage = [added = *added, cancellation = run.cancellation, &upscaler](const Library::CGImage& image, int width,
                                                                                                  int height) {
            // Enlarged again while it is smaller than the target, at most three times, as the web UI does.
            ImageHandle enlarged = imageFromCGImage(image);
            for (int pass = 0; pass < 3 && enlarged && (enlarged->width() < width || enlarged->height() < height); ++pass)
                enlarged = upscaler.performUpscale(enlarged, added, cancellation);
            if (!enlarged)
                throw std::runtime_error("The upscaler " + added.name.toStdString() + " could not enlarge the first pass");
            auto resized = cgImageFromImage(enlarged->scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
            if (!resized)
                throw std::runtime_error("The first pass could not be enlarged");
            return std::move(*resized);
        };
    } else if (const auto model = bundledUpscalerNamed(settings.upscaler)) {
        run.hires->enlargeImage = [model = *model, cancellation = run.cancellation, name = settings.upscaler,
                                   upscaler = services_.upscaler](const Library::CGImage& image, int width, int height) {
            Upscaler& enlarger = upscaler ? *upscaler : Upscaler::shared();
            const ImageHandle enlarged = enlarger.performUpscale(imageFromCGImage(image), model, cancellation);
            if (!enlarged)
                throw std::runtime_error("The upscaler " + name.toStdString() + " could not enlarge the first pass");
            auto resized = cgImageFromImage(enlarged->scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
            if (!resized)
                throw std::runtime_error("The first pass could not be enlarged");
            return std::move(*resized);
        };
    }
}

BatchImage Pipeline::generateImage(Run& run, const Library::PipelineConfiguration& configuration,
                                   const Library::PipelineProgressHandler& handleProgress)
{
    BatchImage entry;
    entry.imgID = QUuid::createUuid();
    entry.seed = configuration.seed;
    run.reportedLatent.reset();
    const auto images = run.hires ? Library::generateImagesWithHiresFix(*run.library, configuration, *run.hires, handleProgress)
                                  : run.library->generateImages(configuration, handleProgress);
    entry.interval = std::trunc(services_.wallClock());
    // The first result teaches the model's latent colours, so later runs preview every step
    // without a decode.
    if (run.reportedLatent && !images.empty() && images.front())
        previewMaker_.learn(*run.reportedLatent, *images.front());
    ImageHandle image = images.empty() ? nullptr : imageFromCGImage(images.front());
    if (image) {
        // The recipe travels with the image, into every PNG written of it.
        QImage recorded = *image;
        recorded.setText(parametersKey,
                         formatGenerationParameters(runParameters(run.request, run.recordedPrompt, entry.seed,
                                                                  run.hires ? run.firstPassSize : recorded.size(),
                                                                  loadedPackage_, run.inpaint)));
        image = makeImageHandle(std::move(recorded));
    }

    isNSFW_ = false;
    // The image of a run cancelled meanwhile is dropped unchecked: nobody will see it.
    if (image && run.cancellation.isCancelled())
        image = nullptr;
    if (image)
        applyNSFWResult(classifier().check(*image), image, run.request.disableSafety);
    entry.image = image;
    entry.isNSFW = isNSFW_;
    return entry;
}

void Pipeline::storeResult(const Run& run, int index, const BatchImage& entry) const
{
    MainPoster::post(services_.storeContext,
                     [stores = services_, index, entry, cancellation = run.cancellation, fullPrompt = run.recordedPrompt,
                      stepCount = run.request.stepCount, guidanceScale = run.request.guidanceScale, inpaint = run.inpaint] {
                         BatchResults& results = stores.batchResults ? *stores.batchResults : BatchResults::shared();
                         if (index == 0) {
                             results.setBatchImages({entry});
                         } else {
                             auto images = results.batchImages();
                             images.push_back(entry);
                             results.setBatchImages(std::move(images));
                         }
                         if (cancellation.isCancelled() || !entry.image)
                             return;
                         LastGeneration& last = stores.lastGeneration ? *stores.lastGeneration : LastGeneration::shared();
                         last.setLastFullPrompt(fullPrompt);
                         last.setRestoredLibraryImage(nullptr);
                         last.setLastStepCount(stepCount);
                         last.setLastGuidanceScale(guidanceScale);
                         last.setLastInpaint(inpaint);
                         // The image's own seed, so the pane never shows a seed that does not make it.
                         last.setLastGeneratedSeed(entry.seed);
                     });
}

}  // namespace Kavro

#include "core/engine/Pipeline.h"

#include "core/recipes/RunRecipe.h"

#include "core/common/NumberText.h"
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
#include <QPointer>
#include <QRandomGenerator>
#include <QUuid>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cmath>
#include <limits>
#include <set>

namespace Kavro {

namespace Library = StableDiffusion;

SafetyFilterUnavailable::SafetyFilterUnavailable(const std::string& folder, const std::string& cause)
    : std::runtime_error("The safe-content filter is unavailable: its model " + folder + " did not load (" + cause
                         + "). Turn the filter off to generate without it.")
{
}

// ---------------------------------------------------------------------------------------------
// Seeds, masks, censoring

std::uint32_t randomSeed(std::uint32_t bound, const std::function<std::uint32_t()>& draw)
{
    const std::uint32_t n = bound == 0 ? 1 : bound;
    // (2^32 - n) mod n: the low words below it would make the small results more likely.
    const std::uint32_t rejectBelow = static_cast<std::uint32_t>(0u - n) % n;
    std::uint64_t m = std::uint64_t(draw()) * n;
    while (static_cast<std::uint32_t>(m) < rejectBelow)
        m = std::uint64_t(draw()) * n;
    return static_cast<std::uint32_t>(m >> 32);
}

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

const std::vector<QString>& censoredTerms()
{
    static const std::vector<QString> terms{
        "naked", "nude", "sex", "nudity", "porn", "porno", "pornographic", "pornography", "masturbating", "masturbate",
        "masturbation", "dildo", "orgy", "vagina", "pussy", "cunt", "penis", "dick", "anal", "cum", "hate", "NSFW",
        "horny", "sexually", "erotic", "explicit", "blowjob", "blow job", "blow-job", "sucking", "suck", "spread-legs",
        "spreading-legs", "threesome", "fucking", "fuck", "sexo", "desnuda", "desnudo", "desnudas", "desnudos", "culo",
        "ano", "vagina", "pene", "odio"};
    return terms;
}

namespace {

// Every character that means something in a pattern, preceded by a backslash.
icu::UnicodeString escapedPattern(const QString& term)
{
    static const QString metacharacters = QStringLiteral("\\^$.|?*+()[]{}-/#&~");
    QString escaped;
    for (const QChar character : term) {
        if (metacharacters.contains(character))
            escaped += QLatin1Char('\\');
        escaped += character;
    }
    return icu::UnicodeString(reinterpret_cast<const char16_t*>(escaped.utf16()), static_cast<int32_t>(escaped.size()));
}

// The compiled pattern of each term, made once: the terms never change.
const std::vector<std::unique_ptr<icu::RegexPattern>>& censoredPatterns()
{
    static const auto patterns = [] {
        std::vector<std::unique_ptr<icu::RegexPattern>> compiled;
        for (const QString& term : censoredTerms()) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError parseError;
            std::unique_ptr<icu::RegexPattern> pattern(
                icu::RegexPattern::compile(icu::UnicodeString(u"\\b") + escapedPattern(term) + icu::UnicodeString(u"\\b"),
                                           0, parseError, status));
            if (U_SUCCESS(status) && pattern)
                compiled.push_back(std::move(pattern));
        }
        return compiled;
    }();
    return patterns;
}

}  // namespace

QString censorPrompt(const QString& prompt)
{
    icu::UnicodeString text(reinterpret_cast<const char16_t*>(prompt.utf16()), static_cast<int32_t>(prompt.size()));
    for (const auto& pattern : censoredPatterns()) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
        if (U_FAILURE(status) || !matcher)
            continue;
        icu::UnicodeString replaced = matcher->replaceAll(icu::UnicodeString(), status);
        if (U_SUCCESS(status))
            text = replaced;
    }
    QString result(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
    const std::pair<const char*, const char*> tidy[] = {
        {", ,", ","}, {" , ", ", "}, {",,", ","}, {". .", "."}, {" . ", ". "}, {"..", "."}, {" -", " "}, {"- ", " "}, {"  ", " "},
    };
    for (const auto& [from, to] : tidy)
        result.replace(QLatin1String(from), QLatin1String(to));
    return result;
}

// ---------------------------------------------------------------------------------------------
// Pipeline

namespace {

const ContentClassifier& sharedClassifier()
{
    static const DetectorClassifier classifier(NSFWDetector::shared());
    return classifier;
}

}  // namespace

Pipeline::Pipeline(std::shared_ptr<Library::StableDiffusionPipelineProtocol> pipeline, std::uint32_t maxSeed,
                   PipelineModelKind modelKind, Services services)
    : pipeline_(std::move(pipeline)), maxSeed_(maxSeed), modelKind_(modelKind), services_(std::move(services))
{
    if (!services_.randomDraw)
        services_.randomDraw = [] { return QRandomGenerator::system()->generate(); };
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

GenerationRequest Pipeline::sizedToStartingImage(GenerationRequest request) const
{
    if (!request.startingImage)
        return request;
    request.hires.reset();
    if (request.maskImage && request.onlyMasked)
        return request;
    const QSize picture = request.startingImage->size();
    QSize size = picture;
    if (const std::optional<QSize> native = nativeImageSize()) {
        const auto fitted = Library::fittedImageSize({picture.width(), picture.height()}, {native->width(), native->height()});
        size = makesOwnSizeOnly() ? *native : QSize(fitted.width, fitted.height);
    }
    request.width = size.width();
    request.height = size.height();
    return request;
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
    return modelKind_ == PipelineModelKind::sd ? ControlNetLibrary::modelFamily(modelFolder_) : QString();
}

std::shared_ptr<Library::StableDiffusionPipelineProtocol> Pipeline::pipelineFor(const std::vector<std::string>& controlNets)
{
    // One preparation at a time; the screens keep reading the pipeline in hand meanwhile.
    std::lock_guard preparing(preparationMutex_);
    std::shared_ptr<Library::StableDiffusionPipelineProtocol> before;
    ControlNetPreparer prepare;
    {
        std::lock_guard lock(pipelineMutex_);
        if (modelKind_ != PipelineModelKind::sd || controlNets == controlNetNames_)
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
    if (maxSeed_ == std::numeric_limits<std::uint32_t>::max())
        return services_.randomDraw();
    return randomSeed(maxSeed_ + 1, services_.randomDraw);
}

Library::PipelineConfiguration Pipeline::makeConfiguration(const GenerationRequest& request, const QString& fullPrompt,
                                                           std::uint32_t seed) const
{
    Library::PipelineConfiguration configuration(fullPrompt.toStdString());
    configuration.negativePrompt = request.negativePrompt.toStdString();
    configuration.promptWeighting = request.promptWeighting;
    configuration.embeddings = request.embeddings;
    // A starting image not of the run's size (a photo off the size grid) is resized to it, as the
    // web UI's "Just resize" does; an only-masked run takes any size.
    const auto atRunSize = [&](const QImage& image) {
        const std::optional<QSize> native = nativeImageSize();
        if (!native || (request.width == 0 && request.height == 0) || (request.maskImage && request.onlyMasked))
            return cgImageFromImage(image);
        const QSize size(request.width ? request.width : native->width(), request.height ? request.height : native->height());
        return cgImageFromImage(image.size() == size ? image
                                                     : image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    };
    if (request.startingImage)
        configuration.startingImage = atRunSize(*request.startingImage);
    if (request.startingImage && request.maskImage)
        configuration.maskImage = atRunSize(*request.maskImage);
    configuration.maskBlur = request.maskBlur;
    configuration.onlyMasked = request.onlyMasked;
    configuration.strength = static_cast<float>(request.strength);
    configuration.stepCount = request.stepCount;
    configuration.seed = seed;
    configuration.width = request.width;
    configuration.height = request.height;
    configuration.guidanceScale = request.guidanceScale;
    configuration.disableSafety = request.disableSafety;
    configuration.useDenoisedIntermediates = true;
    configuration.schedulerType = toLibrary(request.scheduler);
    configuration.schedulerTimestepSpacing = toLibrary(request.timeStepSpacing);
    switch (modelKind_) {
    case PipelineModelKind::sdxl:
        configuration.encoderScaleFactor = 0.13025f;
        configuration.decoderScaleFactor = 0.13025f;
        break;
    case PipelineModelKind::sd3:
        configuration.encoderScaleFactor = 1.5305f;
        configuration.decoderScaleFactor = 1.5305f;
        configuration.decoderShiftFactor = 0.0609f;
        configuration.schedulerTimestepShift = 3.0f;
        break;
    case PipelineModelKind::sd:
        for (std::size_t i = 0; i < request.controlNetImages.size(); ++i) {
            ImageHandle image = request.controlNetImages[i];
            if (!image)
                continue;
            // A ControlNet's image is made by its preprocessor at the run's (first pass's) size.
            if (i < request.controlNetPreprocessing.size()) {
                const QSize native = nativeImageSize().value_or(QSize(512, 512));
                const QSize size(request.width ? request.width : native.width(), request.height ? request.height : native.height());
                image = makeImageHandle(ControlNetLibrary::preparedControlImage(*image, request.controlNetPreprocessing[i], size));
                if (!image)
                    throw std::invalid_argument("The control image of the ControlNet \"" +
                                                (i < request.controlNetNames.size() ? request.controlNetNames[i] : std::string()) +
                                                "\" cannot be prepared");
            }
            if (auto converted = cgImageFromImage(*image)) {
                configuration.controlNetInputs.push_back(std::move(*converted));
                // The guidance goes with its image, whichever images were left out before it.
                configuration.controlNetGuidance.push_back(
                    i < request.controlNetGuidance.size() ? request.controlNetGuidance[i] : StableDiffusion::ControlNetGuidance{});
            }
        }
        break;
    }
    return configuration;
}

namespace {

// While the filter is on, a confidence that is no probability (NaN, below 0, above 1) cannot be
// trusted to mean safe.
bool unsafeWithFilterOn(float confidence) { return !(confidence >= 0.0f && confidence <= 1.0f) || confidence > 0.5f; }

}  // namespace

void Pipeline::applyNSFWResult(const NSFWDetector::DetectionResult& result, ImageHandle& image, bool disableSafety)
{
    if (std::holds_alternative<NSFWDetector::Error>(result)) {
        consoleLog("NSFW Detection failed");
        // With the filter on, an image that could not be checked is not shown; nothing was
        // detected, so it is reported as a failed check, not as sensitive content.
        if (!disableSafety) {
            safetyCheckFailed_ = true;
            safetyCheckFailed().store(true);
            image = nullptr;
        }
        return;
    }
    const float confidence = std::get<NSFWDetector::Success>(result).nsfwConfidence;
    consoleLog(QString::asprintf("%.1f %% NSFW", double(confidence) * 100).toStdString());
    if (disableSafety) {
        isNSFW_ = confidence > 0.5f;
        return;
    }
    if (unsafeWithFilterOn(confidence)) {
        isNSFW_ = true;
        sensitiveContentDetected().store(true);
        image = nullptr;
    }
}

void Pipeline::applyPreviewNSFWResult(const NSFWDetector::DetectionResult& result, ImageHandle& preview)
{
    if (std::holds_alternative<NSFWDetector::Error>(result)) {
        consoleLog("NSFW Detection failed");
        preview = nullptr;  // only asked while the filter is on: an unchecked preview is not shown
        return;
    }
    const float confidence = std::get<NSFWDetector::Success>(result).nsfwConfidence;
    consoleLog(QString::asprintf("%.1f %% NSFW", double(confidence) * 100).toStdString());
    if (unsafeWithFilterOn(confidence))
        preview = nullptr;
}

void Pipeline::publishProgress(StableDiffusionProgress value, bool disableSafety)
{
    if (!disableSafety) {
        ImageHandle first = value.currentImages.empty() ? nullptr : value.currentImages.front();
        if (first) {
            const ContentClassifier& classifier = services_.classifier ? *services_.classifier : sharedClassifier();
            applyPreviewNSFWResult(classifier.check(*first), first);
        }
        if (!first)
            value.currentImages.clear();
    }
    progress_ = std::move(value);
    progressPublisher_.send(progress_);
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

GenerationOutcome Pipeline::generate(const GenerationRequest& asked, Library::CancellationToken cancellation)
{
    const GenerationRequest request = sizedToStartingImage(asked);
    // The run keeps its own reference: a model switch meanwhile never frees the pipeline under it.
    const auto library = pipelineFor(request.controlNetNames);
    const ContentClassifier& classifier = services_.classifier ? *services_.classifier : sharedClassifier();
    if (!request.disableSafety && !classifier.isAvailable())
        throw SafetyFilterUnavailable(classifier.modelFolder(), classifier.loadError());

    // A run requested through beginRun is in hand already; a direct call begins here.
    beginRun(cancellation);
    struct EndRun {
        Pipeline& pipeline;
        const Library::CancellationToken& cancellation;
        ~EndRun() { pipeline.endRun(cancellation); }
    } endRun{*this, cancellation};
    isNSFW_ = false;
    safetyCheckFailed_ = false;
    sensitiveContentDetected().store(false);
    safetyCheckFailed().store(false);
    consoleLog("Generating… with previews: " + std::to_string(request.previews));
    consoleLog("Strength: " + doubleText(request.strength));

    // Only the models the LoRAs change otherwise than the last run's reload, as they are next used.
    if (weightChanges_)
        weightChanges_->set(StableDiffusion::loraWeightChanges(modelFolder_, request.loras));
    else if (!request.loras.empty())
        throw StableDiffusion::LoRAError(StableDiffusion::LoRAError::Kind::needsImport, "LoRAs cannot be applied to this model");

    // The preview colours an earlier start learnt of this model are taken before its first run.
    if (request.previews > 0 && !modelFolder_.empty())
        std::call_once(keptColoursRead_, [&] { previewMaker_.keepColoursIn(modelFolder_ / "VAEDecoder.mlmodelc"); });

    const std::uint32_t startingSeed = request.seed ? *request.seed : drawSeed();
    QString fullPrompt = request.stylePrompt.isEmpty() ? request.prompt : request.prompt + QStringLiteral(", ") + request.stylePrompt;
    if (!request.disableSafety)
        fullPrompt = censorPrompt(fullPrompt);
    consoleLog("fullPrompt: " + fullPrompt.toStdString());
    // The result and its recipe say which LoRAs made it, as recipes do.
    QString recordedPrompt = fullPrompt;
    for (const auto& lora : request.loras) {
        recordedPrompt += QStringLiteral(" <lora:%1:%2>")
                              .arg(QString::fromStdString(lora.file.stem().string()), QString::number(lora.weight, 'g', 4));
    }

    Library::SampleTimer stepTimer(services_.clock);
    stepTimer.start();
    consoleLog(std::string(rawValue(request.scheduler)));

    auto configuration = makeConfiguration(request, fullPrompt, startingSeed);
    configuration.cancellation = cancellation;
    const auto previewMask = evenlySpacedStepMask(request.stepCount, request.previews);

    // The latents of the last step reported: the ones the result is decoded from.
    std::optional<Library::MLShapedArray<float>> reportedLatent;
    const Library::PipelineProgressHandler handleProgress = [&](const Library::PipelineProgress& progress) {
        stepTimer.stop();
        // A step of a cancelled run is not worth a preview and its check.
        if (cancellation.isCancelled())
            return false;
        if (request.previews > 0) {
            if (!previewMaker_.knowsColours() && !progress.currentLatentSamples.empty())
                reportedLatent = progress.currentLatentSamples.front();
            publishProgress(StableDiffusionProgress(progress, previewMask, previewMaker_), request.disableSafety);
        } else {
            publishProgress(StableDiffusionProgress(progress, previewMask), request.disableSafety);
        }
        if (progress.step != progress.stepCount)
            stepTimer.start();
        return !cancellation.isCancelled();
    };

    // What the result keeps of a masked run.
    std::optional<InpaintSettings> inpaint;
    if (configuration.isMasked())
        inpaint = InpaintSettings{configuration.maskBlur, configuration.onlyMasked, configuration.onlyMaskedPadding,
                                  isInpaintingModel()};

    // A second pass at a larger size: the first pass's latents enlarged, or its image through a
    // bundled upscaler and resized to the size the library asks (covering the target, which it
    // then crops).
    std::optional<Library::HiresFix> hires;
    QSize firstPassSize;
    if (request.hires) {
        const QSize native = nativeImageSize().value_or(QSize(512, 512));
        firstPassSize = QSize(request.width ? request.width : native.width(), request.height ? request.height : native.height());
        const QSize target = hiresTargetSize(firstPassSize, *request.hires);
        if (const auto refusal = imageSizeRefusal(target, native, makesOwnSizeOnly()))
            throw std::invalid_argument("The hires fix's size " + refusal->toStdString());
        hires = libraryHiresFix(firstPassSize, *request.hires);
        if (const auto model = bundledUpscalerNamed(request.hires->upscaler)) {
            hires->enlargeImage = [model = *model, cancellation, name = request.hires->upscaler, upscaler = services_.upscaler](
                                      const Library::CGImage& image, int width, int height) {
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

    std::vector<BatchImage> batch;
    ImageHandle lastImage;
    std::uint32_t seed = startingSeed;
    std::uint32_t lastSeed = startingSeed;
    double lastDuration = 0;
    for (int index = 0; index < request.imageCount; ++index) {
        const QUuid imageID = QUuid::createUuid();
        const double started = services_.clock();
        configuration.seed = seed;

        reportedLatent.reset();
        const auto images = hires ? Library::generateImagesWithHiresFix(*library, configuration, *hires, handleProgress)
                                  : library->generateImages(configuration, handleProgress);
        const double finishedAt = std::trunc(services_.wallClock());
        // The first result teaches the model's latent colours, so later runs preview every step
        // without a decode.
        if (reportedLatent && !images.empty() && images.front())
            previewMaker_.learn(*reportedLatent, *images.front());
        ImageHandle image = images.empty() ? nullptr : imageFromCGImage(images.front());
        if (image) {
            // The recipe travels with the image, into every PNG written of it.
            QImage recorded = *image;
            recorded.setText(parametersKey, formatGenerationParameters(
                                                runParameters(request, recordedPrompt, seed, hires ? firstPassSize : recorded.size(),
                                                              loadedPackage_, inpaint)));
            image = makeImageHandle(std::move(recorded));
        }

        isNSFW_ = false;
        // The image of a run cancelled meanwhile is dropped unchecked: nobody will see it.
        if (image && cancellation.isCancelled())
            image = nullptr;
        if (image)
            applyNSFWResult(classifier.check(*image), image, request.disableSafety);

        BatchImage entry;
        entry.imgID = imageID;
        entry.image = image;
        entry.seed = seed;
        entry.interval = finishedAt;
        entry.isNSFW = isNSFW_;
        batch.push_back(entry);
        lastImage = image;
        lastSeed = seed;
        lastDuration = services_.clock() - started;

        MainPoster::post(services_.storeContext,
                         [stores = services_, index, entry, cancellation, fullPrompt = recordedPrompt,
                          stepCount = request.stepCount, guidanceScale = request.guidanceScale, inpaint] {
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
        consoleLog((cancellation.isCancelled() ? "Cancelled after " : "Got images in ") + doubleText(lastDuration));

        if (index < request.imageCount - 1)
            seed = drawSeed();
        if (cancellation.isCancelled())
            break;
    }
    consoleLog("Got " + std::to_string(batch.size()) + " images");

    GenerationOutcome outcome;
    outcome.image = lastImage;
    outcome.lastSeed = lastSeed;
    outcome.interval = lastDuration;
    outcome.userCanceled = cancellation.isCancelled();
    if (const auto median = stepTimer.median(); median && *median > 0)
        outcome.itsPerSecond = 1.0 / *median;
    outcome.isNSFW = isNSFW_;
    outcome.safetyCheckFailed = safetyCheckFailed_;
    return outcome;
}

}  // namespace Kavro

#include "core/engine/GenerationContext.h"

#include "core/engine/ControlNetLibrary.h"
#include "core/request/RequestPreparation.h"
#include "core/request/SamplingRanges.h"
#include "core/request/StoredRunSettings.h"
#include "core/engine/SizeRule.h"
#include "core/engine/LoRALibrary.h"
#include "core/engine/VAELibrary.h"
#include "core/engine/WindowSettings.h"

#include "core/preparation/InstalledModelFolder.h"

#include "core/shell/AppServices.h"
#include "core/common/BackgroundWork.h"
#include "core/common/MainThreadObject.h"
#include "core/engine/ResultStores.h"
#include "core/catalogue/Settings.h"
#include "platform/ConsoleLog.h"
#include "platform/DedicatedThreads.h"
#include "platform/MainPoster.h"
#include "platform/UserDefaults.h"

#include <QFutureWatcher>
#include <QPromise>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <limits>

namespace Kavro {

using StableDiffusion::MLComputeUnits;

namespace {

// A stored number of either kind; anything else counts as absent.
std::optional<double> storedNumber(const UserDefaults& defaults, const QString& key)
{
    if (const auto value = defaults.doubleForKey(key))
        return value;
    if (const auto value = defaults.integerForKey(key))
        return static_cast<double>(*value);
    return std::nullopt;
}

// A stored 0 starts the controls here, not at the defaults: stored settings keep what they meant.
constexpr float storedZeroSteps = 1.0f;
constexpr float storedZeroGuidance = 8.5f;

QFuture<GenerationOutcome> failedFuture(std::exception_ptr error)
{
    QPromise<GenerationOutcome> promise;
    auto future = promise.future();
    promise.start();
    promise.setException(error);
    promise.finish();
    return future;
}

}  // namespace

GenerationContext::GenerationContext(UserDefaults& defaults, DeviceProfile profile, const Settings* settings,
                                     ToolState* toolState, QObject* parent)
    : QObject(parent), defaults_(defaults), profile_(profile), settings_(settings), toolState_(toolState)
{

    // Declaration order; a key that starts a twin and its value is read for each.
    scheduler_ = fromRawValue<StableDiffusionScheduler>(defaults_.stringForKey(QStringLiteral("selectedScheduler")).value_or(QString()))
                     .value_or(plainModelDefaults.scheduler);
    timeStepSpacing_ = fromRawValue<TimeStepSpacing>(defaults_.stringForKey(QStringLiteral("timeStepSpacing")).value_or(QString()))
                           .value_or(plainModelDefaults.spacing);
    // The sampler and its schedule type are kept as they are chosen, for the next start.
    connect(this, &GenerationContext::schedulerChanged, this,
            [this] { defaults_.set(QStringLiteral("selectedScheduler"), rawValueText(scheduler_)); });
    connect(this, &GenerationContext::timeStepSpacingChanged, this,
            [this] { defaults_.set(QStringLiteral("timeStepSpacing"), rawValueText(timeStepSpacing_)); });
    // A stored clip skip outside the range (an older or edited file) counts as none.
    if (const auto skip = defaults_.integerForKey(QStringLiteral("clipSkip")); skip && SamplingRanges::clipSkip.contains(double(*skip)))
        clipSkip_ = int(*skip);
    connect(this, &GenerationContext::clipSkipChanged, this,
            [this] { defaults_.set(QStringLiteral("clipSkip"), std::int64_t(clipSkip_)); });
    positivePrompt_Control_ = defaultPositivePrompt;
    rememberLastPrompt_ = defaults_.boolForKey(QStringLiteral("rememberLastPrompt")).value_or(false);
    const AppRunSettings stored = storedRunSettings(defaults_);
    promptWeighting_ = stored.promptWeighting;
    tinyFinalDecode_ = stored.tinyFinalDecode;
    positivePrompt_ = rememberLastPrompt_ ? defaults_.stringForKey(QStringLiteral("positivePrompt")).value_or(defaultPositivePrompt)
                                          : defaultPositivePrompt;
    const auto restoredStyle = [&] { return defaults_.stringForKey(QStringLiteral("stylePrompt")).value_or(defaultStylePrompt); };
    stylePrompt_Control_ = restoredStyle();
    stylePrompt_ = restoredStyle();
    // The negative prompt is kept or forgotten with the prompt.
    negativePrompt_ = rememberLastPrompt_
                          ? defaults_.stringForKey(QStringLiteral("negativePrompt")).value_or(defaultNegativePrompt)
                          : defaultNegativePrompt;
    negativePrompt_Control_ = defaultNegativePrompt;
    promptSave_ = new QTimer(this);
    promptSave_->setObjectName(QStringLiteral("promptSave"));
    promptSave_->setSingleShot(true);
    promptSave_->setInterval(750);
    connect(promptSave_, &QTimer::timeout, this, &GenerationContext::storePrompts);
    const auto promptEdited = [this] {
        if (rememberLastPrompt_)
            promptSave_->start();
    };
    connect(this, &GenerationContext::positivePromptChanged, this, promptEdited);
    connect(this, &GenerationContext::negativePromptChanged, this, promptEdited);

    const auto restoredSteps = [&] {
        const auto stored = storedNumber(defaults_, QStringLiteral("steps"));
        return !stored ? float(plainModelDefaults.steps) : *stored == 0 ? storedZeroSteps : static_cast<float>(*stored);
    };
    steps_Control_ = restoredSteps();
    steps_ = restoredSteps();
    const auto restoredSeed = [&] { return storedNumber(defaults_, QStringLiteral("seed")).value_or(-1.0); };
    seed_Control_ = restoredSeed();
    seed_ = restoredSeed();
    const auto restoredGuidance = [&] {
        const auto stored = storedNumber(defaults_, QStringLiteral("guidanceScale"));
        return !stored ? plainModelDefaults.guidance : *stored == 0 ? storedZeroGuidance : static_cast<float>(*stored);
    };
    guidanceScale_Control_ = restoredGuidance();
    guidanceScale_ = restoredGuidance();
    const auto restoredPreviews = [&] {
        if (!profile_.isMacCatalystApp())
            return 0.0;
        const auto stored = storedNumber(defaults_, QStringLiteral("previews"));
        if (!stored)
            return 5.0;
        if (*stored == 0)
            return storedNumber(defaults_, QStringLiteral("qtyPreviewsWhenNotRealTime")).value_or(0.0);
        return *stored;
    };
    previews_Control_ = restoredPreviews();
    previews_ = restoredPreviews();

    disableSafety_ = stored.disableSafety;
    computeUnits_ = stored.computeUnits;
    eightBitProducts_ = stored.eightBitProducts;
    computeDevice_ = stored.device;
    const auto restoredStrength = [&] { return storedNumber(defaults_, QStringLiteral("strength")).value_or(plainModelDefaults.strength); };
    strength_Control_ = restoredStrength();
    strength_ = restoredStrength();

    frameRate_ = storedNumber(defaults_, QStringLiteral("frameRate")).value_or(8.0);
    generatedVideoSeconds_ = storedNumber(defaults_, QStringLiteral("generatedVideoSeconds")).value_or(4.0);
    useLastImageAsGuideImageInAnimation_ = defaults_.boolForKey(QStringLiteral("useLastImageAsGuideImageInAnimation")).value_or(true);
    useLastImageAsCNImageInAnimation_ = defaults_.boolForKey(QStringLiteral("useLastImageAsCNImageInAnimation")).value_or(true);
    saveFramesFolder_ = defaults_.boolForKey(QStringLiteral("saveFramesFolder")).value_or(false);
    disableSafetyOnStartup_ = stored.disableSafety;
    autoAddGeneratedItemToGallery_ = defaults_.boolForKey(QStringLiteral("autoAddGeneratedItemToGallery")).value_or(false);
    numberOfImages_ = defaults_.integerForKey(QStringLiteral("numberOfImages")).value_or(1);
    restoreSizeAndHires();

    computeUnitsMirror_.store(computeUnits_);
    disableSafetyMirror_.store(disableSafety_);
    refreshOutputSizeSettings();
}

GenerationContext::~GenerationContext()
{
    if (promptSave_->isActive())
        storePrompts();
    // A run still working would compute on unseen and post to a hub that is gone.
    cancelRuns();
    progressSubscriber_.cancel();
    waitForRuns(QDeadlineTimer::Forever);
}

void GenerationContext::cancelRuns()
{
    for (const auto& run : runTokens_)
        run.cancel();
}

void GenerationContext::setRunInHand(StableDiffusion::CancellationToken run)
{
    runInHand_ = std::move(run);
    emit runInHandChanged();
}

void GenerationContext::cancelRunInHand()
{
    if (runInHand_.isCancelled())
        return;
    runInHand_.cancel();
    emit runInHandChanged();
}

bool GenerationContext::waitForRuns(QDeadlineTimer deadline) { return runLine_.waitUntilIdle(deadline); }

GenerationContext& GenerationContext::shared() { return AppServices::shared().generationContext(); }

// ---------------------------------------------------------------------------------------------
// Setters that do more than store

void GenerationContext::setClipSkip(int value)
{
    assign(clipSkip_, int(std::clamp(double(value), SamplingRanges::clipSkip.minimum, SamplingRanges::clipSkip.maximum)),
           &GenerationContext::clipSkipChanged);
}

void GenerationContext::setPipeline(const std::shared_ptr<Pipeline>& value)
{
    assign(pipeline_, value, &GenerationContext::pipelineChanged);
    observePipelineProgress();
    refreshOutputSizeSettings();
}

void GenerationContext::setRememberLastPrompt(bool value)
{
    assign(rememberLastPrompt_, value, &GenerationContext::rememberLastPromptChanged);
    defaults_.set(QStringLiteral("rememberLastPrompt"), value);
    promptSave_->stop();
    // On: what is in the fields now is what the next start shows, run or not.
    if (value)
        storePrompts();
    else
        forgetPrompts();
}

void GenerationContext::storePrompts() const
{
    if (!rememberLastPrompt_)
        return;
    defaults_.set(QStringLiteral("positivePrompt"), positivePrompt_);
    defaults_.set(QStringLiteral("negativePrompt"), negativePrompt_);
}

void GenerationContext::forgetPrompts() const
{
    defaults_.removeObject(QStringLiteral("positivePrompt"));
    defaults_.removeObject(QStringLiteral("negativePrompt"));
}

void GenerationContext::setTinyFinalDecode(bool value)
{
    assign(tinyFinalDecode_, value, &GenerationContext::tinyFinalDecodeChanged);
    defaults_.set(QStringLiteral("tinyFinalDecode"), value);
}

void GenerationContext::setPromptWeighting(bool value)
{
    assign(promptWeighting_, value, &GenerationContext::promptWeightingChanged);
    defaults_.set(QStringLiteral("promptWeighting"), value);
}

void GenerationContext::setPreviews(double value)
{
    assign(previews_, value, &GenerationContext::previewsChanged);
    if (previews_Control_ != value)
        setPreviews_Control(value);
}

void GenerationContext::setDisableSafety(bool value)
{
    disableSafetyMirror_.store(value);
    assign(disableSafety_, value, &GenerationContext::disableSafetyChanged);
}

void GenerationContext::setComputeUnits(const MLComputeUnits& value)
{
    computeUnitsMirror_.store(value);
    assign(computeUnits_, value, &GenerationContext::computeUnitsChanged);
    refreshOutputSizeSettings();
}

void GenerationContext::setComputeUnitsValue(int value)
{
    if (value < 0 || value > 3) {
        consoleLog("Compute units " + std::to_string(value) + " name no compute unit; ignored");
        return;
    }
    setComputeUnits(static_cast<MLComputeUnits>(value));
}

void GenerationContext::setSiActiveVideoFrame(qint64 value)
{
    assign(siActiveVideoFrame_, value, &GenerationContext::siActiveVideoFrameChanged);
    setSiActiveVideoFrame_Control(value);
}

void GenerationContext::setCnActiveVideoFrame(qint64 value)
{
    assign(cnActiveVideoFrame_, value, &GenerationContext::cnActiveVideoFrameChanged);
    setCnActiveVideoFrame_Control(value);
}

void GenerationContext::setDisableSafetyOnStartup(bool value)
{
    assign(disableSafetyOnStartup_, value, &GenerationContext::disableSafetyOnStartupChanged);
    defaults_.set(QStringLiteral("disableSafetyOnStartup"), value);
}

void GenerationContext::setNumberOfImages(qint64 value)
{
    assign(numberOfImages_, value, &GenerationContext::numberOfImagesChanged);
    defaults_.set(QStringLiteral("numberOfImages"), static_cast<std::int64_t>(value));
}

void GenerationContext::setImageWidth(int value)
{
    if (value == imageWidth_)
        return;
    imageWidth_ = std::max(value, 0);
    emit imageSizeChanged();
    publishOutputSize();
}

void GenerationContext::setImageHeight(int value)
{
    if (value == imageHeight_)
        return;
    imageHeight_ = std::max(value, 0);
    emit imageSizeChanged();
    publishOutputSize();
}

void GenerationContext::restoreSizeAndHires()
{
    const auto side = [&](const char* key) {
        const std::int64_t stored = defaults_.integerForKey(QString::fromLatin1(key)).value_or(0);
        // Twice the largest model's side; anything beyond was never chosen here.
        return stored > 0 && stored <= 8192 ? int(stored) : 0;
    };
    imageWidth_ = side("imageWidth");
    imageHeight_ = side("imageHeight");
    hiresFix_ = defaults_.boolForKey(QStringLiteral("hiresFix")).value_or(false);
    // Each value as the controls allow it; one out of range or of another type keeps its default.
    const auto within = [](std::optional<double> value, double low, double high) {
        return value && std::isfinite(*value) && *value >= low && *value <= high ? value : std::nullopt;
    };
    HiresSettings hires;
    hires.upscale = within(storedNumber(defaults_, QStringLiteral("hiresUpscale")), 1, 4).value_or(hires.upscale);
    hires.steps = int(within(storedNumber(defaults_, QStringLiteral("hiresSteps")), 0, SamplingRanges::hiresStepsMaximum)
                          .value_or(hires.steps));
    hires.denoisingStrength =
        within(storedNumber(defaults_, QStringLiteral("hiresDenoisingStrength")), 0.01, 1).value_or(hires.denoisingStrength);
    if (const auto upscaler = defaults_.stringForKey(QStringLiteral("hiresUpscaler")); upscaler && isKnownHiresUpscaler(*upscaler))
        hires.upscaler = *upscaler;
    if (const int w = side("hiresResizeWidth"), h = side("hiresResizeHeight"); w > 0 || h > 0)
        hires.resize = QSize(w, h);
    hiresSettings_ = hires;
}

void GenerationContext::setUpscalerLibrary(std::optional<UpscalerLibrary> library)
{
    upscalerLibrary_ = std::move(library);
    const auto stored = defaults_.stringForKey(QStringLiteral("hiresUpscaler"));
    if (stored && !isKnownHiresUpscaler(*stored) && knowsHiresUpscaler(*stored)) {
        HiresSettings hires = hiresSettings_;
        hires.upscaler = *stored;
        setHiresSettings(hires);
    }
}

bool GenerationContext::knowsHiresUpscaler(const QString& name) const
{
    return isKnownHiresUpscaler(name) || (upscalerLibrary_ && upscalerLibrary_->entry(name));
}

void GenerationContext::saveSizeAndHires() const
{
    defaults_.set(QStringLiteral("imageWidth"), std::int64_t(imageWidth_));
    defaults_.set(QStringLiteral("imageHeight"), std::int64_t(imageHeight_));
    defaults_.set(QStringLiteral("hiresFix"), hiresFix_);
    defaults_.set(QStringLiteral("hiresUpscale"), hiresSettings_.upscale);
    defaults_.set(QStringLiteral("hiresSteps"), std::int64_t(hiresSettings_.steps));
    defaults_.set(QStringLiteral("hiresDenoisingStrength"), hiresSettings_.denoisingStrength);
    defaults_.set(QStringLiteral("hiresUpscaler"), hiresSettings_.upscaler);
    defaults_.set(QStringLiteral("hiresResizeWidth"), std::int64_t(hiresSettings_.resize ? hiresSettings_.resize->width() : 0));
    defaults_.set(QStringLiteral("hiresResizeHeight"), std::int64_t(hiresSettings_.resize ? hiresSettings_.resize->height() : 0));
}

void GenerationContext::fitChosenSizeToModel()
{
    // Only a loaded model tells its size for sure (the catalogue may not list it yet at start).
    if (!pipeline_ || (imageWidth_ == 0 && imageHeight_ == 0))
        return;
    const std::optional<QSize> native = pipeline_->nativeImageSize();
    if (!native)
        return;
    const QSize chosen(imageWidth_ > 0 ? imageWidth_ : native->width(), imageHeight_ > 0 ? imageHeight_ : native->height());
    // A size kept from another model (another family, or an SD3 model's one size) is not an
    // error for this one: it makes its own.
    if (!imageSizeRefusal(chosen, *native, pipeline_->makesOwnSizeOnly()))
        return;
    consoleLog("The chosen size " + std::to_string(chosen.width()) + "x" + std::to_string(chosen.height())
               + " does not fit the loaded model; it makes its own size");
    imageWidth_ = 0;
    imageHeight_ = 0;
    emit imageSizeChanged();
}

void GenerationContext::refreshOutputSizeSettings()
{
    fitChosenSizeToModel();
    publishOutputSize();
}

OutputSizeSettings GenerationContext::ownOutputSizeSettings() const
{
    const auto settingsOf = [](const ModelInfo& model, AttentionVariant variant) {
        OutputSizeSettings snapshot;
        if (model.customSize)
            snapshot.customSize = QSizeF(model.customSize->width, model.customSize->height);
        snapshot.isXL = model.isXL;
        // An imported model's one folder serves every variant.
        snapshot.runsOriginalPackage = variant == AttentionVariant::original || model.isUserModel;
        return snapshot;
    };
    if (const auto loaded = loadedPackage())
        return settingsOf(loaded->model, loaded->variant);
    OutputSizeSettings snapshot;
    if (settings_) {
        const ModelInfo model = settings_->model();
        const AttentionVariant variant = packageVariantResolver_ ? packageVariantResolver_(model, computeUnits_)
                                                                 : attentionVariant(computeUnits_, model);
        snapshot = settingsOf(model, variant);
    }
    return snapshot;
}

void GenerationContext::publishOutputSize()
{
    // The chosen size, where one is chosen, over the model's own.
    OutputSizeSettings snapshot = ownOutputSizeSettings();
    if (imageWidth_ > 0 || imageHeight_ > 0) {
        const QSizeF own = outputImageSize(snapshot);
        snapshot.chosenSize = QSizeF(imageWidth_ > 0 ? imageWidth_ : own.width(), imageHeight_ > 0 ? imageHeight_ : own.height());
    }
    publishOutputSizeSettings(snapshot);
}

void GenerationContext::setPackageVariantResolver(PackageVariantResolver resolver)
{
    packageVariantResolver_ = std::move(resolver);
    refreshOutputSizeSettings();
}

std::optional<LoadedPackage> GenerationContext::loadedPackage() const
{
    if (!pipeline_)
        return std::nullopt;
    return pipeline_->loadedPackage();
}

// ---------------------------------------------------------------------------------------------
// Operations

void GenerationContext::syncControlValues()
{
    setPositivePrompt_Control(positivePrompt_);
    setStylePrompt_Control(stylePrompt_);
    setNegativePrompt_Control(negativePrompt_);
    setSeed_Control(seed_);
    setSteps_Control(steps_);
    setGuidanceScale_Control(guidanceScale_);
    setStrength_Control(strength_);
    setSiZoomScale_Control(siZoomScale_);
    setSiRotation_Control(siRotation_);
    setSiDragOffset_Control(siDragOffset_);
    setCnZoomScale_Control(cnZoomScale_);
    setCnRotation_Control(cnRotation_);
    setCnDragOffset_Control(cnDragOffset_);
    setSiActiveVideoFrame_Control(siActiveVideoFrame_);
    setCnActiveVideoFrame_Control(cnActiveVideoFrame_);
    setPreviews_Control(previews_);
}

void GenerationContext::clearStartingImage()
{
    setStartingImage(nullptr);
    setSiZoomScale(1.0);
    setSiZoomScale_Control(siZoomScale_);
    setSiRotation(0);
    setSiRotation_Control(siRotation_);
    setSiDragOffset(QSizeF(0, 0));
    setSiDragOffset_Control(siDragOffset_);
    setStartingImageZoomPanIsOn(false);
    setSiVideoFrames({});
    setSiImportedVideoURL(std::nullopt);
    setSiActiveVideoFrame(0);
}

namespace {

// What a run of `pipeline` takes of `library`, read once so that the records and the choice agree.
struct ControlNetsInUse {
    ControlNetLibrary::Choice choice;
    std::vector<SDControlNet> records;
};

ControlNetsInUse controlNetsInUse(const ControlNetLibrary& library, const Pipeline* pipeline)
{
    // SD 1.x, 2.x and XL models run ControlNets; the model's family says which fit.
    if (!pipeline || pipeline->modelKind() == PipelineModelKind::sd3)
        return {};
    ControlNetsInUse inUse{library.choose(pipeline->modelFamily()), {}};
    for (const auto& name : inUse.choice.names) {
        SDControlNet record;
        record.name = QString::fromStdString(name);
        if (QImage image = library.controlImage(*record.name); !image.isNull())
            record.image = makeImageHandle(std::move(image));
        inUse.records.push_back(std::move(record));
    }
    return inUse;
}

}  // namespace

std::vector<SDControlNet> GenerationContext::currentControlNets() const
{
    if (!controlNetLibrary_)
        return currentControlNets_;
    return controlNetsInUse(*controlNetLibrary_, pipeline_.get()).records;
}

void GenerationContext::controlNetInputImages(std::vector<ImageHandle>& images) const
{
    for (const auto& controlNet : currentControlNets())
        if (const auto& image = controlNet.selectedImage())
            images.push_back(image);
}

void GenerationContext::chooseControlNets(GenerationRequest& request) const
{
    ControlNetsInUse inUse = controlNetsInUse(*controlNetLibrary_, pipeline_.get());
    for (const auto& record : inUse.records) {
        if (!record.selectedImage())
            throw GenerationRequestError("The ControlNet \"" + record.name->toStdString() +
                                         "\" is on but has no control image: choose one in its section, or switch it off.");
        request.controlNetImages.push_back(record.selectedImage());
    }
    request.controlNetNames = std::move(inUse.choice.names);
    request.controlNetGuidance = std::move(inUse.choice.guidance);
    request.controlNetRecipe = std::move(inUse.choice.recipe);
}

void GenerationContext::updatePreviewImage(const StableDiffusionProgress& progress)
{
    if (previews_ == 0 || progress.progress.step == 0)
        setPreviewImage(nullptr);
    if (previews_ > 0 && !progress.currentImages.empty() && progress.currentImages.front())
        setPreviewImage(progress.currentImages.front());
}

void GenerationContext::observePipelineProgress()
{
    if (!pipeline_)
        return;
    // Values are sent on the generation thread; each is posted to the main queue, the queue the
    // run's outcome also comes through, so they arrive in order and before it.
    progressSubscriber_ = pipeline_->progressPublisher().subscribe([this](const std::optional<StableDiffusionProgress>& value) {
        if (!value)
            return;
        MainPoster::post(this, [this, value] { receiveProgress(value); });
    });
}

void GenerationContext::receiveProgress(const std::optional<StableDiffusionProgress>& value)
{
    // A value left from an earlier run (a pipeline's last progress, delivered when it is
    // observed again) must not turn a finished screen back into a running one.
    if (!value || runsInFlight_ == 0)
        return;
    updatePreviewImage(*value);
    setState(GenerationStates::Running{*value});
}

bool GenerationContext::lcmLoRAAttached() const
{
    return LoRALibrary::promptNamesLCMLoRA(positivePrompt_) || (loraLibrary_ && loraLibrary_->hasLCMLoRAOn());
}

void GenerationContext::saveSettings() const
{
    if (profile_.isMacCatalystApp())
        defaults_.set(QStringLiteral("previews"), previews_);
    defaults_.set(QStringLiteral("steps"), static_cast<double>(steps_));
    defaults_.set(QStringLiteral("seed"), seed_);
    defaults_.set(QStringLiteral("guidanceScale"), static_cast<double>(guidanceScale_));
    defaults_.set(QStringLiteral("stylePrompt"), stylePrompt_);
    defaults_.set(QStringLiteral("strength"), strength_);
    if (rememberLastPrompt_) {
        promptSave_->stop();
        storePrompts();
    } else {
        forgetPrompts();
    }
    saveSizeAndHires();
}

// The controls keep their values within the ranges, so the window has nothing to tell of them.
GenerationRequest GenerationContext::makeRequest() const { return windowRequest(*this).request; }

const ToolState& GenerationContext::toolState() const { return toolState_ ? *toolState_ : ToolState::shared(); }

QFuture<GenerationOutcome> GenerationContext::generate(StableDiffusion::CancellationToken cancellation)
{
    saveSettings();
    if (!pipeline_)
        return failedFuture(std::make_exception_ptr(std::runtime_error("No pipeline")));
    PreparedRun prepared;
    try {
        prepared = prepareRun(makeRequest(), *pipeline_, embeddingsFolder_);
    } catch (const GenerationRequestError&) {
        return failedFuture(std::current_exception());
    }
    GenerationRequest request = std::move(prepared.request);
    if (embeddingNotice_ != prepared.embeddingNotice) {
        embeddingNotice_ = prepared.embeddingNotice;
        emit embeddingNoticeChanged();
    }
    // A clip skip the model cannot take is said with what the prompt met, as the run reads both.
    QStringList promptNotices;
    for (const QString& notice : {prepared.clipSkipNotice, prepared.promptNotice})
        if (!notice.isEmpty())
            promptNotices << notice;
    if (const QString said = promptNotices.join(QLatin1Char('\n')); promptNotice_ != said) {
        promptNotice_ = said;
        emit promptNoticeChanged();
    }

    auto promise = std::make_shared<QPromise<GenerationOutcome>>();
    auto future = promise->future();
    promise->start();
    ++runsInFlight_;
    auto* watcher = new QFutureWatcher<GenerationOutcome>(this);
    runTokens_.push_back(cancellation);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, cancellation] {
        --runsInFlight_;
        std::erase_if(runTokens_, [&](const auto& run) { return run.sharesFlagWith(cancellation); });
        watcher->deleteLater();
    });
    watcher->setFuture(future);
    // From here on a cancel counts for this run, also one tapped before its thread starts.
    pipeline_->beginRun(cancellation);
    // The run holds the pipeline: a model switch meanwhile releases only the hub's reference.
    try {
        runLine_.start(cancellation, [promise, pipeline = pipeline_, request = std::move(request), cancellation]() mutable {
            try {
                promise->addResult(pipeline->generate(request, cancellation));
            } catch (...) {
                promise->setException(std::current_exception());
            }
            pipeline.reset();
            promise->finish();
        });
    } catch (...) {
        // No thread to run on: the run fails with the cause, as any run error does.
        promise->setException(std::current_exception());
        promise->finish();
    }
    return future;
}

}  // namespace Kavro

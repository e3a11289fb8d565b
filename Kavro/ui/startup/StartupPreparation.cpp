// The start-up's model preparation: loading the chosen model on a worker, its phases on the
// progress sheet, success and failure, switching models and cancelling, and the better quantized
// variant the start-up offers.

#include "ui/startup/StartupController.h"

#include <QPromise>

#include "core/catalogue/ModelCatalogue.h"
#include "core/common/NumberText.h"
#include "core/preparation/InstalledModelFolder.h"
#include "core/preparation/PipeStates.h"
#include "core/engine/Pipeline.h"
#include "core/catalogue/Settings.h"
#include "core/request/ModelDefaults.h"
#include "core/request/SamplingRanges.h"
#include "core/recipes/RunRecipe.h"
#include "platform/ConsoleLog.h"
#include "platform/ErrorDescription.h"
#include "platform/FileSystem.h"
#include "platform/MainPoster.h"
#include "platform/UserDefaults.h"
#include "ui/controls/ControlsPanelViewModel.h"
#include "ui/controls/PanelOptionsViewModel.h"
#include "ui/controls/ProcessingUnitsViewModel.h"
#include "ui/kit/PlatformWording.h"
#include "ui/kit/ViewHelpers.h"

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>
namespace Kavro {
namespace {

using Phase = PipelineLoader::Phase;

constexpr std::uint32_t maxSeed = SamplingRanges::seedMaximum;
const QString installingText = QStringLiteral("⛭ Installing model…");
const QString loadingText = QStringLiteral("Loading");

}  // namespace

void StartupController::startPreparation()
{
    parts_.defaults->set(QLatin1String(modelWasChangedKey), false);
    parts_.pipeStates->beginPreparation();

    // A new preparation; whatever an earlier one still reports is ignored from here on.
    const std::uint64_t id = ++preparationId_;
    MainPoster::post(this, [this, id] { loadModelTask(id); });
}

void StartupController::adaptGenerationDefaults()
{
    StartupTargets& generation = *parts_.targets;
    UserDefaults& defaults = *parts_.defaults;
    const QString kind = StartupScreens::generationDefaultsKind(startupModel_);
    if (defaults.stringForKey(QLatin1String(samplerModelKindKey)) != kind) {
        applyKindDefaults();
        defaults.set(QLatin1String(samplerModelKindKey), kind);
        generation.setSamplerNotice({});
        return;
    }
    // The same kind: the user's choices stay, unless the sampler cannot run on this model (the
    // LCM sampler once its LCM LoRA is gone).
    const auto runnable = ControlsPanel::samplersFor(&startupModel_, generation.lcmLoRAAttached());
    const StableDiffusionScheduler kept = generation.scheduler();
    if (runnable.empty() || std::find(runnable.begin(), runnable.end(), kept) != runnable.end()) {
        generation.setSamplerNotice({});
        return;
    }
    applyKindDefaults();
    generation.setSamplerNotice(QStringLiteral("The %1 sampler cannot run with %2 without an LCM LoRA: the sampler is %3 "
                                               "again.")
                                    .arg(samplerLabel(kept), QString::fromStdString(startupModel_.modelShortName),
                                         samplerLabel(generation.scheduler())));
}

void StartupController::applyKindDefaults()
{
    StartupTargets& generation = *parts_.targets;
    const ModelDefaults defaults = defaultsForModel(startupModel_);
    generation.setScheduler(defaults.scheduler);
    if (startupModel_.isLCM) {
        if (generation.steps() > SamplingRanges::stepsMaximum(true))
            generation.setSteps(defaults.steps);
        if (generation.guidanceScale() > SamplingRanges::guidanceMaximum(true))
            generation.setGuidanceScale(defaults.guidance);
    } else {
        // The few steps an LCM model left behind are raised; a few steps the user chose stay.
        if (generation.steps() < 5 && loadedModel_.isLCM)
            generation.setSteps(defaults.steps);
        if (generation.guidanceScale() < 3)
            generation.setGuidanceScale(defaults.guidance);
    }
    generation.setTimeStepSpacing(defaults.spacing);
}

std::shared_ptr<PipelineLoader> StartupController::preparationLoader() const
{
    PipelineLoader::Environment environment = parts_.loaderEnvironment;
    environment.eightBitProducts = parts_.targets->eightBitProducts();
    environment.device = parts_.targets->computeDevice();
    if (ProcessingUnits::offered(parts_.profile.idiom()))
        return std::make_shared<PipelineLoader>(startupModel_, parts_.targets->computeUnits(), false, maxSeed,
                                                std::move(environment));
    return std::make_shared<PipelineLoader>(startupModel_, MLComputeUnits::cpuOnly, true, maxSeed,
                                            std::move(environment));
}

bool StartupController::isModelReadyOnDisk(const ModelInfo& model, MLComputeUnits computeUnits,
                                           bool useCurrentComputeUnits) const
{
    const MLComputeUnits units = useCurrentComputeUnits ? parts_.targets->computeUnits() : computeUnits;
    const PipelineLoader loader(model, units, false, maxSeed, parts_.loaderEnvironment);
    return loader.isModelInstalled();
}

void StartupController::loadModelTask(std::uint64_t id)
{
    if (id != preparationId_)
        return;  // superseded before it started
    auto loader = preparationLoader();
    preparingFolder_ = loader->modelFolderPath();
    std::erase_if(preparing_, [](const auto& earlier) { return earlier.expired(); });
    preparing_.push_back(loader);
    parts_.pipeStates->setPipelineDownloader(loader);
    // The publisher hands over its current phase at once, then each change from the thread that
    // makes it.
    stateSubscriber_ = loader->statePublisher().subscribe(
        [this, id](const Phase& phase) { receivePreparationPhase(id, phase); });

    QFuture<std::shared_ptr<Pipeline>> preparation;
    try {
        preparation = parts_.prepare ? parts_.prepare(loader) : loader->preparePipeline({});
    } catch (...) {
        // No thread to prepare on: the preparation fails with that cause, like any other failure.
        QPromise<std::shared_ptr<Pipeline>> refused;
        preparation = refused.future();
        refused.start();
        refused.setException(std::current_exception());
        refused.finish();
    }
    // The outcome goes through the same queue as the phases, after the last of them.
    preparation.then(QtFuture::Launch::Sync, [self = self_, id](QFuture<std::shared_ptr<Pipeline>> finished) {
        std::shared_ptr<Pipeline> pipeline;
        std::exception_ptr failure;
        try {
            pipeline = finished.result();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure && !pipeline)
            failure = std::make_exception_ptr(std::runtime_error("No pipeline"));
        MainPoster::post(nullptr, [self, id, pipeline = std::move(pipeline), failure]() mutable {
            if (StartupController* controller = *self) {
                if (!failure)
                    controller->preparationSucceeded(id, std::move(pipeline));
                else
                    controller->preparationFailed(id, failure);
            } else if (pipeline && pipeline->pipeline()) {
                pipeline->pipeline()->unloadResources();
            }
        });
    });
}

void StartupController::receivePreparationPhase(std::uint64_t id, const Phase& phase)
{
    MainPoster::post(nullptr, [self = self_, id, phase] {
        if (StartupController* controller = *self; controller && id == controller->preparationId_)
            controller->applyPreparationPhase(phase);
    });
}

void StartupController::applyPreparationPhase(const Phase& phase)
{
    UserDefaults& defaults = *parts_.defaults;
    switch (phase.kind()) {
    case Phase::Kind::downloading:
        setPreparationPhase(startupModel_.modelId == "coreml-small-stable-diffusion-v0"
                                ? QStringLiteral("Downloading SD model")
                                : QStringLiteral("Downloading ") + startupModelShortName());
        setDownloadProgress(phase.fraction());
        parts_.pipeStates->applyPreparationPhase(phase);
        return;
    case Phase::Kind::uncompressing:
        parts_.pipeStates->applyPreparationPhase(phase);
        setPreparationPhase(installingText);
        setDownloadProgress(1.0);
        defaults.set(QLatin1String(alreadyDeletedOtherModelsKey), false);
        defaults.set(QLatin1String(modelWasChangedKey), false);
        return;
    case Phase::Kind::readyOnDisk:
        parts_.pipeStates->applyPreparationPhase(phase);
        setPreparationPhase(loadingText);
        setDownloadProgress(1.0);
        return;
    case Phase::Kind::loaded:
        parts_.pipeStates->applyPreparationPhase(phase);
        return;
    case Phase::Kind::undetermined:
    case Phase::Kind::waitingToDownload:
    case Phase::Kind::downloaded:
    case Phase::Kind::failed:  // the failure arrives with the preparation's outcome
        return;
    }
}

void StartupController::preparationSucceeded(std::uint64_t id, std::shared_ptr<Pipeline> pipeline)
{
    if (id != preparationId_) {
        // Superseded by a switch, a retry or a second start: its models go, and so does it.
        if (pipeline->pipeline())
            pipeline->pipeline()->unloadResources();
        return;
    }
    // The model it replaces goes only now, so a failed switch leaves it in place.
    if (previous_) {
        if (previous_->pipeline && previous_->pipeline != pipeline && previous_->pipeline->pipeline())
            previous_->pipeline->pipeline()->unloadResources();
        previous_.reset();
    }
    loadedModel_ = startupModel_;
    loadedFolder_ = preparingFolder_;
    endFirstRun();  // a loaded model of any kind
    // A folder without the image encoder cannot start from a guide image, whatever its entry
    // says: the guide image is not offered for it.
    setStartupModelSupportsEncoder(startupModel_.supportsEncoder && pipeline->canStartFromImage());
    parts_.targets->setPipeline(std::move(pipeline));
    parts_.targets->observePipelineProgress();
    parts_.targets->updateAvailableModels();
    emit pipelineStored();
}

void StartupController::preparationFailed(std::uint64_t id, const std::exception_ptr& error)
{
    std::string description = errorDescription(error);
    if (description.empty())
        description = "Unknown error";
    consoleLog("error downloading model: " + description);
    // A download the user abandoned by switching models ends here; the flag has served.
    parts_.pipeStates->preparationFailed();
    if (id != preparationId_)
        return;
    const QString text = QStringLiteral("Could not load model, error: ") + QString::fromStdString(description);
    if (previous_ && !isInstalledModelFolder(previous_->folder)) {
        // Its folder went while the other prepared (the single-model install removed it, or the
        // user deleted it): it cannot load again, so there is nothing to fall back on.
        if (previous_->pipeline && previous_->pipeline->pipeline())
            previous_->pipeline->pipeline()->unloadResources();
        if (parts_.targets->pipeline() == previous_->pipeline)
            parts_.targets->setPipeline(nullptr);
        previous_.reset();
    }
    if (previous_ && previous_->pipeline) {
        // A failed switch: the model that was working stays loaded and selected, ready to
        // generate; the install-error sheet tells what failed, and its retry names the model
        // that failed (the start-up model) and installs exactly that one.
        const ModelInfo model = previous_->model;
        previous_.reset();
        parts_.settings->defaults().set(QLatin1String(Settings::modelKey), QString::fromStdString(model.modelId));
        parts_.defaults->set(QLatin1String(startupModelIdKey), QString::fromStdString(model.modelId));
        if (startupModelId_.toStdString() != model.modelId) {
            startupModelId_ = QString::fromStdString(model.modelId);
            emit startupModelIdChanged();
        }
        setStartupModelSupportsEncoder(model.supportsEncoder);
        parts_.pipeStates->setPipelineDownloaderState(PipelineState::of(PipelineState::Kind::ready));
    } else {
        // Not a download that goes on: the status shows the failure.
        parts_.pipeStates->setPipelineDownloaderState(
            PipelineState::failed(std::make_exception_ptr(std::runtime_error(text.toStdString()))));
    }
    // The choice to download stays the user's only while the download can work: after a failed
    // one the next start asks again rather than showing this error for good.
    if (StartupScreens::isDownloadFailure(error))
        parts_.defaults->set(QLatin1String(didAcceptSDmodelDownloadKey), false);
    errorExplanation_ = StartupScreens::installErrorExplanation(error, parts_.profile.idiom());
    offersRetry_ = parts_.profile.idiom() != DeviceIdiom::desktop || StartupScreens::retryCanSucceed(error);
    setCurrentView({ViewKind::error, text});
}

void StartupController::resetPreparationState()
{
    setPreparationPhase(QString::fromUtf8(downloadingText));
    setDownloadProgress(0);
}

void StartupController::keepLoadedModelWhilePreparing()
{
    if (const auto pipeline = parts_.targets->pipeline())
        previous_ = PreviousModel{pipeline, loadedModel_, loadedFolder_};
    stateSubscriber_.cancel();
}

void StartupController::switchModel()
{
    // A model the user chose (one imported, say) ends the first run as the download offer's
    // button would: the offer must not come back over the model being loaded.
    endFirstRun();
    // The loaded model keeps working until the new one has loaded: a download that fails must
    // not leave the user without a model.
    keepLoadedModelWhilePreparing();
    parts_.pipeStates->beginPreparation();
    resetPreparationState();
    setStartupModelSupportsEncoder(startupModel_.supportsEncoder);
    setCurrentView({ViewKind::loading, {}});
    prepareStartupModel();
}

void StartupController::cancelPreparations()
{
    for (const auto& preparation : preparing_)
        if (const auto loader = preparation.lock())
            loader->cancelPreparation();
    preparing_.clear();
}

ModelInfo StartupController::betterQuantizedVariant() const
{
    // The catalogue pairs full-precision builds with their 6-bit builds; the small model, which
    // has no 6-bit build of its own, is offered the SD 2.1 base one. Any other model is offered
    // the default model. Only an entry of this device's catalogue is offered, since the retry
    // installs the selected model and a selection outside the catalogue resolves to another.
    const BuiltInCatalogue& builtIns = parts_.catalogue->builtIns();
    const std::string* variantId = nullptr;
    static const std::string smallModelVariant = "coreml-stable-diffusion-2-1-base-palettized";
    if (startupModel_.modelId == builtIns.role("smallModel").modelId) {
        variantId = &smallModelVariant;
    } else {
        const auto& from = builtIns.roleIds("sixBitFrom");
        const auto& to = builtIns.roleIds("sixBitTo");
        for (size_t i = 0; i < from.size() && i < to.size(); ++i)
            if (from[i] == startupModel_.modelId) {
                variantId = &to[i];
                break;
            }
    }
    if (variantId)
        if (const auto variant = parts_.catalogue->model(*variantId))
            return *variant;
    return parts_.catalogue->defaultModel();
}

void StartupController::setPreparationPhase(const QString& text)
{
    if (preparationPhase_ == text)
        return;
    preparationPhase_ = text;
    emit preparationPhaseChanged();
    // The progress sheet closes when the text becomes "Loading" while it is up, not for the
    // text it found when it was shown.
    if (text == loadingText && screen_ == Screen::installing)
        setShowInitialDownloadView(false);
}

void StartupController::setDownloadProgress(double value)
{
    if (downloadProgress_ == value)
        return;
    downloadProgress_ = value;
    emit downloadProgressChanged();
}

}  // namespace Kavro

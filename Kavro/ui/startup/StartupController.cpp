#include "ui/startup/StartupController.h"

#include <QPromise>

#include "core/catalogue/ModelCatalogue.h"
#include "core/common/NumberText.h"
#include "core/preparation/InstalledModelFolder.h"
#include "core/preparation/PipeStates.h"
#include "core/engine/Pipeline.h"
#include "core/catalogue/Settings.h"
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

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

StartupController::StartupController(StartupControllerParts parts, QObject* parent)
    : QObject(parent),
      parts_(std::move(parts)),
      clock_(parts_.clock ? *parts_.clock : MainClock::system()),
      thermalWatch_(*parts_.thermalSource, clock_),
      deleteOtherModelsBeforeInstall_(readBool(deleteOtherModelsBeforeInstallKey, true)),
      modelWasChanged_(readBool(modelWasChangedKey, false)),
      preparationPhase_(QString::fromUtf8(downloadingText)),
      hasSeenMinimumRequirementsAlert_(readBool(hasSeenMinimumRequirementsAlertKey, false)),
      startupModelId_(parts_.defaults->stringForKey(QLatin1String(startupModelIdKey)).value_or(QString())),
      // The model the settings resolve, so the first-run button shows the size of what it installs.
      startupModel_(parts_.settings->model()),
      startupModelSupportsEncoder_(startupModel_.supportsEncoder),
      modelDownloadAccepted_(readBool(didAcceptSDmodelDownloadKey, false))
{
    errorExplanation_ = wordedFor(parts_.profile.idiom(), QString::fromLatin1(StartupScreens::connectionAdvice));
    try {
        (void)startupModel_.downloadURL(AttentionVariant::original);
    } catch (const ModelDownloadAddressError&) {
        downloadOffered_ = false;
    }
    connect(&thermalWatch_, &ThermalWatch::heatLevelChanged, this, &StartupController::heatLevelChanged);
    connect(&thermalWatch_, &ThermalWatch::heatSeriousForTooLongChanged, this,
            &StartupController::heatSeriousForTooLongChanged);
    screen_ = screen();
}

StartupController::~StartupController()
{
    // Posted phases and outcomes of running preparations find nobody to act on.
    *self_ = nullptr;
    stateSubscriber_.cancel();
}

bool StartupController::readBool(const char* key, bool absent) const
{
    return parts_.defaults->boolForKey(QLatin1String(key)).value_or(absent);
}

void StartupController::onAppear()
{
    if (rootShown_)
        return;
    rootShown_ = true;
    if (modelDownloadAccepted_)
        prepareStartupModel();
    thermalWatch_.startThermalMonitor();
    parts_.targets->updateModels();
    screenAppeared(screen_);
}

void StartupController::prepareStartupModel()
{
    UserDefaults& defaults = *parts_.defaults;
    const bool alreadyDeletedOtherModels = readBool(alreadyDeletedOtherModelsKey, false);
    consoleLog(std::string("alreadyDeletedOtherModels: ") + boolText(alreadyDeletedOtherModels));

    const ModelInfo selected = parts_.settings->model();
    const QString selectedId = QString::fromStdString(selected.modelId);
    defaults.set(QLatin1String(startupModelIdKey), selectedId);
    if (startupModelId_ != selectedId) {
        startupModelId_ = selectedId;
        emit startupModelIdChanged();
    }
    if (selected.modelId != startupModel_.modelId) {
        setStartupModel(selected);
        consoleLog("MODEL: " + startupModel_.modelShortName);
    }

    adaptGenerationDefaults();
    setStartupModelSupportsEncoder(startupModel_.supportsEncoder);

    modelWasChanged_ = readBool(modelWasChangedKey, false);
    deleteOtherModelsBeforeInstall_ = readBool(deleteOtherModelsBeforeInstallKey, true);
    consoleLog(std::string("modelWasChanged: ") + boolText(modelWasChanged_));
    consoleLog(std::string("deleteOtherModelsBeforeInstall: ") + boolText(deleteOtherModelsBeforeInstall_));

    // A question still open from an earlier preparation is answered by this one.
    setShowSingleModelInstallAlert(false);

    // Single-model install: the first preparation after the user picked another model clears
    // the other installed models and archives, unless the new one is installed already in the
    // variant the preparation loads. The user's imported models are never removed, and nothing
    // is removed before the user has agreed to it: with the option never set, the alert asks.
    if (deleteOtherModelsBeforeInstall_ && modelWasChanged_ && !alreadyDeletedOtherModels) {
        if (!preparationLoader()->isModelInstalled()) {
            const auto items = itemsSingleModelInstallRemoves();
            if (!items.empty()
                && PanelOptions::singleModelInstallChoice(defaults) == PanelOptions::SingleModelInstall::notChosen) {
                // Whatever an earlier preparation still reports while the alert asks is ignored,
                // as once the next one has started.
                ++preparationId_;
                setShowSingleModelInstallAlert(true);
                return;  // the answer goes on with the preparation
            }
            removeOtherModels(items);
        }
    }
    startPreparation();
}

void StartupController::answerSingleModelInstall(bool enable)
{
    if (!showSingleModelInstallAlert_)
        return;
    setShowSingleModelInstallAlert(false);
    parts_.defaults->set(QLatin1String(deleteOtherModelsBeforeInstallKey), enable);
    deleteOtherModelsBeforeInstall_ = enable;
    if (enable)
        removeOtherModels(itemsSingleModelInstallRemoves());
    startPreparation();
}

std::vector<std::filesystem::path> StartupController::itemsSingleModelInstallRemoves() const
{
    // Without the stored list, nobody can tell what the user imported: nothing goes.
    if (parts_.catalogue->storedUserModelsUnreadable()) {
        consoleLog("Single Model Install: the stored model list cannot be read; no model is removed");
        return {};
    }
    // Only our own packages go: the folders and archives of built-in entries. Anything else in the
    // models folder (an imported model, listed or not, a file the user put there) stays, and so
    // does a listed user model that happens to share a built-in package's name.
    std::set<std::string> userNames;
    for (const ModelInfo& model : *parts_.catalogue->userModels())
        for (AttentionVariant variant : allAttentionVariants)
            userNames.insert(model.packageName(variant));
    std::set<std::string> ours;
    for (const ModelInfo& model : parts_.catalogue->builtIns().entries())
        for (AttentionVariant variant : allAttentionVariants) {
            const std::string name = model.packageName(variant);
            if (userNames.count(name))
                continue;
            ours.insert(name);
            ours.insert(name + ".zip");
        }
    const std::filesystem::path models = parts_.loaderEnvironment.paths.sdModelsFolder();
    std::vector<std::filesystem::path> items;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(models, error))
        if (ours.count(item.path().filename().string()))
            items.push_back(item.path());
    std::sort(items.begin(), items.end());
    return items;
}

void StartupController::removeOtherModels(const std::vector<std::filesystem::path>& items)
{
    std::string failure;
    for (const auto& item : items) {
        try {
            if (parts_.removeItem)
                parts_.removeItem(item);
            else
                removeItemIfExists(item);  // a link goes, its target stays
        } catch (const std::exception& error) {
            if (failure.empty())
                failure = error.what();
        }
    }
    parts_.defaults->set(QLatin1String(alreadyDeletedOtherModelsKey), true);
    consoleLog(failure.empty() ? std::string("DELETED ALL MODELS FROM DEVICE")
                               : "Could not delete the installed models: " + failure);
}

void StartupController::endFirstRun()
{
    if (modelDownloadAccepted_)
        return;
    setShowInitialDownloadView(false);
    setModelDownloadAccepted(true);
    parts_.defaults->set(QLatin1String(didAcceptSDmodelDownloadKey), true);
}

void StartupController::useImportedModel(const QString& modelId)
{
    if (!parts_.catalogue->model(modelId.toStdString()))
        return;
    parts_.settings->defaults().set(QLatin1String(Settings::modelKey), modelId);
    parts_.defaults->set(QLatin1String(modelWasChangedKey), true);
    setCurrentView({ViewKind::switchingModel, {}});
}

void StartupController::acceptModelDownload()
{
    if (!parts_.profile.hasOver3850MBMemory() && !hasSeenMinimumRequirementsAlert_) {
        setShowMinimumRequirementsAlert(true);
        return;
    }
    setModelDownloadAccepted(true);
    parts_.defaults->set(QLatin1String(didAcceptSDmodelDownloadKey), true);
    prepareStartupModel();
}

void StartupController::retryDownload()
{
    setModelDownloadAccepted(true);
    parts_.defaults->set(QLatin1String(didAcceptSDmodelDownloadKey), true);
    parts_.pipeStates->beginPreparation();
    keepLoadedModelWhilePreparing();
    resetPreparationState();
    // Exactly the model the button names, whatever is selected now.
    parts_.settings->defaults().set(QLatin1String(Settings::modelKey), QString::fromStdString(startupModel_.modelId));
    prepareStartupModel();
    setCurrentView({ViewKind::loading, {}});
}

void StartupController::importEndedWithoutModel()
{
    // The offer or the error it replaced; a model under way keeps its own screen.
    if (sheet() == Sheet::initialDownload || sheet() == Sheet::installError)
        setShowInitialDownloadView(true);
}

void StartupController::switchToBetterQuantizedModel()
{
    const ModelInfo variant = betterQuantizedVariant();
    parts_.settings->defaults().set(QLatin1String(Settings::modelKey), QString::fromStdString(variant.modelId));
    setStartupModel(variant);
    setStartupModelSupportsEncoder(variant.supportsEncoder);
    stateSubscriber_.cancel();
    parts_.pipeStates->setPipelineDownloaderState(PipelineState::downloading(0));
    resetPreparationState();
}

void StartupController::acknowledgeMinimumRequirements()
{
    hasSeenMinimumRequirementsAlert_ = true;
    parts_.defaults->set(QLatin1String(hasSeenMinimumRequirementsAlertKey), hasSeenMinimumRequirementsAlert_);
}

void StartupController::runAfterDelay(double seconds, std::function<void()> action)
{
    clock_.schedule(seconds, this, std::move(action));
}

}  // namespace Kavro

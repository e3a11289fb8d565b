/*
 * Collects the shared state a picker row shows and carries out the row's actions. Availability,
 * labels and status are computed at each read from a fresh snapshot, and a change in an observed
 * object reaches the view as one catch-all changed() signal. A tap becomes a decision; a proposed
 * model goes into the shared bindings and, unless it is the start-up model, raises an alert.
 * Confirming the alert stores the choice in the user defaults, announces it and, unless a pipeline
 * is loading, moves the root screen on.
 */
#include "ui/picker/ModelRowViewModel.h"

#include "core/shell/AppServices.h"
#include "core/engine/GenerationContext.h"
#include "core/preparation/ModelCache.h"
#include "core/preparation/ModelImport.h"
#include "core/shell/NetworkReachability.h"
#include "core/network/NetworkSettings.h"
#include "core/preparation/PipeStates.h"
#include "core/network/RemoteGenWSocketManager.h"
#include "core/engine/RunFlags.h"
#include "core/catalogue/Settings.h"
#include "core/preparation/WorkerModelManager.h"
#include "platform/ConsoleLog.h"
#include "platform/MainPoster.h"
#include "ui/startup/StartupController.h"

#include <QtGlobal>

namespace Kavro {

using namespace ModelRow;

ModelRowEnvironment ModelRowEnvironment::app(std::function<void()> requestFilteredModelsUpdate)
{
    AppServices& services = AppServices::shared();
    ModelRowEnvironment environment;
    environment.generation = &GenerationContext::shared();
    environment.pipeStates = &services.pipeStates();
    environment.remoteWorkerSettings = &RemoteWorkerSettings::shared();
    environment.remoteGenSettings = &RemoteGenSettings::shared();
    environment.socketManager = &RemoteGenWSocketManager::shared();
    environment.reachability = &NetworkReachability::shared();
    environment.genIsRunning = &GenIsRunning::shared();
    environment.settings = &services.settings();
    environment.installedModels = &WorkerModelManager::shared();
    environment.allModels = [&services] { return services.catalogue().allModels(); };
    environment.isModelDownloaded = [](const ModelInfo& model) { return ModelCache::shared().isModelDownloaded(model); };
    environment.installedVariants = [](const ModelInfo& model) { return ModelCache::shared().installedVariants(model); };
    environment.recordedImageSize = [&services](const ModelInfo& model, AttentionVariant variant) {
        // The Kavro:: prefix is needed: inside this class the bare name finds the member function
        // object first, which hides the free function.
        return Kavro::recordedImageSize(services.paths().sdModelsFolder() / model.packageName(variant));
    };
    environment.requestFilteredModelsUpdate = std::move(requestFilteredModelsUpdate);
    environment.idiom = services.profile().idiom();
    return environment;
}

RowFacts ModelRowEnvironment::facts() const
{
    RowFacts facts;
    facts.state = pipeStates->pipelineDownloaderState();
    if (const auto& loader = pipeStates->pipelineDownloader())
        facts.downloaderModelId = loader->model().modelId;
    facts.useRemoteGen = remoteGenSettings->useRemoteGen();
    facts.useNembaPlus = remoteGenSettings->useNembaPlus();
    facts.remoteWorkerModeIsOn = remoteWorkerSettings->remoteWorkerModeIsOn();
    // Points into the settings object instead of copying, so a RowFacts is for use at once and not
    // for keeping across later changes.
    facts.availableModelsInNemba = &remoteWorkerSettings->availableModelsInNemba();
    facts.generationIsRunning = genIsRunning->generationIsRunning();
    facts.cnIsExtractingvideoFrames = generation->cnIsExtractingvideoFrames();
    facts.siIsExtractingvideoFrames = generation->siIsExtractingvideoFrames();
    facts.isGeneratingPreprocessImage = generation->isGeneratingPreprocessImage();
    facts.computeUnits = generation->computeUnits();
    facts.socketIsConnected = socketManager->isConnected();
    facts.networkIsReachable = reachability->isConnected();
    facts.idiom = idiom;
    return facts;
}

// The receiver is also the connection context: Qt drops the connections when it is destroyed, so
// the callback may capture it. A new field in facts() needs its signal added here, or rows go on
// showing the old value.
void ModelRowEnvironment::observe(QObject* receiver, const std::function<void()>& changed) const
{
    const auto on = [&](auto* sender, auto signal) { QObject::connect(sender, signal, receiver, changed); };
    on(generation, &GenerationContext::computeUnitsChanged);
    on(generation, &GenerationContext::pipelineChanged);
    on(generation, &GenerationContext::cnIsExtractingvideoFramesChanged);
    on(generation, &GenerationContext::siIsExtractingvideoFramesChanged);
    on(generation, &GenerationContext::isGeneratingPreprocessImageChanged);
    on(pipeStates, &PipeStates::pipelineDownloaderChanged);
    on(pipeStates, &PipeStates::pipelineDownloaderStateChanged);
    on(remoteWorkerSettings, &RemoteWorkerSettings::remoteWorkerModeIsOnChanged);
    on(remoteWorkerSettings, &RemoteWorkerSettings::availableModelsInNembaChanged);
    on(remoteGenSettings, &RemoteGenSettings::useRemoteGenChanged);
    on(remoteGenSettings, &RemoteGenSettings::useNembaPlusChanged);
    on(socketManager, &RemoteGenWSocketManager::isConnectedChanged);
    on(reachability, &NetworkReachability::isConnectedChanged);
    on(genIsRunning, &GenIsRunning::generationIsRunningChanged);
    // The one sender that may be null; the row's constructor insists on the others.
    if (installedModels)
        on(installedModels, &WorkerModelManager::availableWorkerModelsChanged);
}

// Returning early on an equal value ends the echo of a two-way binding. The value is stored before
// the signal, so handlers already read the new one. The next two setters keep the same rule.
void ModelRowBindings::setModel(const QString& value)
{
    if (model_ == value)
        return;
    model_ = value;
    emit modelChanged();
}

void ModelRowBindings::setStartupModelId(const QString& value)
{
    if (startupModelId_ == value)
        return;
    startupModelId_ = value;
    emit startupModelIdChanged();
}

void ModelRowBindings::setCurrentView(int value)
{
    if (currentView_ == value)
        return;
    currentView_ = value;
    emit currentViewChanged();
}

// The row shares ownership of the environment but holds only a guarded pointer to the bindings,
// which turns null when they are destroyed; the methods below test it before use.
ModelRowViewModel::ModelRowViewModel(ModelInfo record, std::shared_ptr<const ModelRowEnvironment> environment,
                                     ModelRowBindings& bindings, QString activeModelID, QObject* parent)
    : QObject(parent),
      record_(std::move(record)),
      environment_(std::move(environment)),
      bindings_(&bindings),
      activeModelID_(std::move(activeModelID))
{
    const ModelRowEnvironment& e = *environment_;
    // Stops before the first connection if a required object is absent. What the test leaves out
    // (installedModels, installedVariants, recordedImageSize, requestFilteredModelsUpdate) is
    // optional, and each is tested where it is used.
    if (!e.generation || !e.pipeStates || !e.remoteWorkerSettings || !e.remoteGenSettings || !e.socketManager
        || !e.reachability || !e.genIsRunning || !e.settings || !e.allModels || !e.isModelDownloaded)
        qFatal("A model row was made without its shared state");
    e.observe(this, [this] { emit changed(); });
    connect(&bindings, &ModelRowBindings::startupModelIdChanged, this, &ModelRowViewModel::changed);
}

void ModelRowViewModel::setActiveModelID(const QString& id)
{
    if (activeModelID_ == id)
        return;
    activeModelID_ = id;
    emit changed();
}

bool ModelRowViewModel::installed() const { return environment_->isModelDownloaded(record_); }

QString ModelRowViewModel::resolutionText() const
{
    // The loaded model's row names the package that loaded; any other row the one it would load.
    const GenerationContext& generation = *environment_->generation;
    const auto label = [&](AttentionVariant variant, bool installed) {
        // The folder knows the size it was made at better than an entry listed before it did.
        if (installed && record_.isUserModel && environment_->recordedImageSize)
            if (const auto recorded = environment_->recordedImageSize(record_, variant))
                return resolutionLabel(double(*recorded));
        return resolutionLabel(record_, variant);
    };
    // The loaded package wins whatever the compute units say now: after they change, this row goes
    // on naming the loaded variant while the others follow the new setting.
    if (const auto loaded = generation.loadedPackage(); loaded && loaded->model.modelId == record_.modelId)
        return label(loaded->variant, true);
    const InstalledVariants installed =
        environment_->installedVariants ? environment_->installedVariants(record_) : InstalledVariants{};
    const AttentionVariant variant = packageVariant(generation.computeUnits(), record_, installed);
    return label(variant, installed.contains(variant));
}

Indicator ModelRowViewModel::indicator() const
{
    return statusIndicator(record_, installed(), activeModelID_.toStdString(), facts());
}

QString ModelRowViewModel::alertButtonLabel() const
{
    return ModelRow::alertButtonLabel(installed(), environment_->pipeStates->pipelineDownloaderState());
}

void ModelRowViewModel::setIsActive(bool value)
{
    if (isActive_ == value)
        return;
    isActive_ = value;
    emit changed();
}

void ModelRowViewModel::setShowModelNotInNembaAlert(bool value)
{
    if (showModelNotInNembaAlert_ == value)
        return;
    showModelNotInNembaAlert_ = value;
    emit changed();
}

void ModelRowViewModel::setShowDisableModelChangesPopup(bool value)
{
    if (showDisableModelChangesPopup_ == value)
        return;
    showDisableModelChangesPopup_ = value;
    emit changed();
}

// Decides from the state at the moment of the tap and returns that decision, not its outcome. A
// proposed model is picked later from the queue, and pickModel does not check the facts again.
SelectAction ModelRowViewModel::selectModel()
{
    const SelectAction action = selectModelAction(record_, installed(), facts());
    switch (action) {
    case SelectAction::proposeModel:
        MainPoster::post(this, [this] { pickModel(); });
        break;
    case SelectAction::showNotice:
        setShowDisableModelChangesPopup(true);
        break;
    case SelectAction::showNetworkPopover:
        setShowModelNotInNembaAlert(true);
        break;
    case SelectAction::reconnect:
        reconnectToNetwork();
        setShowModelNotInNembaAlert(false);
        break;
    }
    return action;
}

// The choice is written even when no alert follows: picking the start-up model again moves the
// picker back to it and leaves the stored selection alone.
void ModelRowViewModel::pickModel()
{
    if (bindings_)
        bindings_->setModel(modelVersion());
    prepareModelChangeAlert(record_);
}

// An entry that is already the start-up model raises no question. If the bindings are gone there
// is nothing to compare with, and the alert is raised.
void ModelRowViewModel::prepareModelChangeAlert(const ModelInfo& entry)
{
    if (bindings_ && QString::fromStdString(entry.modelId) == bindings_->startupModelId())
        return;
    // Texts first, flag second: by the time the alert is reported open, its title and message
    // already belong to this entry.
    composeModelChangeWarning(entry);
    showsModelChangeAlert_ = true;
    emit changed();
}

// Describes the entry passed in, which need not be the row's own record. A null catalogue snapshot
// counts as an empty list.
void ModelRowViewModel::composeModelChangeWarning(const ModelInfo& entry)
{
    const ModelListSnapshot allModels = environment_->allModels();
    const ModelChangeWarning warning = ModelRow::composeModelChangeWarning(
        entry, environment_->isModelDownloaded(entry), environment_->pipeStates->pipelineDownloaderState(),
        allModels ? *allModels : ModelList{}, environment_->idiom);
    if (warning.slowList)
        consoleLog(warning.slowList->toStdString());
    modelSwitchWarningTitle_ = warning.title;
    modelSwitchWarning_ = warning.message;
    emit changed();
}

void ModelRowViewModel::closeAlert()
{
    if (!showsModelChangeAlert_)
        return;
    showsModelChangeAlert_ = false;
    emit changed();
}

// Works from the picker's current choice, not from record_. The alert closes first, so it goes
// away even when missing bindings, a missing catalogue or an unmatched version ends the method
// with nothing stored.
void ModelRowViewModel::switchToSelectedModel()
{
    closeAlert();
    if (!bindings_)
        return;
    const std::string choice = bindings_->model().toStdString();
    const ModelListSnapshot allModels = environment_->allModels();
    if (!allModels)
        return;
    const ModelInfo* entry = nullptr;
    for (const ModelInfo& model : *allModels)
        if (model.modelVersion == choice) {
            // Points into the list, so the local snapshot has to live until applyModelSelection is
            // done. If two entries share a version, the first wins.
            entry = &model;
            break;
        }
    if (!entry)
        return;
    applyModelSelection(*entry);
    // Read after the selection, since applyModelSelection may just have told the same PipeStates
    // about a new model. While the state is loading, the selection stays stored but the current
    // view is left as it is.
    if (environment_->pipeStates->pipelineDownloaderState().kind() == PipelineState::Kind::loading)
        return;
    // Tested again because the handlers of selectionStored have run since the first test.
    if (bindings_)
        bindings_->setCurrentView(ModelRowBindings::switchingModelView);
}

// Compares with the start-up model, not with the last stored choice. If a is the start-up model,
// choosing b stores b and sets the changed flag to true; choosing a afterwards stores a and sets
// it back to false. Without bindings the start-up id is empty, so an entry with an id counts as a
// change.
void ModelRowViewModel::applyModelSelection(const ModelInfo& entry)
{
    UserDefaults& defaults = environment_->settings->defaults();
    const QString startupModelId = bindings_ ? bindings_->startupModelId() : QString();
    const QString entryId = QString::fromStdString(entry.modelId);
    consoleLog("Selected model " + entry.modelShortName);
    consoleLog("startupModelId: " + startupModelId.toStdString());
    if (entryId != startupModelId) {
        // The preparation about to be interrupted fails; the start-up view takes that failure as
        // this cancellation.
        environment_->pipeStates->modelSelected(entryId);
        defaults.set(QString::fromLatin1(StartupController::modelWasChangedKey), true);
        consoleLog("model did change");
    } else {
        defaults.set(QString::fromLatin1(StartupController::modelWasChangedKey), false);
        // Cleared only on this path; choosing a different model leaves the stored value as it was.
        defaults.set(QString::fromLatin1(StartupController::alreadyDeletedOtherModelsKey), false);
        consoleLog("model did not change");
    }
    // Has to precede selectionStored: the list answers that signal by reading the selected id back
    // from the settings, and would otherwise mark the old model.
    defaults.set(QString::fromLatin1(Settings::modelKey), entryId);
    environment_->generation->refreshOutputSizeSettings();
    emit selectionStored();
}

// Undoes pickModel: the picker returns to the stored selection, which proposing a model never
// touched.
void ModelRowViewModel::cancelModelChange()
{
    closeAlert();
    if (bindings_)
        bindings_->setModel(QString::fromStdString(environment_->settings->model().modelVersion));
}

void ModelRowViewModel::connectAndDismiss()
{
    reconnectToNetwork();
    setShowModelNotInNembaAlert(false);
}

void ModelRowViewModel::reconnectToNetwork()
{
    // Posted with the client as context: the request stands even when the list redraws first.
    RemoteGenWSocketManager* client = environment_->socketManager;
    MainPoster::post(client, [client] { client->openSocket(); });
}

// Captures the shared environment and not the row, so the environment stays alive for the posted
// call even if the row is deleted first.
void ModelRowViewModel::removeMissingModel()
{
    auto environment = environment_;
    MainPoster::post(nullptr, [environment] {
        if (environment->requestFilteredModelsUpdate)
            environment->requestFilteredModelsUpdate();
    });
}

void ModelRowViewModel::requestFilteredModelsUpdate()
{
    if (environment_->requestFilteredModelsUpdate)
        environment_->requestFilteredModelsUpdate();
}

}  // namespace Kavro

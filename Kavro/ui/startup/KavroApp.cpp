#include "ui/startup/KavroApp.h"
#include "core/common/BackgroundWork.h"
#include "core/shell/AppDelegate.h"
#include "core/shell/AppServices.h"
#include "core/catalogue/FilteredModels.h"
#include "core/shell/GalleryStore.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/ImageSlots.h"
#include "core/engine/LastResultFile.h"
#include "core/engine/PrecisionCheckWatch.h"
#include "core/catalogue/ModelCatalogue.h"
#include "core/shell/NetworkReachability.h"
#include "core/network/NetworkSettings.h"
#include "core/preparation/ModelImport.h"
#include "core/preparation/PipeStates.h"
#include "core/network/RemoteGenWSocketManager.h"
#include "core/engine/ResultStores.h"
#include "core/engine/RunFlags.h"
#include "core/preparation/WorkerModelManager.h"
#include "platform/DedicatedThreads.h"
#include "platform/MainPoster.h"
#include "ui/startup/AppStartupTargets.h"
#include "ui/main/GenerateAction.h"
#include "ui/main/MainScreenViewModel.h"
#include "ui/picker/ModelImportViewModel.h"
#include "ui/kit/FileDialogPlaces.h"
#include "ui/kit/PlatformSeams.h"
#include "ui/result/ResultPaneViewModel.h"
#include "ui/library/SettingsRestorer.h"

#include <QDeadlineTimer>
#include <QVariant>

#include <algorithm>

namespace Kavro {
namespace {

constexpr const char* appProperty = "kavroApp";

QString className(const QObject& object)
{
    return QString::fromLatin1(object.metaObject()->className()).section(QStringLiteral("::"), -1);
}

}  // namespace

KavroApp::KavroApp(KavroAppParts parts, QObject* parent)
    : QObject(parent), parts_(std::move(parts)), services_(parts_.services ? *parts_.services : AppServices::shared())
{
    if (!parts_.memoryPressure)
        parts_.memoryPressure = std::make_unique<PsiMemoryPressureSource>();
    if (!parts_.textEditing)
        parts_.textEditing = std::make_shared<InputMethodTextEditing>();
    delegate_ = std::make_unique<AppDelegate>(*parts_.memoryPressure, services_.notificationCenter());
    // The file dialogs start where the user last was, across runs.
    FileDialogPlaces::useDefaults(&services_.defaults());
}

KavroApp::~KavroApp()
{
    FileDialogPlaces::useDefaults(nullptr);
    // A check that ends after this app must not ask its catalogue for the model's name.
    if (namesCheckedModels_)
        PrecisionCheckWatch::shared().setModelNamer({});
    // The screen and the controller go before the objects they follow.
    modelImport_.reset();
    generateAction_.reset();
    resultPane_.reset();
    mainScreen_.reset();
    loadingView_.reset();
    delegate_.reset();
}

template <class T>
T* KavroApp::obtain(const std::function<T&()>& source, T& (*shared)())
{
    T& object = source ? source() : shared();
    creationOrder_ << className(object);
    return &object;
}

const KavroApp::SharedObjects& KavroApp::sharedObjects()
{
    if (shared_)
        return *shared_;
    const SharedObjectSources& from = parts_.sources;
    auto* reachability = obtain(from.reachability, &NetworkReachability::shared);
    auto* pipeStates = obtain(from.pipeStates, &PipeStates::shared);
    FilteredModels& filtered = from.filteredModels ? from.filteredModels() : services_.filteredModels();
    creationOrder_ << className(filtered);
    auto* remoteGenSettings = obtain(from.remoteGenSettings, &RemoteGenSettings::shared);
    auto* remoteWorkerSettings = obtain(from.remoteWorkerSettings, &RemoteWorkerSettings::shared);
    auto* viewModel = obtain(from.viewModel, &ItemViewModel::shared);
    animationBatch_ = std::make_unique<AnimationBatch>();
    animationBatch_->setAnimationBatchState(AnimationBatchState::standBy);
    creationOrder_ << className(*animationBatch_);
    auto* generation = obtain(from.generation, &GenerationContext::shared);
    auto* workerModelManager = obtain(from.workerModelManager, &WorkerModelManager::shared);
    auto* toolState = obtain(from.toolState, &ToolState::shared);
    shared_ = std::make_unique<SharedObjects>(SharedObjects{reachability, pipeStates, &filtered, remoteGenSettings,
                                                           remoteWorkerSettings, viewModel, animationBatch_.get(),
                                                           generation, workerModelManager, toolState});
    return *shared_;
}

KavroApp::Root KavroApp::rootView()
{
    const SharedObjects& shared = sharedObjects();
    if (!loadingView_) {
        if (!parts_.thermal)
            parts_.thermal = std::make_unique<SysfsThermalSource>();
        FilteredModels* filtered = shared.filteredModels;
        targets_ = std::make_unique<AppStartupTargets>(*shared.generation, *shared.workerModelManager,
                                                       [filtered] { filtered->updateModels(); },
                                                       [services = &services_] { return services->computeDevices(); });
        loadingView_ = std::make_unique<StartupController>(StartupControllerParts{
            &services_.defaults(), &services_.settings(), &services_.catalogue(), services_.profile(),
            services_.loaderEnvironment(), shared.pipeStates, targets_.get(), parts_.thermal.get(), parts_.clock,
            parts_.prepare});
        creationOrder_ << className(*loadingView_);
        socketManager_ = obtain(parts_.sources.socketManager, &RemoteGenWSocketManager::shared);
        genIsRunning_ = obtain(parts_.sources.genIsRunning, &GenIsRunning::shared);
        observeMemoryWarnings(services_.notificationCenter(), loadingView_.get());

        MainScreenViewModel::Parts screenParts;
        screenParts.defaults = &services_.defaults();
        screenParts.pipeStates = shared.pipeStates;
        screenParts.genIsRunning = genIsRunning_;
        screenParts.textEditing = parts_.textEditing.get();
        screenParts.hasOver3850MBMemory = services_.profile().hasOver3850MBMemory();
        screenParts.smallModelId = QString::fromStdString(services_.catalogue().builtIns().role("smallModel").modelId);
        mainScreen_ = std::make_unique<MainScreenViewModel>(screenParts);
        bindMainScreen(*loadingView_, *mainScreen_);
        // The pickers the controls panel makes reach the import through it.
        modelImport();
    }
    return {loadingView_.get(), socketManager_, mainScreen_.get(), genIsRunning_};
}

ResultPaneViewModel* KavroApp::resultPane()
{
    if (!resultPane_) {
        const SharedObjectSources& from = parts_.sources;
        ResultPaneViewModel::Parts pane;
        pane.generation = sharedObjects().generation;
        pane.imageSlots = from.imageSlots ? &from.imageSlots() : &ImageSlots::shared();
        pane.lastGeneration = from.lastGeneration ? &from.lastGeneration() : &LastGeneration::shared();
        pane.batchResults = from.batchResults ? &from.batchResults() : &BatchResults::shared();
        pane.defaults = &services_.defaults();
        pane.textEditing = parts_.textEditing.get();
        // The pane says when a run waits for a model's first check on this computer, by the name
        // the user knows the model by.
        PrecisionCheckWatch::observeRuntime();
        ModelCatalogue* catalogue = &services_.catalogue();
        const std::filesystem::path bundled = services_.paths().bundledModelsFolder();
        const std::filesystem::path decisions = services_.paths().bundledModelDecisionsFolder();
        PrecisionCheckWatch::shared().setModelNamer([catalogue, bundled, decisions](const std::filesystem::path& folder) {
            // The safety filter and the upscalers are Kavro's own, not a model the user chose.
            for (const auto& own : {bundled, decisions})
                if (!own.empty() && folder.lexically_normal() == own.lexically_normal())
                    return QStringLiteral("Kavro");
            const std::string name = folder.filename().string();
            if (const ModelListSnapshot models = catalogue->allModels())
                for (const ModelInfo& model : *models)
                    for (AttentionVariant variant : allAttentionVariants)
                        if (model.packageName(variant) == name)
                            return QString::fromStdString(model.modelShortName);
            return QString();
        });
        namesCheckedModels_ = true;
        pane.precisionCheck = &PrecisionCheckWatch::shared();
        resultPane_ = std::make_unique<ResultPaneViewModel>(pane);
        // The last result comes back after a restart.
        LastResultFile::keep(*pane.imageSlots, services_.paths().applicationSupport() / "LastResult.png",
                             resultPane_.get());
        resultPane_->showKeptResult();
        bindResultPane(*rootView().loadingView, *resultPane_);
    }
    return resultPane_.get();
}

GenerateAction* KavroApp::generateAction()
{
    if (!generateAction_) {
        ResultPaneViewModel::Parts pane = resultPane()->parts();
        generateAction_ = std::make_unique<GenerateAction>(GenerateAction::Parts{
            pane.generation, rootView().genIsRunning, pane.lastGeneration, pane.imageSlots, nullptr, {}, {}});
    }
    return generateAction_.get();
}

ModelImportViewModel* KavroApp::modelImport()
{
    if (!modelImport_) {
        modelImport_ = std::make_unique<ModelImportViewModel>(ModelImportViewModel::appParts(*this));
        ModelImportViewModel::setAppInstance(modelImport_.get());
    }
    return modelImport_.get();
}

SettingsRestorer* KavroApp::recipeRestorer()
{
    if (!recipeRestorer_) {
        // This app's stores, not the process's: a window's recipe changes that window's settings.
        const SharedObjects& shared = sharedObjects();
        const ResultPaneViewModel::Parts& pane = resultPane()->parts();
        SettingsRestorer::Parts parts = SettingsRestorer::Parts::ofServices(services_);
        parts.generation = shared.generation;
        parts.lastGeneration = pane.lastGeneration;
        parts.imageSlots = pane.imageSlots;
        parts.batchResults = pane.batchResults;
        parts.jobSettings = &JobSettings::shared();
        parts.toolState = shared.toolState;
        parts.canvasResults = &CanvasResults::shared();
        parts.animationBatch = shared.animationBatch;
        parts.itemViewModel = shared.viewModel;
        parts.remoteWorkerSettings = shared.remoteWorkerSettings;
        parts.genIsRunning = rootView().genIsRunning;
        recipeRestorer_ = std::make_unique<SettingsRestorer>(std::move(parts));
    }
    return recipeRestorer_.get();
}

bool KavroApp::endBackgroundWork(std::chrono::milliseconds bound)
{
    const QDeadlineTimer deadline(bound);
    MainPoster::beginShutdown();
    // Every piece of work that can stop early is told to: runs, upscales, preparations (whose
    // downloads also need their transfer cancelled), and whatever else registered its token.
    BackgroundWork::cancelAll();
    if (loadingView_)
        loadingView_->cancelPreparations();
    if (shared_)
        shared_->generation->cancelRuns();
    cancelModelImports();
    // Then the dedicated threads and every pool the app starts work on are waited for.
    return BackgroundWork::waitForAll(deadline);
}

void bindResultPane(StartupController& controller, ResultPaneViewModel& pane)
{
    StartupController* from = &controller;
    ResultPaneViewModel* to = &pane;
    const auto copy = [from, to] {
        to->setHeatLevel(from->heatLevel());
        to->setHeatSeriousForTooLong(from->heatSeriousForTooLong());
        to->setStartupModelSupportsEncoder(from->startupModelSupportsEncoder());
    };
    copy();
    QObject::connect(from, &StartupController::heatLevelChanged, to, copy);
    QObject::connect(from, &StartupController::heatSeriousForTooLongChanged, to, copy);
    QObject::connect(from, &StartupController::startupModelSupportsEncoderChanged, to, copy);
}

KavroApp* KavroApp::of(const QObject& engine)
{
    return qobject_cast<KavroApp*>(engine.property(appProperty).value<QObject*>());
}

void KavroApp::installOn(QObject& engine) { engine.setProperty(appProperty, QVariant::fromValue(static_cast<QObject*>(this))); }

void bindMainScreen(StartupController& controller, MainScreenViewModel& screen)
{
    StartupController* from = &controller;
    MainScreenViewModel* to = &screen;
    const auto copyStatus = [from, to] {
        to->setCurrentView(int(from->currentViewKind()));
        to->setHeatLevel(from->heatLevel());
        to->setHeatSeriousForTooLong(from->heatSeriousForTooLong());
        to->setModelDownloadAccepted(from->modelDownloadAccepted());
        to->setImportLeads(from->importLeads());
        to->setStartupModelId(from->startupModelId());
        to->setStartupModelShortName(from->startupModelShortName());
        to->setStartupModelZipWeight(from->startupModelZipWeight());
        to->setStartupModelSupportsEncoder(from->startupModelSupportsEncoder());
    };
    const auto copyInitialDownloadView = [from, to] {
        if (to->showInitialDownloadView() != from->showInitialDownloadView())
            to->setShowInitialDownloadView(from->showInitialDownloadView());
    };
    const auto copyMinimumRequirementsAlert = [from, to] {
        if (to->showMinimumRequirementsAlert() != from->showMinimumRequirementsAlert())
            to->setShowMinimumRequirementsAlert(from->showMinimumRequirementsAlert());
    };
    copyStatus();
    copyInitialDownloadView();
    copyMinimumRequirementsAlert();
    for (const auto signal : {&StartupController::currentViewChanged, &StartupController::heatLevelChanged,
                              &StartupController::heatSeriousForTooLongChanged,
                              &StartupController::modelDownloadAcceptedChanged,
                              &StartupController::startupModelIdChanged, &StartupController::startupModelChanged,
                              &StartupController::startupModelSupportsEncoderChanged})
        QObject::connect(from, signal, to, copyStatus);
    QObject::connect(from, &StartupController::showInitialDownloadViewChanged, to, copyInitialDownloadView);
    QObject::connect(from, &StartupController::showMinimumRequirementsAlertChanged, to, copyMinimumRequirementsAlert);

    // What the screen and the panels it opens ask of the start-up state: a model switch through
    // `currentView`, the current sheet, the warning, a heat check.
    QObject::connect(to, &MainScreenViewModel::statusChanged, from, [from, to] {
        if (to->currentView() != int(from->currentViewKind()))
            from->setCurrentViewKind(StartupController::ViewKind(to->currentView()));
    });
    QObject::connect(to, &MainScreenViewModel::showInitialDownloadViewChanged, from,
                     [from, to] { from->setShowInitialDownloadView(to->showInitialDownloadView()); });
    QObject::connect(to, &MainScreenViewModel::showMinimumRequirementsAlertChanged, from,
                     [from, to] { from->setShowMinimumRequirementsAlert(to->showMinimumRequirementsAlert()); });
    QObject::connect(to, &MainScreenViewModel::checkHeatLevelRequested, from, [from] { from->checkHeatLevel(); });
}

}  // namespace Kavro

#pragma once

// ui/startup: the program and its start-up. The application object, the start-up controller with
// its targets, the intro logo, the thermal watch, the display guard and the settled-exit aid.
//
// The application: it owns the shared state objects for the whole run, each obtained once and in
// a fixed order (obtaining them starts reachability, loads the gallery, restores the generation
// settings and scans the installed models), and builds the window's content once: the start-up
// controller, the socket client (created, not connected) and the main screen's view model.
// Memory warnings are only reported. The objects outlive every engine that shows them.

#include "platform/MainClock.h"
#include "platform/MemoryPressureSource.h"
#include "platform/ThermalSource.h"
#include "ui/startup/StartupController.h"

#include <QObject>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace Kavro {

class AnimationBatch;
class AppDelegate;
class AppServices;
class AppStartupTargets;
class BatchResults;
class GenerateAction;
class ImageSlots;
class LastGeneration;
class ResultPaneViewModel;
class FilteredModels;
class GenIsRunning;
class GenerationContext;
class ItemViewModel;
class MainScreenViewModel;
class ModelImportViewModel;
class NetworkReachability;
class PipeStates;
class RemoteGenSettings;
class RemoteGenWSocketManager;
class RemoteWorkerSettings;
class SettingsRestorer;
class TextEditing;
class ToolState;
class WorkerModelManager;

// Where the shared objects come from; an empty source means the type's shared instance. Each
// source is called at most once.
struct SharedObjectSources {
    std::function<NetworkReachability&()> reachability;
    std::function<PipeStates&()> pipeStates;
    // Empty: the services' own; it has no shared accessor.
    std::function<FilteredModels&()> filteredModels;
    std::function<RemoteGenSettings&()> remoteGenSettings;
    std::function<RemoteWorkerSettings&()> remoteWorkerSettings;
    std::function<ItemViewModel&()> viewModel;
    std::function<GenerationContext&()> generation;
    std::function<WorkerModelManager&()> workerModelManager;
    std::function<ToolState&()> toolState;
    std::function<GenIsRunning&()> genIsRunning;
    // The render network's socket client; created here, connected by nothing of the start-up.
    std::function<RemoteGenWSocketManager&()> socketManager;
    // The result pane's stores: the last image's values, the image slots and the batch.
    std::function<LastGeneration&()> lastGeneration;
    std::function<ImageSlots&()> imageSlots;
    std::function<BatchResults&()> batchResults;
};

struct KavroAppParts {
    AppServices* services = nullptr;                       // null: AppServices::shared()
    SharedObjectSources sources;
    std::unique_ptr<MemoryPressureSource> memoryPressure;  // empty: the kernel's memory pressure
    std::unique_ptr<ThermalSource> thermal;                // empty: the thermal zones
    std::shared_ptr<TextEditing> textEditing;              // empty: the input method
    MainClock* clock = nullptr;                            // null: the system clock
    // How preparations run; empty: the loader's own (see StartupControllerParts).
    decltype(StartupControllerParts::prepare) prepare;
};

class KavroApp : public QObject {
    Q_OBJECT
public:
    // The shared objects, in the order they are obtained.
    struct SharedObjects {
        NetworkReachability* reachability;
        PipeStates* pipeStates;
        FilteredModels* filteredModels;
        RemoteGenSettings* remoteGenSettings;
        RemoteWorkerSettings* remoteWorkerSettings;
        ItemViewModel* viewModel;
        AnimationBatch* animationBatch;
        GenerationContext* generation;
        WorkerModelManager* workerModelManager;
        ToolState* toolState;
    };

    // The window's content.
    struct Root {
        StartupController* loadingView;
        RemoteGenWSocketManager* socketManager;
        MainScreenViewModel* mainScreen;
        GenIsRunning* genIsRunning;
    };

    // Installs the delegate and the memory-warning source; obtains none of the shared objects.
    explicit KavroApp(KavroAppParts parts = {}, QObject* parent = nullptr);
    ~KavroApp() override;

    AppServices& services() { return services_; }
    // Obtains the objects on the first call, in field order; later calls hand out the same ones.
    const SharedObjects& sharedObjects();
    // Class names of the objects in the order they were obtained, the window's content included.
    const QStringList& creationOrder() const { return creationOrder_; }
    // Builds the window's content. It may be built again; every object stays the same.
    Root rootView();
    // The result pane's view model and the generate action, built on first use and kept for the
    // whole run (the main screen is rebuilt after a model switch; what it shows is not).
    ResultPaneViewModel* resultPane();
    GenerateAction* generateAction();
    // The import of a user's checkpoint, built on first use and kept for the whole run, so an
    // import goes on when the sheet that started it closes.
    ModelImportViewModel* modelImport();
    // Applies the recipes opened, dropped or pasted on the window to this app's settings, built on
    // first use.
    SettingsRestorer* recipeRestorer();

    // The way out once the event loop has ended: from here on nothing is posted to the main
    // thread; everything registered with BackgroundWork (runs, upscales, preparations, unpacks)
    // and the model imports are asked to stop, and the dedicated threads and the pools are waited
    // for until `bound` has passed. True when all of them have ended, so the objects they use may go.
    bool endBackgroundWork(std::chrono::milliseconds bound);

    // The app installed on an engine by the main window, or null.
    static KavroApp* of(const QObject& engine);
    void installOn(QObject& engine);

private:
    template <class T>
    T* obtain(const std::function<T&()>& source, T& (*shared)());

    KavroAppParts parts_;
    AppServices& services_;
    std::unique_ptr<AppDelegate> delegate_;
    std::unique_ptr<SharedObjects> shared_;
    std::unique_ptr<AnimationBatch> animationBatch_;
    std::unique_ptr<AppStartupTargets> targets_;
    std::unique_ptr<StartupController> loadingView_;
    RemoteGenWSocketManager* socketManager_ = nullptr;
    GenIsRunning* genIsRunning_ = nullptr;
    std::unique_ptr<MainScreenViewModel> mainScreen_;
    std::unique_ptr<ResultPaneViewModel> resultPane_;
    // The process's precision-check watch names models by this app's catalogue.
    bool namesCheckedModels_ = false;
    std::unique_ptr<GenerateAction> generateAction_;
    std::unique_ptr<ModelImportViewModel> modelImport_;
    std::unique_ptr<SettingsRestorer> recipeRestorer_;
    QStringList creationOrder_;
};

// Keeps the main screen's inputs equal to the start-up state and answers its requests: the sheet
// and warning flags go both ways, the heat notice runs the controller's heat check.
void bindMainScreen(StartupController& controller, MainScreenViewModel& screen);
// Keeps the result pane's heat and guide-image inputs equal to the start-up state.
void bindResultPane(StartupController& controller, ResultPaneViewModel& pane);

}  // namespace Kavro

/*
 * Checks that the app's objects are created once, in a fixed order, and connected to one another.
 * The app asks a set of test parts for its shared objects and its root; QML, the main screen, the
 * start-up controller and the memory source must then all work on those same instances. Identity
 * is compared by address, and state is changed on one side and read on the other. Work posted to
 * the main queue has to be drained before its effects are checked.
 */
#include "ui/startup/KavroApp.h"

#include "core/catalogue/FilteredModels.h"
#include "core/shell/GalleryStore.h"
#include "core/engine/GenerationContext.h"
#include "core/preparation/ModelCache.h"
#include "core/shell/NetworkReachability.h"
#include "core/network/NetworkSettings.h"
#include "core/preparation/PipeStates.h"
#include "core/network/RemoteGenWSocketManager.h"
#include "core/engine/ResultStores.h"
#include "core/engine/RunFlags.h"
#include "core/preparation/WorkerModelManager.h"
#include "ui/startup/AppStartupTargets.h"
#include "ui/main/MainScreenViewModel.h"
#include "ui/main/MainWindow.h"
#include "ui/kit/ScreenKit.h"
#include "ui/startup/SettledExit.h"

#include "testsupport/AppObjects.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <gtest/gtest.h>

using namespace Kavro;
using ViewKind = StartupController::ViewKind;

TEST(ShellWiring, ObtainsEachSharedObjectOnceInTheAppsOrder)
{
    // Declared before the app, and so destroyed after it, because the app works with objects these
    // parts supply.
    testsupport::AppObjects objects;
    KavroApp app(objects.appParts());
    EXPECT_TRUE(objects.made.empty()) << "creating the app obtains nothing";

    const KavroApp::SharedObjects& first = app.sharedObjects();
    const KavroApp::Root root = app.rootView();
    // The parts record eleven names. The app's own list has thirteen, because AnimationBatch and
    // StartupController do not pass through the parts, yet their places in the order are checked
    // as well.
    const std::vector<std::string> order = {
        "NetworkReachability", "PipeStates", "FilteredModels", "RemoteGenSettings", "RemoteWorkerSettings", "ItemViewModel",
        "GenerationContext", "WorkerModelManager", "ToolState", "RemoteGenWSocketManager", "GenIsRunning"};
    EXPECT_EQ(objects.made, order);
    EXPECT_EQ(app.creationOrder(),
              QStringList({"NetworkReachability", "PipeStates", "FilteredModels", "RemoteGenSettings", "RemoteWorkerSettings",
                           "ItemViewModel", "AnimationBatch", "GenerationContext", "WorkerModelManager", "ToolState",
                           "StartupController", "RemoteGenWSocketManager", "GenIsRunning"}));
    EXPECT_EQ(first.animationBatch->animationBatchState(), AnimationBatchState::standBy);
    EXPECT_FALSE(root.socketManager->isConnected());

    // Building the window's content again makes nothing new.
    const KavroApp::Root again = app.rootView();
    // Equal addresses show that the second call returned the same set and not an equal copy.
    EXPECT_EQ(&app.sharedObjects(), &first);
    EXPECT_EQ(again.loadingView, root.loadingView);
    EXPECT_EQ(again.socketManager, root.socketManager);
    EXPECT_EQ(again.mainScreen, root.mainScreen);
    EXPECT_EQ(objects.made, order);
}

TEST(ShellWiring, QmlIsHandedTheAppsOwnObjects)
{
    testsupport::AppObjects objects;
    KavroApp app(objects.appParts());
    const KavroApp::Root root = app.rootView();
    const KavroApp::SharedObjects& shared = app.sharedObjects();

    // Runs twice with a fresh engine, whose destruction ends each round. If the first engine took
    // ownership of the objects and deleted them, the second round would meet dangling pointers.
    for (int engineRun = 0; engineRun < 2; ++engineRun) {
        QQmlEngine engine;
        ScreenKit::install(engine);
        installAppObjects(engine, app);
        QQmlComponent component(&engine);
        // The QML array and the expected vector below are matched by index, so an object added to
        // one must go in the same place in the other.
        component.setData(R"(
            import QtQml
            import Kavro
            QtObject {
                property var objects: [NetworkReachability, PipeStates, FilteredModels, RemoteGenSettings, RemoteWorkerSettings,
                                       ItemViewModel, AnimationBatch, GenerationContext, WorkerModelManager,
                                       ToolState, StartupController, RemoteGenWSocketManager, GenIsRunning, MainScreen]
            })",
                          QUrl());
        std::unique_ptr<QObject> probe(component.create());
        ASSERT_TRUE(probe) << component.errorString().toStdString();
        const QVariantList handed = probe->property("objects").toList();
        const std::vector<QObject*> expected = {
            shared.reachability, shared.pipeStates, shared.filteredModels, shared.remoteGenSettings, shared.remoteWorkerSettings,
            shared.viewModel, shared.animationBatch, shared.generation, shared.workerModelManager, shared.toolState,
            root.loadingView, root.socketManager, root.genIsRunning, root.mainScreen};
        // Stops here on a mismatch, because the loop below indexes both lists by the length of
        // one.
        ASSERT_EQ(handed.size(), qsizetype(expected.size()));
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(handed[qsizetype(i)].value<QObject*>(), expected[i]) << "engine " << engineRun << ", object " << i;
    }
    // The engines are gone; the objects are not.
    EXPECT_EQ(app.sharedObjects().pipeStates, &objects.services.pipeStates());
    EXPECT_EQ(app.rootView().loadingView->currentViewKind(), ViewKind::loading);
}

TEST(ShellWiring, OneMemoryWarningPrintsTwoLinesAndChangesNothing)
{
    testsupport::AppObjects objects;
    KavroApp app(objects.appParts());
    StartupController& controller = *app.rootView().loadingView;
    // Lets start-up work finish before the console is captured, so that the two warning lines are
    // the whole output.
    testsupport::runMainQueueUntilIdle();
    testsupport::CapturedConsole console;
    objects.memoryPressure->warn();
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(console.lines(), std::vector<std::string>(2, "Low memory warning received!"));
    EXPECT_EQ(controller.currentViewKind(), ViewKind::loading);
    EXPECT_FALSE(controller.showInitialDownloadView());
}

// The main screen follows the start-up state and sends its requests back.
TEST(ShellWiring, TheMainScreenFollowsAndDrivesTheStartupState)
{
    testsupport::AppObjects objects(testsupport::fixedProfile(DeviceIdiom::phone, 3'000'000'000ULL));
    KavroApp app(objects.appParts());
    const KavroApp::Root root = app.rootView();
    StartupController& controller = *root.loadingView;
    MainScreenViewModel& screen = *root.mainScreen;

    // The screen exposes the view kind as a plain int, hence the casts here and below.
    EXPECT_EQ(screen.currentView(), int(ViewKind::loading));
    EXPECT_EQ(screen.startupModelId(), controller.startupModelId());
    EXPECT_EQ(screen.startupModelShortName(), controller.startupModelShortName());
    EXPECT_EQ(screen.startupModelZipWeight(), controller.startupModelZipWeight());
    EXPECT_EQ(screen.statusElementName(), QStringLiteral("downloadButton"));
    EXPECT_TRUE(screen.downloadingLabel().endsWith(controller.startupModelShortName()));

    // The flag is driven both ways: set on the controller and read on the screen, then cleared on
    // the screen and read on the controller. No queue is drained in between, so both directions
    // have to take effect at once.
    controller.setShowInitialDownloadView(true);
    EXPECT_TRUE(screen.showInitialDownloadView());
    screen.setShowInitialDownloadView(false);
    EXPECT_FALSE(controller.showInitialDownloadView()) << "a sheet closed from the screen";
    screen.retryInstallTapped();
    EXPECT_TRUE(controller.showInitialDownloadView()) << "the installation-error button opens the sheet at once";
    screen.setShowMinimumRequirementsAlert(true);
    EXPECT_TRUE(controller.showMinimumRequirementsAlert());

    // Setting the state alone tells nobody. The tap makes the controller read it, and critical
    // becomes level 3, which the screen then shows as well.
    objects.thermal->state = ThermalState::critical;
    screen.heatNoticeTapped();
    EXPECT_EQ(controller.heatLevel(), 3) << "the heat notice runs the controller's check";
    EXPECT_TRUE(screen.heatSeriousForTooLong());
    EXPECT_EQ(screen.heatLevel(), 3);

    // The controls panel and the model list switch models through the screen's currentView.
    screen.setCurrentView(int(ViewKind::switchingModel));
    EXPECT_EQ(controller.currentViewKind(), ViewKind::switchingModel);
    // The controller's view carries a kind and a text, while the screen passes on just the kind.
    // If the screen wrote its int back when it followed this change, the error text could be lost,
    // which the last check would notice.
    controller.setCurrentView({ViewKind::error, QStringLiteral("Could not load model, error: x")});
    EXPECT_EQ(screen.currentView(), int(ViewKind::error));
    EXPECT_EQ(controller.errorText(), QStringLiteral("Could not load model, error: x")) << "the text survives";
}

// The controller's targets in the app: the hub's settings and pipeline, and a rescan that also
// forgets every installed answer.
TEST(ShellWiring, StartupTargetsReachTheHubAndTheInstalledModels)
{
    testsupport::AppObjects objects;
    KavroApp app(objects.appParts());
    const KavroApp::SharedObjects& shared = app.sharedObjects();
    testsupport::runMainQueueUntilIdle();
    int filterUpdates = 0;
    // The callback stands in for the filter update, so its counter shows that updateModels()
    // reaches it.
    AppStartupTargets targets(*shared.generation, *shared.workerModelManager, [&] { ++filterUpdates; });

    targets.setSteps(3);
    targets.setGuidanceScale(1.015f);
    targets.setScheduler(StableDiffusionScheduler::lcmScheduler);
    targets.setTimeStepSpacing(TimeStepSpacing::karras);
    // Steps go in as an integer and are held as a float. Exact comparison works here because 3 has
    // an exact float form and 1.015f is the same literal on both sides.
    EXPECT_EQ(shared.generation->steps(), 3.0f);
    EXPECT_EQ(shared.generation->guidanceScale(), 1.015f);
    EXPECT_EQ(shared.generation->scheduler(), StableDiffusionScheduler::lcmScheduler);
    EXPECT_EQ(shared.generation->timeStepSpacing(), TimeStepSpacing::karras);
    EXPECT_EQ(targets.computeUnits(), shared.generation->computeUnits());
    targets.updateModels();
    EXPECT_EQ(filterUpdates, 1);

    ModelCache& cache = objects.services.modelCache();
    const ModelInfo model = objects.services.settings().model();
    // Asking leaves the answer in the cache, even when that answer is false. The next line insists
    // on it, since otherwise the final check could pass on a cache that had been empty from the
    // start.
    EXPECT_FALSE(cache.isModelDownloaded(model));
    ASSERT_TRUE(cache.cachedAnswer(model.modelVersion).has_value());
    int rescans = 0;
    QObject::connect(shared.workerModelManager, &WorkerModelManager::availableWorkerModelsChanged, [&] { ++rescans; });
    targets.updateAvailableModels();
    // The count is read once the queue is empty, so a second rescan posted late would be noticed
    // too.
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(rescans, 1);
    EXPECT_FALSE(cache.cachedAnswer(model.modelVersion).has_value()) << "a rescan empties the installed answers";
}

TEST(ShellWiring, ExitWhenSettledArgument)
{
    const auto seconds = [](const QStringList& arguments) { return exitWhenSettledSeconds(arguments); };
    EXPECT_EQ(seconds({"kavro"}), std::nullopt);
    // Without a value the wait is 30 seconds; no argument at all gives nullopt, so the two cases
    // stay distinct.
    EXPECT_EQ(seconds({"kavro", "--exit-when-settled"}), 30.0);
    EXPECT_EQ(seconds({"kavro", "--profile=phone", "--exit-when-settled=2.5"}), 2.5);
    // An empty, zero, negative or non-numeric value throws instead of falling back to 30, so a
    // mistyped argument cannot pass as the default.
    for (const char* bad : {"--exit-when-settled=", "--exit-when-settled=0", "--exit-when-settled=-3",
                            "--exit-when-settled=soon"})
        EXPECT_THROW(seconds({"kavro", bad}), std::invalid_argument) << bad;
}

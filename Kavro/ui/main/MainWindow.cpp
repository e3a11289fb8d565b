/*
 * Builds the application's main window: registers the app's C++ objects as QML singletons, works
 * out a window rectangle for the screen, and loads the root QML. loadMainWindow drives the
 * sequence: controls style, screen kit, app objects, the two factories for the controls panel and
 * library browsers, geometry, then the load itself. The order matters because QML may ask for a
 * singleton, factory or context property as soon as it loads. Type registration happens once per
 * process, while the objects behind it are looked up per engine through the KavroApp installed on
 * that engine. The factories hold closures that run later, so the app and screen kit they refer to
 * must still exist then.
 */
#include "ui/main/MainWindow.h"

#include "core/catalogue/Endpoints.h"
#include "ui/picker/ModelImportViewModel.h"
#include "ui/kit/KeyboardActivation.h"

#include "core/shell/AppServices.h"
#include "core/catalogue/FilteredModels.h"
#include "core/shell/GalleryStore.h"
#include "core/engine/GenerationContext.h"
#include "core/library/ModelsLibraryImagesModel.h"
#include "core/shell/NetworkReachability.h"
#include "core/network/NetworkSettings.h"
#include "core/preparation/PipeStates.h"
#include "core/network/RemoteGenWSocketManager.h"
#include "core/engine/ResultStores.h"
#include "core/engine/RunFlags.h"
#include "core/preparation/WorkerModelManager.h"
#include "ui/controls/ControlsPanelViewModel.h"
#include "platform/PamOwnerAuthenticator.h"
#include "ui/controls/ImagePicker.h"
#include "ui/startup/KavroApp.h"
#include "ui/main/GenerateAction.h"
#include "ui/library/LibraryBrowserFactory.h"
#include "ui/main/MainScreenViewModel.h"
#include "ui/result/ResultPaneViewModel.h"
#include "ui/controls/ModelSectionViewModel.h"
#include "ui/kit/ScreenKit.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QScreen>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>

#include <mutex>

namespace Kavro {
namespace {

// Registered once per process; each engine is handed the objects of the app installed on it,
// which keeps ownership with the app.
template <class T>
void registerAppObject(const char* name, T* (*pick)(KavroApp&))
{
    // The callback captures only a function pointer and no app, so a single registration serves
    // several engines. Qt runs it when an engine first needs the singleton and then keeps the
    // result for that engine.
    qmlRegisterSingletonType<T>("Kavro", 1, 0, name, [pick](QQmlEngine* engine, QJSEngine*) -> QObject* {
        KavroApp* app = KavroApp::of(*engine);
        // An engine with no app installed gets a null singleton in QML instead of a crash here.
        if (!app)
            return nullptr;
        T* object = pick(*app);
        // A singleton returned from such a callback is otherwise owned by the engine, which would
        // delete an object the app still holds.
        QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
        return object;
    });
}

void registerAppObjects()
{
    // QML type registration is global to the process, so a second engine must not repeat it. The
    // lambdas below take the app as an argument, which keeps them valid for an engine with a
    // different app.
    static std::once_flag once;
    std::call_once(once, [] {
        registerAppObject<NetworkReachability>("NetworkReachability", [](KavroApp& app) { return app.sharedObjects().reachability; });
        registerAppObject<PipeStates>("PipeStates", [](KavroApp& app) { return app.sharedObjects().pipeStates; });
        registerAppObject<FilteredModels>("FilteredModels", [](KavroApp& app) { return app.sharedObjects().filteredModels; });
        registerAppObject<RemoteGenSettings>("RemoteGenSettings", [](KavroApp& app) { return app.sharedObjects().remoteGenSettings; });
        registerAppObject<RemoteWorkerSettings>("RemoteWorkerSettings", [](KavroApp& app) { return app.sharedObjects().remoteWorkerSettings; });
        registerAppObject<ItemViewModel>("ItemViewModel", [](KavroApp& app) { return app.sharedObjects().viewModel; });
        registerAppObject<AnimationBatch>("AnimationBatch", [](KavroApp& app) { return app.sharedObjects().animationBatch; });
        registerAppObject<GenerationContext>("GenerationContext", [](KavroApp& app) { return app.sharedObjects().generation; });
        registerAppObject<WorkerModelManager>("WorkerModelManager", [](KavroApp& app) { return app.sharedObjects().workerModelManager; });
        registerAppObject<ToolState>("ToolState", [](KavroApp& app) { return app.sharedObjects().toolState; });
        // From here the objects come from the root view or the app itself, not from
        // sharedObjects().
        registerAppObject<StartupController>("StartupController", [](KavroApp& app) { return app.rootView().loadingView; });
        registerAppObject<RemoteGenWSocketManager>("RemoteGenWSocketManager", [](KavroApp& app) { return app.rootView().socketManager; });
        registerAppObject<GenIsRunning>("GenIsRunning", [](KavroApp& app) { return app.rootView().genIsRunning; });
        // The string is the name QML uses and may differ from the class, as it does here; changing
        // it breaks the QML that refers to it.
        registerAppObject<MainScreenViewModel>("MainScreen", [](KavroApp& app) { return app.rootView().mainScreen; });
        registerAppObject<ResultPaneViewModel>("AppResultPane", [](KavroApp& app) { return app.resultPane(); });
        registerAppObject<GenerateAction>("AppGenerateAction", [](KavroApp& app) { return app.generateAction(); });
        registerAppObject<ModelImportViewModel>("AppModelImport", [](KavroApp& app) { return app.modelImport(); });
    });
}

}  // namespace

// On a free area of 1920×1040 at (0, 0) the room is 1904×992, so the window is 1280×800 at (320,
// 120). On 1024×600 the room is 1008×552, giving a 1008×552 window at (8, 24) with a minimum of
// 390×552.
MainWindowGeometry mainWindowGeometry(const QRect& available)
{
    constexpr QSize desktopLayout{1280, 800};
    constexpr QSize narrowestLayout{390, 600};
    // What a window manager adds around the content: borders and a title bar.
    constexpr QSize frame{16, 48};
    if (available.isEmpty())
        return {QRect(QPoint(0, 0), desktopLayout), narrowestLayout};
    // An area smaller than the frame would give a negative size; the floor of one pixel keeps both
    // results valid.
    const QSize room = (available.size() - frame).expandedTo(QSize(1, 1));
    // Both sizes are cut to the same room, and the narrowest layout is below the desktop one in
    // each direction, so the minimum never exceeds the initial size.
    const QSize minimum = narrowestLayout.boundedTo(room);
    const QSize size = desktopLayout.boundedTo(room);
    // The area's own origin is added because it need not be (0, 0), for instance beside a panel on
    // the left edge.
    const QPoint topLeft(available.x() + (available.width() - size.width()) / 2,
                         available.y() + (available.height() - size.height()) / 2);
    return {QRect(topLeft, size), minimum};
}

void useBasicControlsStyle()
{
    if (QQuickStyle::name() != QLatin1String("Basic"))
        QQuickStyle::setStyle(QStringLiteral("Basic"));
}

void installAppObjects(QQmlEngine& engine, KavroApp& app)
{
    registerAppObjects();
    // The result is dropped: the call makes sure the root view has been asked for before QML can
    // reach the singletons that read its members.
    app.rootView();
    // The singleton callbacks find the app through the engine, so this has to precede any QML
    // load.
    app.installOn(engine);
    // The model picker's screens read the filtered catalogue under this name too.
    engine.rootContext()->setContextProperty(QStringLiteral("filteredModels"), app.sharedObjects().filteredModels);
}

bool loadMainWindow(QQmlApplicationEngine& engine, KavroApp& app)
{
    useBasicControlsStyle();
    ScreenKitParts kit;
    kit.idiom = app.services().profile().idiom();
    ScreenKit& screenKit = ScreenKit::install(engine, kit);
    installAppObjects(engine, app);
    // The owner's authentication and the photo picker live as long as the screens.
    auto* authenticator = new PamOwnerAuthenticator(&engine);
    auto* picker = new FileDialogImagePicker(&engine);
    // The controls panel's shared objects are gathered when the sheet first opens.
    ControlsPanelFactory::install(engine, [&app, &screenKit, authenticator, picker] {
        // This runs after loadMainWindow has returned, so locals captured by reference must refer
        // to longer-lived objects: app and screenKit do, while the two engine-owned helpers are
        // captured as copied pointers.
        AppServices& services = app.services();
        const KavroApp::SharedObjects& shared = app.sharedObjects();
        ControlsPanelParts parts;
        parts.defaults = &services.defaults();
        parts.generation = shared.generation;
        parts.settings = &services.settings();
        parts.catalogue = &services.catalogue();
        parts.pipeStates = shared.pipeStates;
        parts.filteredModels = shared.filteredModels;
        parts.genIsRunning = app.rootView().genIsRunning;
        // The result pane's store: the upscaling chosen in the panel is the one runs end with.
        parts.lastGeneration = app.resultPane() ? app.resultPane()->parts().lastGeneration : &LastGeneration::shared();
        parts.remoteGenSettings = shared.remoteGenSettings;
        parts.remoteWorkerSettings = shared.remoteWorkerSettings;
        parts.modelsLibraryImagesModel = &ModelsLibraryImagesModel::shared();
        parts.makeModelSection = [](ControlsPanelViewModel& panel) {
            return ModelSectionViewModel::forPanel(panel, ModelSectionViewModel::appParts(panel));
        };
        parts.ownerAuthenticator = authenticator;
        parts.imagePicker = picker;
        parts.images = &screenKit.images();
        parts.isPadIdiom = services.profile().idiom() == DeviceIdiom::tablet;
        parts.idiom = services.profile().idiom();
        parts.bfloat16Products = services.bfloat16Products();
        parts.cpuRunsEightBitProducts = services.cpuRunsEightBitProducts();
        parts.computeDevices = services.computeDevices();
        parts.notifications = &services.notificationCenter();
        parts.loraLibrary = &services.loraLibrary();
        parts.controlNetLibrary = &services.controlNetLibrary();
        parts.previewDecoderFolder = services.paths().previewDecoderFolder();
        // Asks for the pipeline at each call, so the answer follows whichever model is loaded
        // then; with no pipeline the path is empty.
        parts.loadedModelFolder = [generation = shared.generation] {
            const auto& pipeline = generation->pipeline();
            return pipeline ? pipeline->modelFolder() : std::filesystem::path();
        };
        return parts;
    });
    // Model library browsers: `libraryBrowsers.create(owner)` for the view model, and the factory
    // itself as the view's `factory`. The shared objects are gathered at the first use.
    engine.rootContext()->setContextProperty(QStringLiteral("libraryBrowsers"), new LibraryBrowserFactory([&app] {
        const KavroApp::SharedObjects& shared = app.sharedObjects();
        LibraryBrowserServices browser;
        browser.app = &app.services();
        browser.filteredModels = shared.filteredModels;
        // The same shared store that the controls panel receives, so both work on one set of data.
        browser.library = &ModelsLibraryImagesModel::shared();
        browser.remoteGen = shared.remoteGenSettings;
        browser.remoteWorker = shared.remoteWorkerSettings;
        browser.reachability = shared.reachability;
        browser.animationBatch = shared.animationBatch;
        browser.idiom = app.services().profile().idiom();
        // With no model address configured, the browsers are told that downloads are off.
        browser.downloadsOff = Endpoints::modelBase().empty();
        return browser;
    }, &engine));
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen the empty rectangle selects the desktop layout's size at (0, 0).
    const MainWindowGeometry geometry = mainWindowGeometry(screen ? screen->availableGeometry() : QRect());
    // Initial properties reach only root objects created afterwards, so they are set before the
    // load.
    engine.setInitialProperties({{QStringLiteral("x"), geometry.initial.x()},
                                 {QStringLiteral("y"), geometry.initial.y()},
                                 {QStringLiteral("width"), geometry.initial.width()},
                                 {QStringLiteral("height"), geometry.initial.height()},
                                 {QStringLiteral("minimumWidth"), geometry.minimum.width()},
                                 {QStringLiteral("minimumHeight"), geometry.minimum.height()}});
    engine.load(mainQmlUrl);
    if (engine.rootObjects().isEmpty())
        return false;
    // A root object that is not a window still counts as loaded; it just gets no keyboard
    // activation.
    if (auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first()))
        installKeyboardActivation(*window);
    return true;
}

}  // namespace Kavro

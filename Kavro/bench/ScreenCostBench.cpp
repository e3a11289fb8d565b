// What the screen costs a generation: the same run of the generated benchmark model, once with no
// window and once under the result pane in a shown window (the main thread drawing its waiting and
// progress views while the run works, as the app's does), alternating which goes first, in one run:
// - shown_vs_headless: the shown runs' time over the headless runs', target <= 1.03.
// With no GPU every frame is drawn by the CPU the run needs; the pane's busy signs move at a low
// rate for that reason.

#include "BenchMain.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/ImageSlots.h"
#include "core/engine/ResultStores.h"
#include "core/engine/RunFlags.h"
#include "core/engine/StableDiffusionProgress.h"
#include "platform/UserDefaults.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/SDBenchFolder.h"
#include "ui/kit/ScreenKit.h"
#include "ui/result/ResultPaneViewModel.h"

#include <StableDiffusion/StableDiffusionPipeline.h>

#include <benchmark/benchmark.h>

#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <chrono>
#include <memory>
#include <thread>

namespace ScreenCostBench {

namespace {

using namespace Kavro;
namespace Library = StableDiffusion;
namespace GS = GenerationStates;
using Clock = std::chrono::steady_clock;

bool smokeRun = false;
const testsupport::SDBenchSize& size() { return smokeRun ? testsupport::sdBenchMiniature : testsupport::sdBenchRealistic; }

struct Fixture {
    testsupport::TemporaryDirectory folder;
    std::shared_ptr<Library::StableDiffusionPipeline> library;
    Fixture()
    {
        testsupport::writeSDBenchFolder(folder.path(), size());
        library = std::make_shared<Library::StableDiffusionPipeline>(folder.path(), std::vector<std::string>{});
        library->loadResources();
    }
};

// The result pane on its own stores, in a window of the smaller desktop size.
struct PaneWindow {
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    ToolState tools{*defaults};
    GenerationContext generation{*defaults, testsupport::fixedProfile(DeviceIdiom::desktop), nullptr, &tools};
    LastGeneration last{*defaults};
    ImageSlots imageSlots;
    BatchResults batch;
    ResultPaneViewModel pane{{&generation, &imageSlots, &last, &batch, defaults.get(), nullptr, nullptr, nullptr,
                              [](ImageHandle, const QString&, Library::CancellationToken, std::function<void(ImageHandle)>,
                                 QObject*, UpscaleProgress) {}}};
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<QQuickItem> root;

    PaneWindow()
    {
        ScreenKitParts kit;
        kit.idiom = DeviceIdiom::desktop;
        ScreenKit::install(engine, kit);
        engine.rootContext()->setContextProperty(QStringLiteral("benchPane"), &pane);
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport \"qrc:/Kavro/ui/qml/result\"\n"
                          "Rectangle { color: palette.window; ResultPane { x: 16; y: 16; width: 600; viewModel: benchPane } }",
                          QUrl(QStringLiteral("qrc:/bench/ScreenCost.qml")));
        root.reset(qobject_cast<QQuickItem*>(component.create()));
        if (!root)
            qFatal("%s", qPrintable(component.errorString()));
        window.resize(1366, 768);
        root->setParentItem(window.contentItem());
        root->setSize(QSizeF(1366, 768));
    }
};

// One generation on a thread of its own, its progress posted to the pane's state as the app's run
// does, while the main thread serves its events (and draws, where a window is shown).
double timedRun(Fixture& fixture, PaneWindow& pane, std::uint32_t seed)
{
    pane.generation.setState(GS::Running{});
    // The main thread waits in an event loop, as the app's does: serving its events (and drawing,
    // where the window is shown) and otherwise asleep.
    QEventLoop loop;
    const auto start = Clock::now();
    std::thread run([&] {
        Library::PipelineConfiguration configuration("a photo of a cat");
        configuration.stepCount = size().steps;
        configuration.seed = seed;
        fixture.library->generateImages(configuration, [&](const Library::PipelineProgress& progress) {
            QMetaObject::invokeMethod(&pane.generation, [&pane, progress] {
                pane.generation.setState(GS::Running{StableDiffusionProgress(progress, std::vector<ImageHandle>{})});
            });
            return true;
        });
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    run.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    QCoreApplication::processEvents();
    pane.generation.setState(GS::Startup{});
    return seconds;
}

void BM_ScreenCost(benchmark::State& state)
{
    static Fixture fixture;
    PaneWindow pane;
    // Warm-up: every model loaded and touched once, and the window's scene made once.
    pane.window.show();
    timedRun(fixture, pane, 1);
    double headless = 0, shown = 0;
    std::uint32_t seed = 2;
    const auto runHeadless = [&] {
        pane.window.hide();
        headless += timedRun(fixture, pane, seed);
    };
    const auto runShown = [&] {
        pane.window.show();
        shown += timedRun(fixture, pane, seed);
    };
    for (auto _ : state) {
        // The first of the pair alternates, so a drift in the machine's speed weighs on both.
        if (seed % 2 == 0) {
            runHeadless();
            runShown();
        } else {
            runShown();
            runHeadless();
        }
        ++seed;
    }
    pane.window.hide();
    state.counters["shown_vs_headless"] = shown / headless;  // target <= 1.03
}

}  // namespace

int main(int argc, char** argv)
{
    // The offscreen platform (the smoke run's) has no OpenGL: its frames are drawn by Qt's
    // software renderer, on the CPU as llvmpipe draws them on a desktop without a GPU.
    if (qEnvironmentVariable("QT_QPA_PLATFORM") == QLatin1String("offscreen") && qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication application(argc, argv);
    smokeRun = bench::selectsSmokeRun(argc, argv);
    benchmark::RegisterBenchmark("ScreenCost/small", BM_ScreenCost)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
    benchmark::RegisterBenchmark("ScreenCost/full", BM_ScreenCost)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace ScreenCostBench

KAVRO_BENCH_PROGRAM(ScreenCostBench);

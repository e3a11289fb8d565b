#include "core/shell/AppServices.h"
#include "core/engine/BundledModels.h"
#include "core/library/ThumbnailLeftovers.h"
#include "core/preparation/ModelImport.h"
#include "core/preparation/PipelineLoader.h"
#include "platform/ConsoleLog.h"
#include "platform/InstanceLock.h"
#include "platform/PrintableText.h"
#include "platform/TerminationSignals.h"
#include "ui/startup/DisplayGuard.h"
#include "ui/startup/KavroApp.h"
#include "ui/main/GenerateAction.h"
#include "ui/main/MainWindow.h"
#include "ui/startup/SettledExit.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <exception>
#include <memory>
#include <optional>

int main(int argc, char* argv[])
{
    // A mistyped profile or time-out is reported before anything needs a display.
    std::optional<double> exitWhenSettled;
    // Test runs of the real binary that quit mid-generation: once settled, generate instead of
    // ending.
    bool generateWhenSettled = false;
    try {
        QStringList arguments;
        for (int i = 0; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        Kavro::DeviceProfile::fromEnvironment(arguments);
        exitWhenSettled = Kavro::exitWhenSettledSeconds(arguments);
        generateWhenSettled = arguments.contains(QStringLiteral("--generate-when-settled"));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kavro: %s\n", error.what());
        return 2;
    }

    const auto application = Kavro::makeGuiApplicationOrExit(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Kavro"));
    // A signal to end takes the same way out as closing the window.
    const Kavro::TerminationSignals quitSignals([](int) { QCoreApplication::exit(0); });

    // One instance per support folder, taken before anything reads or tidies it: a second one
    // would remove the first one's downloads in progress and overwrite its settings.
    std::unique_ptr<Kavro::InstanceLock> instanceLock;
    try {
        const auto folder = Kavro::AppPaths::fromEnvironment().applicationSupport();
        instanceLock = Kavro::InstanceLock::acquire(folder);
        if (!instanceLock) {
            std::fprintf(stderr, "kavro: Kavro is already running with the folder %s; this start ends here\n",
                         Kavro::printableLine(folder.string()).c_str());
            return 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kavro: %s\n", error.what());
        return 2;
    }

    Kavro::AppServices* services = nullptr;
    try {
        services = &Kavro::AppServices::shared();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kavro: %s\n", error.what());
        return 2;
    }

    // The bundled image models are not part of the source tree; without them the safe-content
    // filter and upscaling are unavailable, and the log says so.
    Kavro::consoleLog(Kavro::bundledModelsStatus(services->paths().bundledModelsFolder()));
    // An unpack or a download cut short by the last exit leaves files nothing will reuse. Should
    // the lock file have lost its name already, whose files these are is no longer certain.
    if (instanceLock->holdsItsName()) {
        Kavro::removeStaleInstallLeftovers(services->paths());
        Kavro::removeStaleThumbnailDownloads(services->paths());
        Kavro::listUnlistedImportedModels(services->catalogue(), services->paths().sdModelsFolder());
    } else {
        Kavro::consoleLog("kavro: the lock file was removed or replaced while starting; unfinished downloads are "
                          "left for the next start");
    }

    // The app and its shared objects outlive the engine that shows them.
    Kavro::KavroApp app;
    QQmlApplicationEngine engine;
    if (!Kavro::loadMainWindow(engine, app))
        return 1;
    // Test runs of the real binary end once the start-up has settled.
    std::unique_ptr<Kavro::SettledExit> settled;
    if (exitWhenSettled) {
        const Kavro::KavroApp::Root root = app.rootView();
        settled = std::make_unique<Kavro::SettledExit>(
            *root.loadingView, *app.sharedObjects().pipeStates, *exitWhenSettled,
            [&app, generateWhenSettled](int status) {
                if (status == 0 && generateWhenSettled) {
                    Kavro::consoleLog("kavro: generating");
                    app.generateAction()->generateTapped();
                    return;
                }
                QCoreApplication::exit(status);
            });
    }
    const int status = QGuiApplication::exec();

    // Background work stops while everything it reports to still exists: it is cancelled and
    // waited for, and cleans up after itself. The bound is only the last guard; whatever outlasts
    // it is left behind (downloads and unpacks only ever rename finished files into place, and
    // the next start removes their leftovers).
    constexpr std::chrono::seconds bound(5);
    if (!app.endBackgroundWork(bound)) {
        Kavro::consoleLog("kavro: background work still running after " + std::to_string(bound.count())
                          + " s; leaving without it");
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

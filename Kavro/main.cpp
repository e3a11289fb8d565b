#include "core/shell/AppServices.h"
#include "core/engine/BundledModels.h"
#include "core/preparation/PipelineLoader.h"
#include "platform/ConsoleLog.h"
#include "ui/startup/DisplayGuard.h"
#include "ui/startup/KavroApp.h"
#include "ui/main/MainWindow.h"
#include "ui/startup/SettledExit.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

int main(int argc, char* argv[])
{
    // A mistyped profile or time-out is reported before anything needs a display.
    std::optional<double> exitWhenSettled;
    try {
        QStringList arguments;
        for (int i = 0; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        Kavro::DeviceProfile::fromEnvironment(arguments);
        exitWhenSettled = Kavro::exitWhenSettledSeconds(arguments);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kavro: %s\n", error.what());
        return 2;
    }

    const auto application = Kavro::makeGuiApplicationOrExit(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Kavro"));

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
    // An unpack or a download cut short by the last exit leaves files no preparation will reuse.
    Kavro::removeStaleInstallLeftovers(services->paths());

    // The app and its shared objects outlive the engine that shows them.
    Kavro::KavroApp app;
    QQmlApplicationEngine engine;
    if (!Kavro::loadMainWindow(engine, app))
        return 1;
    // Test runs of the real binary end once the start-up has settled.
    std::unique_ptr<Kavro::SettledExit> settled;
    if (exitWhenSettled) {
        const Kavro::KavroApp::Root root = app.rootView();
        settled = std::make_unique<Kavro::SettledExit>(*root.loadingView, *app.sharedObjects().pipeStates,
                                                       *exitWhenSettled, [](int status) { QCoreApplication::exit(status); });
    }
    return QGuiApplication::exec();
}

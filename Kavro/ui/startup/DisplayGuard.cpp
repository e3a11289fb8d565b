#include "ui/startup/DisplayGuard.h"

#include <QApplication>
#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Kavro {
namespace {

bool environmentIsSet(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

// Messages of the platform plugin held back while the application starts: on success they are
// printed as usual, on failure the one line replaces them.
QtMessageHandler previousHandler = nullptr;
std::vector<std::pair<QtMsgType, QString>> heldMessages;
QString firstPlatformMessage;

void forward(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (previousHandler)
        previousHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

void holdPlatformMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const bool fromPlatform = context.category && std::strncmp(context.category, "qt.qpa", 6) == 0;
    if (type == QtFatalMsg) {
        const QString cause = firstPlatformMessage.isEmpty() ? message.section(QLatin1Char('\n'), 0, 0).trimmed()
                                                            : firstPlatformMessage;
        const std::string line = noDisplayLine(cause.toStdString());
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (fromPlatform) {
        heldMessages.emplace_back(type, message);
        // The first says most ("could not connect to display :1"); later ones follow from it.
        if (firstPlatformMessage.isEmpty())
            firstPlatformMessage = message.section(QLatin1Char('\n'), 0, 0).trimmed();
        return;
    }
    forward(type, context, message);
}

}  // namespace

std::optional<std::string> missingDisplayCause(int argc, char** argv)
{
    if (environmentIsSet("QT_QPA_PLATFORM"))
        return std::nullopt;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strncmp(argv[i], "-platform=", 10) == 0)
            return std::nullopt;
    }
    if (environmentIsSet("DISPLAY") || environmentIsSet("WAYLAND_DISPLAY"))
        return std::nullopt;
    return std::string("neither DISPLAY nor WAYLAND_DISPLAY is set");
}

std::string noDisplayLine(const std::string& cause)
{
    return "kavro: cannot open a display (" + cause
           + "); set DISPLAY or WAYLAND_DISPLAY, or QT_QPA_PLATFORM=offscreen for a headless run";
}

std::unique_ptr<QGuiApplication> makeGuiApplicationOrExit(int& argc, char** argv)
{
    if (const auto cause = missingDisplayCause(argc, argv)) {
        std::fprintf(stderr, "%s\n", noDisplayLine(*cause).c_str());
        std::exit(1);
    }
    previousHandler = qInstallMessageHandler(holdPlatformMessages);
    // A widget application: where the desktop has no file dialog of its own, the app's dialogs
    // fall back to Qt's widget dialog, which has a typed path, the home folder and the places.
    auto application = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previousHandler);
    for (const auto& [type, message] : heldMessages)
        forward(type, QMessageLogContext(), message);
    heldMessages.clear();
    return application;
}

}  // namespace Kavro

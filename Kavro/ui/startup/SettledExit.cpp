#include "ui/startup/SettledExit.h"

#include "core/preparation/PipeStates.h"
#include "platform/ConsoleLog.h"
#include "ui/startup/StartupController.h"

#include <QTimer>

#include <stdexcept>

namespace Kavro {

std::optional<double> exitWhenSettledSeconds(const QStringList& arguments)
{
    const QString flag = QStringLiteral("--exit-when-settled");
    for (const QString& argument : arguments) {
        if (argument == flag)
            return 30.0;
        if (argument.startsWith(flag + QLatin1Char('='))) {
            bool ok = false;
            const double seconds = argument.mid(flag.size() + 1).toDouble(&ok);
            if (!ok || !(seconds > 0))
                throw std::invalid_argument("--exit-when-settled takes a positive number of seconds, not \""
                                            + argument.mid(flag.size() + 1).toStdString() + "\"");
            return seconds;
        }
    }
    return std::nullopt;
}

SettledExit::SettledExit(StartupController& controller, PipeStates& pipeStates, double timeoutSeconds,
                         std::function<void(int)> exit, QObject* parent)
    : QObject(parent), controller_(controller), pipeStates_(pipeStates), exit_(std::move(exit))
{
    connect(&controller_, &StartupController::screenChanged, this, &SettledExit::check);
    connect(&controller_, &StartupController::currentViewChanged, this, &SettledExit::check);
    connect(&pipeStates_, &PipeStates::pipelineDownloaderStateChanged, this, &SettledExit::check);
    QTimer::singleShot(int(timeoutSeconds * 1000), this, [this, timeoutSeconds] {
        finish(1, QStringLiteral("kavro: start-up did not settle within %1 s; on the %2")
                      .arg(timeoutSeconds)
                      .arg(screenDescription(controller_, pipeStates_)));
    });
    check();
}

QString SettledExit::screenDescription(const StartupController& controller, const PipeStates& pipeStates)
{
    if (controller.currentViewIsError())
        return QStringLiteral("error screen: ") + controller.errorText();
    if (controller.showsSplash())
        return QStringLiteral("splash");
    if (controller.showsSwitchingRow())
        return QStringLiteral("model switch");
    const bool ready = pipeStates.pipelineDownloaderState().kind() == PipelineState::Kind::ready;
    return QStringLiteral("main screen (pipeline ") + (ready ? QStringLiteral("ready") : QStringLiteral("not ready"))
         + QStringLiteral(", phase \"") + controller.preparationPhase() + QStringLiteral("\")");
}

void SettledExit::check()
{
    const bool ready = pipeStates_.pipelineDownloaderState().kind() == PipelineState::Kind::ready;
    if (controller_.currentViewIsError() || (controller_.showsMainScreen() && ready))
        finish(0, QStringLiteral("kavro: settled on the ") + screenDescription(controller_, pipeStates_));
}

void SettledExit::finish(int status, const QString& line)
{
    if (finished_)
        return;
    finished_ = true;
    consoleLog(line.toStdString());
    // Queued, so a start-up that settles before the event loop runs still ends it.
    QMetaObject::invokeMethod(this, [this, status] { exit_(status); }, Qt::QueuedConnection);
}

}  // namespace Kavro

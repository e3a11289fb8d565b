#pragma once

// A test-only way for the real binary to report how its start-up ended: once the start-up has
// settled (the main screen with the pipeline ready, or the error screen) it prints which and the
// application exits 0; past the time-out it prints the screen it is on and exits 1.

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace Kavro {

class PipeStates;
class StartupController;

// The seconds of `--exit-when-settled[=SECONDS]` (30 without a value), or nothing when the
// argument is absent. Throws std::invalid_argument for a value that is not a positive number.
std::optional<double> exitWhenSettledSeconds(const QStringList& arguments);

class SettledExit : public QObject {
    Q_OBJECT
public:
    // Watches from now on; `exit` is called once with the status (QCoreApplication::exit in the app).
    SettledExit(StartupController& controller, PipeStates& pipeStates, double timeoutSeconds,
                std::function<void(int status)> exit, QObject* parent = nullptr);

    // The screen as the report names it: "splash", "main screen (...)", "error screen: ...", ...
    static QString screenDescription(const StartupController& controller, const PipeStates& pipeStates);

private:
    void check();
    void finish(int status, const QString& line);

    StartupController& controller_;
    PipeStates& pipeStates_;
    std::function<void(int)> exit_;
    bool finished_ = false;
};

}  // namespace Kavro

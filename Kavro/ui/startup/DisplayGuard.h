#pragma once

// Starting the GUI without a display. Qt aborts when its platform plugin cannot start; the app
// prints one line with the cause and the remedy instead and exits with a failure status. There is
// no silent fallback to the offscreen platform.

#include <QGuiApplication>

#include <memory>
#include <optional>
#include <string>

namespace Kavro {

// The cause when the environment alone shows that no display can be opened: no platform chosen
// (QT_QPA_PLATFORM or -platform) and neither DISPLAY nor WAYLAND_DISPLAY set. Nothing otherwise.
std::optional<std::string> missingDisplayCause(int argc, char** argv);

// The one line printed: the cause, then what to set.
std::string noDisplayLine(const std::string& cause);

// The application object, or, when no display can be opened, the line on standard error and an
// exit with status 1 (never a signal). `argc` must outlive the application, as Qt requires.
std::unique_ptr<QGuiApplication> makeGuiApplicationOrExit(int& argc, char** argv);

}  // namespace Kavro

#pragma once

// The application's console: one line per call, to standard output unless a sink is installed.
// Lines are plain text meant for a developer; a secret (token, password, key) never goes here.

#include <functional>
#include <string>
#include <string_view>

namespace Kavro {

using ConsoleSink = std::function<void(const std::string& line)>;

// Thread-safe; lines from different threads never interleave.
void consoleLog(std::string_view line);

// Replaces the sink and returns the previous one; an empty sink restores standard output.
// Tests capture the console with this (see testsupport::CapturedConsole).
ConsoleSink setConsoleSink(ConsoleSink sink);

// Ends the process. Only for states the program itself makes impossible; never for anything read
// from a file, a server or the user, which are errors to throw instead.
[[noreturn]] void fatalError(std::string_view message, std::string_view sourcePath);

}  // namespace Kavro

#pragma once

// The application's console: one line per call, to standard output unless a sink is installed.
// Lines are plain text meant for a developer; a secret (token, password, key) never goes here.
// Every line is made printable on its way out, so text from a peer or a file can neither start a
// line of its own nor drive the terminal.

#include <functional>
#include <string>
#include <string_view>

namespace Kavro {

using ConsoleSink = std::function<void(const std::string& line)>;

// Thread-safe; lines from different threads never interleave.
void consoleLog(std::string_view line);

// The text with its control characters made visible: C0 controls but tab (ESC and line ends
// among them) as "\x1b", C1 controls as "\u009b", and bytes that are not UTF-8 as "\xff".
// Everything else, backslashes included, stays as it is.
std::string printableLine(std::string_view text);

// The text itself when it has at most `maximumBytes` bytes; else its start, cut at a character
// boundary, followed by "… (<size> bytes)". For logging what a peer sent without logging all of it.
std::string shortenedForLog(std::string_view text, std::size_t maximumBytes = 200);

// Replaces the sink and returns the previous one; an empty sink restores standard output.
// Tests capture the console with this (see testsupport::CapturedConsole).
ConsoleSink setConsoleSink(ConsoleSink sink);

// Ends the process. Only for states the program itself makes impossible; never for anything read
// from a file, a server or the user, which are errors to throw instead.
[[noreturn]] void fatalError(std::string_view message, std::string_view sourcePath);

}  // namespace Kavro

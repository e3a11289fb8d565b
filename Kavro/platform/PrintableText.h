#pragma once

// Text from a peer or a file on its way to the console or a log: made printable, and shortened.

#include <QString>

#include <cstddef>
#include <string>
#include <string_view>

namespace Kavro {

// The text with its control characters made visible: C0 controls but tab (ESC and line ends
// among them) as "\x1b", C1 controls as "\u009b", the bidirectional marks, embeddings,
// overrides and isolates as "\u202e", and bytes that are not UTF-8 as "\xff". So the text can
// neither start a line of its own, drive the terminal, nor reorder how the line reads.
// Everything else, backslashes included, stays as it is.
std::string printableLine(std::string_view text);

// The text itself when it has at most `maximumBytes` bytes; else its start, cut at a character
// boundary, followed by "… (<size> bytes)". For logging what a peer sent without logging all of it.
std::string shortenedForLog(std::string_view text, std::size_t maximumBytes = 200);
// The same for text counted in characters (UTF-16 units, never cutting a pair apart): its start
// followed by "… (<length> characters)".
QString shortenedForLogInCharacters(const QString& text, qsizetype maximumCharacters);

}  // namespace Kavro

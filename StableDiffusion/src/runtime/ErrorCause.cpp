/*
 * Reduces a many-line libtorch error text to one line. The text is split into lines, the last
 * marked line gives the failing call, and the cause is sought first among the error lines after
 * that marker, then from the top of the text. The exception overload only picks which text to
 * parse and hands it to the string one.
 */
#include "ErrorCause.h"

#include <c10/util/Exception.h>

#include <vector>

namespace StableDiffusion::runtime {

namespace {

constexpr std::string_view hereMarker = "<--- HERE";
constexpr std::string_view interpreterHeading = "The following operation failed in the TorchScript interpreter.";

// The views point into `text`, which must outlive them. A leading line break gives an empty first
// line; a trailing one adds no line.
std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

std::string_view trimmed(std::string_view line) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = line.find_last_not_of(" \t\r");
    return line.substr(first, last - first + 1);
}

// "RuntimeError: <message>" and the like: the message, or nothing.
std::string_view errorLine(std::string_view line) {
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0) return {};
    const std::string_view name = line.substr(0, colon);
    // A space or other punctuation before the colon rejects the line, so indented traceback lines
    // and ordinary prose with a colon are not taken for an error's name.
    for (char c : name) {
        const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
        if (!word) return {};
    }
    const bool namesError = name.ends_with("Error") || name.ends_with("Exception");
    return namesError ? trimmed(line.substr(colon + 2)) : std::string_view();
}

}  // namespace

std::string errorCause(std::string_view text) {
    const auto lines = linesOf(text);
    // The call that failed: the source line above the last marker, where the marker underlines it.
    std::string call;
    // lines.size() stands for no marker. The search starts at 1 so that a marker found has a line
    // above it to read.
    std::size_t lastMarker = lines.size();
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].find(hereMarker) != std::string_view::npos) lastMarker = i;
    }
    if (lastMarker < lines.size()) {
        const std::string_view underline = lines[lastMarker];
        const std::string_view source = lines[lastMarker - 1];
        const auto from = underline.find('~');
        const auto to = underline.find_last_of('~');
        // Under "    return torch.mm(a, b)", tildes in columns 11 to 18 cut out "torch.mm".
        // Without tildes, or with tildes running past the source line's end, the whole line is the
        // call.
        call = from != std::string_view::npos && to < source.size() ? std::string(trimmed(source.substr(from, to - from + 1)))
                                                                    : std::string(trimmed(source));
    }
    std::string cause;
    // From the interpreter, the cause follows the traceback: its error line after the last marker.
    for (std::size_t i = lastMarker < lines.size() ? lastMarker + 1 : lines.size(); i < lines.size() && cause.empty(); ++i) {
        cause = std::string(errorLine(lines[i]));
    }
    // Reached without a marker, or when no named error with a message follows it.
    if (cause.empty()) {
        for (const auto line : lines) {
            if (!blank(line) && trimmed(line) != interpreterHeading) {
                cause = std::string(trimmed(line));
                break;
            }
        }
    }
    if (cause.empty()) cause = "no reason given";
    if (!call.empty()) cause += " (in " + call + ")";
    return cause;
}

std::string errorCause(const std::exception& error) {
    // c10's errors carry a C++ backtrace after their message.
    if (const auto* torchError = dynamic_cast<const c10::Error*>(&error)) return errorCause(torchError->what_without_backtrace());
    return errorCause(std::string_view(error.what()));
}

}  // namespace StableDiffusion::runtime

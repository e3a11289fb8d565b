#include "platform/ConsoleLog.h"
#include "platform/PrintableText.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace Kavro {
namespace {

std::mutex& consoleMutex()
{
    static std::mutex mutex;
    return mutex;
}

ConsoleSink& installedSink()
{
    static ConsoleSink sink;
    return sink;
}

// Length of the UTF-8 sequence starting at `at`, or 0 when the bytes there are not one.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t lowest = 0;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    char32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

// The code point of one valid UTF-8 sequence.
char32_t codePoint(std::string_view sequence)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
    if (sequence.size() == 1)
        return byte(0);
    char32_t code = byte(0) & (0x7F >> sequence.size());
    for (std::size_t i = 1; i < sequence.size(); ++i)
        code = (code << 6) | (byte(i) & 0x3F);
    return code;
}

}  // namespace

std::string printableLine(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = utf8SequenceLength(text, at);
        if (length == 0 || (lead < 0x20 && lead != '\t')) {
            out += "\\x";
            out += hex[lead >> 4];
            out += hex[lead & 0xF];
            ++at;
            continue;
        }
        const char32_t code = codePoint(text.substr(at, length));
        // C1 controls, and the marks, embeddings, overrides and isolates that reorder what follows
        // them on the line: a peer's text could otherwise make the line read as something else.
        if ((code >= 0x80 && code <= 0x9F) || code == 0x061C || code == 0x200E || code == 0x200F
            || (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069)) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
                out += hex[(code >> shift) & 0xF];
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

std::string shortenedForLog(std::string_view text, std::size_t maximumBytes)
{
    if (text.size() <= maximumBytes)
        return std::string(text);
    std::size_t cut = maximumBytes;
    // Back off to the start of a character (at most three continuation bytes).
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i)
        --cut;
    return std::string(text.substr(0, cut)) + "… (" + std::to_string(text.size()) + " bytes)";
}

QString shortenedForLogInCharacters(const QString& text, qsizetype maximumCharacters)
{
    if (text.size() <= maximumCharacters)
        return text;
    qsizetype cut = maximumCharacters;
    if (cut > 0 && text.at(cut - 1).isHighSurrogate() && text.at(cut).isLowSurrogate())
        --cut;
    return text.left(cut) + QStringLiteral("… (%1 characters)").arg(text.size());
}

// Every line is made printable on its way out, whoever wrote it.
void consoleLog(std::string_view text)
{
    const std::string line = printableLine(text);
    std::lock_guard lock(consoleMutex());
    if (const auto& sink = installedSink()) {
        sink(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

ConsoleSink setConsoleSink(ConsoleSink sink)
{
    std::lock_guard lock(consoleMutex());
    return std::exchange(installedSink(), std::move(sink));
}

void fatalError(std::string_view message, std::string_view sourcePath)
{
    std::fprintf(stderr, "Fatal error: %.*s (%.*s)\n", int(message.size()), message.data(),
                 int(sourcePath.size()), sourcePath.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace Kavro

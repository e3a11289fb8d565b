/*
 * Turns plain or inline-marked text into a list of styled runs, and turns the runs back into plain
 * text or HTML. The parser collects unstyled characters in a buffer and flushes it when it meets a
 * complete pair of markers. Runs enter the list through append, which keeps them non-empty and
 * merges neighbours of equal style.
 */
#include "core/StyledText.h"

#include <cctype>

namespace Kavro {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Where the closing run of `width` asterisks for an opener ending at `from` is: it must follow a
// non-space character and not be part of a longer run of asterisks.
std::size_t findCloser(std::string_view text, std::size_t from, std::size_t width)
{
    const std::string marker(width, '*');
    // In "*a * b*", with `from` 1 and `width` 1, index 3 is rejected because a space precedes it,
    // and 6 is returned.
    for (std::size_t at = text.find(marker, from); at != std::string_view::npos; at = text.find(marker, at + 1)) {
        if (at == from || isSpace(text[at - 1]))
            continue;
        if (at + width < text.size() && text[at + width] == '*')
            continue;
        return at;
    }
    return std::string_view::npos;
}

}  // namespace

StyledText StyledText::literal(std::string text)
{
    StyledText styled;
    styled.append(std::move(text), false, false);
    return styled;
}

// For "a **b** c" the opener is at 2, `start` is 4 and `close` is 5, so the runs are "a ", bold
// "b" and " c". Text between markers is not parsed again.
StyledText StyledText::fromInlineMarkdown(std::string_view markdown)
{
    StyledText styled;
    std::string pending;
    std::size_t i = 0;
    while (i < markdown.size()) {
        if (markdown[i] == '*') {
            std::size_t run = 0;
            while (i + run < markdown.size() && markdown[i + run] == '*')
                ++run;
            const std::size_t width = run >= 3 ? 3 : run;
            const std::size_t start = i + width;
            // An opener must be followed by a non-space character.
            if (run <= 3 && start < markdown.size() && !isSpace(markdown[start])) {
                const std::size_t close = findCloser(markdown, start, width);
                if (close != std::string_view::npos) {
                    // The plain text before the opener must go in first to keep the order; clear()
                    // is needed because a moved-from string has unspecified contents.
                    styled.append(std::move(pending), false, false);
                    pending.clear();
                    // Width 1 gives italic, 2 gives bold and 3 gives both.
                    styled.append(std::string(markdown.substr(start, close - start)), width >= 2, width != 2);
                    i = close + width;
                    continue;
                }
            }
            // The run is kept whole. Stepping over one asterisk only would let the second one in
            // "**a*" open an italic run.
            pending.append(markdown.substr(i, run));
            i += run;
            continue;
        }
        pending += markdown[i++];
    }
    styled.append(std::move(pending), false, false);
    return styled;
}

void StyledText::append(std::string text, bool bold, bool italic)
{
    if (text.empty())
        return;
    if (!runs_.empty() && runs_.back().bold == bold && runs_.back().italic == italic)
        runs_.back().text += text;
    else
        runs_.push_back({std::move(text), bold, italic});
}

std::string StyledText::plainText() const
{
    std::string plain;
    for (const StyledRun& run : runs_)
        plain += run.text;
    return plain;
}

QString StyledText::html() const
{
    QString html;
    for (const StyledRun& run : runs_) {
        // Escaping comes before the tags are added; the other way round, the tags themselves would
        // be escaped and shown as text.
        QString text = QString::fromStdString(run.text).toHtmlEscaped();
        text.replace(QLatin1Char('\n'), QLatin1String("<br>"));
        if (run.italic)
            text = QLatin1String("<i>") + text + QLatin1String("</i>");
        if (run.bold)
            text = QLatin1String("<b>") + text + QLatin1String("</b>");
        html += text;
    }
    return html;
}

}  // namespace Kavro

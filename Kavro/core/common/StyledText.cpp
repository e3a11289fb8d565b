/*
 * Parses a small inline Markdown subset into a list of styled runs and renders that list as plain
 * text, HTML or rich text with links. parse() scans left to right, gathers ordinary characters and
 * calls itself for the inside of emphasis and link labels. Everything reaches the list through
 * append(), which merges neighbours of equal style. Markup that does not form a complete construct
 * stays in the text as typed.
 */
#include "core/common/StyledText.h"

#include <cctype>
#include <optional>

#include <QUrl>

namespace Kavro {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Where the closing run of `width` asterisks for an opener ending at `from` is: it must follow a
// non-space character and not be part of a longer run of asterisks.
std::size_t findCloser(std::string_view text, std::size_t from, std::size_t width)
{
    const std::string marker(width, '*');
    for (std::size_t at = text.find(marker, from); at != std::string_view::npos; at = text.find(marker, at + 1)) {
        if (at == from || isSpace(text[at - 1]))
            continue;
        if (at + width < text.size() && text[at + width] == '*')
            continue;
        return at;
    }
    return std::string_view::npos;
}

bool isAsciiPunctuation(char c) { return c > 0 && std::ispunct(static_cast<unsigned char>(c)); }

// Both offsets index the whole text given to findLink, not the label: for "see [a](b)" with `open`
// at 4, labelEnd is 6 and end is 10.
struct InlineLink {
    std::size_t labelEnd;  // the "]"
    std::size_t end;       // past the ")"
    std::string address;
};

// "[label](address)" starting at `open`: a label without brackets of its own (escaped ones
// aside), then at once an address without spaces. Anything else is no link.
std::optional<InlineLink> findLink(std::string_view text, std::size_t open, InlineMarkdown syntax)
{
    std::size_t at = open + 1;
    while (at < text.size() && text[at] != ']') {
        if (text[at] == '[')
            return std::nullopt;
        // Steps over the backslash here and the escaped character below, so an escaped "]" does
        // not end the label.
        if (syntax.backslashEscapes && text[at] == '\\' && at + 1 < text.size() && isAsciiPunctuation(text[at + 1]))
            ++at;
        ++at;
    }
    // Refuses a label that never closes, an empty one, and a "]" not followed at once by "(".
    if (at >= text.size() || at == open + 1 || at + 1 >= text.size() || text[at + 1] != '(')
        return std::nullopt;
    const std::size_t labelEnd = at;
    const std::size_t addressStart = at + 2;
    // The first ")" ends the address, and an opening parenthesis inside it is refused below, so
    // addresses containing parentheses are not links.
    const std::size_t close = text.find(')', addressStart);
    if (close == std::string_view::npos || close == addressStart)
        return std::nullopt;
    const std::string_view address = text.substr(addressStart, close - addressStart);
    for (char c : address)
        if (isSpace(c) || c == '(' || c == '<')
            return std::nullopt;
    return InlineLink{labelEnd, close + 1, std::string(address)};
}

}  // namespace

StyledText StyledText::literal(std::string text)
{
    StyledText styled;
    styled.append(std::move(text), false, false);
    return styled;
}

StyledText StyledText::fromInlineMarkdown(std::string_view markdown, InlineMarkdown syntax)
{
    StyledText styled;
    styled.parse(markdown, syntax, false, false);
    return styled;
}

// Appends to the existing runs instead of starting afresh, which lets the recursive call for
// emphasis add its runs in reading order. `bold` and `italic` are the style of the whole passage.
void StyledText::parse(std::string_view markdown, InlineMarkdown syntax, bool bold, bool italic)
{
    std::string pending;
    // Must run before any run of another style is added, or the waiting text would land after it.
    // The clear() is needed because a moved-from string has no specified content.
    auto flush = [&] {
        append(std::move(pending), bold, italic);
        pending.clear();
    };
    std::size_t i = 0;
    while (i < markdown.size()) {
        const char c = markdown[i];
        if (syntax.backslashEscapes && c == '\\' && i + 1 < markdown.size() && isAsciiPunctuation(markdown[i + 1])) {
            pending += markdown[i + 1];
            i += 2;
            continue;
        }
        if (syntax.links && c == '[') {
            if (const auto link = findLink(markdown, i, syntax)) {
                flush();
                // The label is parsed into a text of its own so its emphasis survives, then each
                // run is added again with the address: "[**a** b](x)" gives a bold and a plain
                // run, both linked to x. If no link is found, the "[" falls through as an ordinary
                // character.
                StyledText label;
                label.parse(markdown.substr(i + 1, link->labelEnd - i - 1), {syntax.italic, false, syntax.backslashEscapes},
                            bold, italic);
                for (StyledRun& run : label.runs_)
                    append(std::move(run.text), run.bold, run.italic, link->address);
                i = link->end;
                continue;
            }
        }
        if (c == '*') {
            std::size_t run = 0;
            while (i + run < markdown.size() && markdown[i + run] == '*')
                ++run;
            const std::size_t width = run >= 3 ? 3 : run;
            const std::size_t start = i + width;
            // With italic off only "**" is markup; single and triple asterisks stay literal.
            const bool allowed = syntax.italic || width == 2;
            // An opener must be followed by a non-space character; emphasis does not nest.
            if (allowed && !bold && !italic && run <= 3 && start < markdown.size() && !isSpace(markdown[start])) {
                const std::size_t close = findCloser(markdown, start, width);
                if (close != std::string_view::npos) {
                    flush();
                    // Width 1 is italic, 2 bold and 3 both. The inner call starts with a style
                    // set, so asterisks inside it stay literal.
                    parse(markdown.substr(start, close - start), syntax, width >= 2, width != 2);
                    i = close + width;
                    continue;
                }
            }
            // The whole run is copied at once; advancing by one would let the rest of a rejected
            // "****" be tried as a shorter opener.
            pending.append(markdown.substr(i, run));
            i += run;
            continue;
        }
        pending += c;
        ++i;
    }
    flush();
}

// Empty text is dropped, so a flush with nothing waiting leaves no empty run. Merging compares the
// link too, which keeps linked and unlinked text of the same style apart.
void StyledText::append(std::string text, bool bold, bool italic, std::string link)
{
    if (text.empty())
        return;
    if (!runs_.empty() && runs_.back().bold == bold && runs_.back().italic == italic && runs_.back().link == link)
        runs_.back().text += text;
    else
        runs_.push_back({std::move(text), bold, italic, std::move(link)});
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
        // Escaping has to come before the tags are added, or they would be escaped as well. Links
        // are left out of this form; only their label text appears.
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

QString StyledText::richText() const
{
    // pre-wrap keeps repeated spaces, which HTML would otherwise collapse.
    QString html = QStringLiteral("<div style=\"white-space: pre-wrap;\">");
    for (const StyledRun& run : runs_) {
        QString text = QString::fromStdString(run.text).toHtmlEscaped();
        text.replace(QLatin1Char('\n'), QLatin1String("<br>"));
        const QUrl address(QString::fromStdString(run.link), QUrl::StrictMode);
        // Only valid http and https addresses become anchors; a run with another scheme shows just
        // its label. The two-argument arg() fills both places in one pass, so percent sequences in
        // the address are not mistaken for place markers, and escaping keeps a quote from ending
        // the attribute.
        if (!run.link.empty() && address.isValid() &&
            (address.scheme() == QLatin1String("https") || address.scheme() == QLatin1String("http")))
            text = QStringLiteral("<a href=\"%1\">%2</a>").arg(address.toString(QUrl::FullyEncoded).toHtmlEscaped(), text);
        if (run.italic)
            text = QLatin1String("<i>") + text + QLatin1String("</i>");
        if (run.bold)
            text = QLatin1String("<b>") + text + QLatin1String("</b>");
        html += text;
    }
    return html + QLatin1String("</div>");
}

}  // namespace Kavro

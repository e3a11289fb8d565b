#pragma once

// Text with bold, italic and link runs: the help texts of the model families and of the controls
// panel. Most family texts are literal; the others are written in inline markdown, where
// "***x***", "**x**" and "*x*" mark bold italic, bold and italic, and line breaks and runs of
// spaces stay exactly as written. Each caller chooses the syntax it writes (InlineMarkdown).

#include <QString>

#include <string>
#include <string_view>
#include <vector>

namespace Kavro {

struct StyledRun {
    std::string text;
    bool bold = false;
    bool italic = false;
    std::string link = {};  // the address when the run is a link's label
    bool operator==(const StyledRun&) const = default;
};

// The inline syntax a text is written in. Everything else is literal: block syntax ("•" lines,
// ">", "#"), brackets that form no link, an opener that is never closed.
struct InlineMarkdown {
    bool italic = true;            // "*x*" and "***x***"; off, a lone "*" is literal
    bool links = false;            // "[label](address)"
    bool backslashEscapes = false;  // "\" before ASCII punctuation shows the punctuation

    // The help texts of the panel and of the model families: bold, links and escapes.
    static constexpr InlineMarkdown helpText() { return {false, true, true}; }
};

class StyledText {
public:
    StyledText() = default;
    // The text as it stands: markup characters are shown.
    static StyledText literal(std::string text);
    // Inline emphasis only; block syntax is not interpreted and whitespace is kept. An asterisk
    // that opens nothing it can close stays in the text.
    static StyledText fromInlineMarkdown(std::string_view markdown, InlineMarkdown syntax = {});

    const std::vector<StyledRun>& runs() const { return runs_; }
    // The characters without any styling, as searched and measured.
    std::string plainText() const;
    // Rich text for QML's Text (StyledText format): <b>, <i>, and <br> for every line break.
    QString html() const;
    // Rich text for a read-only TextEdit: whitespace kept as written (pre-wrap), <b>, <i> and
    // <a href> runs. Only http and https links are made; others stay plain text.
    QString richText() const;

private:
    void append(std::string text, bool bold, bool italic, std::string link = {});
    void parse(std::string_view markdown, InlineMarkdown syntax, bool bold, bool italic);
    std::vector<StyledRun> runs_;
};

}  // namespace Kavro

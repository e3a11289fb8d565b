#pragma once

// Text with bold and italic runs: the help texts of the model families. Most texts are literal;
// a few are written in inline markdown, where "***x***", "**x**" and "*x*" mark bold italic, bold
// and italic, and line breaks and blank lines stay exactly as written.

#include <QString>

#include <string>
#include <string_view>
#include <vector>

namespace Kavro {

struct StyledRun {
    std::string text;
    bool bold = false;
    bool italic = false;
    bool operator==(const StyledRun&) const = default;
};

class StyledText {
public:
    StyledText() = default;
    // The text as it stands: markup characters are shown.
    static StyledText literal(std::string text);
    // Inline emphasis only; block syntax is not interpreted and whitespace is kept. An asterisk
    // that opens nothing it can close stays in the text.
    static StyledText fromInlineMarkdown(std::string_view markdown);

    const std::vector<StyledRun>& runs() const { return runs_; }
    // The characters without any styling, as searched and measured.
    std::string plainText() const;
    // Rich text for QML's Text (StyledText format): <b>, <i>, and <br> for every line break.
    QString html() const;

private:
    void append(std::string text, bool bold, bool italic);
    std::vector<StyledRun> runs_;
};

}  // namespace Kavro

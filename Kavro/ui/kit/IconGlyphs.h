#pragma once

// Icons: the system symbol names the screens use, drawn with glyphs of the Material Icons font
// (Debian's fonts-material-design-icons-iconfont, compiled into the resources).

#include <QString>

#include <vector>

namespace Kavro {

struct IconGlyph {
    const char* symbolName;  // the system symbol's name, as the screens say it
    char32_t codepoint;      // its stand-in in the icon font
};

// Sorted by name. Add a row here when a screen uses a new symbol.
const std::vector<IconGlyph>& iconGlyphs();

// The glyph for `symbolName` as text for the icon font; empty for an unknown name.
QString iconGlyph(const QString& symbolName);

// The icon font inside the resources.
inline const QString iconFontResource = QStringLiteral(":/Kavro/resources/fonts/MaterialIcons-Regular.ttf");

}  // namespace Kavro

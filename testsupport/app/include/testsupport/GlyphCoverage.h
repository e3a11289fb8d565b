#pragma once

// Whether text renders: every character of it has a glyph in the font or in one of the fonts
// the font database falls back to. Characters that draw nothing (spaces, controls, format
// characters and variation selectors) are not asked about.

#include <QFont>
#include <QString>
#include <QStringList>

class QQuickItem;

namespace testsupport {

// The characters of `text` that `font` and its fallbacks have no glyph for, each once, in the
// order they first appear ("" when everything renders).
QString missingGlyphs(const QString& text, const QFont& font);

// "U+26ED ⛭, U+1F13A 🄺" for the characters of `missing`.
QString describeCharacters(const QString& missing);

// One line per visible text item under `root` (Text, TextInput, TextEdit) whose text has a
// character without a glyph in the item's font: "<item path>: no glyph for U+26ED ⛭ in "…"".
// Rich and styled texts are checked as the text they show.
QStringList textsWithMissingGlyphs(QQuickItem* root);

}  // namespace testsupport

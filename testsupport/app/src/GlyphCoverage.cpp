#include "testsupport/GlyphCoverage.h"

#include <QGlyphRun>
#include <QHash>
#include <QQmlProperty>
#include <QQuickItem>
#include <QTextDocument>
#include <QTextLayout>

namespace testsupport {
namespace {

bool drawsNoInk(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        break;
    }
    return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

// One character laid out alone: the font engine picks the primary font or a fallback, and a
// glyph index of 0 is the "missing glyph" box.
bool fontDrawsCharacter(char32_t c, const QFont& font)
{
    static QHash<QString, bool> answers;
    const QString key = font.key() + QLatin1Char('|') + QString::number(c, 16);
    if (const auto found = answers.constFind(key); found != answers.constEnd())
        return *found;
    QTextLayout layout(QString::fromUcs4(&c, 1), font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    bool found = !runs.isEmpty();
    for (const QGlyphRun& run : runs)
        for (const quint32 glyph : run.glyphIndexes())
            if (glyph == 0)
                found = false;
    answers.insert(key, found);
    return found;
}

QString textAsShown(const QQuickItem* item)
{
    const QString text = QQmlProperty::read(item, QStringLiteral("text")).toString();
    const QQmlProperty format(const_cast<QQuickItem*>(item), QStringLiteral("textFormat"));
    if (!format.isValid())
        return text;
    // Text.PlainText 0, RichText 1, AutoText 2, MarkdownText 3, StyledText 4.
    const int value = format.read().toInt();
    if (value == 0 || (value == 2 && !Qt::mightBeRichText(text)))
        return text;
    QTextDocument document;
    if (value == 3)
        document.setMarkdown(text);
    else
        document.setHtml(text);
    return document.toPlainText();
}

bool isTextDrawingItem(const QQuickItem* item)
{
    return item->inherits("QQuickText") || item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit");
}

void collectUndrawnTexts(QQuickItem* item, const QString& parentPath, QStringList& out)
{
    if (!item->isVisible())
        return;
    const QString path = item->objectName().isEmpty() ? parentPath
                         : parentPath.isEmpty()        ? item->objectName()
                                                       : parentPath + QLatin1Char('/') + item->objectName();
    if (isTextDrawingItem(item)) {
        const QString text = textAsShown(item);
        const QFont font = QQmlProperty::read(item, QStringLiteral("font")).value<QFont>();
        const QString missing = missingGlyphs(text, font);
        if (!missing.isEmpty())
            out << QStringLiteral("%1: no glyph for %2 in \"%3\"")
                       .arg(path.isEmpty() ? QStringLiteral("(unnamed text)") : path, describeCharacters(missing), text);
    }
    for (QQuickItem* child : item->childItems())
        collectUndrawnTexts(child, path, out);
}

}  // namespace

QString missingGlyphs(const QString& text, const QFont& font)
{
    QString missing;
    QList<char32_t> reported;
    for (const char32_t c : text.toUcs4()) {
        if (drawsNoInk(c) || reported.contains(c) || fontDrawsCharacter(c, font))
            continue;
        reported << c;
        missing += QString::fromUcs4(&c, 1);
    }
    return missing;
}

QString describeCharacters(const QString& characters)
{
    QStringList parts;
    for (const char32_t c : characters.toUcs4())
        parts << QStringLiteral("U+") + QString::number(uint(c), 16).toUpper().rightJustified(4, QLatin1Char('0'))
                     + QLatin1Char(' ') + QString::fromUcs4(&c, 1);
    return parts.join(QStringLiteral(", "));
}

QStringList textsWithMissingGlyphs(QQuickItem* root)
{
    QStringList out;
    if (root)
        collectUndrawnTexts(root, QString(), out);
    return out;
}

}  // namespace testsupport

// Every character of the texts the app ships (catalogue names, model families, help texts, style
// presets, the model library) is drawn by the font the screens use or one it falls back to; the
// screenshot check does the same for every text on each screen.
#include "testsupport/GlyphCoverage.h"

#include <QDirIterator>
#include <QFile>
#include <QFont>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace {

void collectStrings(const QJsonValue& value, QStringList& out)
{
    if (value.isString())
        out << value.toString();
    else if (value.isArray())
        for (const QJsonValue& item : value.toArray())
            collectStrings(item, out);
    else if (value.isObject())
        for (const QJsonValue& item : value.toObject())
            collectStrings(item, out);
}

}  // namespace

TEST(AppTexts, EveryCharacterOfTheBundledTextsHasAGlyph)
{
    const QFont font(QStringLiteral("DejaVu Sans"));
    int files = 0;
    QDirIterator resources(QStringLiteral(":/Kavro/resources"), {QStringLiteral("*.json")}, QDir::Files,
                           QDirIterator::Subdirectories);
    while (resources.hasNext()) {
        const QString path = resources.next();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
        QStringList texts;
        collectStrings(document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object()), texts);
        ASSERT_FALSE(texts.isEmpty()) << path.toStdString();
        ++files;
        const QString missing = testsupport::missingGlyphs(texts.join(QLatin1Char('\n')), font);
        EXPECT_TRUE(missing.isEmpty()) << path.toStdString() << ": no glyph for "
                                       << testsupport::describeCharacters(missing).toStdString();
    }
    EXPECT_GE(files, 4) << "the catalogue, the families, the help texts and the presets";
}

TEST(AppTexts, TheCheckFindsACharacterNoFontHas)
{
    // A private-use character that no installed font draws, beside ones that DejaVu draws.
    const QFont font(QStringLiteral("DejaVu Sans"));
    EXPECT_EQ(testsupport::missingGlyphs(QStringLiteral("Kavro \U000F0001 x\u00A0y\n"), font),
              QStringLiteral("\U000F0001"));
    EXPECT_EQ(testsupport::describeCharacters(QStringLiteral("\u26ED")), QStringLiteral("U+26ED \u26ED"));
}

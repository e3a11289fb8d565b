#include "ui/controls/HelpContent.h"

#include "ui/kit/PlatformSeams.h"
#include "ui/kit/PlatformWording.h"

#include <QFile>
#include <algorithm>
#include <cstring>
#include <QJsonDocument>
#include <QJsonObject>

namespace Kavro {

namespace {

// The texts ship inside the program: a missing text or a bad address is a build fault, and the
// tests read every one, so these stops cannot happen in a released build.
[[noreturn]] void programmingError(const char* source, const QString& what)
{
    qFatal("%s: %s", source, qPrintable(what));
}

const QJsonObject& helpDocument()
{
    static const QJsonObject document = [] {
        QFile file(QStringLiteral(":/Kavro/resources/help_texts.json"));
        if (!file.open(QIODevice::ReadOnly))
            programmingError("HelpContent", QStringLiteral("the help texts are missing from the resources"));
        const QJsonDocument json = QJsonDocument::fromJson(file.readAll());
        if (!json.isObject())
            programmingError("HelpContent", QStringLiteral("the help texts are not a JSON object"));
        return json.object();
    }();
    return document;
}

QUrl requireAddress(const QJsonObject& links, const char* key)
{
    const QUrl address(links[QLatin1String(key)].toString(), QUrl::StrictMode);
    if (!address.isValid() || address.scheme() != QLatin1String("https") || address.host().isEmpty())
        programmingError("HelpContent", QStringLiteral("Invalid address for %1").arg(QLatin1String(key)));
    return address;
}

HelpEntry makeEntry(const char* source, const char* section, const QString& name, const char* textKey)
{
    const QJsonObject row = helpDocument()[QLatin1String(section)][name].toObject();
    QJsonValue text = row[QLatin1String(textKey)];
    if (!text.isString())
        text = row[QStringLiteral("text")];
    if (row.isEmpty() || !text.isString() || !row[QStringLiteral("title")].isString() ||
        !row[QStringLiteral("icon")].isString())
        programmingError(source, QStringLiteral("no help entry \"%1\"").arg(name));
    // The desktop's texts keep no phone or Mac words (PlatformWording.cpp).
    const QString markdown = std::strcmp(textKey, "desktopText") == 0
        ? rewordedWithin(DeviceIdiom::desktop, text.toString()) : text.toString();
    return {row[QStringLiteral("title")].toString(), row[QStringLiteral("icon")].toString(), markdown,
            StyledText::fromInlineMarkdown(markdown.toStdString(), InlineMarkdown::helpText())};
}

}  // namespace

const HelpLinks& helpLinks()
{
    static const HelpLinks links = [] {
        const QJsonObject row = helpDocument()[QStringLiteral("links")].toObject();
        return HelpLinks{requireAddress(row, "community"), requireAddress(row, "faq"), requireAddress(row, "terms"),
                         requireAddress(row, "sd3Licence"), row[QStringLiteral("stabilityDomain")].toString(),
                         requireAddress(row, "stabilityEnterprise")};
    }();
    return links;
}

HelpPopoverWidths helpPopoverWidths(bool isMacCatalystApp, double available)
{
    const double margins = 2 * 24;
    const double column = std::clamp(available - margins, 372.0, isMacCatalystApp ? 800.0 : 420.0);
    return {column, std::min(available, column + margins)};
}

QStringList HelpContent::names()
{
    return {QStringLiteral("prompt"), QStringLiteral("negativePrompt"), QStringLiteral("steps"),
            QStringLiteral("guidance"), QStringLiteral("seed"), QStringLiteral("guideImage"),
            QStringLiteral("upscalingModels"), QStringLiteral("singleModelInstall"),
            QStringLiteral("rememberLastPrompt"), QStringLiteral("promptWeighting"), QStringLiteral("eightBitProducts")};
}

HelpEntry HelpContent::entry(const QString& name, bool isMacCatalystApp)
{
    return makeEntry("HelpContent", "help", name, isMacCatalystApp ? "desktopText" : "text");
}

void HelpContent::openCommunityLink(UrlOpener& opener) { opener.open(helpLinks().community); }

QStringList ModelsHelp::names()
{
    return {QStringLiteral("sd3Help"), QStringLiteral("sdxlHelp"), QStringLiteral("standardHelp"),
            QStringLiteral("sdxlTurboHelp"), QStringLiteral("lcmHelp"), QStringLiteral("availableModelsHelp")};
}

HelpEntry ModelsHelp::entry(const QString& name, bool isMacCatalystApp)
{
    return makeEntry("ModelsHelp", "modelsHelp", name, isMacCatalystApp ? "desktopText" : "text");
}

}  // namespace Kavro

#include "core/recipes/GenerationParameters.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace Kavro {
namespace {

const QString negativePrefix = QStringLiteral("Negative prompt:");

QString quoted(const QString& value)
{
    if (!value.contains(QLatin1Char(',')) && !value.contains(QLatin1Char('\n')) && !value.contains(QLatin1Char(':')))
        return value;
    // A JSON string, non-ASCII kept as it is.
    const QByteArray json = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(json.mid(1, json.size() - 2));
}

QString unquoted(const QString& value)
{
    if (value.size() < 2 || !value.startsWith(QLatin1Char('"')) || !value.endsWith(QLatin1Char('"')))
        return value;
    const QJsonDocument document = QJsonDocument::fromJson("[" + value.toUtf8() + "]");
    if (!document.isArray() || document.array().size() != 1 || !document.array().at(0).isString())
        return value;
    return document.array().at(0).toString();
}

// "Key: value" pairs of a settings line: a key starts with a word character and holds word
// characters, spaces, "-" and "/"; a value is a JSON string or runs to the next comma.
const QRegularExpression& settingPattern()
{
    static const QRegularExpression pattern(QStringLiteral(R"(\s*(\w[\w \-/]+):\s*("(?:\\.|[^\\"])+"|[^,]*)(?:,|$))"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

// A line after the settings line that opens a value of its own: "Template: a {red|blue} cat".
const QRegularExpression& trailingKeyPattern()
{
    static const QRegularExpression pattern(QStringLiteral(R"(^\s*(\w[\w \-/]*):\s?(.*)$)"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

struct SettingsLine {
    std::vector<std::pair<QString, QString>> settings;
    // Whether the pairs make up the whole line, one after another: a list of weighted terms
    // ("(worst quality:1.4), (low quality:1.4)") holds pairs only between its brackets.
    bool whole = true;
};

SettingsLine settingsOf(const QString& line)
{
    SettingsLine read;
    qsizetype end = 0;
    auto matches = settingPattern().globalMatch(line);
    while (matches.hasNext()) {
        const auto match = matches.next();
        if (match.capturedLength(0) == 0)
            break;
        read.whole = read.whole && match.capturedStart(0) == end;
        end = match.capturedEnd(0);
        read.settings.emplace_back(match.captured(1).trimmed(), unquoted(match.captured(2).trimmed()));
    }
    read.whole = read.whole && !line.mid(end).trimmed().size();
    return read;
}

// The lines an extension writes after the settings line, each a value of its own.
bool isExtensionLineKey(const QString& key)
{
    return key == QLatin1String("Template") || key == QLatin1String("Negative Template");
}

}  // namespace

std::optional<QString> GenerationParameters::value(const QString& key) const
{
    for (const auto& [name, value] : settings)
        if (name == key)
            return value;
    return std::nullopt;
}

void GenerationParameters::set(const QString& key, const QString& value)
{
    for (auto& [name, existing] : settings) {
        if (name == key) {
            existing = value;
            return;
        }
    }
    settings.emplace_back(key, value);
}

QString formatGenerationParameters(const GenerationParameters& parameters)
{
    QString text = parameters.prompt;
    if (!parameters.negativePrompt.isEmpty())
        text += QLatin1Char('\n') + negativePrefix + QLatin1Char(' ') + parameters.negativePrompt;
    QStringList pairs;
    for (const auto& [key, value] : parameters.settings)
        pairs << key + QStringLiteral(": ") + quoted(value);
    if (!pairs.isEmpty())
        text += QLatin1Char('\n') + pairs.join(QStringLiteral(", "));
    return text;
}

std::optional<GenerationParameters> parseGenerationParameters(const QString& text)
{
    QStringList lines = text.trimmed().split(QLatin1Char('\n'));
    GenerationParameters parameters;
    // The settings line is the one the web UI writes: "Steps" first, followed only by lines of
    // their own key (an extension's "Template: …" and "Negative Template: …", a value running on
    // over the lines without one). A last line of three pairs or more, nothing but pairs, is
    // another tool's settings line; never one of the extension's own lines.
    qsizetype settingsAt = -1;
    for (qsizetype at = lines.size() - 1; at >= 0 && settingsAt < 0; --at) {
        const bool last = at == lines.size() - 1;
        if (!last && (lines.at(at + 1).trimmed().startsWith(negativePrefix) ||
                      !trailingKeyPattern().match(lines.at(at + 1)).hasMatch()))
            continue;
        SettingsLine read = settingsOf(lines.at(at));
        if (read.settings.empty())
            continue;
        const QString& firstKey = read.settings.front().first;
        const bool stepsFirst = firstKey == QLatin1String("Steps");
        const bool otherTools = last && read.whole && !isExtensionLineKey(firstKey);
        if (read.settings.size() >= 3 && (stepsFirst || otherTools)) {
            settingsAt = at;
            parameters.settings = std::move(read.settings);
        }
    }
    if (settingsAt >= 0) {
        std::vector<std::pair<QString, QString>> trailing;
        for (qsizetype at = settingsAt + 1; at < lines.size(); ++at) {
            const auto match = trailingKeyPattern().match(lines.at(at));
            if (match.hasMatch())
                trailing.emplace_back(match.captured(1).trimmed(), match.captured(2).trimmed());
            else
                trailing.back().second += QLatin1Char('\n') + lines.at(at).trimmed();
        }
        for (const auto& [key, value] : trailing)
            parameters.set(key, value);
        lines = lines.mid(0, settingsAt);
    }
    bool negative = false;
    for (QString line : lines) {
        line = line.trimmed();
        if (line.startsWith(negativePrefix)) {
            negative = true;
            line = line.mid(negativePrefix.size()).trimmed();
        }
        QString& target = negative ? parameters.negativePrompt : parameters.prompt;
        target += (target.isEmpty() ? QString() : QStringLiteral("\n")) + line;
    }
    if (parameters.prompt.isEmpty() && parameters.negativePrompt.isEmpty() && parameters.settings.empty())
        return std::nullopt;
    return parameters;
}

bool looksLikeRecipe(const QString& text)
{
    const auto parameters = parseGenerationParameters(text);
    if (!parameters || !parameters->value(QStringLiteral("Steps")))
        return false;
    int known = 0;
    for (const char* key : {"Sampler", "CFG scale", "Seed", "Size", "Model", "Model hash"})
        known += parameters->value(QString::fromLatin1(key)).has_value() ? 1 : 0;
    return known >= 2;
}

}  // namespace Kavro

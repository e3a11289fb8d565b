#include "ui/controls/StylePreset.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace Kavro {

const std::vector<StylePreset>& StylePreset::presets()
{
    // The table ships inside the program, so a missing or broken one is a build fault.
    static const std::vector<StylePreset> table = [] {
        QFile file(QStringLiteral(":/Kavro/resources/style_presets.json"));
        if (!file.open(QIODevice::ReadOnly))
            qFatal("StylePreset: the preset table is missing from the resources");
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
        if (error.error != QJsonParseError::NoError || !document.isArray())
            qFatal("StylePreset: the preset table is not a JSON array");
        std::vector<StylePreset> presets;
        for (const QJsonValue& row : document.array()) {
            const QJsonValue name = row[QStringLiteral("name")];
            const QJsonValue prompt = row[QStringLiteral("prompt")];
            if (!name.isString() || !prompt.isString())
                qFatal("StylePreset: a preset needs a name and a prompt");
            presets.push_back({name.toString(), prompt.toString()});
        }
        return presets;
    }();
    return table;
}

}  // namespace Kavro

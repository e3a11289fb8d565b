#include "core/recipes/ControlNetRecipe.h"

#include <QRegularExpression>

#include <algorithm>
#include <map>

namespace Kavro {

namespace {

// Numbers as other tools print them: 1, 0.5, 0.25 (no trailing zeros).
QString recipeNumber(double value) { return QString::number(value, 'g', 6); }

QString recipeBoolean(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

}  // namespace

QString controlNetRecipeKey(int index) { return QStringLiteral("ControlNet %1").arg(index); }

QString controlNetRecipeValue(const ControlNetRecipeUnit& unit) {
    QStringList pairs;
    pairs << QStringLiteral("Module: ") + unit.module;
    pairs << QStringLiteral("Model: ") + unit.model + (unit.hash.isEmpty() ? QString() : QStringLiteral(" [") + unit.hash + "]");
    pairs << QStringLiteral("Weight: ") + recipeNumber(unit.weight);
    pairs << QStringLiteral("Resize Mode: ") + unit.resizeMode;
    pairs << QStringLiteral("Low Vram: ") + recipeBoolean(false);
    if (unit.thresholdA || unit.thresholdB) {
        pairs << QStringLiteral("Processor Res: ") + QString::number(unit.processorResolution);
        if (unit.thresholdA) pairs << QStringLiteral("Threshold A: ") + QString::number(*unit.thresholdA);
        if (unit.thresholdB) pairs << QStringLiteral("Threshold B: ") + QString::number(*unit.thresholdB);
    }
    pairs << QStringLiteral("Guidance Start: ") + recipeNumber(unit.guidanceStart);
    pairs << QStringLiteral("Guidance End: ") + recipeNumber(unit.guidanceEnd);
    pairs << QStringLiteral("Pixel Perfect: ") + recipeBoolean(false);
    pairs << QStringLiteral("Control Mode: Balanced");
    return pairs.join(QStringLiteral(", "));
}

std::optional<ControlNetRecipeUnit> parseControlNetRecipeValue(const QString& value) {
    std::map<QString, QString> fields;
    for (const QString& pair : value.split(QStringLiteral(", "))) {
        const qsizetype colon = pair.indexOf(QLatin1Char(':'));
        if (colon <= 0) continue;
        fields[pair.left(colon).trimmed().toLower()] = pair.mid(colon + 1).trimmed();
    }
    const auto field = [&](const char* key) -> std::optional<QString> {
        const auto found = fields.find(QString::fromLatin1(key));
        return found == fields.end() ? std::nullopt : std::optional<QString>(found->second);
    };
    const auto model = field("model");
    if (!model || model->isEmpty() || model->compare(QStringLiteral("None"), Qt::CaseInsensitive) == 0) return std::nullopt;
    ControlNetRecipeUnit unit;
    static const QRegularExpression named(QStringLiteral(R"(^(.*?)\s*\[([0-9A-Fa-f]+)\]$)"));
    if (const auto m = named.match(*model); m.hasMatch()) {
        unit.model = m.captured(1);
        unit.hash = m.captured(2).toLower();
    } else {
        unit.model = *model;
    }
    const auto real = [&](const char* key, double& into) {
        bool ok = false;
        if (const auto text = field(key)) {
            const double v = text->toDouble(&ok);
            if (ok) into = v;
        }
    };
    const auto whole = [&](const char* key) -> std::optional<int> {
        bool ok = false;
        if (const auto text = field(key)) {
            const double v = text->toDouble(&ok);
            if (ok && v >= -1e6 && v <= 1e6) return static_cast<int>(v);
        }
        return std::nullopt;
    };
    if (const auto module = field("module")) unit.module = *module;
    if (const auto mode = field("resize mode")) unit.resizeMode = *mode;
    real("weight", unit.weight);
    real("guidance start", unit.guidanceStart);
    real("guidance end", unit.guidanceEnd);
    if (const auto resolution = whole("processor res")) unit.processorResolution = *resolution;
    // -1 is other tools' "no such parameter".
    if (const auto a = whole("threshold a"); a && *a >= 0) unit.thresholdA = a;
    if (const auto b = whole("threshold b"); b && *b >= 0) unit.thresholdB = b;
    return unit;
}

void setControlNetRecipe(GenerationParameters& parameters, const std::vector<ControlNetRecipeUnit>& units) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        parameters.set(controlNetRecipeKey(static_cast<int>(i)), controlNetRecipeValue(units[i]));
    }
}

std::vector<ControlNetRecipeUnit> controlNetRecipe(const GenerationParameters& parameters) {
    static const QRegularExpression key(QStringLiteral(R"(^ControlNet (\d{1,3})$)"));
    std::map<int, ControlNetRecipeUnit> byIndex;
    for (const auto& [name, value] : parameters.settings) {
        const auto m = key.match(name);
        if (!m.hasMatch()) continue;
        if (auto unit = parseControlNetRecipeValue(value)) byIndex.emplace(m.captured(1).toInt(), *unit);
    }
    std::vector<ControlNetRecipeUnit> units;
    for (auto& [index, unit] : byIndex) units.push_back(std::move(unit));
    return units;
}

ControlNetRecipeMatch matchInstalledControlNets(const std::vector<ControlNetRecipeUnit>& units,
                                                const std::vector<NamedHash>& installed) {
    ControlNetRecipeMatch match;
    for (ControlNetRecipeUnit unit : units) {
        const auto byHash = std::find_if(installed.begin(), installed.end(), [&](const NamedHash& entry) {
            return !unit.hash.isEmpty() && entry.hash.compare(unit.hash, Qt::CaseInsensitive) == 0;
        });
        const auto byName = std::find_if(installed.begin(), installed.end(), [&](const NamedHash& entry) {
            return entry.name.compare(unit.model, Qt::CaseInsensitive) == 0;
        });
        const auto found = byHash != installed.end() ? byHash : byName;
        if (found == installed.end()) {
            match.missing << unit.model + (unit.hash.isEmpty() ? QString() : QStringLiteral(" [") + unit.hash + "]");
            continue;
        }
        unit.model = found->name;
        match.installed.push_back(std::move(unit));
    }
    return match;
}

}  // namespace Kavro

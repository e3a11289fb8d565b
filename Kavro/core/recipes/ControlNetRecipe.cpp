/*
 * Writes ControlNet units into a recipe's settings and reads them back, one numbered key per unit.
 * On reading, controlNetRecipe picks out the keys, parseControlNetRecipeValue turns each value
 * into a unit, and matchInstalledControlNets can then pair the units with the installed models.
 * Corrections to weight and guidance become note lines, which addBoundedNotes shortens before the
 * caller sees them. Writer and parser share no table of names, so a pair renamed in one must be
 * renamed in the other.
 */
#include "core/recipes/ControlNetRecipe.h"

#include "core/request/SamplingRanges.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <map>

namespace Kavro {

namespace {

// Numbers as other tools print them: 1, 0.5, 0.25 (no trailing zeros).
QString recipeNumber(double value) { return QString::number(value, 'g', 6); }

QString recipeBoolean(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

}  // namespace

QString controlNetRecipeKey(int index) { return QStringLiteral("ControlNet %1").arg(index); }

// Low Vram, Pixel Perfect and Control Mode are fixed text, since a unit has no fields for them;
// the parser ignores them.
QString controlNetRecipeValue(const ControlNetRecipeUnit& unit) {
    QStringList pairs;
    pairs << QStringLiteral("Module: ") + unit.module;
    pairs << QStringLiteral("Model: ") + unit.model + (unit.hash.isEmpty() ? QString() : QStringLiteral(" [") + unit.hash + "]");
    pairs << QStringLiteral("Weight: ") + recipeNumber(unit.weight);
    pairs << QStringLiteral("Resize Mode: ") + unit.resizeMode;
    pairs << QStringLiteral("Low Vram: ") + recipeBoolean(false);
    // These test whether a threshold is set, not its value, so a threshold of 0 is still written.
    // Without either threshold, Processor Res is left out and reads back as the default 512.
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

std::optional<ControlNetRecipeUnit> parseControlNetRecipeValue(const QString& value, QStringList* notes, const QString& key) {
    std::map<QString, QString> fields;
    for (const QString& pair : value.split(QStringLiteral(", "))) {
        const qsizetype colon = pair.indexOf(QLatin1Char(':'));
        if (colon <= 0) continue;
        // Keys are lower-cased, so the lookups below must use lower-case names. Only the first
        // colon splits, so a value may hold others; a key written twice keeps its last value.
        fields[pair.left(colon).trimmed().toLower()] = pair.mid(colon + 1).trimmed();
    }
    const auto field = [&](const char* key) -> std::optional<QString> {
        const auto found = fields.find(QString::fromLatin1(key));
        return found == fields.end() ? std::nullopt : std::optional<QString>(found->second);
    };
    const auto model = field("model");
    // This return comes before any note is made, so a value that names no model leaves `notes`
    // untouched.
    if (!model || model->isEmpty() || model->compare(QStringLiteral("None"), Qt::CaseInsensitive) == 0) return std::nullopt;
    ControlNetRecipeUnit unit;
    // "control_v11p_sd15_canny [d14c016b]" gives the name without the space before the bracket,
    // and the hash d14c016b. Brackets that hold anything but hex digits stay part of the name.
    static const QRegularExpression named(QStringLiteral(R"(^(.*?)\s*\[([0-9A-Fa-f]+)\]$)"));
    if (const auto m = named.match(*model); m.hasMatch()) {
        unit.model = m.captured(1);
        unit.hash = m.captured(2).toLower();
    } else {
        unit.model = *model;
    }
    const auto note = [&](const QString& line) {
        if (notes) *notes << key + QStringLiteral(": ") + line;
    };
    // A number within low … high, as the ControlNet list keeps it; anything else is said.
    const auto real = [&](const char* name, const char* shown, double& into, SamplingRanges::Range range) {
        const double low = range.minimum, high = range.maximum;
        const auto text = field(name);
        // A missing field keeps the unit's default without a note.
        if (!text) return;
        bool ok = false;
        const double v = text->toDouble(&ok);
        if (!ok || !std::isfinite(v)) {
            note(QStringLiteral("%1 \"%2\" could not be read; %3 is used").arg(QLatin1String(shown), *text, recipeNumber(into)));
            return;
        }
        into = std::clamp(v, low, high);
        if (into != v) {
            // With a range of 0 … 2, a weight of 2.5 becomes 2 and is noted. All arguments go into
            // one arg call, so a "%3" inside the recipe's own text is not filled in as a
            // placeholder.
            note(QStringLiteral("%1 %2 is outside %3 … %4; %5 is used")
                     .arg(QLatin1String(shown), *text, recipeNumber(low), recipeNumber(high), recipeNumber(into)));
        }
    };
    // Reads through double, so "100.0" is accepted and 100.7 is cut to 100. The bounds keep the
    // cast to int defined and also turn away NaN; a rejected value gives none, without a note.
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
    real("weight", "Weight", unit.weight, SamplingRanges::controlNetWeight);
    real("guidance start", "Guidance Start", unit.guidanceStart, SamplingRanges::controlNetGuidance);
    real("guidance end", "Guidance End", unit.guidanceEnd, SamplingRanges::controlNetGuidance);
    // Compared only after both ends are limited. A start of 0.8 with an end of 0.5 gives 0.8 for
    // both; the note is built first because it shows the old end.
    if (unit.guidanceStart > unit.guidanceEnd) {
        note(QStringLiteral("Guidance Start %1 is after Guidance End %2; it ends where it starts")
                 .arg(recipeNumber(unit.guidanceStart), recipeNumber(unit.guidanceEnd)));
        unit.guidanceEnd = unit.guidanceStart;
    }
    if (const auto resolution = whole("processor res")) unit.processorResolution = *resolution;
    // -1 is other tools' "no such parameter".
    if (const auto a = whole("threshold a"); a && *a >= 0) unit.thresholdA = a;
    if (const auto b = whole("threshold b"); b && *b >= 0) unit.thresholdB = b;
    return unit;
}

void setControlNetRecipe(GenerationParameters& parameters, const std::vector<ControlNetRecipeUnit>& units) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        // Replaces a value already under the same key. Keys numbered past the end of `units` are
        // left as they are.
        parameters.set(controlNetRecipeKey(static_cast<int>(i)), controlNetRecipeValue(units[i]));
    }
}

std::vector<ControlNetRecipeUnit> controlNetRecipe(const GenerationParameters& parameters, QStringList* notes) {
    // At most three digits, so indices run from 0 to 999 and toInt cannot overflow.
    static const QRegularExpression key(QStringLiteral(R"(^ControlNet (\d{1,3})$)"));
    // Sorted by number, so "ControlNet 10" comes after "ControlNet 2" whatever order the settings
    // have. Each unit carries its own notes, which puts those in the same order. If "ControlNet 1"
    // and "ControlNet 01" both occur, emplace keeps the first and drops the other with its notes.
    std::map<int, std::pair<ControlNetRecipeUnit, QStringList>> byIndex;
    for (const auto& [name, value] : parameters.settings) {
        const auto m = key.match(name);
        if (!m.hasMatch()) continue;
        QStringList said;
        if (auto unit = parseControlNetRecipeValue(value, &said, name)) byIndex.emplace(m.captured(1).toInt(), std::pair{*unit, said});
    }
    std::vector<ControlNetRecipeUnit> units;
    QStringList said;
    for (auto& [index, read] : byIndex) {
        units.push_back(std::move(read.first));
        said << read.second;
    }
    if (notes) addBoundedNotes(*notes, said, QStringLiteral("%1 more ControlNet settings of the recipe were changed as these were"));
    return units;
}

void addBoundedNotes(QStringList& notes, const QStringList& lines, const QString& rest) {
    constexpr qsizetype shown = 3;
    // Four lines are added whole, since replacing the fourth with a count would save nothing. Five
    // lines become the first three and a line counting 2 more.
    if (lines.size() <= shown + 1) {
        notes << lines;
        return;
    }
    notes << lines.first(shown);
    notes << rest.arg(lines.size() - shown);
}

ControlNetRecipeMatch matchInstalledControlNets(const std::vector<ControlNetRecipeUnit>& units,
                                                const std::vector<NamedHash>& installed) {
    ControlNetRecipeMatch match;
    for (ControlNetRecipeUnit unit : units) {
        const auto byHash = std::find_if(installed.begin(), installed.end(), [&](const NamedHash& entry) {
            // Without the empty check, a unit that has no hash would match any installed entry
            // whose hash is also empty.
            return !unit.hash.isEmpty() && entry.hash.compare(unit.hash, Qt::CaseInsensitive) == 0;
        });
        const auto byName = std::find_if(installed.begin(), installed.end(), [&](const NamedHash& entry) {
            return entry.name.compare(unit.model, Qt::CaseInsensitive) == 0;
        });
        // A hash match anywhere in the list wins over a name match, so a renamed model is still
        // found.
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

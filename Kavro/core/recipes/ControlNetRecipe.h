#pragma once

// The ControlNets of a run in its recipe, as other tools' ControlNet extension writes them: one
// key per ControlNet, "ControlNet 0", "ControlNet 1" …, each value a list of "Key: value" pairs
// ("Module: canny, Model: control_v11p_sd15_canny [d14c016b], Weight: 1, …"). Read back, they
// are matched with the ControlNets installed: by hash, then by name.

#include "core/common/FileHash.h"
#include "core/recipes/GenerationParameters.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace Kavro {

struct ControlNetRecipeUnit {
    QString module = QStringLiteral("none");  // "none", "canny", "invert", "tile_resample"
    QString model;                              // the ControlNet's name
    QString hash;                               // 8 hex digits; empty when it has none
    double weight = 1.0;
    QString resizeMode = QStringLiteral("Crop and Resize");
    int processorResolution = 512;
    // Canny's low and high thresholds; modules without parameters write none.
    std::optional<int> thresholdA;
    std::optional<int> thresholdB;
    double guidanceStart = 0.0;
    double guidanceEnd = 1.0;

    bool operator==(const ControlNetRecipeUnit&) const = default;
};

// "ControlNet <index>".
QString controlNetRecipeKey(int index);
// The value of one ControlNet's key, and back; none for a value that names no model.
QString controlNetRecipeValue(const ControlNetRecipeUnit& unit);
// A weight outside 0 … 2, a start or end outside 0 … 1 or not a number, and a start after the
// end are taken as the ControlNet list would take them (limited; unreadable ones at their
// defaults; the end moved to the start), each with a line in `notes` naming `key`.
std::optional<ControlNetRecipeUnit> parseControlNetRecipeValue(const QString& value, QStringList* notes = nullptr,
                                                               const QString& key = QStringLiteral("ControlNet"));

// Writes each unit under its key, in order.
void setControlNetRecipe(GenerationParameters& parameters, const std::vector<ControlNetRecipeUnit>& units);
// Every "ControlNet N" key of the recipe, in the order of N; keys that cannot be read are left out.
// What was changed in reading them goes to `notes`, bounded as boundedNotes bounds it.
std::vector<ControlNetRecipeUnit> controlNetRecipe(const GenerationParameters& parameters, QStringList* notes = nullptr);

// `lines` added to `notes`, at most a few of them; the rest counted in one line of `rest`, whose
// %1 is their number. A recipe may name thousands of ControlNets.
void addBoundedNotes(QStringList& notes, const QStringList& lines, const QString& rest);

// The recipe's ControlNets matched with those installed (`model` renamed to the installed name
// where only the hash matched), and the ones not installed, as "NAME [HASH]".
struct ControlNetRecipeMatch {
    std::vector<ControlNetRecipeUnit> installed;
    QStringList missing;
};
ControlNetRecipeMatch matchInstalledControlNets(const std::vector<ControlNetRecipeUnit>& units,
                                                const std::vector<NamedHash>& installed);

}  // namespace Kavro

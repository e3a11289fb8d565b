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
std::optional<ControlNetRecipeUnit> parseControlNetRecipeValue(const QString& value);

// Writes each unit under its key, in order.
void setControlNetRecipe(GenerationParameters& parameters, const std::vector<ControlNetRecipeUnit>& units);
// Every "ControlNet N" key of the recipe, in the order of N; keys that cannot be read are left out.
std::vector<ControlNetRecipeUnit> controlNetRecipe(const GenerationParameters& parameters);

// The recipe's ControlNets matched with those installed (`model` renamed to the installed name
// where only the hash matched), and the ones not installed, as "NAME [HASH]".
struct ControlNetRecipeMatch {
    std::vector<ControlNetRecipeUnit> installed;
    QStringList missing;
};
ControlNetRecipeMatch matchInstalledControlNets(const std::vector<ControlNetRecipeUnit>& units,
                                                const std::vector<NamedHash>& installed);

}  // namespace Kavro

#pragma once

// The style presets: named style prompts offered by the controls panel's preset picker. The table
// is part of the program (resources/style_presets.json), read once.

#include <QHashFunctions>
#include <QString>

#include <functional>
#include <vector>

namespace Kavro {

struct StylePreset {
    QString name;    // shown as written
    QString prompt;  // written into the style prompt; empty for "(Custom)", which writes nothing

    bool operator==(const StylePreset&) const = default;

    // All 128, in picker order: "(Custom)" first, "Default" second, no two prompts alike.
    static const std::vector<StylePreset>& presets();
};

// Combines the name, then the prompt.
inline size_t qHash(const StylePreset& preset, size_t seed = 0) { return qHashMulti(seed, preset.name, preset.prompt); }

}  // namespace Kavro

template <>
struct std::hash<Kavro::StylePreset> {
    size_t operator()(const Kavro::StylePreset& preset) const noexcept { return Kavro::qHash(preset); }
};

#pragma once

// The LoRAs the user added: `.safetensors` (or pickled) files in the support folder's `loras/`, each checked
// when added, with whether it is on and the weight it is applied with. A run applies those that
// are on and those its prompt names (`<lora:NAME:WEIGHT>`), by the file's name without extension.

#include "core/common/FileHash.h"
#include "core/engine/LoRAPrompt.h"
#include "core/request/SamplingRanges.h"

#include <StableDiffusion/LoRA.h>

#include <QString>
#include <QStringList>

#include <filesystem>
#include <map>
#include <vector>

namespace Kavro {

class LoRALibrary {
public:
    // The weights a user can choose; a prompt's weight is taken as written.
    static constexpr double lowestWeight = SamplingRanges::loraWeight.minimum;
    static constexpr double highestWeight = SamplingRanges::loraWeight.maximum;

    struct Entry {
        QString name;
        std::filesystem::path file;
        StableDiffusion::LoRASummary summary;
        bool enabled = false;
        double weight = 1.0;
        // The file's short hash, as recipes name it; computed when the file is added.
        QString hash;
        // Why the file cannot be used any more (changed on disk since it was added); empty when it can.
        QString problem;
    };

    struct Choice {
        std::vector<StableDiffusion::LoRA> loras;
        QStringList unknown;  // names the prompt gives that the library does not hold
        std::vector<NamedHash> hashes;  // of `loras`, for the run's recipe
    };

    explicit LoRALibrary(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }
    // Every LoRA, by name.
    std::vector<Entry> entries() const;
    // Checks `file` and copies it in, switched off at weight 1. Throws StableDiffusion::LoRAError
    // for a file that is no usable LoRA, std::runtime_error when one of that name is there already
    // or it cannot be copied.
    Entry add(const std::filesystem::path& file);
    void remove(const QString& name);
    void setEnabled(const QString& name, bool enabled);
    // Clamped to lowestWeight … highestWeight.
    void setWeight(const QString& name, double weight);

    Choice choose(const std::vector<PromptLoRA>& fromPrompt) const;

    // An LCM LoRA lets any SD model run the LCM sampler. Such a LoRA is known by its name holding
    // "lcm" in any case ("lcm-lora-sdv1-5", "LCM_LoRA_SDXL"), as they are published and kept:
    // their files carry no metadata that says so.
    static bool isLCMLoRA(const QString& name);
    // `prompt` turns an LCM LoRA on (a tag with a weight other than 0).
    static bool promptNamesLCMLoRA(const QString& prompt);
    // An LCM LoRA added here is switched on with a weight other than 0.
    bool hasLCMLoRAOn() const;

    // Why the LoRA `file` cannot be applied to the model in `modelFolder`; empty when it can.
    static QString misfit(const std::filesystem::path& modelFolder, const std::filesystem::path& file);

private:
    struct Setting {
        bool enabled = false;
        double weight = 1.0;
        QString hash;
    };
    std::map<QString, Setting> readSettings() const;
    void writeSettings(const std::map<QString, Setting>& settings) const;
    std::filesystem::path fileNamed(const QString& name) const;
    // The stored hash of each LoRA named, computed and stored for files added before hashes were
    // kept.
    std::map<QString, Setting> settingsWithHashes(const std::vector<QString>& names) const;

    std::filesystem::path folder_;
};

}  // namespace Kavro

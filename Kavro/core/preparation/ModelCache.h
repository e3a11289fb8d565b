#pragma once

// Whether a catalogue entry is installed for the chosen compute units, remembered per
// `modelVersion` so the model picker and the library browser test the disk at most once per
// entry. Entries that share a version share one answer. An answer lasts until the installed-model
// rescan empties the cache; a compute-unit change alone keeps it.
//
// Every call is safe from any thread: the catalogue filter reads answers in the background.

#include "core/catalogue/ModelInfo.h"

#include <StableDiffusion/MLModel.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace Kavro {

class ModelCache {
public:
    // Tests the disk: whether the entry's folder for those compute units exists.
    using FolderProbe = std::function<bool(const ModelInfo& model, StableDiffusion::MLComputeUnits computeUnits)>;
    // The compute units chosen now.
    using ComputeUnitsSource = std::function<StableDiffusion::MLComputeUnits()>;

    ModelCache(FolderProbe probe, ComputeUnitsSource computeUnits);
    // The app's cache: the installed folder a throw-away loader names for the hub's compute units.
    static ModelCache& shared();

    // The remembered answer, or the disk's (then remembered).
    bool isModelDownloaded(const ModelInfo& model);
    // The remembered answer only; never touches the disk.
    std::optional<bool> cachedAnswer(const std::string& modelVersion) const;
    // Forgets every answer (the installed models were rescanned).
    void clear();

private:
    FolderProbe probe_;
    ComputeUnitsSource computeUnits_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, bool> downloadedCache_;
    std::uint64_t epoch_ = 0;
    // Kept for the record's shape; nothing reads or writes it.
    std::unordered_map<std::string, bool> customModelCache_;
};

}  // namespace Kavro

#pragma once

// Which package variants of a catalogue entry are installed (InstalledModelFolder.h), remembered
// per `modelVersion` so the model picker and the library browser test the disk at most once per
// entry. Entries that share a version share one answer. An answer lasts until the installed-model
// rescan empties the cache; the compute units play no part in it (they only choose among the
// variants installed).
//
// Every call is safe from any thread: the catalogue filter reads answers in the background.

#include "core/catalogue/ModelInfo.h"
#include "core/preparation/InstalledModelFolder.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace Kavro {

class ModelCache {
public:
    // Tests the disk: which of the entry's variants are installed.
    using FolderProbe = std::function<InstalledVariants(const ModelInfo& model)>;

    explicit ModelCache(FolderProbe probe);
    // The app's cache, probing the app's models folder.
    static ModelCache& shared();

    // The remembered answer, or the disk's (then remembered): some variant is installed.
    bool isModelDownloaded(const ModelInfo& model) { return installedVariants(model).any(); }
    // The same, telling which variants.
    InstalledVariants installedVariants(const ModelInfo& model);
    // The remembered answer only; never touches the disk.
    std::optional<bool> cachedAnswer(const std::string& modelVersion) const;
    // Forgets every answer (the installed models were rescanned).
    void clear();

private:
    FolderProbe probe_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, InstalledVariants> downloadedCache_;
    std::uint64_t epoch_ = 0;
    // Kept for the record's shape; nothing reads or writes it.
    std::unordered_map<std::string, bool> customModelCache_;
};

}  // namespace Kavro

#pragma once

// Remembered answers to "is this model installed?", keyed by `modelVersion`. The model rows and
// the library ask through isModelDownloaded; the filtered catalogue reads the answers from worker
// threads; every rescan of the installed models empties both maps. Safe from any thread.

#include "core/ModelInfo.h"
#include "platform/AppPaths.h"

#include <StableDiffusion/MLModel.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace Kavro {

class ModelCache {
public:
    using Answers = std::map<std::string, bool>;

    static ModelCache& shared();

    // Whether something is at the entry's folder for these compute units; the answer is kept.
    bool isModelDownloaded(const ModelInfo& model, StableDiffusion::MLComputeUnits computeUnits,
                           const AppPaths& paths);
    // The kept answer for a `modelVersion`, if any.
    std::optional<bool> downloaded(const std::string& modelVersion) const;

    Answers downloadedCache() const;
    Answers customModelCache() const;
    // Empties both maps.
    void clear();

private:
    mutable std::mutex mutex_;
    Answers downloadedCache_;
    Answers customModelCache_;
};

}  // namespace Kavro

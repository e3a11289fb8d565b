/*
 * Checks on disk whether a model's folder exists and remembers the answer by model version. Each
 * isModelDownloaded call looks at the disk again and overwrites the entry, while the other readers
 * see only what is kept. One mutex guards both maps.
 */
#include "core/ModelCache.h"

#include "core/PipelineLoader.h"
#include "platform/FileSystem.h"

namespace Kavro {

ModelCache& ModelCache::shared()
{
    static ModelCache cache;
    return cache;
}

bool ModelCache::isModelDownloaded(const ModelInfo& model, StableDiffusion::MLComputeUnits computeUnits,
                                   const AppPaths& paths)
{
    const PipelineLoader loader(model, computeUnits, false, UINT32_MAX, {paths});
    const bool installed = itemExists(loader.modelFolderPath());
    // Taken after the disk check, so slow file access does not hold up threads that only read
    // answers.
    std::lock_guard lock(mutex_);
    downloadedCache_[model.modelVersion] = installed;
    return installed;
}

std::optional<bool> ModelCache::downloaded(const std::string& modelVersion) const
{
    std::lock_guard lock(mutex_);
    const auto found = downloadedCache_.find(modelVersion);
    // nullopt means nobody has asked since the last clear; false means the folder was looked for
    // and not found.
    return found == downloadedCache_.end() ? std::nullopt : std::optional<bool>(found->second);
}

ModelCache::Answers ModelCache::downloadedCache() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can walk it while other threads write.
    return downloadedCache_;
}

ModelCache::Answers ModelCache::customModelCache() const
{
    std::lock_guard lock(mutex_);
    return customModelCache_;
}

void ModelCache::clear()
{
    // One lock spans both clears, so no reader gets in between them.
    std::lock_guard lock(mutex_);
    downloadedCache_.clear();
    customModelCache_.clear();
}

}  // namespace Kavro

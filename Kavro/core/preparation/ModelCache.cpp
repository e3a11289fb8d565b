#include "core/preparation/ModelCache.h"

#include "core/shell/AppServices.h"

namespace Kavro {

ModelCache::ModelCache(FolderProbe probe) : probe_(std::move(probe)) {}

ModelCache& ModelCache::shared() { return AppServices::shared().modelCache(); }

InstalledVariants ModelCache::installedVariants(const ModelInfo& model)
{
    std::uint64_t epoch;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = downloadedCache_.find(model.modelVersion); found != downloadedCache_.end())
            return found->second;
        epoch = epoch_;
    }
    // The probe runs outside the lock so readers never wait on the disk. When two threads ask at
    // once the first answer stored wins; an answer probed before a clear() is not stored.
    const InstalledVariants installed = probe_(model);
    std::lock_guard lock(mutex_);
    if (epoch != epoch_)
        return installed;
    return downloadedCache_.try_emplace(model.modelVersion, installed).first->second;
}

std::optional<bool> ModelCache::cachedAnswer(const std::string& modelVersion) const
{
    std::lock_guard lock(mutex_);
    const auto found = downloadedCache_.find(modelVersion);
    if (found == downloadedCache_.end())
        return std::nullopt;
    return found->second.any();
}

void ModelCache::clear()
{
    std::lock_guard lock(mutex_);
    downloadedCache_.clear();
    customModelCache_.clear();
    ++epoch_;
}

}  // namespace Kavro

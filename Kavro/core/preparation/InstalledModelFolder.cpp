#include "core/preparation/InstalledModelFolder.h"

#include "platform/ConsoleLog.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kavro {
namespace fs = std::filesystem;
using StableDiffusion::MLComputeUnits;

namespace {

bool existsInFolder(int folder, const char* name)
{
    struct stat info;
    return ::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// An open descriptor of a folder, closed at scope end; -1 when it cannot be opened.
class OpenedFolder {
public:
    // A model folder is never reached through a link; the models folder itself may be one.
    OpenedFolder(int at, const char* name, bool followLink)
        : fd_(::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)))
    {
    }
    ~OpenedFolder()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    OpenedFolder(const OpenedFolder&) = delete;
    OpenedFolder& operator=(const OpenedFolder&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

bool holdsLoadableModelAt(int folder)
{
    const bool hasDenoiser = existsInFolder(folder, "Unet.mlmodelc") || existsInFolder(folder, "UnetChunk1.mlmodelc")
        || existsInFolder(folder, "MultiModalDiffusionTransformer.mlmodelc");
    if (!hasDenoiser)
        return false;
    for (const char* item : {"vocab.json", "merges.txt", "VAEDecoder.mlmodelc", "TextEncoder.mlmodelc"})
        if (!existsInFolder(folder, item))
            return false;
    return true;
}

bool holdsLoadableModel(const fs::path& folder)
{
    const OpenedFolder opened(AT_FDCWD, folder.c_str(), false);
    return opened.fd() >= 0 && holdsLoadableModelAt(opened.fd());
}

bool isInstalledModelFolderAt(int folder, const char* name)
{
    // O_NOFOLLOW refuses a link at the name itself; O_DIRECTORY anything but a folder.
    const OpenedFolder opened(folder, name, false);
    return opened.fd() >= 0 && holdsLoadableModelAt(opened.fd());
}

bool isInstalledModelFolder(const fs::path& modelFolder)
{
    return isInstalledModelFolderAt(AT_FDCWD, modelFolder.c_str());
}

InstalledVariants installedVariantsAt(const ModelInfo& model, int modelsFolder)
{
    InstalledVariants installed;
    for (AttentionVariant variant : allAttentionVariants) {
        const std::string name = model.packageName(variant);
        if (isPathSafeName(name) && isInstalledModelFolderAt(modelsFolder, name.c_str()))
            installed.insert(variant);
    }
    return installed;
}

InstalledVariants installedVariants(const ModelInfo& model, const fs::path& modelsFolder)
{
    const OpenedFolder models(AT_FDCWD, modelsFolder.c_str(), true);
    if (models.fd() < 0)
        return {};
    return installedVariantsAt(model, models.fd());
}

bool isModelInstalled(const ModelInfo& model, const fs::path& modelsFolder)
{
    return installedVariants(model, modelsFolder).any();
}

std::vector<AttentionVariant> publishedVariants(const ModelInfo& model)
{
    if (model.onlySplitEinsumV2available)
        return {AttentionVariant::splitEinsumV2};
    if (model.hasOriginalVersionOnly)
        return {AttentionVariant::original};
    if (model.supportsAttentionV2)
        return {AttentionVariant::original, AttentionVariant::splitEinsum, AttentionVariant::splitEinsumV2};
    return {AttentionVariant::original, AttentionVariant::splitEinsum};
}

std::array<AttentionVariant, 3> variantPreference(MLComputeUnits computeUnits, const ModelInfo& model)
{
    using V = AttentionVariant;
    // A package without V2 attention comes after the one with it: V2 is the newer form of the same
    // split-einsum layout.
    const std::array<V, 3> neuralEngine = model.supportsAttentionV2 ? std::array{V::splitEinsumV2, V::splitEinsum, V::original}
                                                                    : std::array{V::splitEinsum, V::splitEinsumV2, V::original};
    switch (computeUnits) {
    case MLComputeUnits::cpuOnly:
        return {V::original, V::splitEinsumV2, V::splitEinsum};
    case MLComputeUnits::cpuAndGPU:
        return model.supportsAttentionV2 ? std::array{V::splitEinsumV2, V::original, V::splitEinsum}
                                         : std::array{V::original, V::splitEinsumV2, V::splitEinsum};
    case MLComputeUnits::all:
    case MLComputeUnits::cpuAndNeuralEngine:
        return neuralEngine;
    }
    // A stored integer that names no compute units: say so, and take it as "none chosen".
    consoleLog("Unknown MLComputeUnits");
    return neuralEngine;
}

AttentionVariant attentionVariant(MLComputeUnits computeUnits, const ModelInfo& model)
{
    const std::vector<AttentionVariant> published = publishedVariants(model);
    for (AttentionVariant variant : variantPreference(computeUnits, model))
        if (std::find(published.begin(), published.end(), variant) != published.end())
            return variant;
    return published.front();
}

AttentionVariant packageVariant(MLComputeUnits computeUnits, const ModelInfo& model, InstalledVariants installed)
{
    if (installed.any())
        for (AttentionVariant variant : variantPreference(computeUnits, model))
            if (installed.contains(variant))
                return variant;
    return attentionVariant(computeUnits, model);
}

}  // namespace Kavro

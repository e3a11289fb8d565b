#include "core/preparation/PipelineLoader.h"

#include "platform/ConsoleLog.h"
#include "platform/ErrorDescription.h"
#include "platform/FileSystem.h"

#include <vector>

namespace Kavro {
namespace fs = std::filesystem;

namespace {

}  // namespace

std::string PipelineLoader::PipelinePreparationPhase::errorDescription() const
{
    return Kavro::errorDescription(error_);
}

AttentionVariant attentionVariant(MLComputeUnits computeUnits, const ModelInfo& model)
{
    const AttentionVariant splitEinsum = model.supportsAttentionV2 ? AttentionVariant::splitEinsumV2
                                                                   : AttentionVariant::splitEinsum;
    switch (computeUnits) {
    case MLComputeUnits::cpuOnly:
        return AttentionVariant::original;
    case MLComputeUnits::cpuAndGPU:
        return model.supportsAttentionV2 ? AttentionVariant::splitEinsumV2 : AttentionVariant::original;
    case MLComputeUnits::all:
    case MLComputeUnits::cpuAndNeuralEngine:
        return splitEinsum;
    }
    // A stored integer that names no compute units: say so, and take it as "none chosen".
    consoleLog("Unknown MLComputeUnits");
    return splitEinsum;
}

void renameLegacyModelsFolder(const AppPaths& paths)
{
    if (!itemExists(paths.legacyModelsFolder()) || itemExists(paths.sdModelsFolder()))
        return;
    try {
        moveItem(paths.legacyModelsFolder(), paths.sdModelsFolder());
        consoleLog("SD-MODELS Folder renamed successfully");
    } catch (const std::exception& error) {
        consoleLog(std::string("Error renaming folder: ") + error.what());
    }
}

void removeStaleInstallLeftovers(const AppPaths& paths)
{
    std::error_code error;
    fs::directory_iterator items(paths.sdModelsFolder(), error);
    if (error)
        return;  // no models folder yet: nothing left over
    std::vector<fs::path> stale;
    for (const auto& item : items) {
        const std::string name = item.path().filename().string();
        // An unpack that never finished, or the partial file of a download that never did.
        // The downloader's partial files are "<archive>.<random>.part".
        if (name.starts_with(".staging-") || (name.find(".zip.") != std::string::npos && name.ends_with(".part")))
            stale.push_back(item.path());
    }
    for (const auto& path : stale) {
        try {
            removeItemIfExists(path);
            consoleLog("Removed leftover of an interrupted installation: " + path.string());
        } catch (const std::exception& failure) {
            consoleLog(std::string("Error removing leftover of an interrupted installation: ") + failure.what());
        }
    }
}

void deleteModel(const ModelInfo& model, MLComputeUnits computeUnits, const AppPaths& paths)
{
    const std::string name = model.packageName(attentionVariant(computeUnits, model));
    if (!isPathSafeName(name)) {
        consoleLog("Error deleting model " + model.modelId + ": not a folder name: " + name);
        return;
    }
    const fs::path folder = paths.sdModelsFolder() / name;
    if (!itemExists(folder)) {
        consoleLog("Model " + model.modelId + " does not exist.");
        return;
    }
    try {
        removeItemIfExists(folder);
        consoleLog("Model " + model.modelId + " deleted successfully.");
    } catch (const std::exception& error) {
        consoleLog("Error deleting model " + model.modelId + ": " + error.what());
    }
}

PipelineLoader::PipelineLoader(ModelInfo model, MLComputeUnits computeUnits, bool useDefaultComputeUnits,
                               std::uint32_t maxSeed, Environment environment)
    : model_(std::move(model))
    , computeUnits_(useDefaultComputeUnits ? MLComputeUnits::cpuAndNeuralEngine : computeUnits)
    , maxSeed_(maxSeed)
    , environment_(std::move(environment))
{
    renameLegacyModelsFolder(environment_.paths);
    determineInitialPhase();
}

std::optional<fs::path> PipelineLoader::cancelModelLoadingWithURL() const
{
    std::lock_guard lock(mutex_);
    return cancelModelLoadingWithURL_;
}

void PipelineLoader::setCancelModelLoadingWithURL(std::optional<fs::path> folder)
{
    std::lock_guard lock(mutex_);
    cancelModelLoadingWithURL_ = std::move(folder);
}

std::shared_ptr<Downloader> PipelineLoader::downloader() const
{
    std::lock_guard lock(mutex_);
    return downloader_;
}

AttentionVariant PipelineLoader::variantForComputeUnits() const { return attentionVariant(computeUnits_, model_); }

std::string PipelineLoader::archiveName() const { return modelFolderName() + ".zip"; }

fs::path PipelineLoader::archivePath() const { return environment_.paths.sdModelsFolder() / archiveName(); }

bool PipelineLoader::isArchiveDownloaded() const { return itemExists(archivePath()); }

fs::path PipelineLoader::uncompressPath() const { return parent(archivePath()); }

std::string PipelineLoader::modelFolderName() const { return model_.packageName(variantForComputeUnits()); }

fs::path PipelineLoader::modelFolderPath() const { return environment_.paths.sdModelsFolder() / modelFolderName(); }

void PipelineLoader::determineInitialPhase()
{
    using Kind = Phase::Kind;
    if (itemExists(modelFolderPath()))
        setState(Phase::of(Kind::readyOnDisk));
    else if (isArchiveDownloaded())
        setState(Phase::of(Kind::downloaded));
    else
        setState(Phase::of(Kind::waitingToDownload));
}

}  // namespace Kavro

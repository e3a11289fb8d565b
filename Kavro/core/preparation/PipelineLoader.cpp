#include "core/preparation/PipelineLoader.h"

#include "core/preparation/InstalledModelFolder.h"

#include "platform/ConsoleLog.h"
#include "platform/ErrorDescription.h"
#include "platform/FileSystem.h"
#include "platform/Leftovers.h"

#include <StableDiffusion/CheckpointImporter.h>

#include <algorithm>
#include <string_view>
#include <vector>


namespace Kavro {
namespace fs = std::filesystem;

namespace {

// The downloader's partial file of an archive: "<name>.zip." then sixteen lower-case hexadecimal
// digits, then ".part".
bool isPartialDownloadName(std::string_view name)
{
    constexpr std::string_view archive = ".zip.";
    constexpr std::string_view tail = ".part";
    constexpr std::size_t digits = 16;
    if (!name.ends_with(tail) || name.size() <= archive.size() + digits + tail.size())
        return false;
    const std::string_view random = name.substr(name.size() - tail.size() - digits, digits);
    const std::string_view before = name.substr(0, name.size() - tail.size() - digits);
    return before.ends_with(archive) && std::all_of(random.begin(), random.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

}  // namespace

std::string PipelineLoader::PipelinePreparationPhase::errorDescription() const
{
    return Kavro::errorDescription(error_);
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
    // A refiner is staged in its base's folder: each model's own folder first, so that a refiner a
    // killed import left there unchecked goes with its staging folder.
    std::error_code error;
    for (fs::directory_iterator it(paths.sdModelsFolder(), error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->symlink_status(ignored).type() == fs::file_type::directory)
            StableDiffusion::sweepInterruptedImports(it->path());
    }
    for (const fs::path& folder : {paths.sdModelsFolder(), paths.controlNetFolder()}) {
        const auto isLeftover = [&folder](std::string_view name, bool isFolder) {
            // An unpack or import that never finished, an import's claim on a name, or the partial
            // file of a download that never did; not what an import another process
            // (kavro-import) is writing now.
            if (!isFolder && isPartialDownloadName(name))
                return true;
            if (!isFolder && !name.ends_with(".lock"))
                return false;
            return name.starts_with(".staging-") && !StableDiffusion::isImportStagingInUse(folder / std::string(name));
        };
        removeLeftovers(paths.applicationSupport(), folder.lexically_relative(paths.applicationSupport()), isLeftover,
                        "Removed leftover of an interrupted installation: ",
                        "Error removing leftover of an interrupted installation: ");
    }
}

void deleteModel(const ModelInfo& model, MLComputeUnits computeUnits, const AppPaths& paths)
{
    // The variant the model would load now: the one the picker shows as installed.
    const std::string name = model.packageName(
        packageVariant(computeUnits, model, installedVariants(model, paths.sdModelsFolder())));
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
    variant_ = packageVariant(computeUnits_, model_, installedVariants(model_, environment_.paths.sdModelsFolder()));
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

AttentionVariant PipelineLoader::variantForComputeUnits() const { return variant_; }

bool PipelineLoader::isModelInstalled() const { return isInstalledModelFolder(modelFolderPath()); }

std::string PipelineLoader::archiveName() const { return modelFolderName() + ".zip"; }

fs::path PipelineLoader::archivePath() const { return environment_.paths.sdModelsFolder() / archiveName(); }

bool PipelineLoader::isArchiveDownloaded() const { return itemExists(archivePath()); }

fs::path PipelineLoader::uncompressPath() const { return parent(archivePath()); }

std::string PipelineLoader::modelFolderName() const
{
    if (!environment_.modelFolder.empty())
        return environment_.modelFolder.filename().string();
    return model_.packageName(variantForComputeUnits());
}

fs::path PipelineLoader::modelFolderPath() const
{
    if (!environment_.modelFolder.empty())
        return environment_.modelFolder;
    return environment_.paths.sdModelsFolder() / modelFolderName();
}

void PipelineLoader::determineInitialPhase()
{
    using Kind = Phase::Kind;
    if (isModelInstalled())
        setState(Phase::of(Kind::readyOnDisk));
    else if (isArchiveDownloaded())
        setState(Phase::of(Kind::downloaded));
    else
        setState(Phase::of(Kind::waitingToDownload));
}

}  // namespace Kavro

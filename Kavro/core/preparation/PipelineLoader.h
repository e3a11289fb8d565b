#pragma once

// core/preparation: bringing a model onto the device and into memory. The loader and the
// preparation run, the download, the published preparation state (PipeStates), the installed
// models and the installed-answer cache.
//
// Brings one catalogue entry from nothing on the device to a loaded pipeline: chooses the
// attention variant for the compute units, names the archive and the installed folder after it,
// downloads and unpacks the archive into the models folder, then builds and loads the pipeline.
// Every phase goes out through `statePublisher`.
//
// Most loaders live for a moment only, to name a model's folder or to look at the disk. A loader
// that prepares must be owned by a shared_ptr: the preparation keeps it alive until it ends.

#include "core/preparation/Downloader.h"
#include "core/preparation/InstalledModelFolder.h"
#include "core/catalogue/ModelInfo.h"
#include "core/preparation/PipelineFactory.h"
#include "core/engine/Pipeline.h"
#include "platform/AppPaths.h"
#include "platform/CurrentValueSubject.h"
#include "platform/DeviceProfile.h"

#include <StableDiffusion/MLModel.h>

#include <StableDiffusion/CancellationToken.h>

#include <QFuture>

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Kavro {

class Pipeline;
using StableDiffusion::MLComputeUnits;

// Errors the preparation itself raises (the downloader, the ZIP reader, the file system and the
// pipelines raise their own).
class PreparationError : public std::runtime_error {
public:
    enum class Reason {
        cannotWriteUncompressPath,  // the "UnzipError" of code 1
        unexpectedArchiveLayout,
        insecureDownloadAddress,
        unsafeFolderName,
        cancelled,  // the app is quitting
    };

    PreparationError(Reason reason, const std::string& message) : std::runtime_error(message), reason_(reason) {}
    Reason reason() const noexcept { return reason_; }

private:
    Reason reason_;
};

// Moves the models folder of earlier versions to its current name when only the old one exists.
// Never fails; the outcome is printed.
void renameLegacyModelsFolder(const AppPaths& paths);

// Removes what an interrupted preparation or import can leave in the models folder and the
// ControlNet folder: staging folders of an unpack or an import, an import's claim on a name, a
// refiner placed in its base's folder whose check never ended, and partial download files. Called
// once at start, before any preparation or import runs; a live import (kavro-import) is left alone.
void removeStaleInstallLeftovers(const AppPaths& paths);

// Removes the folder of the variant the entry would load with the compute units (the installed one
// they prefer). Never throws; the outcome is printed.
void deleteModel(const ModelInfo& model, MLComputeUnits computeUnits, const AppPaths& paths);

class PipelineLoader : public std::enable_shared_from_this<PipelineLoader> {
public:
    class PipelinePreparationPhase {
    public:
        enum class Kind { downloading, failed, undetermined, waitingToDownload, downloaded, uncompressing, readyOnDisk, loaded };

        static PipelinePreparationPhase downloading(double fraction) { return {Kind::downloading, fraction, {}}; }
        static PipelinePreparationPhase failed(std::exception_ptr error) { return {Kind::failed, 0, std::move(error)}; }
        static PipelinePreparationPhase of(Kind kind) { return {kind, 0, {}}; }

        Kind kind() const { return kind_; }
        double fraction() const { return fraction_; }
        std::exception_ptr error() const { return error_; }
        // The error's text for `failed`, empty otherwise.
        std::string errorDescription() const;

    private:
        PipelinePreparationPhase(Kind kind, double fraction, std::exception_ptr error)
            : kind_(kind), fraction_(fraction), error_(std::move(error))
        {
        }
        Kind kind_;
        double fraction_;
        std::exception_ptr error_;
    };
    using Phase = PipelinePreparationPhase;

    // What the whole road needs besides the entry: where the folders are, the device (for the
    // reduced-memory rule), how pipelines are built and how downloads behave. Loaders made only
    // for names and the first phase need just the folders.
    struct Environment {
        AppPaths paths;
        DeviceProfile profile{DeviceIdiom::phone, 0};
        std::shared_ptr<const PipelineFactory> factory = {};  // empty: the library's pipelines
        DownloaderOptions downloads = {};
        // Run once a model has loaded, before it is ready, and expected to return soon: the app
        // loads its safety filter there and starts the filter's first call in the background, so
        // the model is ready without waiting for it and a first run after a start mostly does not
        // either. Empty: nothing.
        std::function<void()> prepareSafetyFilter = {};
        // What the loaded Pipeline runs with (its classifier, stores, upscaler); empty: the app's.
        PipelineServices pipelineServices = {};
        // The package folder to load when the entry's package names name none: a model a tool
        // imported into the models folder under a name of its own. Empty: the entry's folder.
        std::filesystem::path modelFolder = {};
        // Whether the models may run their large products in 8 bits where the CPU has byte
        // products and they stay close to 32-bit floats: the user's switch when the load begins.
        bool eightBitProducts = true;
        // Where the models compute: "auto", "cpu" or a device's name (see DeviceChoice.h).
        std::string device = "auto";
    };

    // With `useDefaultComputeUnits` the loader works with CPU and Neural Engine whatever
    // `computeUnits` says. Renames the legacy models folder, chooses the variant (an installed one
    // first, in the order the units prefer, else the one to download) and looks at the disk for
    // the first phase.
    PipelineLoader(ModelInfo model, MLComputeUnits computeUnits, bool useDefaultComputeUnits, std::uint32_t maxSeed,
                   Environment environment);
    PipelineLoader(const PipelineLoader&) = delete;
    PipelineLoader& operator=(const PipelineLoader&) = delete;

    const ModelInfo& model() const { return model_; }
    MLComputeUnits computeUnits() const { return computeUnits_; }
    bool eightBitProducts() const { return environment_.eightBitProducts; }
    const std::string& device() const { return environment_.device; }
    std::uint32_t maxSeed() const { return maxSeed_; }

    Phase state() const { return statePublisher_.value(); }
    CurrentValueSubject<Phase>& statePublisher() { return statePublisher_; }

    // The model folder whose load is undone when it finishes; nothing sets it in the app.
    std::optional<std::filesystem::path> cancelModelLoadingWithURL() const;
    void setCancelModelLoadingWithURL(std::optional<std::filesystem::path> folder);

    // The downloader of the running download, for cancelling it from the main thread.
    std::shared_ptr<Downloader> downloader() const;

    // The variant chosen at construction; every name below follows it.
    AttentionVariant variantForComputeUnits() const;
    // The model folder is installed (InstalledModelFolder.h): nothing to download or unpack.
    bool isModelInstalled() const;
    // modelId + "_" + the variant's suffix + ".zip".
    std::string archiveName() const;
    std::filesystem::path archivePath() const;
    bool isArchiveDownloaded() const;
    std::filesystem::path uncompressPath() const;
    std::string modelFolderName() const;
    std::filesystem::path modelFolderPath() const;

    void determineInitialPhase();

    // Runs the whole road on a thread of its own: old-package removal, download, unpack, load. The
    // future gives the loaded pipeline or the error that ended the road in `failed`.
    QFuture<std::shared_ptr<Pipeline>> preparePipeline(std::vector<std::string> controlNet);
    // Stops the preparation: a download at once, an unpack between entries and chunks (removing
    // what it unpacked and the archive), a load before it begins; the road then ends in
    // `failed`. Any thread.
    void cancelPreparation();

private:
    std::shared_ptr<Pipeline> prepare(const std::vector<std::string>& controlNet);
    void deleteOldPackage();
    void download();
    void unzip();
    std::shared_ptr<Pipeline> makePipeline(const std::vector<std::string>& controlNet);
    PipelineFactory::DiffusionPipeline load(const std::filesystem::path& resourcesAt,
                                     const std::vector<std::string>& controlNet);
    [[noreturn]] void unzipFailed(std::exception_ptr error, const std::filesystem::path& staging);

    void setState(Phase phase) { statePublisher_.send(std::move(phase)); }
    [[noreturn]] void fail(std::exception_ptr error);
    void stopIfCancelled();

    const ModelInfo model_;
    const MLComputeUnits computeUnits_;
    const std::uint32_t maxSeed_;
    const Environment environment_;
    // Where the loaded models take their weight changes (LoRAs) from; the Pipeline sets it per run.
    const std::shared_ptr<StableDiffusion::MLWeightChangesSlot> weightChanges_ = std::make_shared<StableDiffusion::MLWeightChangesSlot>();
    AttentionVariant variant_ = AttentionVariant::original;
    CurrentValueSubject<Phase> statePublisher_{Phase::of(Phase::Kind::undetermined)};

    mutable std::mutex mutex_;  // guards the two fields below, read from the main thread
    std::optional<std::filesystem::path> cancelModelLoadingWithURL_;
    std::shared_ptr<Downloader> downloader_;
    StableDiffusion::CancellationToken cancellation_;
    Subscription downloadSubscriber_;
};

}  // namespace Kavro

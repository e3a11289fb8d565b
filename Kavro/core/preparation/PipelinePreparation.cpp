// The preparation road of PipelineLoader: old-package removal, download, unpack and load. Kept
// apart from the loader's names, which many callers need without any of this.

#include "core/common/BackgroundWork.h"
#include "core/recipes/RunRecipe.h"
#include "core/engine/Pipeline.h"
#include "core/preparation/PipelineLoader.h"

#include "platform/ConsoleLog.h"
#include "platform/DedicatedThreads.h"
#include "platform/ErrorDescription.h"
#include "platform/FileSystem.h"
#include "platform/ZipArchive.h"

#include <StableDiffusion/MLModel.h>

#include <QHostAddress>
#include <QPromise>
#include <QUrl>
#include <QUuid>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

namespace Kavro {
namespace fs = std::filesystem;
using Kind = PipelineLoader::Phase::Kind;

namespace {

std::string fileURLDescription(const fs::path& path)
{
    return QUrl::fromLocalFile(QString::fromStdString(path.string())).toString().toStdString();
}

bool isLoopback(const QUrl& url)
{
    const QString host = url.host();
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Archives hold TorchScript, which is code: they come only over verified TLS. Plain HTTP is
// allowed for a server on this machine, which is what the tests run.
void requireSecureAddress(const QUrl& url)
{
    if (url.scheme() == QStringLiteral("https"))
        return;
    if (url.scheme() == QStringLiteral("http") && isLoopback(url))
        return;
    throw PreparationError(PreparationError::Reason::insecureDownloadAddress,
                           "Refusing to download a model over an insecure address (https is required): "
                               + url.toDisplayString(QUrl::RemoveUserInfo).toStdString());
}

std::string listNotation(const std::vector<std::string>& names)
{
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i ? ", \"" : "\"") + names[i] + "\"";
    return text + "]";
}

// What a generation with every model of the folder loaded at once needs: each compiled model's
// weights twice over (16-bit files are widened where a model runs in 32-bit floats), and room for
// the activations of the largest model. Unreadable entries count as nothing.
std::uint64_t memoryNeededWithEveryModelLoaded(const fs::path& folder)
{
    constexpr std::uint64_t workingMemory = 2'000'000'000ULL;
    std::uint64_t weights = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename() != "model.pt" || it->path().parent_path().extension() != ".mlmodelc")
            continue;
        std::error_code sizeError;
        const auto size = it->file_size(sizeError);
        if (!sizeError)
            weights += size;
    }
    return 2 * weights + workingMemory;
}

}  // namespace

QFuture<std::shared_ptr<Pipeline>> PipelineLoader::preparePipeline(std::vector<std::string> controlNet)
{
    // Owned by the preparation until it ends, whoever else lets go of the loader meanwhile. A
    // download, an unpack and a load each hold their thread for minutes: not one of the shared
    // pool's, whose short work would wait behind them.
    std::shared_ptr<PipelineLoader> self = shared_from_this();
    auto promise = std::make_shared<QPromise<std::shared_ptr<Pipeline>>>();
    promise->start();
    QFuture<std::shared_ptr<Pipeline>> future = promise->future();
    startDedicatedThread("kavro-prepare", [self, controlNet = std::move(controlNet), promise] {
        const auto tracking = BackgroundWork::track(self->cancellation_);
        try {
            promise->addResult(self->prepare(controlNet));
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

void PipelineLoader::cancelPreparation()
{
    cancellation_.cancel();
    if (const auto running = downloader())
        running->invalidateAndCancel();
}

void PipelineLoader::stopIfCancelled()
{
    if (cancellation_.isCancelled())
        fail(std::make_exception_ptr(
            PreparationError(PreparationError::Reason::cancelled, "The model preparation was cancelled")));
}

std::shared_ptr<Pipeline> PipelineLoader::prepare(const std::vector<std::string>& controlNet)
{
    stopIfCancelled();
    deleteOldPackage();
    try {
        createDirectory(environment_.paths.sdModelsFolder());
    } catch (...) {
        fail(std::current_exception());
    }
    download();
    stopIfCancelled();
    try {
        unzip();
    } catch (...) {
        fail(std::current_exception());
    }
    stopIfCancelled();
    return makePipeline(controlNet);
}

void PipelineLoader::fail(std::exception_ptr error)
{
    setState(Phase::failed(error));
    std::rethrow_exception(error);
}

void PipelineLoader::deleteOldPackage()
{
    // Packages of "-vaee" entries used to be named without that mark. Only the file name is
    // rewritten, so whatever the entry holds, the old name stays inside the models folder.
    std::string oldName = archiveName();
    const std::string mark = "-vaee_";
    if (oldName.find(mark) == std::string::npos)
        return;
    for (std::size_t at = oldName.find(mark); at != std::string::npos; at = oldName.find(mark, at + 1))
        oldName.replace(at, mark.size(), "_");
    for (std::size_t at = oldName.find(".zip"); at != std::string::npos; at = oldName.find(".zip"))
        oldName.erase(at, 4);
    if (!isPathSafeName(oldName) || oldName == modelFolderName())
        return;
    const fs::path oldPath = environment_.paths.sdModelsFolder() / oldName;
    if (!itemExists(oldPath))
        return;
    consoleLog("deleteing old model");
    try {
        removeItemIfExists(oldPath);
        consoleLog("Old package deleted successfully");
    } catch (const std::exception& error) {
        consoleLog(std::string("Error deleting old package: ") + error.what());
    }
}

void PipelineLoader::download()
{
    // A folder that is there but holds no loadable model is downloaded again, and replaced.
    if (isModelInstalled() || isArchiveDownloaded())
        return;
    std::shared_ptr<Downloader> downloader;
    try {
        const QUrl source = model_.downloadURL(variantForComputeUnits());
        requireSecureAddress(source);
        downloader = std::make_shared<Downloader>(source, archivePath(), environment_.downloads);
    } catch (...) {
        fail(std::current_exception());
    }
    {
        std::lock_guard lock(mutex_);
        downloader_ = downloader;
    }
    // A cancel that came before the downloader was there to take it.
    if (cancellation_.isCancelled())
        downloader->invalidateAndCancel();
    // The downloader has already set `downloading` 0, so the phase becomes that at once.
    downloadSubscriber_ = downloader->downloadState().subscribe([this](const Downloader::DownloadState& state) {
        if (state.kind() == Downloader::DownloadState::Kind::downloading)
            setState(Phase::downloading(state.fraction()));
    });
    std::exception_ptr failure;
    try {
        downloader->waitUntilDone();
    } catch (...) {
        failure = std::current_exception();
    }
    // Once this returns no progress callback runs, so no late `downloading` can follow the
    // phases of the unpack.
    downloadSubscriber_.cancel();
    // The transfer is over: its thread ends here rather than whenever the loader goes.
    {
        std::lock_guard lock(mutex_);
        downloader_.reset();
    }
    downloader.reset();
    if (failure)
        fail(failure);
}

void PipelineLoader::unzip()
{
    if (!isArchiveDownloaded())
        return;
    const fs::path archive = archivePath();
    const fs::path folder = uncompressPath();
    const std::string folderName = modelFolderName();
    // Our model folders only ever appear whole, by rename, so an installed folder is complete:
    // an archive beside it is a leftover, and unpacking would put the model at risk.
    if (isModelInstalled()) {
        consoleLog("Model folder already installed, removing leftover archive: " + archive.string());
        try {
            removeItemIfExists(archive);
        } catch (const std::exception& error) {
            consoleLog(std::string("Error deleting downloaded file after successful unzip: ") + error.what());
        }
        return;
    }

    setState(Phase::of(Kind::uncompressing));
    const fs::path staging = folder / (".staging-" + folderName + "-"
                                       + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
    try {
        if (!isPathSafeName(folderName))
            throw PreparationError(PreparationError::Reason::unsafeFolderName,
                                   "Not a model folder name: " + folderName);
        if (itemExists(folder)) {
            consoleLog("Uncompress path exists: " + folder.string());
        } else {
            createDirectory(folder);
            consoleLog("Uncompress path created: " + folder.string());
        }

        // The write probe never follows a link planted at its name; a plain file there is reused.
        const fs::path testFile = folder / "tempTestFile.txt";
        const int probe = ::open(testFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (probe < 0)
            throw PreparationError(PreparationError::Reason::cannotWriteUncompressPath,
                                   "Cannot write to uncompress path: " + folder.string());
        ::close(probe);
        consoleLog("Temporary file created successfully at: " + testFile.string());
        if (::unlink(testFile.c_str()) != 0)
            throw FileSystemError("Could not remove", testFile, {errno, std::generic_category()});
        consoleLog("Temporary file deleted successfully");

        // Unpacked aside, then moved into place whole: a failed unpack never touches the
        // installed models, and the models folder never holds a half-written model.
        createDirectory(staging);
        ZipArchive::extractAll(archive, staging, [this] { return cancellation_.isCancelled(); });
        const fs::path unpacked = staging / folderName;
        std::size_t topItems = 0;
        for ([[maybe_unused]] const auto& item : fs::directory_iterator(staging))
            ++topItems;
        if (topItems != 1 || !fs::is_directory(fs::symlink_status(unpacked)))
            throw PreparationError(PreparationError::Reason::unexpectedArchiveLayout,
                                   "The archive must hold exactly one folder, named " + folderName);
        // Whatever is at the folder's name holds no loadable model (else it would be installed):
        // it goes aside into the staging folder, which is removed below, and the new one takes
        // its place. A link goes as a link; its target is never touched.
        if (itemExists(modelFolderPath())) {
            consoleLog("Replacing a model folder that holds no loadable model: " + modelFolderPath().string());
            moveItem(modelFolderPath(), staging / ".replaced");
        }
        moveItem(unpacked, modelFolderPath());
    } catch (...) {
        unzipFailed(std::current_exception(), staging);
    }
    try {
        removeItemIfExists(staging);
    } catch (const std::exception& error) {
        consoleLog(std::string("Error removing the unpack folder: ") + error.what());
    }
    try {
        removeItemIfExists(archive);
    } catch (const std::exception& error) {
        consoleLog(std::string("Error deleting downloaded file after successful unzip: ") + error.what());
    }
    setState(Phase::of(Kind::readyOnDisk));
}

void PipelineLoader::unzipFailed(std::exception_ptr error, const fs::path& staging)
{
    consoleLog("Unzipping failed with error: " + errorDescription(error));
    consoleLog("Downloaded URL: " + fileURLDescription(archivePath()));
    consoleLog("Uncompress Path: " + fileURLDescription(uncompressPath()));
    try {
        removeItemIfExists(archivePath());
        removeItemIfExists(staging);
    } catch (const std::exception& cleanup) {
        consoleLog(std::string("Error cleaning up after unzip failure: ") + cleanup.what());
    }
    fail(error);
}

std::shared_ptr<Pipeline> PipelineLoader::makePipeline(const std::vector<std::string>& controlNet)
{
    // A cancel that came during the unpack ends the road here; one during the load stops it
    // between two weights.
    stopIfCancelled();
    PipelineFactory::DiffusionPipeline pipeline;
    try {
        pipeline = load(modelFolderPath(), controlNet);
    } catch (const StableDiffusion::MLModelError& error) {
        if (error.kind() == StableDiffusion::MLModelError::Kind::cancelled)
            stopIfCancelled();
        fail(std::current_exception());
    } catch (...) {
        fail(std::current_exception());
    }
    // The same order of tests as the load step's choice of initialiser.
    const PipelineModelKind kind = model_.isXL ? PipelineModelKind::sdxl
        : model_.isSD3                         ? PipelineModelKind::sd3
                                               : PipelineModelKind::sd;
    auto loaded = std::make_shared<Pipeline>(std::move(pipeline), maxSeed_, kind, environment_.pipelineServices);
    loaded->setLoadedPackage(LoadedPackage{model_, variant_, computeUnits_, recordedModelHash(modelFolderPath()),
                                           environment_.eightBitProducts, environment_.device});
    loaded->setWeightChanges(weightChanges_, modelFolderPath());
    loaded->setPreviewDecoderFolder(environment_.paths.previewDecoderFolder());
    // A run with another set of ControlNets has the same model loaded again with them.
    if (const auto self = weak_from_this().lock(); self && kind != PipelineModelKind::sd3)
        loaded->setControlNetPreparer(controlNet, [self](const std::vector<std::string>& names) {
            return self->load(self->modelFolderPath(), names);
        });
    return loaded;
}

PipelineFactory::DiffusionPipeline PipelineLoader::load(const fs::path& resourcesAt,
                                                        const std::vector<std::string>& controlNet)
{
    const auto start = std::chrono::steady_clock::now();
    StableDiffusion::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits_;
    configuration.weightChanges = weightChanges_;
    configuration.eightBitProducts = environment_.eightBitProducts;
    configuration.device = environment_.device;
    consoleLog("loading pipeline **** " + fileURLDescription(resourcesAt));

    if (!controlNet.empty()) {
        const fs::path link = modelFolderPath().string() + "/controlnet";
        consoleLog("controlNetSymLinkPath: " + link.string());
        consoleLog(environment_.paths.controlNetFolder().string());
        // An existing link (or anything else at its name) is left as it is.
        if (itemExists(modelFolderPath()))
            (void)::symlink(environment_.paths.controlNetFolder().c_str(), link.c_str());
    }

    const DeviceProfile& profile = environment_.profile;
    // Besides the device rule, a machine with less memory than the model needs with everything
    // loaded keeps only the model in use loaded rather than running out.
    const bool shortOfMemory = profile.physicalMemory() < memoryNeededWithEveryModelLoaded(resourcesAt);
    const auto reducedMemory = [&] {
        return !profile.isMacCatalystApp() || !profile.hasOver9GBMemory() || shortOfMemory;
    };
    consoleLog(std::string("doReducedMemory: ") + (reducedMemory() ? "true" : "false"));

    static const LibraryPipelineFactory libraryFactory;
    const PipelineFactory& factory = environment_.factory ? *environment_.factory : libraryFactory;
    PipelineFactory::DiffusionPipeline pipeline;
    if (model_.isXL) {
        consoleLog(listNotation(controlNet));
        pipeline = factory.makeXLPipeline(resourcesAt, configuration, reducedMemory(), controlNet);
    } else if (model_.isSD3) {
        pipeline = factory.makeSD3Pipeline(resourcesAt, configuration, reducedMemory());
    } else {
        consoleLog(listNotation(controlNet));
        pipeline = factory.makeSDPipeline(resourcesAt, controlNet, configuration, false, reducedMemory(), false,
                                          std::nullopt);
    }
    {
        const StableDiffusion::MLCancellationScope stoppable(cancellation_);
        pipeline->loadResources();
    }

    std::ostringstream seconds;
    seconds << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    consoleLog("Pipeline loaded in " + seconds.str());

    if (cancelModelLoadingWithURL() == resourcesAt) {
        pipeline->unloadResources();
        consoleLog("Pipeline unloaded");
        return pipeline;
    }
    if (environment_.prepareSafetyFilter)
        environment_.prepareSafetyFilter();
    setState(Phase::of(Kind::loaded));
    return pipeline;
}

}  // namespace Kavro

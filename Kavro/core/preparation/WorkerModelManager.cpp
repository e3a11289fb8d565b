#include "core/preparation/WorkerModelManager.h"

#include "core/shell/AppServices.h"
#include "core/engine/GenerationContext.h"
#include "core/preparation/ModelCache.h"
#include "core/preparation/PipelineLoader.h"
#include "platform/ConsoleLog.h"
#include "platform/FileSystem.h"
#include "platform/MainPoster.h"

#include <QPointer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kavro {
namespace fs = std::filesystem;

WorkerModelManager::WorkerModelManager(AppServices& services, const GenerationContext& generationContext,
                                       ModelCache& cache, QObject* parent)
    : QObject(parent)
    , paths_(services.paths())
    , catalogue_(services.catalogue())
    , generationContext_(generationContext)
    , cache_(cache)
{
    consoleLog("Initializing WorkerModelManager");
    watchModelsFolder();
    consoleLog("Directory Watcher set up");
    updateAvailableModels();
    consoleLog("Initial models update done");

    NotificationCenter& notifications = services.notificationCenter();
    notifications.addObserver(userComputeUnitsChanged, this, [this](const Notification&) {
        consoleLog("Compute units changed, updating models");
        updateAvailableModels();
    });
    notifications.addObserver(modelsFolderLocationChanged, this, [this](const Notification&) {
        consoleLog("Models folder location changed, updating directory watcher and models");
        watchModelsFolder();
        updateAvailableModels();
    });
}

WorkerModelManager::~WorkerModelManager() = default;

WorkerModelManager& WorkerModelManager::shared()
{
    static WorkerModelManager* manager
        = new WorkerModelManager(AppServices::shared(), GenerationContext::shared(), AppServices::shared().modelCache());
    return *manager;
}

void WorkerModelManager::watchModelsFolder()
{
    // The action runs on the main thread and goes with the watcher, which goes with the manager.
    directoryWatcher_.reset();
    directoryWatcher_ = std::make_unique<DirectoryWatcher>(paths_.sdModelsFolder(), [this] { updateAvailableModels(); });
}

void WorkerModelManager::updateAvailableModels()
{
    MainPoster::post(this, [this] { rescan(); });
}

void WorkerModelManager::rescan()
{
    // Published on every rescan, changed or not, so observers can tell a rescan has happened.
    availableWorkerModels_ = scanModelsFolder(generationContext_.computeUnits());
    emit availableWorkerModelsChanged();
    cache_.clear();
    consoleLog("got New List of worker models");
}

namespace {

// Existence without following links, relative to an open folder: the scan looks at hundreds of
// names in one folder, and resolving the whole path for each would cost more than the test.
bool itemExistsAt(int folder, const char* name)
{
    struct stat info;
    return ::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool isValidModelFolderAt(int folder)
{
    const bool hasDenoiser = itemExistsAt(folder, "Unet.mlmodelc") || itemExistsAt(folder, "UnetChunk1.mlmodelc")
        || itemExistsAt(folder, "MultiModalDiffusionTransformer.mlmodelc");
    if (!hasDenoiser)
        return false;
    for (const char* item : {"vocab.json", "merges.txt", "VAEDecoder.mlmodelc", "TextEncoder.mlmodelc"})
        if (!itemExistsAt(folder, item))
            return false;
    return true;
}

// An open descriptor of a folder, closed at scope end; -1 when it cannot
// be opened, which for a model folder means "not a valid folder".
class OpenFolder {
public:
    OpenFolder(int at, const char* name) : fd_(::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~OpenFolder()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

QStringList WorkerModelManager::scanModelsFolder(StableDiffusion::MLComputeUnits computeUnits) const
{
    // The folder a loader would use for each entry, without making a loader per entry: the
    // rename a loader runs first happens once, then one existence test per entry.
    renameLegacyModelsFolder(paths_);
    QStringList found;
    const OpenFolder models(AT_FDCWD, paths_.sdModelsFolder().c_str());
    if (models.fd() < 0)
        return found;  // no models folder: nothing is installed
    const ModelListSnapshot catalogue = catalogue_.allModels();
    for (const ModelInfo& model : *catalogue) {
        if (model.isUserModel)
            continue;
        const std::string name = model.packageName(attentionVariant(computeUnits, model));
        if (!itemExistsAt(models.fd(), name.c_str()))
            continue;
        const OpenFolder folder(models.fd(), name.c_str());
        if (folder.fd() >= 0 && isValidModelFolderAt(folder.fd()))
            found.append(QString::fromStdString(model.modelId));
        else
            consoleLog("Found Invalid folder for model " + model.modelId);
    }
    return found;
}

bool WorkerModelManager::isValidModelFolder(const fs::path& folder)
{
    const OpenFolder opened(AT_FDCWD, folder.c_str());
    return opened.fd() >= 0 && isValidModelFolderAt(opened.fd());
}

}  // namespace Kavro

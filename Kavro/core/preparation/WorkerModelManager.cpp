#include "core/preparation/WorkerModelManager.h"

#include "core/shell/AppServices.h"
#include "core/engine/GenerationContext.h"
#include "core/preparation/InstalledModelFolder.h"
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

std::optional<WorkerModelManager::FolderIdentity> WorkerModelManager::folderIdentity(const fs::path& path)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    return FolderIdentity{static_cast<unsigned long>(info.st_dev), static_cast<unsigned long>(info.st_ino)};
}

void WorkerModelManager::watchModelsFolder()
{
    // The ancestor first: a models folder made after the identity is read is then still noticed.
    watchNearestAncestor();
    // The action runs on the main thread and goes with the watcher, which goes with the manager.
    directoryWatcher_.reset();
    watchedFolder_ = folderIdentity(paths_.sdModelsFolder());
    directoryWatcher_ = std::make_unique<DirectoryWatcher>(paths_.sdModelsFolder(), [this] { updateAvailableModels(); });
}

void WorkerModelManager::watchNearestAncestor()
{
    fs::path ancestor = paths_.sdModelsFolder().parent_path();
    while (!folderIdentity(ancestor) && ancestor.has_relative_path())
        ancestor = ancestor.parent_path();
    if (ancestorWatcher_ && ancestorWatcher_->directory() == ancestor && ancestorWatcher_->isWatching())
        return;
    ancestorWatcher_.reset();
    // Posted: the watchers may be replaced, and the one reporting must not go while it reports.
    ancestorWatcher_ = std::make_unique<DirectoryWatcher>(ancestor, [this] {
        MainPoster::post(this, [this] {
            // A folder on the way may have appeared or gone: watch the nearest one again.
            watchNearestAncestor();
            followModelsFolder();
        });
    });
}

void WorkerModelManager::followModelsFolder()
{
    const auto current = folderIdentity(paths_.sdModelsFolder());
    const bool sameFolder = current == watchedFolder_ && (!current || directoryWatcher_->isWatching());
    if (sameFolder)
        return;
    watchModelsFolder();
    updateAvailableModels();
}

void WorkerModelManager::updateAvailableModels()
{
    MainPoster::post(this, [this] { rescan(); });
}

void WorkerModelManager::rescan()
{
    // A models folder made or replaced while nothing could see it is watched from now on.
    const auto current = folderIdentity(paths_.sdModelsFolder());
    if (current != watchedFolder_ || (current && !directoryWatcher_->isWatching()))
        watchModelsFolder();
    // Published on every rescan, changed or not, so observers can tell a rescan has happened.
    availableWorkerModels_ = scanModelsFolder(generationContext_.computeUnits());
    emit availableWorkerModelsChanged();
    cache_.clear();
    consoleLog("got New List of worker models");
}

namespace {

bool existsWithoutFollowing(int folder, const char* name)
{
    struct stat info;
    return ::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

QStringList WorkerModelManager::scanModelsFolder(StableDiffusion::MLComputeUnits computeUnits) const
{
    // Installed is installed whatever the units: they choose among the variants on the disk, and
    // never hide one. The rename a loader runs first happens once, then a few tests per entry.
    (void)computeUnits;
    renameLegacyModelsFolder(paths_);
    QStringList found;
    // The models folder itself may be a link.
    const int models = ::open(paths_.sdModelsFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (models < 0)
        return found;  // no models folder: nothing is installed
    const ModelListSnapshot catalogue = catalogue_.allModels();
    for (const ModelInfo& model : *catalogue) {
        if (model.isUserModel)
            continue;
        if (installedVariantsAt(model, models).any()) {
            found.append(QString::fromStdString(model.modelId));
            continue;
        }
        for (AttentionVariant variant : allAttentionVariants) {
            if (existsWithoutFollowing(models, model.packageName(variant).c_str())) {
                consoleLog("Found Invalid folder for model " + model.modelId);
                break;
            }
        }
    }
    ::close(models);
    return found;
}

bool WorkerModelManager::isValidModelFolder(const fs::path& folder) { return holdsLoadableModel(folder); }

}  // namespace Kavro

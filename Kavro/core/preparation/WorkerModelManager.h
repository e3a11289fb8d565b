#pragma once

// The catalogue entries installed on this device (InstalledModelFolder.h: some variant's folder
// holds a loadable model, whatever the compute units): the models this device could serve as a
// worker of the render network. Rescanned on the main
// thread when the models folder's entries change, when the folder itself appears, goes or is
// made anew, after a model has loaded, and on the notifications "UserComputeUnitsChanged" and
// "ModelsFolderLocationChanged". Each rescan empties the installed-answer cache.

#include "core/catalogue/ModelCatalogue.h"
#include "platform/AppPaths.h"
#include "platform/DirectoryWatcher.h"

#include <StableDiffusion/MLModel.h>

#include <QObject>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kavro {

class AppServices;
class GenerationContext;
class ModelCache;
class NotificationCenter;

class WorkerModelManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList availableWorkerModels READ availableWorkerModels NOTIFY availableWorkerModelsChanged)
public:
    static constexpr const char* userComputeUnitsChanged = "UserComputeUnitsChanged";
    static constexpr const char* modelsFolderLocationChanged = "ModelsFolderLocationChanged";

    // Starts watching the models folder and queues the first scan.
    WorkerModelManager(AppServices& services, const GenerationContext& generationContext, ModelCache& cache,
                       QObject* parent = nullptr);
    ~WorkerModelManager() override;

    static WorkerModelManager& shared();

    // `modelId`s in catalogue order; empty until the first scan has run.
    QStringList availableWorkerModels() const { return availableWorkerModels_; }

    // Queues a rescan on the main thread; callable from any thread.
    void updateAvailableModels();

    // The installed entries, in catalogue order; user models and folders of unknown ids are never
    // listed. The compute units play no part: every installed variant counts under any of them.
    QStringList scanModelsFolder(StableDiffusion::MLComputeUnits computeUnits) const;

    // Holds a loadable model (holdsLoadableModel): a denoiser (whole UNet, first UNet chunk or SD3
    // transformer) and the four shared items. Only the presence of each item is tested.
    static bool isValidModelFolder(const std::filesystem::path& folder);

    const DirectoryWatcher* directoryWatcher() const { return directoryWatcher_.get(); }

signals:
    void availableWorkerModelsChanged();

private:
    // Which folder is at a path: a new folder under the old name is another folder.
    struct FolderIdentity {
        unsigned long device = 0;
        unsigned long inode = 0;
        bool operator==(const FolderIdentity&) const = default;
    };
    static std::optional<FolderIdentity> folderIdentity(const std::filesystem::path& path);

    void watchModelsFolder();
    // Watches the nearest folder above the models folder that exists, so the models folder's
    // arrival (or its replacement) is noticed.
    void watchNearestAncestor();
    // The models folder is not the one being watched any more: watch the one there now, rescan.
    void followModelsFolder();
    void rescan();

    const AppPaths paths_;
    const ModelCatalogue& catalogue_;
    const GenerationContext& generationContext_;
    ModelCache& cache_;
    QStringList availableWorkerModels_;
    std::unique_ptr<DirectoryWatcher> directoryWatcher_;
    std::optional<FolderIdentity> watchedFolder_;  // none: no models folder when watching began
    std::unique_ptr<DirectoryWatcher> ancestorWatcher_;
};

}  // namespace Kavro

#pragma once

// Makes the model library browser's view models, bound to the app's objects: the filtered
// catalogue (the item filter's model list, and a refresh on a change of its option), the
// generation settings (safety), the installed-answer cache (on-device badges), the render
// network's settings (network badges) and the library's sample store. Hosts (the model picker,
// tests) reach it from QML as a context property and call create() for each browser they show;
// the cells bind their connection state to `reachability`.

#include "platform/DeviceProfile.h"
#include "ui/library/ModelsGalleryViewModel.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

namespace Kavro {

class AnimationBatch;
class AppServices;
class FilteredModels;
class ModelsLibraryImagesModel;
class NetworkReachability;
class RemoteGenSettings;
class RemoteWorkerSettings;

struct LibraryBrowserServices {
    AppServices* app = nullptr;
    FilteredModels* filteredModels = nullptr;
    ModelsLibraryImagesModel* library = nullptr;
    const RemoteGenSettings* remoteGen = nullptr;
    const RemoteWorkerSettings* remoteWorker = nullptr;
    QObject* reachability = nullptr;  // a NetworkReachability, or a stand-in with `isConnected`
    DeviceIdiom idiom = DeviceIdiom::desktop;
    LibraryRefresher::Executor executor = {};  // empty: the global pool
    AnimationBatch* animationBatch = nullptr;   // the app's, for the cells' settings restores
    // No download address is configured: only models on this computer can be had.
    bool downloadsOff = false;
};

// The models the library lists: all of `models`, or without a download address only those
// installed or imported, so that no family is offered that would open on an empty page.
ModelList obtainableModels(ModelList models, bool downloadsOff, const std::function<bool(const ModelInfo&)>& isDownloaded);

// The view model's parts over those services; every object must outlive the view models.
ModelsGalleryViewModel::Parts libraryBrowserParts(const LibraryBrowserServices& services);

class LibraryBrowserFactory : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* reachability READ reachability CONSTANT)
    Q_PROPERTY(QObject* filteredModels READ filteredModelsObject CONSTANT)
    Q_PROPERTY(QObject* remoteGenSettings READ remoteGenSettingsObject CONSTANT)
    Q_PROPERTY(QObject* remoteWorkerSettings READ remoteWorkerSettingsObject CONSTANT)

public:
    explicit LibraryBrowserFactory(LibraryBrowserServices services, QObject* parent = nullptr);
    // The app's: the shared objects are gathered at the first use, not before.
    explicit LibraryBrowserFactory(std::function<LibraryBrowserServices()> gather, QObject* parent = nullptr);

    // A new browser view model owned by `owner` (the view that shows it). It refreshes after a
    // change of the filter option while it shows the library, and redraws its badges when the
    // network's switches or model list change.
    Q_INVOKABLE Kavro::ModelsGalleryViewModel* create(QObject* owner);

    QObject* reachability() const { return services().reachability; }
    QObject* filteredModelsObject() const;
    QObject* remoteGenSettingsObject() const;
    QObject* remoteWorkerSettingsObject() const;

private:
    const LibraryBrowserServices& services() const;

    std::function<LibraryBrowserServices()> gather_;
    mutable std::optional<LibraryBrowserServices> services_;
};

}  // namespace Kavro

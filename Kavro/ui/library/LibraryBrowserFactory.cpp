/*
 * Builds gallery view models that read the app's services through callbacks. create() fetches the
 * service record, lets libraryBrowserParts() turn it into callbacks and start values, then
 * connects the filter's and the network settings' change signals to the new browser. services()
 * keeps one record per factory, so its browsers and its QML properties share the same objects. The
 * callbacks query those objects when they are called, while the active model, the fallback model
 * and the downloads switch are fixed when a browser is made.
 */
#include "ui/library/LibraryBrowserFactory.h"

#include "core/shell/AppServices.h"
#include "core/catalogue/FilteredModels.h"
#include "core/engine/GenerationContext.h"
#include "core/preparation/ModelCache.h"
#include "core/library/ModelsLibraryImagesModel.h"
#include "core/shell/NetworkReachability.h"
#include "core/network/NetworkSettings.h"

namespace Kavro {

// Takes the list by value, so the erasing leaves the caller's list alone.
ModelList obtainableModels(ModelList models, bool downloadsOff, const std::function<bool(const ModelInfo&)>& isDownloaded)
{
    // User models stay without a check. With an empty `isDownloaded` nothing counts as installed,
    // and only user models remain; testing it first avoids calling an empty std::function, which
    // throws.
    if (downloadsOff)
        std::erase_if(models, [&](const ModelInfo& model) { return !model.isUserModel && !(isDownloaded && isDownloaded(model)); });
    return models;
}

ModelsGalleryViewModel::Parts libraryBrowserParts(const LibraryBrowserServices& services)
{
    // `app` is dereferenced at once and `filteredModels` is used without a check, so both must be
    // set; `remoteGen` and `remoteWorker` may be null.
    AppServices& app = *services.app;
    ModelsGalleryViewModel::Parts parts;
    parts.library = services.library;
    parts.idiom = services.idiom;
    // The refresh's own filter pass runs on its worker, without keeping the selected model.
    parts.filteredModels = [filtered = services.filteredModels, off = services.downloadsOff, &app] {
        return obtainableModels(filtered->filteredModels(false), off,
                                [&app](const ModelInfo& model) { return app.modelCache().isModelDownloaded(model); });
    };
    parts.updateModels = [filtered = services.filteredModels] { filtered->updateModels(); };
    parts.allModels = [&app] { return app.catalogue().allModels(); };
    // A CatalogueError from the role lookup does not stop the browser from opening: the settings'
    // default model takes the role.
    try {
        parts.fallbackModel = app.catalogue().builtIns().role("libraryFallback");
    } catch (const CatalogueError&) {
        parts.fallbackModel = app.settings().defaultModel();
    }
    parts.disableSafety = [&app] { return app.generationContext().disableSafety(); };
    // The pointers are copied into the callback, so it does not depend on the `services` argument
    // staying alive. If either is null, the answer is false.
    parts.isRemoteGenArtistMode = [gen = services.remoteGen, worker = services.remoteWorker] {
        return gen && worker && gen->useRemoteGen() && !worker->remoteWorkerModeIsOn();
    };
    parts.availableModelsInNemba = [worker = services.remoteWorker] {
        QStringList ids;
        if (worker)
            for (const NembaModel& model : worker->availableModelsInNemba())
                ids << model.modelID;
        return ids;
    };
    parts.isModelDownloaded = [&app](const ModelInfo& model) { return app.modelCache().isModelDownloaded(model); };
    parts.activeModelID = QString::fromStdString(app.settings().model().modelId);
    parts.executor = services.executor;
    parts.animationBatch = services.animationBatch;
    return parts;
}

// Fills the record directly, so services() never has to call gather_, which stays empty here.
LibraryBrowserFactory::LibraryBrowserFactory(LibraryBrowserServices services, QObject* parent)
    : QObject(parent), services_(std::move(services))
{
}

LibraryBrowserFactory::LibraryBrowserFactory(std::function<LibraryBrowserServices()> gather, QObject* parent)
    : QObject(parent), gather_(std::move(gather))
{
}

const LibraryBrowserServices& LibraryBrowserFactory::services() const
{
    // Gathers once and keeps the result. The record is mutable because the const property getters
    // may be the first to need it.
    if (!services_)
        services_ = gather_();
    return *services_;
}

ModelsGalleryViewModel* LibraryBrowserFactory::create(QObject* owner)
{
    const LibraryBrowserServices& services = this->services();
    auto* browser = new ModelsGalleryViewModel(libraryBrowserParts(services), owner);
    // The filter row exists only in the library presentation.
    const auto refilter = [browser] {
        if (browser->isLibraryPresentation())
            browser->filterOptionChanged();
    };
    // `browser` is the context of these connections, so they end with it and `refilter` never runs
    // on a deleted view model.
    connect(services.filteredModels, &FilteredModels::modelFilterOptionChanged, browser, refilter);
    connect(services.filteredModels, &FilteredModels::filterInputsChanged, browser, refilter);
    // Signal is joined to signal: a change of the switch goes out as the browser's own
    // listsChanged, without running the filter again.
    if (services.remoteGen)
        connect(services.remoteGen, &RemoteGenSettings::useRemoteGenChanged, browser,
                &ModelsGalleryViewModel::listsChanged);
    if (services.remoteWorker) {
        connect(services.remoteWorker, &RemoteWorkerSettings::remoteWorkerModeIsOnChanged, browser,
                &ModelsGalleryViewModel::listsChanged);
        connect(services.remoteWorker, &RemoteWorkerSettings::availableModelsInNembaChanged, browser,
                &ModelsGalleryViewModel::listsChanged);
    }
    return browser;
}

QObject* LibraryBrowserFactory::filteredModelsObject() const { return services().filteredModels; }
QObject* LibraryBrowserFactory::remoteGenSettingsObject() const
{
    // The QML property is a plain QObject*, so the const of the record's pointer is cast away; a
    // null pointer stays null.
    return const_cast<RemoteGenSettings*>(services().remoteGen);
}
QObject* LibraryBrowserFactory::remoteWorkerSettingsObject() const
{
    return const_cast<RemoteWorkerSettings*>(services().remoteWorker);
}

}  // namespace Kavro

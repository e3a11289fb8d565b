#include "core/shell/AppServices.h"

#include "core/catalogue/FilteredModels.h"
#include "core/engine/GenerationContext.h"
#include "core/common/MainThreadObject.h"
#include "core/preparation/ModelCache.h"
#include "core/network/NetworkSettings.h"
#include "core/preparation/PipelineLoader.h"
#include "platform/FileSystem.h"

#include <limits>

#include <QCoreApplication>

namespace Kavro {

AppServices::AppServices(Parts parts) : parts_(std::move(parts))
{
    if (!parts_.defaults)
        parts_.defaults = std::make_shared<UserDefaults>(parts_.paths.defaultsFile());
    if (!parts_.secrets)
        parts_.secrets = std::make_shared<KeychainSecretStore>();
    if (!parts_.userNameSecrets)
        parts_.userNameSecrets = std::make_shared<KeychainSecretStore>(QStringLiteral("com.kavro.username"));
    catalogue_ = std::make_unique<ModelCatalogue>(ModelCatalogue::Parts{
        parts_.builtInCatalogue, parts_.profile, parts_.defaults, parts_.paths.sdModelsFolder()});
    settings_ = std::make_unique<Settings>(parts_.defaults, *catalogue_);
}

AppServices::~AppServices() = default;

AppServices::Parts AppServices::partsFromEnvironment(const QStringList& arguments)
{
    Parts parts{AppPaths::fromEnvironment(), DeviceProfile::fromEnvironment(arguments)};
    parts.observeSharedNetworkSettings = true;
    return parts;
}

GenerationContext& AppServices::generationContext()
{
    std::call_once(generationContextOnce_, [this] {
        generationContext_ = std::make_unique<GenerationContext>(*parts_.defaults, parts_.profile, settings_.get());
        onMainThread(generationContext_.get());
    });
    return *generationContext_;
}

ModelCache& AppServices::modelCache()
{
    std::call_once(modelCacheOnce_, [this] {
        // The loader renames a legacy models folder and reads the disk on construction, as the
        // installed test asks; it is dropped right after naming the folder.
        auto probe = [paths = parts_.paths, profile = parts_.profile](const ModelInfo& model,
                                                                      StableDiffusion::MLComputeUnits units) {
            const auto loader = std::make_shared<PipelineLoader>(model, units, false, std::numeric_limits<std::uint32_t>::max(),
                                                                 PipelineLoader::Environment{paths, profile});
            std::error_code error;
            return std::filesystem::exists(loader->modelFolderPath(), error);
        };
        modelCache_ = std::make_unique<ModelCache>(std::move(probe),
                                                   [this] { return generationContext().computeUnitsForAnyThread(); });
    });
    return *modelCache_;
}

FilteredModels& AppServices::filteredModels()
{
    std::call_once(filteredModelsOnce_, [this] {
        FilteredModels::Parts parts;
        parts.catalogue = catalogue_.get();
        parts.settings = settings_.get();
        parts.cachedAnswer = [this](const std::string& modelVersion) { return modelCache().cachedAnswer(modelVersion); };
        // What a temporary loader per entry would do, without the loader: its construction
        // renames a legacy models folder, and the entry counts as installed when something is at
        // the folder the loader names for the compute units chosen now. The loader's other looks
        // at the disk (the archive) decide nothing here.
        parts.isInstalledOnDisk = [this, paths = parts_.paths, models = parts_.paths.sdModelsFolder()](const ModelInfo& model) {
            renameLegacyModelsFolder(paths);
            const auto variant = attentionVariant(generationContext().computeUnitsForAnyThread(), model);
            return itemExists(models / model.packageName(variant));
        };
        // Made here so the filter's workers only read it.
        generationContext();
        modelCache();
        filteredModels_ = std::make_unique<FilteredModels>(std::move(parts));
        onMainThread(filteredModels_.get());
        if (parts_.observeSharedNetworkSettings)
            filteredModels_->observeNetworkSettings(RemoteGenSettings::shared(), RemoteWorkerSettings::shared());
    });
    return *filteredModels_;
}

AppServices& AppServices::shared()
{
    static AppServices services(partsFromEnvironment(QCoreApplication::arguments()));
    return services;
}

}  // namespace Kavro

#include "core/shell/AppServices.h"

#include "core/catalogue/FilteredModels.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/NSFWDetector.h"
#include "core/common/MainThreadObject.h"
#include "core/preparation/ModelCache.h"
#include "core/network/NetworkSettings.h"
#include "core/preparation/InstalledModelFolder.h"
#include "core/preparation/PipelineLoader.h"
#include "platform/FileSystem.h"

#include <limits>

#include <QCoreApplication>

namespace Kavro {

const std::vector<StableDiffusion::ComputeDevice>& AppServices::computeDevices()
{
    std::call_once(computeDevicesOnce_, [this] {
        if (parts_.computeDevices.empty())
            parts_.computeDevices = StableDiffusion::computeDevices();
    });
    return parts_.computeDevices;
}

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
        generationContext_->setLoRALibrary(loraLibrary_.get());
        generationContext_->setVAELibrary(vaeLibrary_.get());
        generationContext_->setControlNetLibrary(controlNetLibrary_.get());
        generationContext_->setEmbeddingsFolder(parts_.paths.embeddingsFolder());
        generationContext_->setUpscalerLibrary(UpscalerLibrary(parts_.paths.upscalersFolder(), parts_.paths.upscalerModelsFolder()));
        // The output size with no model loaded: that of the package the selected model would load.
        generationContext_->setPackageVariantResolver(
            [models = parts_.paths.sdModelsFolder()](const ModelInfo& model, StableDiffusion::MLComputeUnits units) {
                return packageVariant(units, model, installedVariants(model, models));
            });
        onMainThread(generationContext_.get());
    });
    return *generationContext_;
}

ModelCache& AppServices::modelCache()
{
    std::call_once(modelCacheOnce_, [this] {
        // A loader renames a legacy models folder before it looks for a model; so does this.
        auto probe = [paths = parts_.paths](const ModelInfo& model) {
            renameLegacyModelsFolder(paths);
            return installedVariants(model, paths.sdModelsFolder());
        };
        modelCache_ = std::make_unique<ModelCache>(std::move(probe));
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
        // The one installed rule (InstalledModelFolder.h), after the rename a loader's
        // construction runs: some variant of the entry is installed, whatever the units.
        parts.isInstalledOnDisk = [paths = parts_.paths](const ModelInfo& model) {
            renameLegacyModelsFolder(paths);
            return isModelInstalled(model, paths.sdModelsFolder());
        };
        // Made here so the filter's workers only read it.
        generationContext();
        modelCache();
        filteredModels_ = std::make_unique<FilteredModels>(std::move(parts));
        onMainThread(filteredModels_.get());
        // The units choose the packages the filter's answers come from: a change refilters.
        QObject::connect(&generationContext(), &GenerationContext::computeUnitsChanged, filteredModels_.get(),
                         &FilteredModels::inputsChanged);
        if (parts_.observeSharedNetworkSettings)
            filteredModels_->observeNetworkSettings(RemoteGenSettings::shared(), RemoteWorkerSettings::shared());
    });
    return *filteredModels_;
}

void AppServices::prepareSafetyFilter() { NSFWDetector::shared().prepare(); }

void AppServices::warmSafetyFilter() { NSFWDetector::shared().prepareInBackground(); }

AppServices& AppServices::shared()
{
    static AppServices services(partsFromEnvironment(QCoreApplication::arguments()));
    return services;
}

}  // namespace Kavro

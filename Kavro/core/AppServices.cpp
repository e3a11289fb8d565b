/*
 * Builds the application's long-lived services and owns them. The constructor makes the stores,
 * catalogue and settings at once, while the generation context and model cache wait for their
 * first request. The cache asks for the compute units through a callback, so building it does not
 * build the context.
 */
#include "core/AppServices.h"

#include "core/GenerationContext.h"
#include "core/MainThreadObject.h"
#include "platform/FileSystem.h"

#include <QCoreApplication>

namespace Kavro {

AppServices::AppServices(Parts parts) : parts_(std::move(parts))
{
    // Parts handed in by the caller are kept; only empty ones are filled. This comes first because
    // the catalogue and the settings both take the defaults.
    if (!parts_.defaults)
        parts_.defaults = std::make_shared<UserDefaults>(parts_.paths.defaultsFile());
    if (!parts_.secrets)
        parts_.secrets = std::make_shared<KeychainSecretStore>();
    catalogue_ = std::make_unique<ModelCatalogue>(ModelCatalogue::Parts{
        parts_.builtInCatalogue, parts_.profile, parts_.defaults, parts_.paths.sdModelsFolder()});
    // Settings takes the catalogue by reference, so the catalogue has to exist by now.
    settings_ = std::make_unique<Settings>(parts_.defaults, *catalogue_);
}

AppServices::~AppServices() = default;

AppServices::Parts AppServices::partsFromEnvironment(const QStringList& arguments)
{
    return Parts{AppPaths::fromEnvironment(), DeviceProfile::fromEnvironment(arguments)};
}

GenerationContext& AppServices::generationContext()
{
    // call_once lets several threads ask at the same moment: one builds the context, the others
    // wait and get the same object.
    std::call_once(generationContextOnce_, [this] {
        generationContext_ = std::make_unique<GenerationContext>(*parts_.defaults, parts_.profile, settings_.get());
        onMainThread(generationContext_.get());
    });
    return *generationContext_;
}

ModelCache& AppServices::modelCache()
{
    std::call_once(modelCacheOnce_, [this] {
        // The answer is whether the folder a loader would use is there.
        auto probe = [paths = parts_.paths](const ModelInfo& model, StableDiffusion::MLComputeUnits computeUnits) {
            const PipelineLoader loader(model, computeUnits, false, UINT32_MAX, {paths});
            return itemExists(loader.modelFolderPath());
        };
        modelCache_ = std::make_unique<ModelCache>(
            probe, [this] { return generationContext().computeUnitsForAnyThread(); });
    });
    return *modelCache_;
}

AppServices& AppServices::shared()
{
    // The arguments come from QCoreApplication, so the application object must exist before the
    // first call, which fixes them for the whole run.
    static AppServices services(partsFromEnvironment(QCoreApplication::arguments()));
    return services;
}

}  // namespace Kavro

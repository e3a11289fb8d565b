#pragma once

// core/shell: the app shell. The composition root (AppServices), the app delegate, version,
// gallery items and their store, the review counter and reachability.
//
// The composition root: every value the app has once per process (folders, device profile,
// user defaults, keychain, notifications, the model catalogue) is owned here. The app reaches it
// through shared(); tests build their own instance from injected parts and never touch the
// shared one.

#include "core/preparation/ModelCache.h"
#include "core/catalogue/ModelCatalogue.h"
#include "core/preparation/PipeStates.h"
#include "core/preparation/PipelineLoader.h"
#include "core/catalogue/Settings.h"
#include "core/engine/ControlNetLibrary.h"
#include "core/engine/LoRALibrary.h"
#include "core/engine/VAELibrary.h"
#include "platform/AppPaths.h"
#include "platform/DeviceProfile.h"
#include "platform/NotificationCenter.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"

#include <StableDiffusion/ComputeDevices.h>
#include <StableDiffusion/MLModel.h>

#include <QStringList>

#include <memory>
#include <mutex>

namespace Kavro {

class FilteredModels;
class GenerationContext;
class ModelCache;

class AppServices {
public:
    struct Parts {
        AppPaths paths;
        DeviceProfile profile;
        std::shared_ptr<UserDefaults> defaults = {};  // empty: the defaults file under `paths`
        std::shared_ptr<SecretStore> secrets = {};    // empty: the desktop keyring
        // The account's user-name item lives under a service of its own. Empty: the keyring.
        std::shared_ptr<SecretStore> userNameSecrets = {};
        std::shared_ptr<const BuiltInCatalogue> builtInCatalogue = {};  // empty: the bundled one
        std::shared_ptr<const PipelineFactory> pipelineFactory = {};    // empty: the library's pipelines
        // The filtered catalogue follows the process's render-network settings (the app's
        // services); otherwise it sees the network side switched off until told otherwise.
        bool observeSharedNetworkSettings = false;
        // Whether this processor multiplies in bfloat16, which decides what Processing Units
        // says each choice runs; the runtime's own answer unless a test fixes it.
        bool bfloat16Products = StableDiffusion::cpuHasNativeBFloat16();
        // Whether it runs 8-bit products, which decides whether Processing Units offers their
        // switch and says where they run; the runtime's own answer unless a test fixes it.
        bool cpuRunsEightBitProducts = StableDiffusion::cpuRunsEightBitProducts();
        // The devices Processing Units offers and a stored choice is found among (the CPU first);
        // empty: the library's `computeDevices()`, asked once, on first use.
        std::vector<StableDiffusion::ComputeDevice> computeDevices = {};
    };

    explicit AppServices(Parts parts);
    ~AppServices();
    AppServices(const AppServices&) = delete;
    AppServices& operator=(const AppServices&) = delete;

    // Parts for a real run: folders from the environment, the profile from the arguments.
    // Throws DeviceProfileError for an unknown profile name.
    static Parts partsFromEnvironment(const QStringList& arguments);

    // The process's instance, built from the environment on first use (after QCoreApplication
    // exists, whose arguments it reads).
    static AppServices& shared();

    const AppPaths& paths() const { return parts_.paths; }
    const DeviceProfile& profile() const { return parts_.profile; }
    bool bfloat16Products() const { return parts_.bfloat16Products; }
    bool cpuRunsEightBitProducts() const { return parts_.cpuRunsEightBitProducts; }
    const std::vector<StableDiffusion::ComputeDevice>& computeDevices();
    UserDefaults& defaults() const { return *parts_.defaults; }
    SecretStore& secrets() const { return *parts_.secrets; }
    SecretStore& userNameSecrets() const { return *parts_.userNameSecrets; }
    NotificationCenter& notificationCenter() { return notificationCenter_; }
    // The model catalogue as this device sees it, with the user's imported models.
    ModelCatalogue& catalogue() const { return *catalogue_; }
    // Loads the bundled safety filter's classifier and makes its first call (once for the
    // process), so that a run's first check costs what any later one does.
    static void prepareSafetyFilter();
    // Loads it, and starts its first call on a thread of its own.
    static void warmSafetyFilter();
    // What a PipelineLoader needs to prepare a model on this device.
    PipelineLoader::Environment loaderEnvironment() const
    {
        return {parts_.paths, parts_.profile, parts_.pipelineFactory, {}, warmSafetyFilter};
    }
    // The user defaults with the selected model; registers its defaults when the services start.
    Settings& settings() const { return *settings_; }
    // The preparation of the selected model as the screens see it (main thread).
    PipeStates& pipeStates() const { return *pipeStates_; }

    // The generation settings hub, restored from the defaults on first use (main thread).
    GenerationContext& generationContext();
    // The LoRAs the user added (in the support folder's loras/).
    LoRALibrary& loraLibrary() { return *loraLibrary_; }
    VAELibrary& vaeLibrary() { return *vaeLibrary_; }
    // The ControlNets the user added (in the support folder's controlnet/).
    ControlNetLibrary& controlNetLibrary() { return *controlNetLibrary_; }
    // Whether catalogue entries are installed, remembered until the installed models are rescanned.
    ModelCache& modelCache();
    // The catalogue filtered by the user's filter choice; one per run, made on first use (main
    // thread) and handed to the screens.
    FilteredModels& filteredModels();

private:
    Parts parts_;
    NotificationCenter notificationCenter_;
    std::unique_ptr<ModelCatalogue> catalogue_;
    std::unique_ptr<PipeStates> pipeStates_ = std::make_unique<PipeStates>();
    std::unique_ptr<Settings> settings_;
    std::unique_ptr<LoRALibrary> loraLibrary_ = std::make_unique<LoRALibrary>(parts_.paths.loraFolder());
    std::unique_ptr<VAELibrary> vaeLibrary_ = std::make_unique<VAELibrary>(parts_.paths.vaeFolder());
    std::unique_ptr<ControlNetLibrary> controlNetLibrary_ = std::make_unique<ControlNetLibrary>(parts_.paths.controlNetFolder());
    std::once_flag generationContextOnce_;
    std::unique_ptr<GenerationContext> generationContext_;
    std::once_flag modelCacheOnce_;
    std::unique_ptr<ModelCache> modelCache_;
    std::once_flag computeDevicesOnce_;
    std::once_flag filteredModelsOnce_;
    std::unique_ptr<FilteredModels> filteredModels_;
};

}  // namespace Kavro

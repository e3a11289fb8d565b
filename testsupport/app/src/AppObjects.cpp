#include "testsupport/AppObjects.h"

#include "core/account/AccountAPIManager.h"
#include "core/catalogue/FilteredModels.h"
#include "core/shell/GalleryStore.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/ImageSlots.h"
#include "core/account/HttpClient.h"
#include "core/network/MainScheduler.h"
#include "core/shell/NetworkReachability.h"
#include "core/network/NetworkSettings.h"
#include "core/network/QWebSocketClient.h"
#include "core/network/RemoteGenWSocketManager.h"
#include "core/engine/ResultStores.h"
#include "core/engine/RunFlags.h"
#include "core/account/Wallet.h"
#include "core/preparation/WorkerModelManager.h"

namespace testsupport {

struct AppObjects::Objects {
    std::unique_ptr<Kavro::NetworkReachability> reachability;
    std::unique_ptr<Kavro::RemoteGenSettings> remoteGenSettings;
    std::unique_ptr<Kavro::RemoteWorkerSettings> remoteWorkerSettings;
    std::unique_ptr<Kavro::ItemViewModel> viewModel;
    std::unique_ptr<Kavro::WorkerModelManager> workerModelManager;
    std::unique_ptr<Kavro::ToolState> toolState;
    std::unique_ptr<Kavro::GenIsRunning> genIsRunning;
    std::unique_ptr<Kavro::WalletBalanceFetcher> balances;
    std::unique_ptr<Kavro::HttpClient> http;
    std::unique_ptr<Kavro::AccountAPIManager> account;
    std::unique_ptr<Kavro::RemoteGenWSocketManager> socketManager;
    std::unique_ptr<Kavro::LastGeneration> lastGeneration;
    std::unique_ptr<Kavro::ImageSlots> imageSlots;
    std::unique_ptr<Kavro::BatchResults> batchResults;
};

namespace {

Kavro::AppServices::Parts servicesParts(const TemporaryAppRoot& root, Kavro::DeviceProfile profile,
                                        std::shared_ptr<Kavro::UserDefaults>& defaults, bool bfloat16Products,
                                        bool cpuRunsEightBitProducts, std::vector<StableDiffusion::ComputeDevice> devices)
{
    Kavro::AppServices::Parts parts = testsupport::appParts(root, profile);
    if (!devices.empty())
        parts.computeDevices = std::move(devices);
    parts.bfloat16Products = bfloat16Products;
    parts.cpuRunsEightBitProducts = cpuRunsEightBitProducts;
    if (defaults)
        parts.defaults = defaults;
    else
        defaults = parts.defaults;
    return parts;
}

}  // namespace

AppObjects::AppObjects(Kavro::DeviceProfile profile, std::shared_ptr<Kavro::UserDefaults> earlierDefaults,
                       bool bfloat16Products, bool cpuRunsEightBitProducts,
                       std::vector<StableDiffusion::ComputeDevice> devices)
    : defaults(std::move(earlierDefaults)),
      services(servicesParts(root, profile, defaults, bfloat16Products, cpuRunsEightBitProducts, std::move(devices))),
      objects_(std::make_unique<Objects>())
{
}

AppObjects::~AppObjects()
{
    // Work the objects queued (the first scan, the gallery load) finds them gone.
    objects_.reset();
    runMainQueueUntilIdle();
}

Kavro::KavroAppParts AppObjects::appParts()
{
    using namespace Kavro;
    Objects& o = *objects_;
    KavroAppParts parts;
    parts.services = &services;
    auto note = [this](const char* name) { made.emplace_back(name); };
    parts.sources.reachability = [&o, note]() -> NetworkReachability& {
        note("NetworkReachability");
        o.reachability = std::make_unique<NetworkReachability>(nullptr);
        return *o.reachability;
    };
    parts.sources.pipeStates = [this, note]() -> PipeStates& {
        note("PipeStates");
        return services.pipeStates();
    };
    parts.sources.filteredModels = [this, note]() -> FilteredModels& {
        note("FilteredModels");
        return services.filteredModels();
    };
    parts.sources.remoteGenSettings = [&o, note]() -> RemoteGenSettings& {
        note("RemoteGenSettings");
        o.remoteGenSettings = std::make_unique<RemoteGenSettings>();
        return *o.remoteGenSettings;
    };
    parts.sources.remoteWorkerSettings = [this, &o, note]() -> RemoteWorkerSettings& {
        note("RemoteWorkerSettings");
        o.remoteWorkerSettings = std::make_unique<RemoteWorkerSettings>(services.defaults());
        return *o.remoteWorkerSettings;
    };
    parts.sources.viewModel = [this, &o, note]() -> ItemViewModel& {
        note("ItemViewModel");
        o.viewModel = std::make_unique<ItemViewModel>(
            std::shared_ptr<UserDefaults>(&services.defaults(), [](UserDefaults*) {}), root.paths().applicationSupport());
        return *o.viewModel;
    };
    parts.sources.generation = [this, note]() -> GenerationContext& {
        note("GenerationContext");
        return services.generationContext();
    };
    parts.sources.workerModelManager = [this, &o, note]() -> WorkerModelManager& {
        note("WorkerModelManager");
        o.workerModelManager
            = std::make_unique<WorkerModelManager>(services, services.generationContext(), services.modelCache());
        return *o.workerModelManager;
    };
    parts.sources.toolState = [this, &o, note]() -> ToolState& {
        note("ToolState");
        o.toolState = std::make_unique<ToolState>(services.defaults());
        return *o.toolState;
    };
    parts.sources.genIsRunning = [&o, note]() -> GenIsRunning& {
        note("GenIsRunning");
        o.genIsRunning = std::make_unique<GenIsRunning>();
        return *o.genIsRunning;
    };
    parts.sources.socketManager = [this, &o, note]() -> RemoteGenWSocketManager& {
        note("RemoteGenWSocketManager");
        o.balances = std::make_unique<WalletBalanceFetcher>();
        o.http = std::make_unique<HttpClient>();
        o.account = std::make_unique<AccountAPIManager>(*o.remoteWorkerSettings, *o.balances, *o.http, services.secrets());
        o.socketManager = std::make_unique<RemoteGenWSocketManager>(RemoteGenWSocketManager::Dependencies{
            services, *o.remoteGenSettings, *o.remoteWorkerSettings, *o.account, QWebSocketClient::factory(),
            MainScheduler::realTime(), AppVersion{}, [] { return std::int64_t(1'700'000'000); }});
        return *o.socketManager;
    };
    parts.sources.lastGeneration = [this, &o]() -> LastGeneration& {
        o.lastGeneration = std::make_unique<LastGeneration>(services.defaults());
        return *o.lastGeneration;
    };
    parts.sources.imageSlots = [&o]() -> ImageSlots& {
        o.imageSlots = std::make_unique<ImageSlots>();
        return *o.imageSlots;
    };
    parts.sources.batchResults = [&o]() -> BatchResults& {
        o.batchResults = std::make_unique<BatchResults>();
        return *o.batchResults;
    };
    auto thermalSource = std::make_unique<FakeThermalSource>();
    thermal = thermalSource.get();
    parts.thermal = std::move(thermalSource);
    auto pressure = std::make_unique<FakeMemoryPressureSource>();
    memoryPressure = pressure.get();
    parts.memoryPressure = std::move(pressure);
    parts.clock = &clock;
    return parts;
}

}  // namespace testsupport

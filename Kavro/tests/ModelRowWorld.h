#pragma once

// The model picker's test world: a small catalogue in three families, and every shared object a
// row or the picker reads, real, on a private application root.

#include "core/account/AccountAPIManager.h"
#include "core/shell/AppServices.h"
#include "core/engine/GenerationContext.h"
#include "core/account/HttpClient.h"
#include "core/shell/NetworkReachability.h"
#include "core/network/NetworkSettings.h"
#include "core/network/RemoteGenWSocketManager.h"
#include "core/engine/RunFlags.h"
#include "core/account/Wallet.h"
#include "platform/ReachabilitySource.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/CatalogueFixture.h"
#include "testsupport/NetworkFixtures.h"
#include "ui/picker/ModelRowsModel.h"

#include <functional>
#include <set>

namespace modelrowworld {

using namespace Kavro;
using namespace Kavro::ModelRow;
using StableDiffusion::MLComputeUnits;

inline ModelInfo entry(const std::string& id, const std::string& name, std::function<void(ModelInfo&)> change = {})
{
    ModelInfo model = testsupport::sampleModel("coreml-" + id);
    model.modelShortName = name;
    model.supportsEncoder = false;
    if (change)
        change(model);
    return model;
}

// The catalogue of these tests, in this order: five variants of Kavro Artist ("kavroArtist"),
// two of Kavro XL and one imported model.
inline std::vector<ModelInfo> rowEntries()
{
    return {
        entry("quant", "Quant Six"),
        entry("slowa", "Slow A", [](ModelInfo& m) { m.isIOSslowest = true; }),
        entry("full", "Full Precision", [](ModelInfo& m) { m.quantized = false; m.zipWeight = 2.35; }),
        entry("slowb", "Slow B", [](ModelInfo& m) { m.isIOSslowest = true; m.quantized = false; }),
        entry("kavro", "Kavro Artist", [](ModelInfo& m) { m.modelVersion = "kavro_artist_v1"; m.isXL = true; m.parentId = "kavroXL"; }),
        entry("gpu", "GPU Only", [](ModelInfo& m) { m.hasOriginalVersionOnly = true; m.zipWeight = 2; }),
        entry("xl", "Turbo XL", [](ModelInfo& m) { m.isXL = true; m.isTurboXL = true; m.supportsControlNet = true; m.parentId = "kavroXL"; }),
        entry("user", "My Import", [](ModelInfo& m) { m.isUserModel = true; m.supportsEncoder = true; m.parentId = "userImported"; }),
    };
}

inline std::shared_ptr<const BuiltInCatalogue> rowCatalogue()
{
    nlohmann::json entries = nlohmann::json::array();
    nlohmann::json ids = nlohmann::json::array();
    for (const ModelInfo& model : rowEntries()) {
        entries.push_back(nlohmann::json::parse(model.toJson().dump()));
        ids.push_back(model.modelId);
    }
    const nlohmann::json document = {{"entries", entries},
                                     {"macList", ids},
                                     {"phoneList", ids},
                                     {"roles", {{"macDefault", "coreml-quant"}, {"phoneDefault", "coreml-quant"}}}};
    return std::make_shared<const BuiltInCatalogue>(BuiltInCatalogue::fromJson(document));
}

inline const ModelInfo& model(const std::string& id)
{
    static const std::vector<ModelInfo> all = rowEntries();
    for (const ModelInfo& m : all)
        if (m.modelId == "coreml-" + id)
            return m;
    throw std::logic_error("no entry " + id);
}

inline RowFacts facts(std::function<void(RowFacts&)> change = {})
{
    RowFacts f;
    if (change)
        change(f);
    return f;
}

// Every shared object a row reads, real, on a private application root.
struct RowWorld {
    explicit RowWorld(DeviceIdiom idiom = DeviceIdiom::desktop,
                      WebSocketFactory makeSocket = nullptr)
        : services([&] {
              auto parts = testsupport::appParts(root, testsupport::fixedProfile(idiom));
              parts.builtInCatalogue = rowCatalogue();
              return parts;
          }()),
          generation(services.defaults(), services.profile(), &services.settings()),
          worker(services.defaults()),
          account(worker, balances, http, services.secrets()),
          manager({services, gen, worker, account, makeSocket ? makeSocket : sockets.factory(), scheduler, {},
                   [] { return std::int64_t(1'700'000'000); }}),
          reachability(nullptr)
    {
        worker.setBackEndEnvironment(BEenvironmentOption::local);
        bindings.setStartupModelId("coreml-quant");
        bindings.setModel("quant");
    }

    ModelRowEnvironment environment(DeviceIdiom idiom = DeviceIdiom::desktop)
    {
        ModelRowEnvironment e;
        e.generation = &generation;
        e.pipeStates = &services.pipeStates();
        e.remoteWorkerSettings = &worker;
        e.remoteGenSettings = &gen;
        e.socketManager = &manager;
        e.reachability = &reachability;
        e.genIsRunning = &running;
        e.settings = &services.settings();
        e.allModels = [this] { return services.catalogue().allModels(); };
        e.isModelDownloaded = [this](const ModelInfo& m) { return installed.count(m.modelId) > 0; };
        e.requestFilteredModelsUpdate = [this] { ++filteredUpdates; };
        e.idiom = idiom;
        return e;
    }

    std::unique_ptr<ModelRowViewModel> row(const std::string& id)
    {
        return std::make_unique<ModelRowViewModel>(model(id), std::make_shared<const ModelRowEnvironment>(environment()),
                                                   bindings, QString::fromStdString(services.settings().model().modelId));
    }

    void setReachable(bool reachable)
    {
        reachability.updateConnectionStatus(reachable ? ReachabilityFlags::reachable : 0);
        testsupport::runMainQueueUntilIdle();
    }
    // A preparation of `id` in `state`, as the start-up view publishes it.
    void preparing(const std::string& id, PipelineState state)
    {
        services.pipeStates().setPipelineDownloader(std::make_shared<PipelineLoader>(
            model(id), MLComputeUnits::cpuOnly, true, UINT32_MAX, PipelineLoader::Environment{root.paths()}));
        services.pipeStates().setPipelineDownloaderState(state);
    }
    void remoteMode() { gen.setUseRemoteGen(true); }
    UserDefaults& defaults() { return services.defaults(); }

    testsupport::TemporaryAppRoot root;
    AppServices services;
    GenerationContext generation;
    RemoteGenSettings gen;
    RemoteWorkerSettings worker;
    WalletBalanceFetcher balances;
    HttpClient http;
    AccountAPIManager account;
    testsupport::ScriptedSocketFactory sockets;
    testsupport::VirtualScheduler scheduler;
    RemoteGenWSocketManager manager;
    NetworkReachability reachability;
    GenIsRunning running;
    ModelRowBindings bindings;
    std::set<std::string> installed;
    int filteredUpdates = 0;
};

}  // namespace modelrowworld

#pragma once

// One render-network client with everything it talks to, built from test parts: in-memory
// defaults and keychain, a scripted socket factory, virtual time for its delays, and the REST
// services pointed at whatever the test's endpoints say.

#include "core/account/APIManager.h"
#include "core/account/AccountAPIManager.h"
#include "core/shell/AppServices.h"
#include "core/account/ClientStats.h"
#include "core/engine/GenerationContext.h"
#include "core/account/HttpClient.h"
#include "core/account/JobEstimate.h"
#include "core/network/NetworkSettings.h"
#include "core/network/RemoteGenWSocketManager.h"
#include "core/engine/ResultStores.h"
#include "core/engine/RunFlags.h"
#include "core/account/UserLogin.h"
#include "core/account/Wallet.h"
#include "core/preparation/WorkerModelManager.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/NetworkFixtures.h"

namespace testsupport {

struct NetworkWorld {
    explicit NetworkWorld(Kavro::WebSocketFactory makeSocket = nullptr)
        : worker(services.defaults()),
          account(worker, balances, http, services.secrets()),
          wallet(services),
          manager({services, gen, worker, account, makeSocket ? makeSocket : sockets.factory(), scheduler, {},
                   [this] { return clock; }}),
          generation(services.defaults(), fixedProfile(), &services.settings(), &tools),
          api(worker, account, wallet, [this] { return manager.appID(); }, http),
          estimate({gen, worker, manager, generation, services.settings(), api}),
          stats([this](const QString& line) { manager.logRemoteEvent(line); }),
          login({manager, wallet, account, stats})
    {
        worker.setBackEndEnvironment(Kavro::BEenvironmentOption::local);
        manager.attach({job, socketError, genIsRunning, batchResults, [this] { return installedModels; }, estimate, api,
                        stats, login});
    }

    InMemorySecretStore& secrets() { return static_cast<InMemorySecretStore&>(services.secrets()); }
    InMemorySecretStore& userNameSecrets() { return static_cast<InMemorySecretStore&>(services.userNameSecrets()); }

    // The socket client as after a handshake: the identifier set, connected.
    void markConnected(const QString& appID = QStringLiteral("5F3ABF1C-EB30-4432-8EF7-EAA17CA91720"))
    {
        manager.setAppIDHeader(appID, {}, [](Kavro::WebSocketRequest) {});
        manager.setIsConnected(true);
    }

    TemporaryAppRoot root;
    Kavro::AppServices services{appParts(root)};
    Kavro::RemoteGenSettings gen;
    Kavro::RemoteWorkerSettings worker;
    Kavro::WalletBalanceFetcher balances;
    Kavro::HttpClient http;
    Kavro::AccountAPIManager account;
    Kavro::WalletSetup wallet;
    ScriptedSocketFactory sockets;
    VirtualScheduler scheduler;
    std::int64_t clock = 1'700'000'000;
    Kavro::RemoteGenWSocketManager manager;
    Kavro::ToolState tools{services.defaults()};
    Kavro::GenerationContext generation;
    Kavro::APIManager api;
    Kavro::JobEstimate estimate;
    Kavro::ClientStats stats;
    Kavro::UserLogin login;
    Kavro::JobSettings job;
    Kavro::SocketError socketError;
    Kavro::GenIsRunning genIsRunning;
    Kavro::BatchResults batchResults;
    QStringList installedModels;
};

}  // namespace testsupport

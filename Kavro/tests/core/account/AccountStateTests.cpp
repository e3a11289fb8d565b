// The account side of the render network: the cost estimate (its gates, the request it makes and
// what it publishes), the client statistics, and logout with the wallet's clean-up. REST replies
// come from the loopback server; the keychain is in memory.
#include "FakeDiffusionPipeline.h"
#include "NetworkWorld.h"

#include "core/engine/ControlNetLibrary.h"

#include "testsupport/LoopbackHttpServer.h"
#include "testsupport/ModelFolder.h"

#include <QImage>

#include <gtest/gtest.h>

#include <fstream>

using testsupport::HttpReply;
using testsupport::NetworkWorld;

namespace {

const std::string estimatePrefix = "/api/v1/job/estimate/relaxed/";

Kavro::ImageHandle anImage() { return Kavro::makeImageHandle(QImage(8, 8, QImage::Format_RGBA8888)); }

}  // namespace

TEST(JobEstimateTest, AsksOnlyForARemoteArtistOnAConnectedSocket)
{
    struct Row {
        const char* why;
        bool remoteGen;
        bool workerMode;
        bool connected;
    };
    for (const Row& row : {Row{"remote generation off", false, false, true}, Row{"worker mode on", true, true, true},
                           Row{"socket not connected", true, false, false}}) {
        testsupport::LoopbackHttpServer server;
        testsupport::LoopbackEndpoints endpoints(server.port());
        NetworkWorld world;
        world.gen.setUseRemoteGen(row.remoteGen);
        world.worker.setRemoteWorkerModeIsOn(row.workerMode);
        if (row.connected)
            world.markConnected();
        testsupport::runMainQueueUntilIdle();
        testsupport::CapturedConsole console;
        world.estimate.requestEstimate("m");
        testsupport::runMainQueueUntilIdle();
        EXPECT_TRUE(console.lines().empty()) << row.why;
        EXPECT_TRUE(server.requests().empty()) << row.why;
        EXPECT_FALSE(world.estimate.estimate()) << row.why;
    }
}

TEST(JobEstimateTest, SendsTheSettingsAsTheNetworkCountsThem)
{
    testsupport::LoopbackHttpServer server;
    testsupport::LoopbackEndpoints endpoints(server.port());
    struct Row {
        const char* why;
        std::function<void(NetworkWorld&)> set;
        std::optional<QString> model;
        std::string path;  // after the network segment
    };
    const std::vector<Row> rows = {
        {"steps round up, previews are cut, any ControlNet counts once, no starting image means strength 0",
         [](NetworkWorld& w) {
             w.generation.setSteps(20.3f);
             w.generation.setPreviews(2.9);
             w.generation.setNumberOfImages(3);
             w.generation.setStrength(0.6);
             w.generation.setCurrentControlNets({Kavro::SDControlNet{}, Kavro::SDControlNet{}});
         },
         QString("m"), "m/3/21/2/1/0.0"},
        {"whole steps stay, the selected model, a starting image sends its strength",
         [](NetworkWorld& w) {
             w.generation.setSteps(20.0f);
             w.generation.setPreviews(0.0);
             w.generation.setNumberOfImages(1);
             w.generation.setStrength(0.75);
             w.generation.setStartingImage(anImage());
         },
         std::nullopt, "<selected>/1/20/0/0/0.75"},
    };
    for (const Row& row : rows) {
        NetworkWorld world;
        world.gen.setUseRemoteGen(true);
        world.markConnected();
        row.set(world);
        std::string path = row.path;
        if (!row.model)
            path.replace(0, std::string("<selected>").size(), world.services.settings().model().modelId);
        const std::size_t before = server.requests().size();
        world.estimate.requestEstimate(row.model);
        testsupport::serveMainThreadUntil([&] { return server.requests().size() > before; });
        ASSERT_EQ(server.requests().size(), before + 1) << row.why;
        EXPECT_EQ(server.requests().back().requestLine, "GET " + estimatePrefix + path + " HTTP/1.1") << row.why;
        EXPECT_EQ(server.requests().back().header("app-id"), "5F3ABF1C-EB30-4432-8EF7-EAA17CA91720") << row.why;
    }
}

// With the app's ControlNet library, the estimate counts the ControlNets a run of the loaded model
// would use (those on that fit it, with their control images), and the run takes the same list.
TEST(JobEstimateTest, CountsTheControlNetsARunOfTheLoadedModelUses)
{
    testsupport::LoopbackHttpServer server;
    testsupport::LoopbackEndpoints endpoints(server.port());
    testsupport::TemporaryDirectory dir;
    const auto describe = [](const std::filesystem::path& folder, const std::string& json) {
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "ImportedModel.json") << json;
    };
    describe(dir / "model", R"({"architecture":"Stable Diffusion 1.x"})");
    describe(dir / "controlnet" / "canny.mlmodelc", R"({"architecture":"Stable Diffusion 1.x","controlNet":true})");
    describe(dir / "controlnet" / "depth21.mlmodelc", R"({"architecture":"Stable Diffusion 2.x","controlNet":true})");
    Kavro::ControlNetLibrary library(dir / "controlnet");
    Kavro::ControlNetLibrary::Settings on;
    on.enabled = true;
    library.setSettings(QStringLiteral("depth21"), on);  // on, but for another family
    library.setControlImage(QStringLiteral("depth21"), *anImage());
    library.setControlImage(QStringLiteral("canny"), *anImage());

    NetworkWorld world;
    world.gen.setUseRemoteGen(true);
    world.markConnected();
    world.generation.setSteps(20.0f);
    world.generation.setPreviews(0.0);
    world.generation.setNumberOfImages(1);
    world.generation.setPositivePrompt(QStringLiteral("a cat"));
    auto pipeline = std::make_shared<Kavro::Pipeline>(std::make_shared<enginetest::ScriptedPipeline>(), 0xFFFFFFFFu,
                                                      Kavro::PipelineModelKind::sd);
    pipeline->setWeightChanges(nullptr, dir / "model");
    world.generation.setPipeline(pipeline);
    world.generation.setControlNetLibrary(&library);

    const auto estimatedPath = [&] {
        const std::size_t before = server.requests().size();
        world.estimate.requestEstimate(QStringLiteral("m"));
        testsupport::serveMainThreadUntil([&] { return server.requests().size() > before; });
        return server.requests().size() > before ? server.requests().back().requestLine : std::string("no request");
    };
    const auto namesInUse = [&] {
        std::vector<std::string> names;
        for (const auto& controlNet : world.generation.currentControlNets())
            names.push_back(controlNet.name.value_or(QString()).toStdString());
        return names;
    };

    EXPECT_EQ(estimatedPath(), "GET " + estimatePrefix + "m/1/20/0/0/0.0 HTTP/1.1") << "none is on for this model";
    EXPECT_TRUE(world.generation.makeRequest().controlNetNames.empty());

    library.setSettings(QStringLiteral("canny"), on);
    EXPECT_EQ(estimatedPath(), "GET " + estimatePrefix + "m/1/20/0/1/0.0 HTTP/1.1");
    EXPECT_EQ(namesInUse(), std::vector<std::string>{"canny"});
    const Kavro::GenerationRequest request = world.generation.makeRequest();
    EXPECT_EQ(request.controlNetNames, namesInUse()) << "the run and the estimate see one list";
    ASSERT_EQ(request.controlNetImages.size(), 1u);
    EXPECT_EQ(request.controlNetImages[0]->size(), QSize(8, 8));
}

TEST(JobEstimateTest, PublishesGoodRepliesAndKeepsTheLastOneThroughFailures)
{
    testsupport::LoopbackHttpServer server;
    testsupport::LoopbackEndpoints endpoints(server.port());
    const auto route = [&](const std::string& model, HttpReply reply) {
        server.route(estimatePrefix + model + "/1/20/0/0/0.0", std::move(reply));
    };
    route("empty", HttpReply{.body = "{}"});
    route("full", HttpReply{.body = R"({"request":{"previewCount":2},"quote":{
        "job":{"costInRenderSec":4,"costInUSD":0.02,"costInToken":4.5},
        "project":{"costInRenderSec":8,"costInUSD":0.04,"costInToken":1.25}}})"});
    route("jobonly", HttpReply{.body = R"({"quote":{"job":{"costInRenderSec":3,"costInUSD":0.01,"costInToken":2}}})"});
    route("missing", HttpReply{.status = 404, .reason = "Not Found", .body = R"({"quote":{"job":{"costInUSD":9}}})"});
    route("nocontent", HttpReply{.status = 204, .reason = "No Content"});
    route("badtype", HttpReply{.body = R"({"request":{"imageCount":2.5}})"});

    NetworkWorld world;
    world.gen.setUseRemoteGen(true);
    world.generation.setSteps(20.0f);
    world.generation.setPreviews(0.0);
    world.generation.setNumberOfImages(1);
    world.markConnected();
    testsupport::runMainQueueUntilIdle();

    using Costs = std::array<double, 6>;
    const auto costs = [&] {
        const Kavro::JobEstimate& e = world.estimate;
        return Costs{e.jobCostInRenderSec(),     e.jobCostInUSD(),     e.jobCostInToken(),
                     e.projectCostInRenderSec(), e.projectCostInUSD(), e.projectCostInToken()};
    };
    struct Step {
        const char* model;
        std::vector<std::string> lines;  // the lines it ends with, in order
        Costs costs;
        bool replacesEstimate;
    };
    const std::vector<Step> steps = {
        {"empty", {"0.0 tKAVRO", "Previews: 0"}, {0, 0, 0, 0, 0, 0}, true},
        {"full", {"1.25 tKAVRO", "Previews: 2"}, {4, 0.02, 4.5, 8, 0.04, 1.25}, true},
        {"jobonly", {"0.0 tKAVRO", "Previews: 0"}, {3, 0.01, 2, 0, 0, 0}, true},
        {"missing", {"Error getting Nemba Estimate: HTTP 404"}, {3, 0.01, 2, 0, 0, 0}, false},
        {"nocontent", {"Error decoding JSON: "}, {3, 0.01, 2, 0, 0, 0}, false},
        {"badtype", {"Error decoding JSON: "}, {3, 0.01, 2, 0, 0, 0}, false},
    };
    int estimateChanges = 0;
    QObject::connect(&world.estimate, &Kavro::JobEstimate::estimateChanged, [&] { ++estimateChanges; });
    for (const Step& step : steps) {
        testsupport::CapturedConsole console;
        const int changesBefore = estimateChanges;
        world.estimate.requestEstimate(QString(step.model));
        testsupport::serveMainThreadUntil([&] { return console.contains(step.lines.back()); });
        auto lines = console.lines();
        ASSERT_GE(lines.size(), step.lines.size() + 1) << step.model;
        lines.erase(lines.begin(), lines.end() - std::ptrdiff_t(step.lines.size()));
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].rfind(step.lines[i], 0), 0u) << step.model << ": " << lines[i];
        EXPECT_EQ(costs(), step.costs) << step.model;
        EXPECT_EQ(estimateChanges - changesBefore, step.replacesEstimate ? 1 : 0) << step.model;
    }
    ASSERT_TRUE(world.estimate.estimate());
    EXPECT_EQ(world.estimate.estimate()->quote->job->costInToken, 2.0) << "the last good reply stays";
    EXPECT_NE(world.worker.consoleTxt().indexOf("Error getting Nemba Estimate: HTTP 404"), -1)
        << "errors reach the worker console too";
}

TEST(ClientStatsTest, StatusJobsFillTheirSideWithTheIdentifiersInReplyOrder)
{
    NetworkWorld world;
    const QByteArray reply = R"({"jobs":[{"id":"a"},{"status":"done"},{"id":"c"},{"id":"a"}]})";
    struct Row {
        bool isWorker;
        bool allDevices;
        QStringList (Kavro::ClientStats::*ids)() const;
        const std::optional<Kavro::StatusJobsData>& (Kavro::ClientStats::*record)() const;
    };
    using S = Kavro::ClientStats;
    for (const Row& row : {Row{true, false, &S::jobsIDs, &S::jobs}, Row{false, false, &S::jobsArtistIDs, &S::jobsArtist},
                           Row{true, true, &S::jobsIDsAllDevices, &S::jobsAllDevices},
                           Row{false, true, &S::jobsArtistIDsAllDevices, &S::jobsArtistAllDevices}}) {
        Kavro::ClientStats stats([](const QString&) {});
        std::vector<QStringList> seen;
        const auto watch = [&] { seen.push_back((stats.*row.ids)()); };
        for (auto signal : {&S::jobsIDsChanged, &S::jobsArtistIDsChanged, &S::jobsIDsAllDevicesChanged,
                            &S::jobsArtistIDsAllDevicesChanged})
            QObject::connect(&stats, signal, watch);
        stats.handleStatusJobsResponse(reply, std::nullopt, row.isWorker, row.allDevices);
        EXPECT_FALSE((stats.*row.record)()) << "published on a later turn";
        testsupport::runMainQueueUntilIdle();
        ASSERT_TRUE((stats.*row.record)());
        EXPECT_EQ((stats.*row.record)()->jobs->size(), 4u);
        EXPECT_EQ(seen, (std::vector<QStringList>{{}, {"a", "c", "a"}})) << "emptied, then filled; no id skipped";
        const int filled = int(!stats.jobsIDs().isEmpty()) + int(!stats.jobsArtistIDs().isEmpty())
            + int(!stats.jobsIDsAllDevices().isEmpty()) + int(!stats.jobsArtistIDsAllDevices().isEmpty());
        EXPECT_EQ(filled, 1) << "the other sides keep their values";
    }

    world.stats.handleStatusJobsResponse(QByteArray("{}"), std::nullopt, true, false);
    testsupport::runMainQueueUntilIdle();
    ASSERT_TRUE(world.stats.jobs());
    EXPECT_FALSE(world.stats.jobs()->jobs);
    EXPECT_TRUE(world.stats.jobsIDs().isEmpty());
}

TEST(ClientStatsTest, FailuresAreLoggedAndChangeNothing)
{
    NetworkWorld world;
    world.stats.handleAnalyticsResponse(QByteArray(R"({"ulogin":3})"), std::nullopt, true);
    world.stats.handleAnalyticsResponse(QByteArray(R"({"ulogin":1,"renderUSDCompleteWorker":3})"), std::nullopt, false);
    world.stats.handleStatusJobsResponse(QByteArray(R"({"jobs":[{"id":"x"}]})"), std::nullopt, true, false);
    testsupport::runMainQueueUntilIdle();
    ASSERT_TRUE(world.stats.stats() && world.stats.statsDay());
    EXPECT_EQ(world.stats.stats()->ulogin, 3);
    EXPECT_EQ(world.stats.statsDay()->ulogin, 1);

    struct Row {
        std::function<void(Kavro::ClientStats&)> call;
        std::vector<std::string> lines;
    };
    const std::vector<Row> rows = {
        {[](auto& s) { s.handleAnalyticsResponse(std::nullopt, QString("HTTP 500"), true); },
         {"Error getting Client Analytics: HTTP 500"}},
        {[](auto& s) { s.handleAnalyticsResponse(std::nullopt, std::nullopt, false); },
         {"ClientAnalytics: Received data is not valid data."}},
        {[](auto& s) { s.handleAnalyticsResponse(QByteArray(R"({"ulogin":"3"})"), std::nullopt, true); },
         {"Error decoding JSON: "}},
        {[](auto& s) { s.handleStatusJobsResponse(std::nullopt, QString("HTTP 404"), true, false); },
         {"Error getting Status Jobs: HTTP 404"}},
        {[](auto& s) { s.handleStatusJobsResponse(std::nullopt, std::nullopt, true, false); },
         {"StatusJobs: Received data is not valid data."}},
        {[](auto& s) { s.handleStatusJobsResponse(QByteArray(), std::nullopt, true, false); },
         {"Got statusJobs successfully", "Error decoding StatusJobs JSON: "}},
    };
    for (const Row& row : rows) {
        testsupport::CapturedConsole console;
        row.call(world.stats);
        testsupport::runMainQueueUntilIdle();
        const auto lines = console.lines();
        ASSERT_EQ(lines.size(), row.lines.size()) << row.lines.back();
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].rfind(row.lines[i], 0), 0u) << lines[i];
    }
    EXPECT_EQ(world.stats.stats()->ulogin, 3);
    EXPECT_EQ(world.stats.statsDay()->renderUSDCompleteWorker, 3.0);
    EXPECT_EQ(world.stats.jobsIDs(), QStringList{"x"});

    world.stats.reset();
    EXPECT_TRUE(world.stats.stats()) << "the reset lands on a later turn";
    testsupport::runMainQueueUntilIdle();
    EXPECT_FALSE(world.stats.stats() || world.stats.statsDay() || world.stats.jobs() || world.stats.jobsArtist()
                 || world.stats.jobsAllDevices() || world.stats.jobsArtistAllDevices());
    EXPECT_TRUE(world.stats.jobsIDs().isEmpty());
}

TEST(UserLoginTest, LogoutWithoutATokenStopsTheSocketAndStillEnds)
{
    testsupport::LoopbackHttpServer server;
    testsupport::LoopbackEndpoints endpoints(server.port());
    NetworkWorld world;
    world.manager.connect();
    testsupport::serveMainThreadUntil([&] { return world.sockets.made() > 0; });
    world.login.setIsLoggingIn(true);

    std::vector<bool> loggingOut;
    QObject::connect(&world.login, &Kavro::UserLogin::isLoggingOutChanged,
                     [&] { loggingOut.push_back(world.login.isLoggingOut()); });
    testsupport::CapturedConsole console;
    world.login.logout();
    EXPECT_FALSE(world.login.isLoggingOut()) << "marked on the next turn of the main thread";
    EXPECT_TRUE(world.manager.userDidDisconnect());
    EXPECT_EQ(world.sockets.latest()->closeCodes, std::vector<std::uint16_t>{1000});

    testsupport::serveMainThreadUntil([&] { return loggingOut.size() == 2; });
    EXPECT_EQ(loggingOut, (std::vector<bool>{true, false})) << "without an address the reset still ends the logout";
    EXPECT_FALSE(world.login.isLoggingIn());
    EXPECT_TRUE(console.contains("Error retrieving wallet address from Keychain: 1"));
    EXPECT_FALSE(console.contains("Keychain: 0") || console.contains("deleted") || console.contains("Token"));
    EXPECT_TRUE(server.requests().empty());
}

TEST(UserLoginTest, LogoutWithATokenAndAWalletClearsTheAccount)
{
    for (const bool userNameStored : {false, true}) {
        testsupport::LoopbackHttpServer server;
        testsupport::LoopbackEndpoints endpoints(server.port());
        server.route("/v1/account/logout", HttpReply{.body = "{}"});
        NetworkWorld world;
        const QString address = "0xAb12";
        world.secrets().write(Kavro::walletAddressAccount, address);
        world.secrets().write(address, "private key");
        world.secrets().write(Kavro::AccountAPIManager::authTokenAccount, "tok-1");
        world.secrets().write("com.kavro.appSpecific", "keep me");
        if (userNameStored)
            world.userNameSecrets().write(address, "ada");
        world.account.authToken = QString("tok-1");
        world.wallet.setWalletAddress(address);
        world.wallet.setIsLoadingWallet(true);
        world.login.setUserName(QString("ada"));
        world.login.password = QString("pw");
        world.login.setIsLoggedIn(true);
        world.stats.handleAnalyticsResponse(QByteArray("{}"), std::nullopt, true);
        testsupport::runMainQueueUntilIdle();

        testsupport::CapturedConsole console;
        world.login.logout();
        EXPECT_FALSE(world.account.authToken) << "the token leaves memory once the server logout has started";
        testsupport::serveMainThreadUntil([&] {
            return console.contains("Token successfully removed from Keychain") && !world.login.isLoggingOut()
                && server.requestCount("/v1/account/logout") == 1 && console.contains("Logout Successful");
        });
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].header("Authorization"), "tok-1");

        const auto lines = console.lines();
        const auto at = [&](const std::string& text) {
            return std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != l.npos; })
                - lines.begin();
        };
        EXPECT_LT(at("/v1/account/logout"), at("Token successfully removed")) << "the request starts first";
        EXPECT_TRUE(console.contains(userNameStored ? "Username deleted successfully from Keychain"
                                                    : "Error deleting username from Keychain: 1"));
        EXPECT_TRUE(console.contains("Private key deleted successfully from Keychain"));
        EXPECT_TRUE(console.contains("Wallet address deleted successfully from Keychain"));
        for (const QString& gone : {Kavro::walletAddressAccount, address, Kavro::AccountAPIManager::authTokenAccount})
            EXPECT_FALSE(world.secrets().read(gone)) << gone.toStdString();
        EXPECT_FALSE(world.userNameSecrets().read(address));
        EXPECT_EQ(world.secrets().read("com.kavro.appSpecific"), QString("keep me")) << "unrelated items stay";

        EXPECT_FALSE(world.wallet.walletAddress());
        EXPECT_FALSE(world.wallet.isLoadingWallet());
        EXPECT_FALSE(world.login.userName() || world.login.password);
        EXPECT_FALSE(world.login.isLoggedIn());
        EXPECT_FALSE(world.stats.stats());
    }
}

TEST(UserLoginTest, LogoutDeletesTheWalletsItemsByServiceAndAccountOnly)
{
    // The private key is kept by the address among the app's own items. The address comes from
    // another item: should it read as the account of one of the app's items, that item stays.
    const QString appID = Kavro::RemoteGenWSocketManager::appIDAccount;
    const QString workerAppID = Kavro::RemoteGenWSocketManager::workerAppIDAccount;
    const QString token = Kavro::AccountAPIManager::authTokenAccount;
    for (const QString& address : {QStringLiteral("0xAb12"), appID, workerAppID, token, Kavro::walletAddressAccount}) {
        SCOPED_TRACE(address.toStdString());
        NetworkWorld world;
        world.secrets().write(appID, QStringLiteral("client id"));
        world.secrets().write(workerAppID, QStringLiteral("worker id"));
        world.secrets().write(token, QStringLiteral("tok-1"));
        const bool ownItem = address != QStringLiteral("0xAb12");
        if (!ownItem)
            world.secrets().write(address, QStringLiteral("private key"));
        world.secrets().write(Kavro::walletAddressAccount, address);
        world.userNameSecrets().write(address, QStringLiteral("ada"));
        world.login.setIsLoggedIn(true);
        testsupport::CapturedConsole console;
        world.login.logout();
        // Until the logout has ended, the deletion's worker still holds the wallet this world owns.
        testsupport::serveMainThreadUntil([&] {
            return console.contains("Wallet address deleted successfully from Keychain") && !world.login.isLoggedIn();
        });
        EXPECT_FALSE(world.userNameSecrets().read(address));
        EXPECT_FALSE(world.secrets().read(Kavro::walletAddressAccount));
        EXPECT_EQ(world.secrets().read(appID), QStringLiteral("client id"));
        EXPECT_EQ(world.secrets().read(workerAppID), QStringLiteral("worker id"));
        EXPECT_EQ(world.secrets().read(token), QStringLiteral("tok-1"));
        if (ownItem) {
            EXPECT_TRUE(console.contains("Private key not deleted from Keychain: the wallet address is the account of "
                                         "another of the app's items"));
            EXPECT_FALSE(console.contains("Private key deleted successfully"));
        } else {
            EXPECT_FALSE(world.secrets().read(address));
            EXPECT_TRUE(console.contains("Private key deleted successfully from Keychain"));
        }
    }
}

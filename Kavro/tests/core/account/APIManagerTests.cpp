// The REST client against the loopback server: request lines and headers as they arrive, and
// what reaches the completion.
#include "core/account/APIManager.h"
#include "core/account/AccountAPIManager.h"
#include "core/shell/AppServices.h"
#include "core/account/HttpClient.h"
#include "core/network/NetworkSettings.h"
#include "core/account/Wallet.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/LoopbackHttpServer.h"
#include "testsupport/LoopbackPeers.h"
#include "testsupport/NetworkFixtures.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QThread>

#include <gtest/gtest.h>

using Kavro::APIManager;
using Kavro::StatusJobsType;
using testsupport::HttpReply;
using namespace std::chrono_literals;

namespace {

struct RestWorld {
    RestWorld()
    {
        settings.setBackEndEnvironment(Kavro::BEenvironmentOption::local);
    }

    testsupport::TemporaryAppRoot root;
    Kavro::AppServices services{testsupport::appParts(root)};
    Kavro::RemoteWorkerSettings settings{services.defaults()};
    Kavro::WalletBalanceFetcher balances;
    Kavro::HttpClient http;
    Kavro::AccountAPIManager account{settings, balances, http, services.secrets()};
    Kavro::WalletSetup wallet{services};
    QString appID = QStringLiteral("5F3ABF1C-EB30-4432-8EF7-EAA17CA91720");
    APIManager api{settings, account, wallet, [this] { return appID; }, http};
};

struct ApiOutcome {
    std::optional<QByteArray> body;
    std::optional<QString> error;
};


}  // namespace

TEST(APIManagerTest, RequestLinesCarryEveryParameterAsOneSegment)
{
    testsupport::LoopbackHttpServer server;
    testsupport::LoopbackEndpoints endpoints(server.port());
    const std::string id = "5F3ABF1C-EB30-4432-8EF7-EAA17CA91720";
    struct Row {
        const char* why;
        std::function<void(RestWorld&, APIManager::Completion)> send;
        std::string requestLine;
        std::string printed;
    };
    const auto prefix = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1";
    const std::vector<Row> rows = {
        {"an estimate with the relaxed network",
         [](RestWorld& w, auto done) { w.api.getJobEstimate(w.appID, "sd15_6bit", 1, 20, 0, 0, 0.0, done); },
         "GET /api/v1/job/estimate/relaxed/sd15_6bit/1/20/0/0/0.0 HTTP/1.1", "relaxed/sd15_6bit/1/20/0/0/0.0"},
        {"the fast network and a strength of 0.75",
         [](RestWorld& w, auto done) {
             w.settings.setForceWorkerID("fast");
             w.api.getJobEstimate(w.appID, "m", 4, 30, 2, 1, 0.75, done);
         },
         "GET /api/v1/job/estimate/fast/m/4/30/2/1/0.75 HTTP/1.1", "fast/m/4/30/2/1/0.75"},
        {"a strength of 1 keeps its fraction",
         [](RestWorld& w, auto done) { w.api.getJobEstimate(w.appID, "m", 1, 1, 0, 0, 1.0, done); },
         "GET /api/v1/job/estimate/relaxed/m/1/1/0/0/1.0 HTTP/1.1", "relaxed/m/1/1/0/0/1.0"},
        {"segments that would split or end the path stay inside their segment",
         [](RestWorld& w, auto done) {
             w.settings.setForceWorkerID("w 1");
             w.api.getJobEstimate(w.appID, "a/b?c#d", 1, 1, 0, 0, 0.0, done);
         },
         "GET /api/v1/job/estimate/w%201/a%2Fb%3Fc%23d/1/1/0/0/0.0 HTTP/1.1", "w%201/a%2Fb%3Fc%23d/1/1/0/0/0.0"},
        {"analytics without a wallet address: two slashes",
         [](RestWorld& w, auto done) { w.api.getClientAnalytics(true, false, done); },
         "GET /api/v1/analytics/address//client/" + id + "/lifetime HTTP/1.1",
         prefix + "/analytics/address//client/" + id + "/lifetime"},
        {"analytics of all devices name no client",
         [](RestWorld& w, auto done) {
             w.wallet.setWalletAddress(QString("0xAb"));
             w.api.getClientAnalytics(false, true, done);
         },
         "GET /api/v1/analytics/address/0xAb/day HTTP/1.1", prefix + "/analytics/address/0xAb/day"},
        {"completed jobs as a worker, this install",
         [](RestWorld& w, auto done) {
             w.wallet.setWalletAddress(QString("0xAb"));
             w.api.getStatusJobs(w.appID, true, StatusJobsType::completed, false, done);
         },
         "GET /api/v1/status/jobs/completed/worker/address/0xAb/client/" + id + " HTTP/1.1",
         prefix + "/status/jobs/completed/worker/address/0xAb/client/" + id},
        {"queued jobs as an artist, all devices",
         [](RestWorld& w, auto done) {
             w.wallet.setWalletAddress(QString("0xAb"));
             w.api.getStatusJobs(w.appID, false, StatusJobsType::queued, true, done);
         },
         "GET /api/v1/status/jobs/queued/artist/address/0xAb HTTP/1.1", prefix + "/status/jobs/queued/artist/address/0xAb"},
    };
    for (const Row& row : rows) {
        RestWorld world;
        testsupport::CapturedConsole console;
        const std::size_t before = server.requests().size();
        int completions = 0;
        row.send(world, [&](auto, auto) { ++completions; });
        testsupport::serveMainThreadUntil([&] { return completions > 0; });
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 1) << row.why;
        EXPECT_EQ(requests.back().requestLine, row.requestLine) << row.why;
        EXPECT_EQ(console.lines(), std::vector<std::string>{row.printed}) << row.why;
        std::vector<std::pair<std::string, std::string>> ours;
        for (const auto& header : requests.back().headers)
            if (header.first == "app-id" || header.first == "Authorization")
                ours.push_back(header);
        EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{{"app-id", id}, {"Authorization", ""}}))
            << row.why;
    }
}

TEST(APIManagerTest, ASegmentThatWouldClimbFormsNoAddressAndSendsNothing)
{
    testsupport::LoopbackHttpServer server;
    testsupport::LoopbackEndpoints endpoints(server.port());
    for (const QString& dots : {QString("."), QString("..")}) {
        RestWorld world;
        world.wallet.setWalletAddress(dots);
        std::optional<ApiOutcome> outcome;
        world.api.getStatusJobs(world.appID, true, StatusJobsType::completed, false,
                                [&](auto body, auto error) { outcome = ApiOutcome{body, error}; });
        testsupport::serveMainThreadUntil([&] { return outcome.has_value(); });
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->body);
        EXPECT_EQ(outcome->error, QString("The request address is not valid."));
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(APIManagerTest, BaseAddressFollowsTheSocketEndpoint)
{
    testsupport::LoopbackEndpoints endpoints(8080, 8443);
    RestWorld world;
    EXPECT_EQ(world.api.baseURL(), "http://127.0.0.1:8080/api/v1");
    world.settings.setBackEndEnvironment(Kavro::BEenvironmentOption::staging);
    EXPECT_EQ(world.api.baseURL(), "https://127.0.0.1:8443/api/v1");
    world.settings.setBackEndEnvironment(Kavro::BEenvironmentOption::production);
    EXPECT_EQ(world.api.baseURL(), "https://127.0.0.1:8443/api/v1");
}

TEST(APIManagerTest, RepliesReachTheCompletionOnTheMainThreadInTheOrderTheyEnd)
{
    testsupport::LoopbackHttpServer server;
    testsupport::LoopbackEndpoints endpoints(server.port());
    server.route("/api/v1/job/estimate/relaxed/slow/1/1/0/0/0.0", HttpReply{.body = "slow", .drip = true});
    server.route("/api/v1/job/estimate/relaxed/fast/1/1/0/0/0.0", HttpReply{.body = "fast"});
    server.route("/api/v1/job/estimate/relaxed/missing/1/1/0/0/0.0",
                 HttpReply{.status = 404, .reason = "Not Found", .body = R"({"message":"no"})"});
    RestWorld world;
    std::vector<std::string> order;
    std::vector<ApiOutcome> outcomes;
    const auto record = [&](const std::string& name) {
        return [&, name](std::optional<QByteArray> body, std::optional<QString> error) {
            EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
            order.push_back(name);
            outcomes.push_back({body, error});
        };
    };
    world.api.getJobEstimate(world.appID, "slow", 1, 1, 0, 0, 0.0, record("slow"));
    world.api.getJobEstimate(world.appID, "fast", 1, 1, 0, 0, 0.0, record("fast"));
    testsupport::serveMainThreadUntil([&] { return order.size() == 1; });
    server.release(100);
    testsupport::serveMainThreadUntil([&] { return order.size() == 2; });
    EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
    EXPECT_EQ(outcomes[1].body, QByteArray("slow"));

    world.api.getJobEstimate(world.appID, "missing", 1, 1, 0, 0, 0.0, record("missing"));
    testsupport::serveMainThreadUntil([&] { return order.size() == 3; });
    EXPECT_FALSE(outcomes[2].body) << "an error body is never handed on";
    EXPECT_EQ(outcomes[2].error, QString("HTTP 404"));
}

TEST(APIManagerTest, UnreachableOrSilentServersEndInAnError)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    const testsupport::RefusedPort refused;
    for (const quint16 port : {refused.port(), silent.serverPort()}) {
        testsupport::LoopbackEndpoints endpoints(port);
        RestWorld world;
        world.http.setTransferTimeout(300ms);
        std::optional<ApiOutcome> outcome;
        world.api.getClientAnalytics(true, false, [&](auto body, auto error) { outcome = ApiOutcome{body, error}; });
        testsupport::serveMainThreadUntil([&] { return outcome.has_value(); });
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->body);
        EXPECT_TRUE(outcome->error);
    }
}

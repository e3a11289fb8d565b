/*
 * Exercises the account side of the app: reading the wallet address, building the base URL,
 * logging out, deleting the stored token and showing balances. The tests that use AccountWorld get
 * a fresh set of real objects over an in-memory secret store, and the logout tests point the
 * network at loopback ports. Logout, token deletion and balance updates finish after the call
 * returns, so a test acts, serves the main thread, and then compares captured console lines,
 * recorded requests or balance texts. One test leaves this pattern and goes to the desktop
 * keyring.
 */
#include "core/account/AccountAPIManager.h"
#include "core/shell/AppServices.h"
#include "core/account/HttpClient.h"
#include "core/network/NetworkSettings.h"
#include "core/network/RenderNetworkMessages.h"
#include "core/account/Wallet.h"
#include "platform/SecretStore.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/LoopbackHttpServer.h"
#include "testsupport/LoopbackPeers.h"
#include "testsupport/NetworkFixtures.h"

#include <QCoreApplication>
#include <QProcess>
#include <QThread>

#include <thread>

#include <gtest/gtest.h>

using Kavro::AccountAPIManager;
using Kavro::BEenvironmentOption;
using Kavro::SecretStoreError;
using testsupport::HttpReply;

namespace {

// Declaration order matters, because members are built from top to bottom and destroyed in
// reverse. The services need the root, the settings need the services, and the account is handed
// settings, balances, http and the secret store, so it must come after them.
struct AccountWorld {
    testsupport::TemporaryAppRoot root;
    Kavro::AppServices services{testsupport::appParts(root)};
    Kavro::RemoteWorkerSettings settings{services.defaults()};
    Kavro::WalletBalanceFetcher balances;
    Kavro::HttpClient http;
    AccountAPIManager account{settings, balances, http, services.secrets()};
    Kavro::WalletSetup wallet{services};

    // The cast is unchecked: it relies on appParts() having installed an InMemorySecretStore. A
    // world built with another store must not use this accessor.
    testsupport::InMemorySecretStore& secrets() { return static_cast<testsupport::InMemorySecretStore&>(services.secrets()); }
};

}  // namespace

TEST(WalletAddressTest, ReadsTextOrReportsTheStatus)
{
    struct Row {
        const char* why;
        // No value here means nothing is written to the store, which differs from storing bytes
        // that cannot be read as text.
        std::optional<QByteArray> stored;
        std::optional<SecretStoreError::Kind> failure;
        std::optional<QString> address;
        std::vector<std::string> lines;
    };
    // The failure rows store an address as well, so an absent result can come only from the
    // injected failure and not from a missing item. The number ending each line tells the causes
    // apart: 1 not found, 2 unavailable, 3 access denied, 4 anything else. The bytes 0xff and 0xfe
    // never occur in UTF-8, and that row expects no line at all.
    const std::vector<Row> rows = {
        {"no item: the not-found status", std::nullopt, std::nullopt, std::nullopt,
         {"Error retrieving wallet address from Keychain: 1"}},
        {"stored text", QByteArray("0xAbC123"), std::nullopt, QString("0xAbC123"), {}},
        {"bytes that are not UTF-8: absent, silently", QByteArray("0x\xff\xfe"), std::nullopt, std::nullopt, {}},
        {"no keyring", QByteArray("0x1"), SecretStoreError::Kind::unavailable, std::nullopt,
         {"Error retrieving wallet address from Keychain: 2"}},
        {"access denied", QByteArray("0x1"), SecretStoreError::Kind::accessDenied, std::nullopt,
         {"Error retrieving wallet address from Keychain: 3"}},
        {"any other failure", QByteArray("0x1"), SecretStoreError::Kind::failed, std::nullopt,
         {"Error retrieving wallet address from Keychain: 4"}},
    };
    for (const Row& row : rows) {
        AccountWorld world;
        if (row.stored)
            world.secrets().writeData(Kavro::walletAddressAccount, *row.stored);
        // Set after the write, so the row's item is put in place while the store still works.
        world.secrets().failure = row.failure;
        testsupport::CapturedConsole console;
        EXPECT_EQ(world.wallet.readWalletAddress(), row.address) << row.why;
        EXPECT_EQ(console.lines(), row.lines) << row.why;
    }
}

// The real keyring, with the address put there by another program.
TEST(KeyringWalletAddress, ReadsAnItemStoredBySecretTool)
{
    QProcess tool;
    // QtKeychain tags its items with a "type"; another program storing text for it does the same.
    tool.start("secret-tool", {"store", "--label=Kavro wallet", "server", "Kavro", "user", "com.kavro.wa", "type", "plaintext"});
    tool.write("0xFeedBeef");
    // secret-tool reads the secret from standard input until it ends, so without this it would
    // keep waiting for more.
    tool.closeWriteChannel();
    // Also false when the program could not be started, so a machine without secret-tool stops
    // here instead of failing later on the address.
    ASSERT_TRUE(tool.waitForFinished(60'000));
    ASSERT_EQ(tool.exitCode(), 0);

    testsupport::TemporaryAppRoot root;
    auto parts = testsupport::appParts(root);
    // The swap must happen before the parts are moved into AppServices, which then hands this
    // store to WalletSetup.
    parts.secrets = std::make_shared<Kavro::KeychainSecretStore>();
    Kavro::AppServices services(std::move(parts));
    Kavro::WalletSetup wallet(services);
    EXPECT_EQ(wallet.readWalletAddress(), QString("0xFeedBeef"));
    // The keyring outlives the process, so the item has to be taken out again. The check above is
    // an EXPECT, not an ASSERT, so that a wrong address still reaches this line.
    services.secrets().remove(Kavro::walletAddressAccount);
}

TEST(AccountAPIManagerTest, BaseAddressFollowsTheEnvironment)
{
    // The first port turns up in the plain http address and the second in the https one. Nothing
    // connects here; only the built text is compared.
    testsupport::LoopbackEndpoints endpoints(8081, 8443);
    AccountWorld world;
    EXPECT_EQ(world.account.baseURL(), "https://127.0.0.1:8443/v1");
    world.settings.setBackEndEnvironment(BEenvironmentOption::staging);
    EXPECT_EQ(world.account.baseURL(), "https://127.0.0.1:8443/v1");
    // The account was built before this change, so the address has to be worked out from the
    // current settings on each call rather than kept from construction.
    world.settings.setBackEndEnvironment(BEenvironmentOption::local);
    EXPECT_EQ(world.account.baseURL(), "http://127.0.0.1:8081/v1");
}

TEST(AccountAPIManagerTest, LogoutSendsTheRawTokenAndReportsTheOutcome)
{
    testsupport::LoopbackHttpServer server;
    testsupport::LoopbackEndpoints endpoints(server.port());
    const std::string token = "tok-3f9a";
    // logout() prints the address it posts to before it prints the outcome, so this is the first
    // of the two expected lines.
    const std::string address = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/account/logout";
    struct Row {
        const char* why;
        std::optional<HttpReply> reply;  // none: nothing listens
        std::string outcomeLine;
    };
    // The success line carries the size of the reply body: "bye" gives 3 bytes. In the second row
    // the status decides, and the text "oops" must not show up in the output.
    const std::vector<Row> rows = {
        {"a 2xx reply with a body", HttpReply{.body = "bye"}, "Logout Successful 3 bytes"},
        {"an error status is an error, body or not",
         HttpReply{.status = 500, .reason = "Server Error", .body = "oops"}, "Logout Error: HTTP 500"},
    };
    for (const Row& row : rows) {
        server.route("/v1/account/logout", *row.reply);
        AccountWorld world;
        world.settings.setBackEndEnvironment(BEenvironmentOption::local);
        world.account.authToken = QString::fromStdString(token);
        testsupport::CapturedConsole console;
        // The server is shared by the rows and keeps its list of requests, so each row counts from
        // where the last one ended: the first expects 0 + 1, the second 1 + 1.
        const std::size_t before = server.requests().size();
        world.account.logout();
        // logout() returns before the reply is in. Two lines, address and outcome, mean it has
        // finished.
        testsupport::serveMainThreadUntil([&] { return console.lines().size() >= 2; });
        const auto requests = server.requests();
        // An ASSERT, because back() on an empty list would be undefined.
        ASSERT_EQ(requests.size(), before + 1) << row.why;
        const auto& request = requests.back();
        EXPECT_EQ(request.requestLine, "POST /v1/account/logout HTTP/1.1") << row.why;
        // The header value is the bare token, with no scheme such as "Bearer" in front.
        EXPECT_EQ(request.header("Authorization"), token) << row.why;
        EXPECT_EQ(request.body, "") << row.why;
        EXPECT_EQ(console.lines(), (std::vector<std::string>{address, row.outcomeLine})) << row.why;
    }
}

TEST(AccountAPIManagerTest, LogoutWithoutATokenDoesNothingAtAll)
{
    testsupport::LoopbackHttpServer server;
    testsupport::LoopbackEndpoints endpoints(server.port());
    AccountWorld world;
    world.settings.setBackEndEnvironment(BEenvironmentOption::local);
    testsupport::CapturedConsole console;
    world.account.logout();
    // There is no event to wait for when nothing should happen, so the queue is drained first;
    // work that was merely postponed would then show in the checks below.
    testsupport::runMainQueueUntilIdle();
    EXPECT_TRUE(console.lines().empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST(AccountAPIManagerTest, LogoutToARefusedPortPrintsTheError)
{
    const testsupport::RefusedPort refused;
    testsupport::LoopbackEndpoints endpoints(refused.port());
    AccountWorld world;
    world.settings.setBackEndEnvironment(BEenvironmentOption::local);
    // A token has to be set, since logout() without one prints nothing and the wait for two lines
    // would not be met.
    world.account.authToken = QStringLiteral("tok");
    testsupport::CapturedConsole console;
    world.account.logout();
    testsupport::serveMainThreadUntil([&] { return console.lines().size() >= 2; });
    ASSERT_EQ(console.lines().size(), 2u);
    // rfind with position 0 can match only at the start, so this is a prefix test. The next check
    // asks for some text after the prefix without fixing its wording.
    EXPECT_EQ(console.lines()[1].rfind("Logout Error: ", 0), 0u) << console.lines()[1];
    EXPECT_GT(console.lines()[1].size(), std::string("Logout Error: ").size());
    for (const auto& line : console.lines())
        EXPECT_EQ(line.find("tok"), std::string::npos) << "the token is never logged";
}

TEST(AccountAPIManagerTest, DeletingTheStoredTokenReportsTheOutcome)
{
    struct Row {
        const char* why;
        bool stored;
        std::optional<SecretStoreError::Kind> failure;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"a stored token goes", true, std::nullopt, "Token successfully removed from Keychain"},
        {"no token item is a failure", false, std::nullopt, "Failed to remove token from Keychain"},
        {"a locked keyring is a failure", true, SecretStoreError::Kind::unavailable,
         "Failed to remove token from Keychain"},
    };
    for (const Row& row : rows) {
        AccountWorld world;
        if (row.stored)
            world.secrets().write(AccountAPIManager::authTokenAccount, "tok");
        // A second item shows that deletion takes out just the token's entry and does not empty
        // the store.
        world.secrets().write("com.kavro.other", "kept");
        world.secrets().failure = row.failure;
        testsupport::CapturedConsole console;
        world.account.deleteAuthToken();
        testsupport::serveMainThreadUntil([&] { return !console.lines().empty(); });
        EXPECT_EQ(console.lines(), std::vector<std::string>{row.line}) << row.why;
        // The injected failure would also hit the reads below, so it is lifted first.
        world.secrets().failure.reset();
        // After a failed deletion the row makes no claim about the token itself, only about the
        // reported line and the other item.
        if (!row.failure) {
            EXPECT_EQ(world.secrets().read(AccountAPIManager::authTokenAccount), std::nullopt) << row.why;
        }
        EXPECT_EQ(world.secrets().read("com.kavro.other"), QString("kept")) << row.why;
    }
}

TEST(AccountBalancesTest, BalanceMessagesBecomeBalancesAndTexts)
{
    // The fields follow the argument order of BalanceUpdate below. No value means the message did
    // not carry that figure, which is not the same as zero.
    struct Message {
        std::optional<double> settled, credits, debits, net;
    };
    // An empty text stands for a figure that is not known yet.
    struct Expected {
        QString settled, unsettled, credits, debits, total;
        std::optional<double> totalValue;
    };
    struct Row {
        const char* why;
        std::vector<Message> messages;
        Expected expected;
    };
    // In the first row unsettled is 5 - 2 = 3 and the total is 10 + 2 = 12, settled plus debits.
    // The second row reaches the same figures in two messages, so a message that lacks a figure
    // must not erase the one held. Credits without debits leave all the texts empty, and the net
    // of 9 appears in none of them. Whole numbers keep one decimal, while 0.3 - 0.1 shows the
    // double's digits unrounded.
    const std::vector<Row> rows = {
        {"settled, credits and debits", {{10, 5, 2, std::nullopt}}, {"10.0", "3.0", "5.0", "2.0", "12.0", 12.0}},
        {"pending first, settled later: the total uses the held debits",
         {{std::nullopt, 5, 2, std::nullopt}, {10, std::nullopt, std::nullopt, std::nullopt}},
         {"10.0", "3.0", "5.0", "2.0", "12.0", 12.0}},
        {"pending only: no total yet", {{std::nullopt, 5, 2, std::nullopt}}, {"", "3.0", "5.0", "2.0", "", std::nullopt}},
        {"one pending figure alone changes nothing pending",
         {{std::nullopt, 5, std::nullopt, 9}}, {"", "", "", "", "", std::nullopt}},
        {"0.3 - 0.1 in full", {{std::nullopt, 0.3, 0.1, std::nullopt}},
         {"", "0.19999999999999998", "0.3", "0.1", "", std::nullopt}},
        {"an empty message", {{}}, {"", "", "", "", "", std::nullopt}},
    };
    for (const Row& row : rows) {
        AccountWorld world;
        for (const Message& message : row.messages)
            world.account.updateAccountBalances(
                Kavro::BalanceUpdate{message.settled, message.credits, message.debits, message.net});
        // Still empty although the call came from the main thread: updates are queued in that case
        // too, not applied on the spot.
        EXPECT_EQ(world.balances.acctUnsettledKavroBalanceStr(), "") << "applied later, on the main thread";
        testsupport::runMainQueueUntilIdle();
        const auto& b = world.balances;
        EXPECT_EQ(b.acctSettledKavroBalanceStr(), row.expected.settled) << row.why;
        EXPECT_EQ(b.acctUnsettledKavroBalanceStr(), row.expected.unsettled) << row.why;
        EXPECT_EQ(b.acctUnsettledCreditsPendingStr(), row.expected.credits) << row.why;
        EXPECT_EQ(b.acctUnsettledDebitsPendingStr(), row.expected.debits) << row.why;
        EXPECT_EQ(b.acctKavroBalanceStr(), row.expected.total) << row.why;
        EXPECT_EQ(b.acctKavroBalance(), row.expected.totalValue) << row.why;
        // Balance messages must leave the fetcher's other figures and its error alone.
        EXPECT_EQ(b.ethBalanceStr(), "") << row.why;
        EXPECT_EQ(b.kavroBalance(), std::nullopt) << row.why;
        EXPECT_EQ(b.errorMessage(), std::nullopt) << row.why;
    }
}

TEST(AccountBalancesTest, UpdatesFromAWorkerThreadLandOnTheMainThreadInOrder)
{
    AccountWorld world;
    std::vector<QString> seen;
    // Connected without a context object, the lambda runs directly in whichever thread emits the
    // signal. The thread check therefore tells where the balance was really changed.
    QObject::connect(&world.balances, &Kavro::WalletBalanceFetcher::acctSettledKavroBalanceStrChanged, [&] {
        EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
        seen.push_back(world.balances.acctSettledKavroBalanceStr());
    });
    std::thread worker([&] {
        for (double value : {1.0, 2.5, 3.0})
            world.account.updateAccountBalances(Kavro::BalanceUpdate{value, {}, {}, {}});
    });
    // The main thread is blocked until all three updates have been posted, so they wait in the
    // queue together. Three entries in the result show that they are applied one by one and not
    // merged into the last.
    worker.join();
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(seen, (std::vector<QString>{"1.0", "2.5", "3.0"}));
}

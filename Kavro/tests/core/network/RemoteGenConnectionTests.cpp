// The render-network connection: handshake, client identifier, preparing and closing, the role
// switch and the log routine. Delays run in virtual time; the handshake is also checked against
// python3-websockets on loopback.
#include "core/account/AccountAPIManager.h"
#include "core/shell/AppServices.h"
#include "core/account/HttpClient.h"
#include "core/network/NetworkSettings.h"
#include "core/network/QWebSocketClient.h"
#include "core/network/RemoteGenWSocketManager.h"
#include "core/network/RenderNetworkMessages.h"
#include "core/account/Wallet.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/NetworkFixtures.h"
#include "testsupport/WebSocketPeer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using Kavro::RemoteGenWSocketManager;
using Kavro::WebSocketEvent;
using namespace std::chrono_literals;

namespace {


// Builds a manager with everything it depends on, with sockets, delays and time under the test's
// control. Members are initialised in the order they are declared, not in the order of the
// initialiser list, so manager stays last: it is given the settings, services, factory and
// scheduler above it. It is also destroyed first, while those still exist.
struct ConnectionWorld {
    // A null store keeps the one that appParts supplies, and an empty factory selects the scripted
    // sockets. Passing a store lets two worlds share it, which is how the tests model two runs of
    // the app.
    explicit ConnectionWorld(std::shared_ptr<Kavro::SecretStore> secrets = nullptr, Kavro::AppVersion version = {},
                             Kavro::WebSocketFactory makeSocket = nullptr)
        : services([&] {
              auto parts = testsupport::appParts(root);
              if (secrets)
                  parts.secrets = secrets;
              return parts;
          }()),
          worker(services.defaults()),
          account(worker, balances, http, services.secrets()),
          manager({services, gen, worker, account, makeSocket ? makeSocket : sockets.factory(), scheduler, version,
                   [this] { return clock; }})
    {
        worker.setBackEndEnvironment(Kavro::BEenvironmentOption::local);
    }

    // The cast is unchecked, so this must not be called on a world that was given a
    // KeychainSecretStore.
    testsupport::InMemorySecretStore& memorySecrets()
    {
        return static_cast<testsupport::InMemorySecretStore&>(services.secrets());
    }
    // Prepares a socket and waits until it is installed.
    void prepare()
    {
        // The count is taken before connecting so that this also works a second time in one world,
        // when an earlier socket already exists. It relies on the scripted factory: with a factory
        // passed in by the test, this count would not rise and the wait could not be met.
        const int before = sockets.made();
        manager.connect();
        testsupport::serveMainThreadUntil([&] { return sockets.made() > before; });
    }

    testsupport::TemporaryAppRoot root;
    Kavro::AppServices services;
    Kavro::RemoteGenSettings gen;
    Kavro::RemoteWorkerSettings worker;
    Kavro::WalletBalanceFetcher balances;
    Kavro::HttpClient http;
    Kavro::AccountAPIManager account;
    testsupport::ScriptedSocketFactory sockets;
    testsupport::VirtualScheduler scheduler;
    // The manager reads this through a lambda that captures the world, so a test can change the
    // time later, but the world must not be moved or copied.
    std::int64_t clock = 1'700'000'000;
    RemoteGenWSocketManager manager;
};

using Headers = std::vector<std::pair<QString, QString>>;

// A list of pairs rather than a map, because the tests compare the order of the headers as well as
// their values.
Headers headersOf(const Kavro::WebSocketRequest& request)
{
    Headers headers;
    for (const auto& [name, value] : request.headers)
        headers.emplace_back(QString::fromUtf8(name), QString::fromUtf8(value));
    return headers;
}

// Anchored at both ends and limited to upper case, so a lower-case or braced UUID does not match.
const QRegularExpression upperUuid("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");

}  // namespace

TEST(RemoteGenConnectionTest, HandshakeHeadersFollowRoleTierTokenAndVersion)
{
    struct Row {
        const char* why;
        bool worker = false;
        QString forceWorkerID;
        bool nembaPlus = false;
        std::optional<QString> token;
        Kavro::AppVersion version;
        std::optional<QString> forcedHeader;
        QString authorization;
        QString userAgent;
    };
    // Version and build are joined with no separator: "1.2.3" and "45" give "1.2.345", and each
    // missing part is replaced by its own placeholder. A missing token still gives an
    // Authorization header, with an empty value.
    const std::vector<Row> rows = {
        {"an artist without token or version", false, "", false, std::nullopt, {}, std::nullopt, "",
         "Kavro/UnknownVersionUnknownBuild (macOS)"},
        {"a worker never sends the forced worker", true, "w-17", false, QString("tok"), {"1.2.3", "45"}, std::nullopt,
         "tok", "Kavro/1.2.345 (macOS)"},
        {"the fast tier on an empty forced worker", false, "", true, std::nullopt, {"2.0", std::nullopt},
         QString("fast"), "", "Kavro/2.0UnknownBuild (macOS)"},
        {"an artist's forced worker", false, "w-9", false, std::nullopt, {std::nullopt, "7"}, QString("w-9"), "",
         "Kavro/UnknownVersion7 (macOS)"},
    };
    // Nothing has to listen on this port, because the scripted socket is only prepared and never
    // opened in this test.
    testsupport::LoopbackEndpoints endpoints(4567);
    for (const Row& row : rows) {
        ConnectionWorld world(nullptr, row.version);
        world.worker.setRemoteWorkerModeIsOn(row.worker);
        world.worker.setForceWorkerID(row.forceWorkerID);
        world.gen.setUseNembaPlus(row.nembaPlus);
        world.account.authToken = row.token;
        world.prepare();
        const auto* socket = world.sockets.latest();
        ASSERT_NE(socket, nullptr) << row.why;
        EXPECT_EQ(socket->request.url, QUrl("ws://127.0.0.1:4567")) << row.why;
        EXPECT_EQ(socket->request.timeout, 5s) << row.why;
        EXPECT_EQ(socket->connectCalls, 0) << row.why;

        // Built in the order in which the headers must appear. When there is a force-worker-id
        // header it comes right after client-type, so the remaining four are appended only after
        // that decision.
        Headers expected = {{"Content-Type", "application/json"}, {"client-type", row.worker ? "worker" : "artist"}};
        if (row.forcedHeader)
            expected.emplace_back("force-worker-id", *row.forcedHeader);
        const QString identifier = world.manager.appID();
        expected.insert(expected.end(), {{"session-timestamp", "1700000000"},
                                         {"Authorization", row.authorization},
                                         {"User-Agent", row.userAgent},
                                         {"App-ID", identifier}});
        EXPECT_EQ(headersOf(socket->request), expected) << row.why;
        EXPECT_TRUE(upperUuid.match(identifier).hasMatch()) << row.why;
        if (row.nembaPlus) {
            // Preparing with the fast tier writes "fast" into the setting itself, even though the
            // row started with an empty forced worker.
            EXPECT_EQ(world.worker.forceWorkerID(), "fast") << "the fast tier stays chosen";
        }
        for (const auto& line : world.worker.consoleTxt().split('\n'))
            EXPECT_FALSE(row.token && line.contains(*row.token)) << "the token is never logged";
    }
}

// The same handshake as an independent server receives it: Qt's five headers, then ours in
// order, an empty Authorization present, and no compression extension.
TEST(RemoteGenConnectionTest, AWebSocketServerReceivesTheHeadersInOrder)
{
    testsupport::WebSocketPeer peer;
    // The port is taken from the running peer, so the local environment leads to that server.
    testsupport::LoopbackEndpoints endpoints(peer.url().port());
    struct Row {
        const char* why;
        bool worker;
        QString forceWorkerID;
        bool nembaPlus;
        Kavro::AppVersion version;
        QStringList names;
    };
    const QStringList artistNames = {"Content-Type", "client-type", "session-timestamp", "Authorization",
                                     "User-Agent", "App-ID"};
    QStringList fastNames = artistNames;
    // Index 2 places the name directly after client-type.
    fastNames.insert(2, "force-worker-id");
    const std::vector<Row> rows = {
        {"artist", false, "", false, {}, artistNames},
        {"worker with a forced worker set", true, "w-1", false, {"1.2.3", "45"}, artistNames},
        {"fast tier", false, "", true, {"1.2.3", std::nullopt}, fastNames},
    };
    // Counts the connections made so far, because the peer's output runs on across all rows and is
    // not reset.
    int connection = 0;
    for (const Row& row : rows) {
        ConnectionWorld world(nullptr, row.version,
                              [](const Kavro::WebSocketRequest& request) {
                                  return std::make_unique<Kavro::QWebSocketClient>(request);
                              });
        world.worker.setRemoteWorkerModeIsOn(row.worker);
        world.worker.setForceWorkerID(row.forceWorkerID);
        world.gen.setUseNembaPlus(row.nembaPlus);
        world.manager.connect();
        // This world uses the real client through its own factory, so readiness is seen from the
        // manager's socket and not from the scripted factory's count.
        testsupport::serveMainThreadUntil([&] { return world.manager.socket() != nullptr; });
        world.manager.openSocket();
        // On the third row connection is 2, so five lines are awaited: two finished pairs and the
        // new CONNECT. The newest connection is then the last entry collected.
        QStringList connects;
        // Each connection gives two lines: CONNECT, then CLOSED.
        for (const QString& line : peer.lines(2 * connection + 1))
            if (line.startsWith("CONNECT "))
                connects << line;
        ASSERT_EQ(connects.size(), connection + 1) << row.why;
        ++connection;
        // Takes everything from the third space-separated field to the end, so spaces inside the
        // JSON do not cut it short. The array holds one name and value pair per header.
        const QJsonArray headers = QJsonDocument::fromJson(connects.back().section(' ', 2).toUtf8()).array();
        QStringList names;
        QMap<QString, QString> values;
        for (const auto& header : headers) {
            names << header.toArray()[0].toString();
            values[names.back()] = header.toArray()[1].toString();
        }
        // Guards the comparison below, which skips the five headers that Qt sends first.
        ASSERT_GE(names.size(), 5 + row.names.size()) << row.why << " " << connects.back().toStdString();
        EXPECT_EQ(names.mid(5), row.names) << row.why;
        EXPECT_FALSE(names.contains("Sec-WebSocket-Extensions", Qt::CaseInsensitive)) << row.why;
        EXPECT_EQ(values["client-type"], row.worker ? "worker" : "artist") << row.why;
        // A missing key would also give an empty string here; it is the comparison of names above
        // that shows the header was sent.
        EXPECT_EQ(values["Authorization"], "") << row.why;
        EXPECT_EQ(values["App-ID"], world.manager.appID()) << row.why;
        EXPECT_EQ(values["session-timestamp"], "1700000000") << row.why;
        if (row.nembaPlus) {
            EXPECT_EQ(values["force-worker-id"], "fast") << row.why;
        }
        world.manager.disconnectByUser();
        // Waits for this connection's CLOSED line. If the next row started earlier, its line count
        // could be met by CLOSED instead of its own CONNECT.
        peer.lines(2 * connection);
    }
}

TEST(RemoteGenConnectionTest, TheIdentifierIsMintedOnceStoredAndReused)
{
    ConnectionWorld world;
    auto& store = world.memorySecrets();
    const QString first = world.manager.keychainAppID();
    EXPECT_TRUE(upperUuid.match(first).hasMatch()) << first.toStdString();
    EXPECT_EQ(store.read(RemoteGenWSocketManager::appIDAccount), first);
    // With the store failing, the same identifier can only come from what the manager remembers.
    store.failure = Kavro::SecretStoreError::Kind::failed;  // any further access would show
    EXPECT_EQ(world.manager.keychainAppID(), first);
    store.failure.reset();

    // A later run reads what the first stored.
    auto shared = std::make_shared<testsupport::InMemorySecretStore>();
    // A second world over a store that already holds the identifier stands for the next run of the
    // app.
    shared->write(RemoteGenWSocketManager::appIDAccount, first);
    ConnectionWorld later(shared);
    EXPECT_EQ(later.manager.keychainAppID(), first);

    // Stored bytes that are not text are replaced by a new identifier.
    auto garbled = std::make_shared<testsupport::InMemorySecretStore>();
    // These two bytes are not valid UTF-8, so the entry can be read but not turned into text.
    // Unlike a store that cannot be read, this entry is replaced, since there is no identifier
    // left to keep.
    garbled->writeData(RemoteGenWSocketManager::appIDAccount, QByteArray("\xff\xfe"));
    ConnectionWorld repaired(garbled);
    const QString fresh = repaired.manager.keychainAppID();
    EXPECT_TRUE(upperUuid.match(fresh).hasMatch());
    EXPECT_EQ(garbled->read(RemoteGenWSocketManager::appIDAccount), fresh);
}

TEST(RemoteGenConnectionTest, ConcurrentFirstReadsAgreeOnOneIdentifier)
{
    // Repeated with a new world each time, because the race exists only on the first read and a
    // single round could easily miss it.
    for (int round = 0; round < 20; ++round) {
        ConnectionWorld world;
        QString a, b;
        // Each thread writes to its own string, so the only state they share is inside the manager
        // and its store.
        std::thread first([&] { a = world.manager.keychainAppID(); });
        std::thread second([&] { b = world.manager.keychainAppID(); });
        first.join();
        second.join();
        ASSERT_EQ(a, b);
        // Also rules out the case where both threads return one identifier while another ends up
        // in the store.
        EXPECT_EQ(world.memorySecrets().read(RemoteGenWSocketManager::appIDAccount), a);
    }
}

TEST(RemoteGenConnectionTest, WithoutAKeychainEachRunHasItsOwnIdentifier)
{
    auto broken = std::make_shared<testsupport::InMemorySecretStore>();
    broken->failure = Kavro::SecretStoreError::Kind::unavailable;
    ConnectionWorld first(broken);
    // Both worlds use the same broken store, so a difference between their identifiers shows that
    // nothing was passed on through it.
    ConnectionWorld second(broken);
    const QString a = first.manager.keychainAppID();
    EXPECT_EQ(first.manager.keychainAppID(), a) << "it lasts for the run";
    EXPECT_NE(second.manager.keychainAppID(), a);
}

TEST(RemoteGenConnectionTest, AKeychainThatCannotBeReadKeepsTheStoredIdentifierForALaterTry)
{
    for (const auto kind : {Kavro::SecretStoreError::Kind::unavailable, Kavro::SecretStoreError::Kind::accessDenied,
                            Kavro::SecretStoreError::Kind::failed}) {
        SCOPED_TRACE(int(kind));
        const QString stored = QStringLiteral("5F3ABF1C-EB30-4432-8EF7-EAA17CA91720");
        auto keychain = std::make_shared<testsupport::InMemorySecretStore>();
        // Written while the store still works; the failure is switched on only after the world has
        // been built.
        keychain->write(RemoteGenWSocketManager::appIDAccount, stored);
        ConnectionWorld world(keychain);
        keychain->failure = kind;
        // A temporary identifier stands in while the store is closed. It must not be saved, or it
        // would replace the one other runs have been sending, and it must give way as soon as the
        // stored one can be read.
        const QString meanwhile = world.manager.keychainAppID();
        EXPECT_TRUE(upperUuid.match(meanwhile).hasMatch());
        EXPECT_NE(meanwhile, stored);
        EXPECT_EQ(world.manager.keychainAppID(), meanwhile) << "one identifier while the keyring stays closed";
        keychain->failure.reset();
        EXPECT_EQ(keychain->read(RemoteGenWSocketManager::appIDAccount), stored) << "never written over";
        EXPECT_EQ(world.manager.keychainAppID(), stored) << "the next connect reads it again";
    }
}

TEST(KeyringRemoteGenConnection, ALaterRunSendsTheSameIdentifier)
{
    // Uses the platform's keychain instead of the in-memory store. The entry is removed before and
    // after, so that an identifier from an earlier run does not decide the result and none is left
    // behind.
    auto keychain = std::make_shared<Kavro::KeychainSecretStore>();
    keychain->remove(RemoteGenWSocketManager::appIDAccount);
    QString sent[2];
    for (QString& identifier : sent) {
        // The world is destroyed at the end of each pass, so the second run can learn the
        // identifier only from the keychain.
        ConnectionWorld run(keychain);
        run.prepare();
        for (const auto& [name, value] : run.sockets.latest()->request.headers)
            if (name == "App-ID")
                identifier = QString::fromUtf8(value);
    }
    EXPECT_TRUE(upperUuid.match(sent[0]).hasMatch());
    EXPECT_EQ(sent[1], sent[0]);
    keychain->remove(RemoteGenWSocketManager::appIDAccount);
}

TEST(RemoteGenConnectionTest, ConnectPreparesAndOpensNothing)
{
    ConnectionWorld world;
    // Connected state and a model list are set up first, so the checks below can tell what connect
    // resets from what it leaves alone: the list is cleared, the flag stays.
    world.manager.setIsConnected(true);
    world.worker.setAvailableModelsInNemba({Kavro::NembaModel{"m1", 2}});
    // Differs from the default clock, which shows that the session time is taken when connecting
    // and not when the manager is built.
    world.clock = 1'700'000'123;
    world.prepare();
    EXPECT_TRUE(world.worker.availableModelsInNemba().empty());
    EXPECT_EQ(world.manager.sessionTimeStamp(), 1'700'000'123);
    EXPECT_EQ(world.sockets.latest()->connectCalls, 0);
    EXPECT_TRUE(world.manager.isConnected());
    EXPECT_FALSE(world.manager.socketIsConnecting());

    // A second connect replaces the client.
    world.prepare();
    // Two sockets have been made but only one is alive, so the manager dropped the first when it
    // installed the second.
    EXPECT_EQ(world.sockets.alive().size(), 1u);
    EXPECT_EQ(world.sockets.made(), 2);

    world.manager.openSocket();
    // Opening is a separate step after preparing; only here does the socket receive its connect
    // call.
    EXPECT_EQ(world.sockets.latest()->connectCalls, 1);
    EXPECT_TRUE(world.manager.socketIsConnecting());
    EXPECT_FALSE(world.manager.userDidDisconnect());
}

TEST(RemoteGenConnectionTest, AFlaggedWriteClosesTwoSecondsLater)
{
    ConnectionWorld world;
    world.prepare();
    auto* socket = world.sockets.latest();
    // Set to a value other than zero so that the reset after the close can be seen.
    world.manager.reconnectionAttempts = 7;
    world.manager.didWrite(false);
    world.manager.didWrite(true);
    // Virtual time stops 1 ms short of the two seconds, so together with the next step the delay
    // is fixed exactly: 1999 ms closes nothing, 2000 ms does.
    world.scheduler.advance(1999ms);
    EXPECT_TRUE(socket->closeCodes.empty());
    EXPECT_FALSE(world.manager.userDidDisconnect());
    world.scheduler.advance(1ms);
    // 1000 is the WebSocket code for a normal closure.
    EXPECT_EQ(socket->closeCodes, std::vector<std::uint16_t>{1000});
    EXPECT_TRUE(world.manager.userDidDisconnect());
    EXPECT_EQ(world.manager.reconnectionAttempts, 0);
    EXPECT_EQ(world.manager.reconnectionDelay, 1.0);
    world.scheduler.advance(10s);
    EXPECT_EQ(socket->closeCodes.size(), 1u) << "the unflagged write closes nothing";
}

TEST(RemoteGenConnectionTest, RoleSwitch)
{
    struct Row {
        const char* why;
        bool connected;
        bool remoteGen;
        bool toWorker;
        bool flipNembaPlus;
        std::vector<std::uint16_t> closes;  // on the socket held at the switch
        int opens;                          // after 1.0 s
        bool preparedAnew;
    };
    // The connected rows differ in what allows a reopen: remote generation must be on, the role
    // must still be artist, and the fast tier must not change during the delay. The idle row has
    // nothing to close, so it gets a new socket at once.
    const std::vector<Row> rows = {
        {"idle: a socket for the new role, nothing opened", false, false, false, false, {}, 0, true},
        {"a connected artist with remote generation: closed, reopened after 1.0 s", true, true, false, false, {1000},
         1, false},
        {"the fast tier changed within that second: no reopen", true, true, false, true, {1000}, 0, false},
        {"switched to worker: closed, nothing opened", true, true, true, false, {1000}, 0, false},
        {"connected without remote generation: closed only", true, false, false, false, {1000}, 0, false},
    };
    for (const Row& row : rows) {
        ConnectionWorld world;
        world.prepare();
        auto* held = world.sockets.latest();
        world.manager.setIsConnected(row.connected);
        world.gen.setUseRemoteGen(row.remoteGen);
        world.worker.setRemoteWorkerModeIsOn(row.toWorker);
        // The notification itself sets off the switch. In four of the five rows the mode is still
        // off, as it was before, and the manager reacts all the same.
        world.services.notificationCenter().post("remoteWorkerModeDidChange");
        // Only the idle row has a second socket to wait for; for the others the condition is true
        // from the start.
        testsupport::serveMainThreadUntil([&] { return !row.preparedAnew || world.sockets.made() == 2; });
        // Checked before any virtual time passes, so the close belongs to the switch itself and
        // only the reopening is delayed.
        EXPECT_EQ(held->closeCodes, row.closes) << row.why;
        if (row.connected) {
            EXPECT_TRUE(world.manager.userDidDisconnect()) << row.why;
        }
        // Changes the tier after the close but before the delay has run out, which is the window
        // in which a pending reopen has to be given up.
        if (row.flipNembaPlus)
            world.gen.setUseNembaPlus(true);
        world.scheduler.advance(999ms);
        // At 999 ms no row has opened anything. One more millisecond completes the 1.0 s, and only
        // the row with opens set to 1 connects.
        EXPECT_EQ(world.sockets.latest()->connectCalls, 0) << row.why;
        world.scheduler.advance(1ms);
        EXPECT_EQ(world.sockets.latest()->connectCalls, row.opens) << row.why;
        // A reopen uses the socket already held, so the connected rows stay at one socket made
        // even when they connect again.
        EXPECT_EQ(world.sockets.made(), row.preparedAnew ? 2 : 1) << row.why;
    }
}

TEST(RemoteGenConnectionTest, LoggedLinesGoToTheConsoleAndTheWorkerConsole)
{
    ConnectionWorld world;
    testsupport::CapturedConsole console;
    world.manager.logRemoteEvent("first");
    std::thread other([&] { world.manager.logRemoteEvent("second"); });
    // Joining before the check fixes the order of the two lines.
    other.join();
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"first", "second"})) << "printed at once";
    // The worker console is filled through the main queue, which has not run yet, so it is still
    // empty even for the line logged on this thread.
    EXPECT_EQ(world.worker.consoleTxt(), "");
    testsupport::runMainQueueUntilIdle();
    // Once the queue has run, the lines appear in the order they were logged, each with its marker
    // and with a newline only between them.
    EXPECT_EQ(world.worker.consoleTxt(), "‣ first\n‣ second");
}

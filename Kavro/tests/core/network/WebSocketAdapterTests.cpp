// The QWebSocket adapter against python3-websockets on loopback: one row per way a connection
// can open, fail or end, and what reaches the handler.
#include "core/network/QWebSocketClient.h"
#include "core/network/TlsTrust.h"
#include "platform/HeaderFields.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/LoopbackPeers.h"
#include "testsupport/WebSocketPeer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <chrono>

using Kavro::QWebSocketClient;
using Kavro::WebSocketEvent;
using EventKind = Kavro::WebSocketEvent::Kind;
using namespace std::chrono_literals;

namespace {

struct Recorder {
    std::vector<WebSocketEvent> events;

    void attach(Kavro::WebSocketClient& client)
    {
        client.setEventHandler([this](const WebSocketEvent& event) { events.push_back(event); });
    }
    std::vector<EventKind> kinds() const
    {
        std::vector<EventKind> kinds;
        for (const auto& event : events)
            kinds.push_back(event.kind);
        return kinds;
    }
    template <class Predicate>
    void serveUntil(Predicate done)
    {
        testsupport::serveMainThreadUntil(done);
    }
    bool ended() const
    {
        for (const auto& event : events)
            if (event.kind != EventKind::connected && event.kind != EventKind::text && event.kind != EventKind::binary)
                return true;
        return false;
    }
};

Kavro::WebSocketRequest requestFor(const QUrl& url, std::chrono::milliseconds timeout = 5s)
{
    return {url, {{"client-type", "artist"}, {"App-ID", "ABC"}}, timeout};
}

}  // namespace

TEST(WebSocketAdapterTest, EndingsBecomeOneEvent)
{
    testsupport::WebSocketPeer peer;
    struct Row {
        const char* why;
        QString path;
        std::vector<EventKind> kinds;
        std::uint16_t code = 0;
        std::optional<QString> reason = {};  // none: Qt's own words
    };
    const std::vector<Row> rows = {
        {"the server's close 4021", "/close/4021/Unauthorized", {EventKind::connected, EventKind::disconnected}, 4021,
         "Unauthorized"},
        {"the server's close 1001", "/close/1001/going-away", {EventKind::connected, EventKind::disconnected}, 1001,
         "going-away"},
        {"a TCP drop without close frame", "/drop", {EventKind::connected, EventKind::peerClosed}},
        {"HTTP 401 on upgrade", "/reject/401", {EventKind::error}},
        {"garbage after the upgrade: Qt closes with a protocol error", "/garbage",
         {EventKind::connected, EventKind::disconnected}, 1002},
    };
    for (const Row& row : rows) {
        QWebSocketClient client(requestFor(peer.url(row.path)));
        Recorder recorder;
        recorder.attach(client);
        client.connect();
        recorder.serveUntil([&] { return recorder.ended(); });
        EXPECT_EQ(recorder.kinds(), row.kinds) << row.why;
        if (row.code) {
            EXPECT_EQ(recorder.events.back().code, row.code) << row.why;
            if (row.reason) {
                EXPECT_EQ(recorder.events.back().reason, *row.reason) << row.why;
            }
        }
        if (recorder.events.back().kind == EventKind::error) {
            EXPECT_FALSE(recorder.events.back().errorMessage.value_or("").isEmpty()) << row.why;
        }
    }
}

TEST(WebSocketAdapterTest, OpeningsThatFailReportAnError)
{
    QTcpServer silent;  // accepts TCP, never answers the upgrade
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    const testsupport::RefusedPort refused;
    struct Row {
        const char* why;
        QUrl url;
    };
    const std::vector<Row> rows = {
        {"nothing listens", QUrl(QString("ws://127.0.0.1:%1/").arg(refused.port()))},
        {"a silent listener outlasts the handshake timer", QUrl(QString("ws://127.0.0.1:%1/").arg(silent.serverPort()))},
    };
    for (const Row& row : rows) {
        QWebSocketClient client(requestFor(row.url, 300ms));
        Recorder recorder;
        recorder.attach(client);
        client.connect();
        recorder.serveUntil([&] { return recorder.ended(); });
        ASSERT_EQ(recorder.kinds(), std::vector<EventKind>{EventKind::error}) << row.why;
        EXPECT_FALSE(recorder.events[0].errorMessage.value_or("").isEmpty()) << row.why;
    }
}

TEST(WebSocketAdapterTest, AHeaderWithALineBreakIsRefusedBeforeConnecting)
{
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    const QUrl url(QString("ws://127.0.0.1:%1/").arg(listener.serverPort()));
    QWebSocketClient client({url, {{"client-type", "artist"}, {"App-ID", "ABC\r\nforce-worker-id: x"}}, 5s});
    Recorder recorder;
    recorder.attach(client);
    client.connect();
    recorder.serveUntil([&] { return recorder.ended(); });
    ASSERT_EQ(recorder.kinds(), std::vector<EventKind>{EventKind::error});
    EXPECT_EQ(recorder.events[0].errorMessage.value_or(QString()), QString::fromUtf8(Kavro::unsendableHeaderText));
    EXPECT_FALSE(listener.hasPendingConnections()) << "no connection was opened";
}

TEST(WebSocketAdapterTest, SendsOurHeadersInOrderAfterQtsOwnAndNoExtensions)
{
    testsupport::WebSocketPeer peer;
    QWebSocketClient client(requestFor(peer.url("/stay")));
    Recorder recorder;
    recorder.attach(client);
    client.connect();
    const QStringList lines = peer.lines(1);
    ASSERT_FALSE(lines.isEmpty());
    const QString json = lines[0].section(' ', 2);
    const QJsonArray headers = QJsonDocument::fromJson(json.toUtf8()).array();
    QStringList names;
    for (const auto& header : headers)
        names << header.toArray()[0].toString();
    ASSERT_GE(names.size(), 7);
    EXPECT_EQ(names.mid(5), (QStringList{"client-type", "App-ID"})) << json.toStdString();
    EXPECT_FALSE(names.contains("Sec-WebSocket-Extensions", Qt::CaseInsensitive));
}

TEST(WebSocketAdapterTest, WritesBinaryFramesAndClosesWithOurCode)
{
    testsupport::WebSocketPeer peer;
    QWebSocketClient client(requestFor(peer.url("/stay")));
    Recorder recorder;
    recorder.attach(client);
    client.connect();
    recorder.serveUntil([&] { return !recorder.events.empty(); });
    ASSERT_EQ(recorder.kinds(), std::vector<EventKind>{EventKind::connected});

    int written = 0;
    client.write("hello", [&] { ++written; });
    EXPECT_EQ(peer.lines(2).value(1), "BINARY aGVsbG8=");
    EXPECT_EQ(written, 1);

    peer.send("binary " + QByteArray("from server").toBase64());
    recorder.serveUntil([&] { return recorder.events.size() >= 2; });
    ASSERT_EQ(recorder.kinds(), (std::vector<EventKind>{EventKind::connected, EventKind::binary}));
    EXPECT_EQ(recorder.events[1].data, "from server");

    client.disconnect(1000);
    EXPECT_EQ(peer.lines(3).value(2), "CLOSED 1000 ");
    recorder.serveUntil([&] { return recorder.ended(); });
    ASSERT_EQ(recorder.kinds(), (std::vector<EventKind>{EventKind::connected, EventKind::binary, EventKind::disconnected}));
    EXPECT_EQ(recorder.events.back().code, 1000);
}

TEST(WebSocketAdapterTest, BadFramesCloseTheConnectionWithAnError)
{
    testsupport::WebSocketPeer peer;
    struct Row {
        const char* why;
        QString path;
    };
    for (const Row& row : {Row{"text that is not UTF-8", "/badtext"}, Row{"a message above the bound", "/big/5000"}}) {
        QWebSocketClient client(requestFor(peer.url(row.path)), 1000);
        Recorder recorder;
        recorder.attach(client);
        client.connect();
        recorder.serveUntil([&] { return recorder.ended(); });
        const auto kinds = recorder.kinds();
        ASSERT_FALSE(kinds.empty()) << row.why;
        EXPECT_EQ(kinds.front(), EventKind::connected) << row.why;
        EXPECT_TRUE(kinds.back() == EventKind::error || kinds.back() == EventKind::disconnected) << row.why;
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), EventKind::text), 0) << row.why;
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), EventKind::binary), 0) << row.why;
    }
}

TEST(WebSocketAdapterTest, CloseBeforeOpenCancelsAndAReplacedClientSaysNothing)
{
    {
        testsupport::WebSocketPeer peer;
        QWebSocketClient client(requestFor(peer.url("/stay")));
        Recorder recorder;
        recorder.attach(client);
        client.connect();
        client.disconnect(1000);
        recorder.serveUntil([&] { return recorder.ended(); });
        EXPECT_EQ(recorder.kinds(), std::vector<EventKind>{EventKind::cancelled});
    }
    {
        // Dropped from its own connected event; the server's close that follows never arrives.
        testsupport::WebSocketPeer peer;
        auto client = std::make_unique<QWebSocketClient>(requestFor(peer.url("/close/1001/bye")));
        Recorder recorder;
        client->setEventHandler([&](const WebSocketEvent& event) {
            recorder.events.push_back(event);
            client.reset();
        });
        client->connect();
        recorder.serveUntil([&] { return !client; });
        peer.lines(2);  // the peer has seen the connection end
        recorder.serveUntil([] { return true; });
        EXPECT_EQ(recorder.kinds(), std::vector<EventKind>{EventKind::connected});
    }
}

TEST(WebSocketAdapterTest, TrustsTheSystemRootsOnly)
{
    testsupport::SelfSignedCertificate certificate;
    testsupport::WebSocketPeer peer(&certificate);
    {
        QWebSocketClient client(requestFor(peer.url("/stay")));
        Recorder recorder;
        recorder.attach(client);
        client.connect();
        recorder.serveUntil([&] { return recorder.ended(); });
        EXPECT_EQ(recorder.kinds(), std::vector<EventKind>{EventKind::error});
    }
    Kavro::addTrustedRootForTesting(certificate.certificate());
    QWebSocketClient client(requestFor(peer.url("/stay")));
    Recorder recorder;
    recorder.attach(client);
    client.connect();
    recorder.serveUntil([&] { return !recorder.events.empty(); });
    EXPECT_EQ(recorder.kinds(), std::vector<EventKind>{EventKind::connected});
}

#pragma once

// The WebSocket client over Qt's QWebSocket. Qt's signals become the client's events once, here:
//
//   connected                                    -> connected
//   close frame from the peer, or the answer to
//   our own close after opening                  -> disconnected(reason, code)
//   connection lost without a close frame (Qt
//   reports RemoteHostClosedError, then a
//   disconnect with 1000)                        -> peerClosed
//   opening failed: refused, TLS, an HTTP status
//   on upgrade, or our handshake timer ran out   -> error(message)
//   a frame Qt refuses once open (garbage, text
//   that is not UTF-8, a message above the
//   bound): Qt closes with its code (1002, 1007,
//   1009)                                        -> disconnected(reason, code)
//   any other error once open                    -> error(message), and the connection closes
//   our close before the handshake ended         -> cancelled
//   text, binary, pong                           -> text, binary, pong
//   reachability from QNetworkInformation        -> viabilityChanged(online)
//
// Qt answers pings itself and has no reconnect hint, so ping and reconnectSuggested never come.
// Qt 6.4 has no handshake time-out of its own: our timer aborts the opening after the request's.
// Each event is queued to the main thread and dropped if the client is gone by then. Queued
// events are handed on in bounded batches, one batch per turn of the event loop, so a peer that
// floods us cannot keep the main thread from its timers and input.

#include "core/network/WebSocketClient.h"

#include <QObject>

#include <cstdint>
#include <deque>

class QTimer;
class QWebSocket;

namespace Kavro {

class QWebSocketClient final : public QObject, public WebSocketClient {
    Q_OBJECT
public:
    // Messages the client reads are small and those it passes over carry a few images at most; a
    // larger one closes the connection (1009) before Qt has gathered it.
    static constexpr std::int64_t defaultMaximumMessageSize = 16 * 1024 * 1024;
    // At most this many events, or events carrying this many bytes, per turn of the event loop.
    static constexpr int maximumEventsPerTurn = 16;
    static constexpr qsizetype maximumBytesPerTurn = 4 * 1024 * 1024;

    explicit QWebSocketClient(WebSocketRequest request, std::int64_t maximumMessageSize = defaultMaximumMessageSize);
    ~QWebSocketClient() override;

    void setEventHandler(EventHandler handler) override;
    void connect() override;
    void disconnect(std::uint16_t closeCode = 1000) override;
    void write(const QByteArray& data, std::function<void()> completion) override;

    static WebSocketFactory factory();

private:
    enum class Phase { idle, opening, open, closed };

    void deliver(WebSocketEvent event);
    void scheduleDrain();
    void drainInbox();
    void opened();
    void failed(const QString& message);
    void closed();

    WebSocketRequest request_;
    EventHandler handler_;
    QWebSocket* socket_;
    QTimer* handshakeTimer_;
    Phase phase_ = Phase::idle;
    bool lostWithoutCloseFrame_ = false;
    bool errorReported_ = false;
    bool cancelledLocally_ = false;
    std::deque<WebSocketEvent> inbox_;
    bool drainScheduled_ = false;
};

}  // namespace Kavro

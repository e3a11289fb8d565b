#pragma once

// The render network's WebSocket client, in place of the platform's: a connection made from a
// request with its own handshake headers and time-out, opened and closed by the caller, writing
// binary frames, and delivering its events on the main thread to one handler. QWebSocketClient is
// the one real implementation; tests drive the network client through a scripted double.

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace Kavro {

struct WebSocketRequest {
    QUrl url;
    std::vector<std::pair<QByteArray, QByteArray>> headers;  // sent in this order
    std::chrono::milliseconds timeout{5000};                  // for the opening handshake
};

struct WebSocketEvent {
    enum class Kind {
        connected,
        disconnected,        // the peer's close frame: `reason`, `code`
        text,                // `text`
        binary,              // `data`
        ping,                // `data`
        pong,                // `data`
        error,               // `errorMessage`, when there is one
        viabilityChanged,    // `viable`
        reconnectSuggested,  // `viable` carries the suggestion
        cancelled,           // closed locally before the handshake ended
        peerClosed,          // the connection ended without a close frame
    };

    Kind kind;
    QString reason;
    std::uint16_t code = 0;
    QString text;
    QByteArray data;
    std::optional<QString> errorMessage;
    bool viable = false;
};

class WebSocketClient {
public:
    using EventHandler = std::function<void(const WebSocketEvent&)>;

    virtual ~WebSocketClient() = default;

    // The receiver of every event, on the main thread. Once the client is destroyed, no event of
    // it reaches the handler any more, including events already under way.
    virtual void setEventHandler(EventHandler handler) = 0;
    virtual void connect() = 0;
    // Closes with the code; before the handshake has ended this cancels the opening.
    virtual void disconnect(std::uint16_t closeCode = 1000) = 0;
    // Writes `data` as one binary frame; `completion` runs on the main thread once it is written.
    virtual void write(const QByteArray& data, std::function<void()> completion) = 0;
};

using WebSocketFactory = std::function<std::unique_ptr<WebSocketClient>(const WebSocketRequest&)>;

}  // namespace Kavro

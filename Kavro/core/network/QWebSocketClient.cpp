/*
 * Drives a QWebSocket through the phases idle, opening, open and closed, and reports what happens
 * as events to one handler. Each socket signal is checked against the phase and then passed to
 * deliver(), which posts the event through MainPoster. An opening ends in opened(), failed() or a
 * local cancel, whichever comes first, and the phase check silences the others. An established
 * connection ends in closed(). Set the handler before connect(), or early events find nobody to
 * receive them.
 */
#include "core/network/QWebSocketClient.h"

#include "core/network/TlsTrust.h"
#include "platform/MainPoster.h"

#include <QNetworkInformation>
#include <QNetworkRequest>
#include <QTimer>
#include <QWebSocket>

namespace Kavro {

QWebSocketClient::QWebSocketClient(WebSocketRequest request, std::int64_t maximumMessageSize)
    : request_(std::move(request)), socket_(new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this)),
      handshakeTimer_(new QTimer(this))
{
    // A message may arrive as one frame or several, so both limits get the same bound.
    socket_->setMaxAllowedIncomingMessageSize(quint64(maximumMessageSize));
    socket_->setMaxAllowedIncomingFrameSize(quint64(maximumMessageSize));
    if (request_.url.scheme() == QLatin1String("wss"))
        socket_->setSslConfiguration(tlsConfiguration());
    handshakeTimer_->setSingleShot(true);

    QObject::connect(handshakeTimer_, &QTimer::timeout, this, [this] { failed(QStringLiteral("Connection timed out")); });
    QObject::connect(socket_, &QWebSocket::connected, this, &QWebSocketClient::opened);
    QObject::connect(socket_, &QWebSocket::disconnected, this, &QWebSocketClient::closed);
    QObject::connect(socket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this](QAbstractSocket::SocketError error) {
        // An error while opening ends the attempt. Once open, a remote close is only noted, and
        // closed() later reports it as peerClosed. Any other error is reported once, and
        // errorReported_ then keeps closed() from adding a second final event.
        if (phase_ == Phase::opening) {
            failed(socket_->errorString());
        } else if (phase_ == Phase::open) {
            if (error == QAbstractSocket::RemoteHostClosedError) {
                lostWithoutCloseFrame_ = true;
            } else if (!errorReported_) {
                errorReported_ = true;
                deliver({.kind = WebSocketEvent::Kind::error, .errorMessage = socket_->errorString()});
                socket_->abort();
            }
        }
    });
    QObject::connect(socket_, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        if (phase_ == Phase::open)
            deliver({.kind = WebSocketEvent::Kind::text, .text = text});
    });
    QObject::connect(socket_, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& data) {
        if (phase_ == Phase::open)
            deliver({.kind = WebSocketEvent::Kind::binary, .data = data});
    });
    QObject::connect(socket_, &QWebSocket::pong, this, [this](quint64, const QByteArray& payload) {
        if (phase_ == Phase::open)
            deliver({.kind = WebSocketEvent::Kind::pong, .data = payload});
    });

    // Without a reachability backend there are no viability events. With one they come in every
    // phase, even before connect(), and anything short of Online, such as Local or Site, counts as
    // not viable.
    if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        QObject::connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, this,
                         [this](QNetworkInformation::Reachability reachability) {
                             deliver({.kind = WebSocketEvent::Kind::viabilityChanged,
                                      .viable = reachability == QNetworkInformation::Reachability::Online});
                         });
    }
}

QWebSocketClient::~QWebSocketClient()
{
    // Cut off first: nothing the socket does while it goes may reach the handler.
    handler_ = nullptr;
    QObject::disconnect(socket_, nullptr, this, nullptr);
    socket_->abort();
}

WebSocketFactory QWebSocketClient::factory()
{
    // No size limit is passed, so these clients use the constructor's default.
    return [](const WebSocketRequest& request) { return std::make_unique<QWebSocketClient>(request); };
}

void QWebSocketClient::setEventHandler(EventHandler handler) { handler_ = std::move(handler); }

void QWebSocketClient::connect()
{
    if (phase_ == Phase::opening || phase_ == Phase::open)
        return;
    // Set before open(), because failed() ignores errors outside the opening phase.
    phase_ = Phase::opening;
    lostWithoutCloseFrame_ = false;
    // A closed client may connect again; a flag left from the last attempt would suppress the new
    // connection's closing event.
    errorReported_ = false;
    cancelledLocally_ = false;
    QNetworkRequest networkRequest(request_.url);
    // A null value would drop the header; an empty one is sent as it is ("Authorization: ").
    for (const auto& [name, value] : request_.headers)
        networkRequest.setRawHeader(name, value.isNull() ? QByteArray("") : value);
    handshakeTimer_->start(request_.timeout);
    socket_->open(networkRequest);
}

void QWebSocketClient::disconnect(std::uint16_t closeCode)
{
    switch (phase_) {
    case Phase::opening:
        // The phase changes before abort(), so a resulting disconnected signal adds nothing after
        // the cancelled event.
        phase_ = Phase::closed;
        cancelledLocally_ = true;
        handshakeTimer_->stop();
        deliver({.kind = WebSocketEvent::Kind::cancelled});
        socket_->abort();
        break;
    case Phase::open:
        // The phase stays open during the closing handshake, so messages still arriving are
        // delivered until closed() reports the end.
        socket_->close(QWebSocketProtocol::CloseCode(closeCode));
        break;
    case Phase::idle:
    case Phase::closed:
        break;
    }
}

void QWebSocketClient::write(const QByteArray& data, std::function<void()> completion)
{
    socket_->sendBinaryMessage(data);
    // The completion is posted once the data is handed to the socket; it does not mean that the
    // peer has received it.
    if (completion)
        MainPoster::post(nullptr, std::move(completion));
}

// The handler is looked up when the posted task runs, so an event queued before setEventHandler()
// goes to the new handler.
void QWebSocketClient::deliver(WebSocketEvent event)
{
    MainPoster::post(this, [this, event = std::move(event)] {
        // A copy: the handler may destroy this client.
        if (EventHandler handler = handler_)
            handler(event);
    });
}

void QWebSocketClient::opened()
{
    // A late connected signal must not revive an attempt that has timed out or been cancelled.
    if (phase_ != Phase::opening)
        return;
    handshakeTimer_->stop();
    phase_ = Phase::open;
    deliver({.kind = WebSocketEvent::Kind::connected});
}

void QWebSocketClient::failed(const QString& message)
{
    // The timer, the error signal and closed() can all report the same failed opening; the first
    // closes the phase, so only one error event is queued.
    if (phase_ != Phase::opening)
        return;
    handshakeTimer_->stop();
    phase_ = Phase::closed;
    errorReported_ = true;
    deliver({.kind = WebSocketEvent::Kind::error, .errorMessage = message});
    socket_->abort();
}

void QWebSocketClient::closed()
{
    handshakeTimer_->stop();
    if (phase_ == Phase::opening) {
        // The server ended the opening without an error of its own.
        failed(socket_->errorString().isEmpty() ? QStringLiteral("Connection closed during the handshake")
                                                : socket_->errorString());
        return;
    }
    if (phase_ != Phase::open)
        return;
    phase_ = Phase::closed;
    if (errorReported_)
        return;
    // A loss noted by the error slot carries no code. Otherwise the close code and reason go
    // along, such as 1000 for a normal close.
    if (lostWithoutCloseFrame_)
        deliver({.kind = WebSocketEvent::Kind::peerClosed});
    else
        deliver({.kind = WebSocketEvent::Kind::disconnected, .reason = socket_->closeReason(),
                 .code = std::uint16_t(socket_->closeCode())});
}

}  // namespace Kavro

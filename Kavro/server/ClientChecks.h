#pragma once

// What a request passes before any route reads it: an Origin names the Host it was sent to, a
// loopback server answers only loopback Host names, a token is compared in constant time, a body
// is bounded as it arrives, idle and slow connections are closed and their number bounded, and a
// file a client names stays inside its folder.

#include <QByteArray>
#include <QString>
#include <QTcpServer>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace Kavro::Server {

// "localhost" or a loopback address, with or without a port.
bool isLoopbackName(QString host);

bool constantTimeEqual(const QByteArray& a, const QByteArray& b);

// Why a request's Host and Origin headers are refused, or nothing. A browser sends the Origin of
// the page that made the request, so an Origin must name the Host it reached, on every address (a
// page elsewhere could otherwise drive the server); the ports are compared when both give one, as
// ComfyUI does. A loopback server also answers only loopback Host names, so a name rebound to
// 127.0.0.1 by a foreign DNS cannot reach it.
std::optional<std::string> hostOriginRefusal(bool loopbackServer, const QByteArray& host, const QByteArray& origin);

// A name as a client gives it, kept only when it stays a plain relative path inside its folder.
std::optional<std::filesystem::path> pathInside(const std::filesystem::path& base, const QString& subfolder,
                                                const QString& name);

struct ConnectionLimits {
    qint64 maximumRequestBytes = qint64(100) << 20;
    // Open connections, WebSockets included; one more is closed as it arrives.
    int maximumConnections = 256;
    // Of those, WebSockets (which stay open as long as their client likes).
    int maximumWebSockets = 128;
    // A connection with no request under way is closed after this long.
    int idleMilliseconds = 60'000;
    // A request must arrive within this long of its first byte, plus a second for every
    // `minimumBytesPerSecond` it has sent: a slow upload is served, a trickle is not.
    int requestMilliseconds = 60'000;
    qint64 minimumBytesPerSecond = 16 * 1024;
};

// Reads each connection's requests before the HTTP server does: closes any whose body would
// exceed the limit, so that no body beyond it is ever held in memory, and any idle or too slow,
// and takes no more connections than the limit, so no client can use up the server's descriptors.
class BoundedTcpServer final : public QTcpServer {
public:
    BoundedTcpServer(ConnectionLimits limits, QObject* parent);

    int openConnections() const { return *open_; }
    // Lets a connection become a WebSocket, free of request deadlines and still counted; false
    // when the WebSockets are at their limit.
    bool takeUpgrade(QTcpSocket* socket);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    static void refuse(QTcpSocket* socket);

    ConnectionLimits limits_;
    // Shared with each connection's guard, which may outlive the server.
    std::shared_ptr<int> open_ = std::make_shared<int>(0);
    std::shared_ptr<int> webSockets_ = std::make_shared<int>(0);
};

}  // namespace Kavro::Server

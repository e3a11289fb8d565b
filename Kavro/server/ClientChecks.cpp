#include "server/ClientChecks.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace Kavro::Server {

namespace fs = std::filesystem;

bool isLoopbackName(QString host)
{
    host = host.toLower();
    if (host.startsWith('[')) {
        const auto end = host.indexOf(']');
        host = host.mid(1, end - 1);
    } else if (host.count(':') == 1) {
        host = host.left(host.indexOf(':'));
    }
    if (host == QLatin1String("localhost"))
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool constantTimeEqual(const QByteArray& a, const QByteArray& b)
{
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    const auto length = std::max(a.size(), b.size());
    for (qsizetype i = 0; i < length; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        difference |= static_cast<unsigned char>(x ^ y);
    }
    return difference == 0;
}

namespace {

struct HostAndPort {
    QString host;
    int port = -1;
};

// "name", "name:port", "[v6]:port" or a URL's authority; nothing for what is no such name.
std::optional<HostAndPort> hostAndPort(const QString& authority)
{
    if (authority.isEmpty())
        return std::nullopt;
    const QUrl url(QStringLiteral("//") + authority, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || !url.path().isEmpty())
        return std::nullopt;
    return HostAndPort{url.host().toLower(), url.port()};
}

}  // namespace

std::optional<std::string> hostOriginRefusal(bool loopbackServer, const QByteArray& host, const QByteArray& origin)
{
    const auto hostText = QString::fromLatin1(host).trimmed();
    if (loopbackServer && !hostText.isEmpty() && !isLoopbackName(hostText))
        return "Host is not this machine";
    if (origin.isEmpty())
        return std::nullopt;
    // "null" (a file or a sandboxed page) and anything unreadable name no host of ours.
    const QUrl originUrl(QString::fromLatin1(origin).trimmed(), QUrl::StrictMode);
    const auto from = originUrl.isValid() ? hostAndPort(originUrl.authority()) : std::nullopt;
    const auto to = hostAndPort(hostText);
    if (!from || !to)
        return "Origin does not match Host";
    if (from->host != to->host || (from->port >= 0 && to->port >= 0 && from->port != to->port))
        return "Origin does not match Host";
    return std::nullopt;
}

std::optional<fs::path> pathInside(const fs::path& base, const QString& subfolder, const QString& name)
{
    if (name.contains(QChar(0)) || subfolder.contains(QChar(0)))
        return std::nullopt;
    const fs::path relativeFolder(subfolder.toStdString());
    const fs::path file(name.toStdString());
    if (relativeFolder.is_absolute() || file.is_absolute() || file.has_parent_path() || name.isEmpty() || name == "." || name == "..")
        return std::nullopt;
    for (const auto& part : relativeFolder)
        if (part == "..")
            return std::nullopt;
    std::error_code error;
    const auto canonicalBase = fs::weakly_canonical(base, error);
    const auto resolved = fs::weakly_canonical(base / relativeFolder / file, error);
    if (error)
        return std::nullopt;
    const auto relative = resolved.lexically_relative(canonicalBase);
    if (relative.empty() || *relative.begin() == ".." || relative == ".")
        return std::nullopt;
    return resolved;
}

namespace {

const QString guardName = QStringLiteral("kavro-connection-guard");

// Lives as long as its connection (a child of its socket, which the WebSocket server keeps after
// an upgrade): counts it, and closes it when it idles or its request trickles.
class ConnectionGuard final : public QObject {
public:
    ConnectionGuard(QTcpSocket* socket, const ConnectionLimits& limits, std::shared_ptr<int> open, std::shared_ptr<int> webSockets)
        : QObject(socket), limits_(limits), open_(std::move(open)), webSockets_(std::move(webSockets))
    {
        setObjectName(guardName);
        ++*open_;
        deadline_.setSingleShot(true);
        connect(&deadline_, &QTimer::timeout, socket, &QTcpSocket::abort);
        deadline_.start(limits_.idleMilliseconds);
    }
    ~ConnectionGuard() override
    {
        --*open_;
        if (stopped_)
            --*webSockets_;
    }

    // Bytes of a request arrived; `begins` when they start one.
    void received(qint64 bytes, bool begins)
    {
        if (begins) {
            requestBytes_ = 0;
            requestClock_.start();
        }
        waiting_ = true;
        requestBytes_ += bytes;
        const auto allowed = limits_.requestMilliseconds + requestBytes_ * 1000 / std::max<qint64>(1, limits_.minimumBytesPerSecond);
        deadline_.start(static_cast<int>(std::clamp<qint64>(allowed - requestClock_.elapsed(), 0, 24 * 3600 * 1000)));
    }
    // An answer went out, so the request it answered is over.
    void answered(bool requestPending)
    {
        if (!waiting_ || requestPending)
            return;
        waiting_ = false;
        deadline_.start(limits_.idleMilliseconds);
    }
    // The connection is a WebSocket now: counted as one, and free of request deadlines.
    void stop()
    {
        if (stopped_)
            return;
        deadline_.stop();
        waiting_ = false;
        stopped_ = true;
        ++*webSockets_;
    }
    bool stopped() const { return stopped_; }

private:
    ConnectionLimits limits_;
    std::shared_ptr<int> open_;
    std::shared_ptr<int> webSockets_;
    QTimer deadline_;
    QElapsedTimer requestClock_;
    qint64 requestBytes_ = 0;
    bool waiting_ = false;
    bool stopped_ = false;
};

ConnectionGuard* guardOf(QObject* socket)
{
    // Found by name: the guard has no meta-object of its own to be told apart by.
    return static_cast<ConnectionGuard*>(socket->findChild<QObject*>(guardName, Qt::FindDirectChildrenOnly));
}

}  // namespace

BoundedTcpServer::BoundedTcpServer(ConnectionLimits limits, QObject* parent) : QTcpServer(parent), limits_(limits) {}

bool BoundedTcpServer::takeUpgrade(QTcpSocket* socket)
{
    auto* guard = guardOf(socket);
    if (!guard || *webSockets_ >= limits_.maximumWebSockets)
        return false;
    guard->stop();
    return true;
}

void BoundedTcpServer::incomingConnection(qintptr descriptor)
{
    if (*open_ >= limits_.maximumConnections) {
        ::shutdown(static_cast<int>(descriptor), SHUT_RDWR);
        ::close(static_cast<int>(descriptor));
        return;
    }
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(static_cast<int>(descriptor));
        return;
    }
    auto* guard = new ConnectionGuard(socket, limits_, open_, webSockets_);
    const auto maximum = limits_.maximumRequestBytes;
    auto received = std::make_shared<qint64>(0);
    connect(socket, &QTcpSocket::readyRead, guard, [socket, guard, received, maximum] {
        if (guard->stopped())
            return;
        // A request begins when the server has no read in progress on the connection.
        const bool begins = !socket->isTransactionStarted();
        if (begins)
            *received = 0;
        const auto available = socket->bytesAvailable();
        if (*received == 0) {
            const auto head = socket->peek(std::min<qint64>(available, 16384)).toLower();
            const auto at = head.indexOf("\r\ncontent-length:");
            if (at >= 0) {
                const auto end = head.indexOf("\r\n", at + 2);
                bool ok = false;
                const auto length = head.mid(at + 17, end - at - 17).trimmed().toLongLong(&ok);
                if (ok && length > maximum)
                    return refuse(socket);
            }
        }
        *received += available;
        if (*received > maximum + 65536)
            return refuse(socket);
        guard->received(available, begins);
    });
    connect(socket, &QTcpSocket::bytesWritten, guard, [socket, guard] {
        if (!guard->stopped())
            guard->answered(socket->isTransactionStarted());
    });
    addPendingConnection(socket);
}

void BoundedTcpServer::refuse(QTcpSocket* socket)
{
    socket->disconnect();
    connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->readAll();
    const QByteArray body = R"({"error": {"type": "payload_too_large", "message": "Request body too large", "details": "", "extra_info": {}}})";
    socket->write("HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\n\r\n" + body);
    socket->disconnectFromHost();
}

}  // namespace Kavro::Server

#include "server/ClientChecks.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QMessageAuthenticationCode>
#include <QNetworkInterface>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace Kavro::Server {

namespace fs = std::filesystem;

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

bool isThisMachine(const QString& hostName)
{
    const auto name = hostName.toLower();
    if (name == QLatin1String("localhost"))
        return true;
    QHostAddress address(name);
    if (address.isNull())
        return false;
    if (address.isLoopback())
        return true;
    // Asked afresh: addresses come and go with networks.
    address.setScopeId({});
    for (auto own : QNetworkInterface::allAddresses()) {
        own.setScopeId({});
        if (own.isEqual(address, QHostAddress::TolerantConversion))
            return true;
    }
    return false;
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

struct WebOrigin {
    QString scheme;
    QString host;
    int port = -1;
    bool operator==(const WebOrigin&) const = default;
};

int defaultPort(const QString& scheme)
{
    return scheme == QLatin1String("http") ? 80 : scheme == QLatin1String("https") ? 443 : -1;
}

// An Origin header: scheme, host and port, nothing more ("null" and the unreadable are none).
std::optional<WebOrigin> originOf(const QByteArray& header)
{
    const QUrl url(QString::fromLatin1(header).trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.hasQuery() || url.hasFragment() || !url.path().isEmpty())
        return std::nullopt;
    const auto scheme = url.scheme().toLower();
    const auto named = hostAndPort(url.authority());
    if (!named || defaultPort(scheme) < 0)
        return std::nullopt;
    return WebOrigin{scheme, named->host, named->port >= 0 ? named->port : defaultPort(scheme)};
}

QByteArray mediaType(const QByteArray& contentType)
{
    return contentType.split(';').front().trimmed().toLower();
}

QByteArray hmac(const QByteArray& key, const QByteArray& message)
{
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256);
}

QByteArray fileSignature(const QByteArray& secret, const QString& type, const QString& subfolder, const QString& filename, qint64 expires)
{
    const auto message = (type + '\n' + subfolder + '\n' + filename + '\n' + QString::number(expires)).toUtf8();
    return hmac(secret, message).toHex();
}

}  // namespace

std::optional<std::string> hostOriginRefusal(const HostRule& rule, const QByteArray& host, const QByteArray& origin)
{
    const auto hostText = QString::fromLatin1(host).trimmed();
    const auto to = hostAndPort(hostText);
    if (!rule.anyHost && !hostText.isEmpty()) {
        if (!to)
            return "Host is not this machine";
        if (!isThisMachine(to->host) && !rule.allowedHosts.contains(to->host, Qt::CaseInsensitive))
            return "Host " + to->host.toStdString() + " is not this machine (a name the server answers is given with --allowed-host)";
    }
    if (origin.isEmpty())
        return std::nullopt;
    const auto from = originOf(origin);
    // This server speaks http: a page it served has http's origin of the Host it reached.
    if (!from || !to || *from != WebOrigin{QStringLiteral("http"), to->host, to->port >= 0 ? to->port : 80})
        return "Origin does not match Host";
    return std::nullopt;
}

std::optional<std::string> jsonBodyRefusal(const QByteArray& contentType, bool fromBrowser, bool emptyBody)
{
    const auto type = mediaType(contentType);
    if (!fromBrowser || type == "application/json" || type.endsWith("+json") || (type.isEmpty() && emptyBody))
        return std::nullopt;
    return "This route takes a JSON body sent as application/json";
}

std::optional<QByteArray> basicPassword(const QByteArray& authorization, const QByteArray& user)
{
    const auto trimmed = authorization.trimmed();
    if (!trimmed.toLower().startsWith("basic "))
        return std::nullopt;
    const auto result = QByteArray::fromBase64Encoding(trimmed.mid(6).trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    const auto& decoded = result.decoded;
    const auto colon = decoded.indexOf(':');
    if (colon < 0)
        return std::nullopt;
    if (!user.isEmpty() && !constantTimeEqual(decoded.left(colon), user))
        return std::nullopt;
    return decoded.mid(colon + 1);
}

QByteArray sessionCookieName(const QByteArray& host)
{
    const auto named = hostAndPort(QString::fromLatin1(host).trimmed());
    return "kavro-session-" + QByteArray::number(named && named->port >= 0 ? named->port : 80);
}

QByteArray sessionCookieValue(const QByteArray& token)
{
    return hmac(token, "kavro page session").toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

std::optional<QByteArray> cookieValue(const QByteArray& cookieHeader, const QByteArray& name)
{
    for (const auto& pair : cookieHeader.split(';')) {
        const auto equals = pair.indexOf('=');
        if (equals > 0 && pair.left(equals).trimmed() == name)
            return pair.mid(equals + 1).trimmed();
    }
    return std::nullopt;
}

QUrlQuery signedFileQuery(const QByteArray& secret, const QString& type, const QString& subfolder, const QString& filename, qint64 expires)
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("filename"), filename);
    query.addQueryItem(QStringLiteral("subfolder"), subfolder);
    query.addQueryItem(QStringLiteral("type"), type);
    query.addQueryItem(QStringLiteral("expires"), QString::number(expires));
    query.addQueryItem(QStringLiteral("signature"), QString::fromLatin1(fileSignature(secret, type, subfolder, filename, expires)));
    return query;
}

bool signedFileAllowed(const QByteArray& secret, const QUrlQuery& query, qint64 now)
{
    if (secret.isEmpty() || !query.hasQueryItem(QStringLiteral("type")) || !query.hasQueryItem(QStringLiteral("filename")))
        return false;
    bool readable = false;
    const auto expires = query.queryItemValue(QStringLiteral("expires")).toLongLong(&readable);
    if (!readable || now >= expires)
        return false;
    const auto value = [&](const char* key) { return query.queryItemValue(QLatin1String(key), QUrl::FullyDecoded); };
    return constantTimeEqual(value("signature").toLatin1(), fileSignature(secret, value("type"), value("subfolder"), value("filename"), expires));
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
        // Bytes after a request that waits for its answer (the next request, pipelined) start no
        // deadline that could end the connection before that answer.
        if (!answering_)
            armRequestDeadline();
    }
    // The request has arrived; its answer may take as long as a run.
    void awaitAnswer()
    {
        answering_ = true;
        deadline_.stop();
    }
    // An answer went out, so the request it answered is over.
    void answered(bool requestPending)
    {
        const bool wasAnswering = std::exchange(answering_, false);
        if (!waiting_)
            return;
        if (requestPending) {
            if (wasAnswering)
                armRequestDeadline();
            return;
        }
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
    void armRequestDeadline()
    {
        const auto allowed = limits_.requestMilliseconds + requestBytes_ * 1000 / std::max<qint64>(1, limits_.minimumBytesPerSecond);
        deadline_.start(static_cast<int>(std::clamp<qint64>(allowed - requestClock_.elapsed(), 0, 24 * 3600 * 1000)));
    }

    ConnectionLimits limits_;
    std::shared_ptr<int> open_;
    std::shared_ptr<int> webSockets_;
    QTimer deadline_;
    QElapsedTimer requestClock_;
    qint64 requestBytes_ = 0;
    bool waiting_ = false;
    bool answering_ = false;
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

void BoundedTcpServer::awaitAnswer(QTcpSocket* socket)
{
    if (auto* guard = guardOf(socket); guard && !guard->stopped())
        guard->awaitAnswer();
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

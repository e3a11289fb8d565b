#include "server/ClientChecks.h"

#include <QHostAddress>
#include <QTcpSocket>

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

void BoundedTcpServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    auto received = std::make_shared<qint64>(0);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, received] {
        // A request begins when the server has no read in progress on the connection.
        if (!socket->isTransactionStarted())
            *received = 0;
        const auto available = socket->bytesAvailable();
        if (*received == 0) {
            const auto head = socket->peek(std::min<qint64>(available, 16384)).toLower();
            const auto at = head.indexOf("\r\ncontent-length:");
            if (at >= 0) {
                const auto end = head.indexOf("\r\n", at + 2);
                bool ok = false;
                const auto length = head.mid(at + 17, end - at - 17).trimmed().toLongLong(&ok);
                if (ok && length > maximum_)
                    return refuse(socket);
            }
        }
        *received += available;
        if (*received > maximum_ + 65536)
            refuse(socket);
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

#pragma once

// What a request passes before any route reads it: a loopback server answers only loopback Host
// and Origin names, a token is compared in constant time, a body is bounded as it arrives, and a
// file a client names stays inside its folder.

#include <QByteArray>
#include <QString>
#include <QTcpServer>

#include <filesystem>
#include <optional>

namespace Kavro::Server {

// "localhost" or a loopback address, with or without a port.
bool isLoopbackName(QString host);

bool constantTimeEqual(const QByteArray& a, const QByteArray& b);

// A name as a client gives it, kept only when it stays a plain relative path inside its folder.
std::optional<std::filesystem::path> pathInside(const std::filesystem::path& base, const QString& subfolder,
                                                const QString& name);

// Reads each connection's requests before the HTTP server does and closes any whose body would
// exceed the limit, so that no body beyond it is ever held in memory.
class BoundedTcpServer final : public QTcpServer {
public:
    BoundedTcpServer(qint64 maximumRequestBytes, QObject* parent) : QTcpServer(parent), maximum_(maximumRequestBytes) {}

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    static void refuse(QTcpSocket* socket);

    qint64 maximum_;
};

}  // namespace Kavro::Server

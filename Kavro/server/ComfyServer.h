#pragma once

// ComfyUI's HTTP and WebSocket API on one port, over Kavro's generation path: the routes of the
// public ComfyUI server (also under /api/), the WebSocket at /ws, and the checks every request
// passes first (the Host and Origin of a loopback server, the token, the size of a body).

#include "server/ApiRuns.h"
#include "server/GenerationBackend.h"
#include "server/OpenAiImagesApi.h"
#include "server/PromptQueue.h"
#include "server/WebUiApi.h"

#include <QtHttpServer/QAbstractHttpServer>
#include <QHostAddress>
#include <QPointer>
#include <QWebSocket>

#include <map>
#include <memory>

class QTcpServer;

namespace Kavro::Server {

struct ServerSettings {
    QHostAddress listen = QHostAddress::LocalHost;
    quint16 port = 8188;
    ServerFolders folders;
    // When set, every request carries it (a Bearer header or a `token` query parameter).
    QByteArray token;
    // The largest request body; uploads are bodies too.
    qint64 maximumBodyBytes = qint64(100) << 20;
    // The largest JSON body (a graph).
    qint64 maximumJsonBytes = qint64(16) << 20;
};

class ComfyServer : public QAbstractHttpServer {
    Q_OBJECT

public:
    ComfyServer(GenerationBackend& backend, ServerSettings settings, QObject* parent = nullptr);
    ~ComfyServer() override;

    // Listens on the settings' address and port (0: any free port); the port, or 0 on failure.
    quint16 start();
    PromptQueue& queue() { return *queue_; }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    struct Reply;
    Reply route(const QHttpServerRequest& request, const QString& path);
    bool admitted(const QHttpServerRequest& request, Reply& refusal) const;
    // The web UI's and OpenAI's APIs: true when the request was theirs.
    bool answerOtherApi(const QHttpServerRequest& request, QTcpSocket* socket);
    void acceptWebSocket();
    void sendText(const QString& clientId, const QByteArray& message);
    void sendBinary(const QString& clientId, const QByteArray& message);
    void broadcastStatus();
    QByteArray statusMessage(const QString& clientId) const;

    Reply postPrompt(const QHttpServerRequest& request);
    Reply upload(const QHttpServerRequest& request, bool mask);
    Reply view(const QHttpServerRequest& request);

    GenerationBackend& backend_;
    ServerSettings settings_;
    std::unique_ptr<PromptQueue> queue_;
    std::unique_ptr<ApiRuns> apiRuns_;
    std::unique_ptr<OpenAiImagesApi> openAiApi_;
    std::unique_ptr<WebUiApi> webUiApi_;
    QTcpServer* tcpServer_ = nullptr;
    std::map<QString, QPointer<QWebSocket>> sockets_;
};

}  // namespace Kavro::Server

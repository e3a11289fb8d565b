#pragma once

// The HTTP and WebSocket server on one port, over Kavro's generation path: the checks every
// request passes first (Host and Origin, the token, the size of a body), then the route table
// (ComfyUI's API in ComfyRoutes.cpp, the web UI's in WebUiApi.cpp, OpenAI's images API in
// OpenAiImagesApi.cpp, the page in WebPage.cpp), and the WebSockets that follow the queue.

#include "server/ApiRuns.h"
#include "server/ClientChecks.h"
#include "server/GenerationBackend.h"
#include "server/HttpRoutes.h"
#include "server/OpenAiImagesApi.h"
#include "server/PromptQueue.h"
#include "server/WebUiApi.h"

#include <QtHttpServer/QAbstractHttpServer>
#include <QHostAddress>
#include <QPointer>
#include <QWebSocket>

#include <functional>
#include <map>
#include <memory>

namespace Kavro::Server {

struct ServerSettings {
    QHostAddress listen = QHostAddress::LocalHost;
    quint16 port = 8188;
    ServerFolders folders;
    // When set, every request carries it: a Bearer header, HTTP Basic credentials with it as their
    // password, a `token` query parameter, or the cookie the page is given for it.
    QByteArray token;
    // The user name Basic credentials must give with the token (any when empty).
    QByteArray apiAuthUser;
    // Host names answered besides this machine's own, when any name is not (no token, or a
    // loopback address).
    QStringList allowedHosts;
    // Signs the links to single pictures OpenAI's `url` answers give; random for each server when
    // empty. Never logged.
    QByteArray secret;
    // The server's log lines (a client gone and its job cancelled); standard error when unset.
    std::function<void(const QString&)> log;
    // The largest request body; uploads are bodies too.
    qint64 maximumBodyBytes = qint64(100) << 20;
    // The most pixels an uploaded or loaded image may have (decoding takes 4 to 8 bytes each).
    qint64 maximumImagePixels = qint64(8192) * 8192;
    // The largest JSON body (a graph).
    qint64 maximumJsonBytes = qint64(16) << 20;
    // Step previews as binary frames: ComfyUI's --preview-method (auto and latent2rgb both send
    // the app's step pictures); none by default, as ComfyUI.
    bool previews = false;
    // How they are drawn: auto and taesd take the tiny decoder of the model's family where the
    // user added one (ComfyUI falls back to latent2rgb too), latent2rgb the colour map.
    PreviewDrawing previewDrawing = PreviewDrawing::tinyDecoderWhereAdded;
    // Open, idle and slow connections (the request bound is maximumBodyBytes).
    ConnectionLimits connections;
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
    bool admitted(const QHttpServerRequest& request, const HttpRoute* route, HttpReply& refusal) const;
    bool carriesToken(const QHttpServerRequest& request) const;
    HttpReply answer(const QHttpServerRequest& request);
    // A route that answers once a run has ended: true when the request was one.
    bool answerLater(const QHttpServerRequest& request, QTcpSocket* socket);
    void write(const QHttpServerRequest& request, QTcpSocket* socket, const HttpReply& reply);
    void acceptWebSocket();
    void sendText(const QString& clientId, const QByteArray& message);
    void sendBinary(const QString& clientId, const QByteArray& message);
    void broadcastStatus();
    QByteArray statusMessage(const QString& clientId) const;

    GenerationBackend& backend_;
    ServerSettings settings_;
    std::unique_ptr<PromptQueue> queue_;
    // The APIs that answer with a run's pictures.
    std::unique_ptr<ApiRuns> apiRuns_;
    std::unique_ptr<OpenAiImagesApi> openAiApi_;
    std::unique_ptr<WebUiApi> webUiApi_;
    RouteTable routes_;
    BoundedTcpServer* tcpServer_ = nullptr;
    // A refused WebSocket upgrade's answer, written by missingHandler: Qt upgrades every
    // upgrade request handleRequest claims, and closes the connection after missingHandler.
    std::optional<HttpReply> refusedUpgrade_;
    std::map<QString, QPointer<QWebSocket>> sockets_;
};

}  // namespace Kavro::Server

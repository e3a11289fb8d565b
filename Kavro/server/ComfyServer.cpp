#include "server/ComfyServer.h"

#include "server/ClientChecks.h"
#include "server/RequestBodies.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QUuid>
#include <QtHttpServer/QHttpServerRequest>
#include <QtHttpServer/QHttpServerResponder>

namespace Kavro::Server {
namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

}  // namespace

ComfyServer::ComfyServer(GenerationBackend& backend, ServerSettings settings, QObject* parent)
    : QAbstractHttpServer(parent), backend_(backend), settings_(std::move(settings))
{
    for (const auto* folder : {&settings_.folders.input, &settings_.folders.output, &settings_.folders.temp}) {
        std::error_code error;
        fs::create_directories(*folder, error);
    }
    queue_ = std::make_unique<PromptQueue>(backend_, settings_.folders);
    connect(queue_.get(), &PromptQueue::queueChanged, this, &ComfyServer::broadcastStatus, Qt::QueuedConnection);
    connect(queue_.get(), &PromptQueue::textMessage, this, &ComfyServer::sendText, Qt::QueuedConnection);
    connect(queue_.get(), &PromptQueue::binaryMessage, this, &ComfyServer::sendBinary, Qt::QueuedConnection);
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &ComfyServer::acceptWebSocket);
    routes_.add(comfyRoutes({backend_, settings_, *queue_}));
    apiRuns_ = std::make_unique<ApiRuns>(*queue_, backend_, settings_.folders);
    openAiApi_ = std::make_unique<OpenAiImagesApi>(*apiRuns_, backend_);
    webUiApi_ = std::make_unique<WebUiApi>(*apiRuns_, *queue_, backend_);
    routes_.add(openAiApi_->routes());
    routes_.add(webUiApi_->routes());
    routes_.add(webPageRoutes());
}

ComfyServer::~ComfyServer()
{
    webUiApi_.reset();
    openAiApi_.reset();
    apiRuns_.reset();
    queue_.reset();
    for (auto& [id, socket] : sockets_)
        if (socket)
            socket->abort();
}

quint16 ComfyServer::start()
{
    auto* server = new BoundedTcpServer(settings_.maximumBodyBytes, this);
    if (!server->listen(settings_.listen, settings_.port)) {
        delete server;
        return 0;
    }
    tcpServer_ = server;
    bind(server);
    return server->serverPort();
}

bool ComfyServer::admitted(const QHttpServerRequest& request, HttpReply& refusal) const
{
    // A loopback server refuses what a web page elsewhere could send it: another Host (DNS
    // rebinding) or another Origin.
    if (settings_.listen.isLoopback()) {
        const auto host = QString::fromUtf8(request.value("host"));
        const auto origin = request.value("origin");
        const bool originLoopback = origin.isEmpty() || isLoopbackName(QUrl(QString::fromUtf8(origin)).authority());
        if ((!host.isEmpty() && !isLoopbackName(host)) || !originLoopback) {
            refusal = HttpReply::error(QHttpServerResponder::StatusCode::Forbidden, "forbidden", "Host or Origin is not this machine");
            return false;
        }
    }
    // The page holds nothing of the server's and asks for the token itself.
    using Method = QHttpServerRequest::Method;
    const bool page = request.url().path() == QLatin1String("/") && (request.method() == Method::Get || request.method() == Method::Head);
    if (!settings_.token.isEmpty() && !page) {
        QByteArray given;
        const auto authorization = request.value("authorization");
        if (authorization.toLower().startsWith("bearer "))
            given = authorization.mid(7).trimmed();
        else
            given = request.query().queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toUtf8();
        if (!constantTimeEqual(given, settings_.token)) {
            refusal = HttpReply::error(QHttpServerResponder::StatusCode::Unauthorized, "unauthorized", "A valid token is required");
            return false;
        }
    }
    return true;
}

bool ComfyServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    HttpReply reply;
    if (admitted(request, reply)) {
        QString rest;
        if (const auto* route = routes_.find(request.method(), request.url().path(), rest)) {
            if (route->answerLater) {
                // Written now or once a run has ended; a client gone by then is not written to.
                auto responder = std::make_shared<QHttpServerResponder>(makeResponder(request, socket));
                Respond respond = [responder, alive = QPointer<QTcpSocket>(socket)](HttpReply later) {
                    if (alive)
                        responder->write(later.body, {{"Content-Type", later.contentType}, {"Cache-Control", "no-cache"}}, later.status);
                };
                try {
                    route->answerLater(request, rest, respond);
                } catch (const std::exception& failure) {
                    respond(HttpReply::error(QHttpServerResponder::StatusCode::InternalServerError, "server_error", failure.what()));
                }
                return true;
            }
            try {
                reply = route->handle(request, rest);
            } catch (const std::exception& failure) {
                reply = HttpReply::error(QHttpServerResponder::StatusCode::InternalServerError, "server_error", failure.what());
            }
        } else {
            reply = HttpReply::notFound();
        }
    }
    if (reply.upgrade)
        return true;
    auto responder = makeResponder(request, socket);
    if (reply.disposition.isEmpty())
        responder.write(reply.body, {{"Content-Type", reply.contentType}, {"Cache-Control", "no-cache"}}, reply.status);
    else
        responder.write(reply.body, {{"Content-Type", reply.contentType}, {"Content-Disposition", reply.disposition}}, reply.status);
    return true;
}

void ComfyServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    makeResponder(request, socket).write(QByteArray("{}"), "application/json", QHttpServerResponder::StatusCode::NotFound);
}

QByteArray ComfyServer::statusMessage(const QString& clientId) const
{
    ojson data = {{"status", {{"exec_info", {{"queue_remaining", queue_->remaining()}}}}}};
    if (!clientId.isEmpty())
        data["sid"] = clientId.toStdString();
    return QByteArray::fromStdString(jsonText({{"type", "status"}, {"data", data}}));
}

void ComfyServer::acceptWebSocket()
{
    while (hasPendingWebSocketConnections()) {
        auto connection = nextPendingWebSocketConnection();
        if (!connection)
            continue;
        auto* socket = connection.release();
        socket->setParent(this);
        QString clientId = QUrlQuery(socket->requestUrl()).queryItemValue(QStringLiteral("clientId"), QUrl::FullyDecoded);
        if (clientId.isEmpty())
            clientId = QUuid::createUuid().toString(QUuid::Id128);
        if (clientId.size() > 200) {
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
            socket->deleteLater();
            continue;
        }
        if (auto& existing = sockets_[clientId]; existing && existing != socket) {
            existing->close();
            existing->deleteLater();
        }
        sockets_[clientId] = socket;
        socket->setMaxAllowedIncomingMessageSize(1 << 20);
        socket->setMaxAllowedIncomingFrameSize(1 << 20);
        connect(socket, &QWebSocket::disconnected, this, [this, socket, clientId] {
            if (const auto found = sockets_.find(clientId); found != sockets_.end() && found->second == socket)
                sockets_.erase(found);
            socket->deleteLater();
        });
        socket->sendTextMessage(QString::fromUtf8(statusMessage(clientId)));
    }
}

void ComfyServer::sendText(const QString& clientId, const QByteArray& message)
{
    const auto text = QString::fromUtf8(message);
    if (clientId.isEmpty()) {
        for (auto& [id, socket] : sockets_)
            if (socket)
                socket->sendTextMessage(text);
        return;
    }
    if (const auto found = sockets_.find(clientId); found != sockets_.end() && found->second)
        found->second->sendTextMessage(text);
}

void ComfyServer::sendBinary(const QString& clientId, const QByteArray& message)
{
    if (clientId.isEmpty()) {
        for (auto& [id, socket] : sockets_)
            if (socket)
                socket->sendBinaryMessage(message);
        return;
    }
    if (const auto found = sockets_.find(clientId); found != sockets_.end() && found->second)
        found->second->sendBinaryMessage(message);
}

void ComfyServer::broadcastStatus()
{
    for (auto& [id, socket] : sockets_)
        if (socket)
            socket->sendTextMessage(QString::fromUtf8(statusMessage(id)));
}

}  // namespace Kavro::Server

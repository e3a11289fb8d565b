#include "server/ComfyServer.h"

#include "server/ClientChecks.h"
#include "server/RequestBodies.h"

#include <QImageReader>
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
    // Qt's reader refuses images above 256 MB decoded; the server's own bound is the pixel count.
    QImageReader::setAllocationLimit(static_cast<int>(std::min<qint64>((settings_.maximumImagePixels * 8 >> 20) + 1, 1 << 20)));
    queue_ = std::make_unique<PromptQueue>(backend_, settings_.folders, settings_.previews);
    connect(queue_.get(), &PromptQueue::queueChanged, this, &ComfyServer::broadcastStatus, Qt::QueuedConnection);
    connect(queue_.get(), &PromptQueue::textMessage, this, &ComfyServer::sendText, Qt::QueuedConnection);
    connect(queue_.get(), &PromptQueue::binaryMessage, this, &ComfyServer::sendBinary, Qt::QueuedConnection);
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &ComfyServer::acceptWebSocket);
    routes_.add(comfyRoutes({backend_, settings_, *queue_}));
    apiRuns_ = std::make_unique<ApiRuns>(*queue_, backend_, settings_.folders, settings_.maximumImagePixels);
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
    auto limits = settings_.connections;
    limits.maximumRequestBytes = settings_.maximumBodyBytes;
    auto* server = new BoundedTcpServer(limits, this);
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
    if (const auto refused = hostOriginRefusal(settings_.listen.isLoopback(), request.value("host"), request.value("origin"))) {
        refusal = HttpReply::error(QHttpServerResponder::StatusCode::Forbidden, "forbidden", *refused);
        return false;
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

HttpReply ComfyServer::answer(const QHttpServerRequest& request)
{
    HttpReply reply;
    if (!admitted(request, reply))
        return reply;
    QString rest;
    const auto* route = routes_.find(request.method(), request.url().path(), rest);
    if (!route)
        return HttpReply::notFound();
    try {
        return route->handle(request, rest);
    } catch (const std::exception& failure) {
        return HttpReply::error(QHttpServerResponder::StatusCode::InternalServerError, "server_error", failure.what());
    }
}

bool ComfyServer::answerLater(const QHttpServerRequest& request, QTcpSocket* socket)
{
    HttpReply refusal;
    QString rest;
    const auto* route = routes_.find(request.method(), request.url().path(), rest);
    if (!route || !route->answerLater || asksWebSocketUpgrade(request) || !admitted(request, refusal))
        return false;
    // Written now or once a run has ended; a client gone by then is not written to.
    auto responder = std::make_shared<QHttpServerResponder>(makeResponder(request, socket));
    Respond respond = [responder, alive = QPointer<QTcpSocket>(socket)](HttpReply reply) {
        if (alive)
            responder->write(reply.body, {{"Content-Type", reply.contentType}, {"Cache-Control", "no-cache"}}, reply.status);
    };
    try {
        route->answerLater(request, rest, respond);
    } catch (const std::exception& failure) {
        respond(HttpReply::error(QHttpServerResponder::StatusCode::InternalServerError, "server_error", failure.what()));
    }
    return true;
}

bool ComfyServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    if (answerLater(request, socket))
        return true;
    auto reply = answer(request);
    if (asksWebSocketUpgrade(request)) {
        if (reply.upgrade && tcpServer_ && tcpServer_->takeUpgrade(socket))
            return true;
        if (reply.upgrade)
            reply = HttpReply::error(QHttpServerResponder::StatusCode::ServiceUnavailable, "too_many_connections",
                                     "Too many WebSocket connections");
        // Claiming the request would complete the upgrade: the refusal is written by
        // missingHandler, after which the connection is closed.
        refusedUpgrade_ = std::move(reply);
        return false;
    }
    if (reply.upgrade)
        reply = HttpReply::error(QHttpServerResponder::StatusCode::BadRequest, "bad_request", "Expected a WebSocket upgrade");
    write(request, socket, reply);
    return true;
}

void ComfyServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    const auto reply = refusedUpgrade_.value_or(HttpReply::notFound());
    refusedUpgrade_.reset();
    write(request, socket, reply);
}

void ComfyServer::write(const QHttpServerRequest& request, QTcpSocket* socket, const HttpReply& reply)
{
    auto responder = makeResponder(request, socket);
    if (reply.disposition.isEmpty())
        responder.write(reply.body, {{"Content-Type", reply.contentType}, {"Cache-Control", "no-cache"}}, reply.status);
    else
        responder.write(reply.body, {{"Content-Type", reply.contentType}, {"Content-Disposition", reply.disposition}}, reply.status);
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

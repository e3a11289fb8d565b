#include "server/ComfyServer.h"

#include "server/ClientChecks.h"
#include "server/RequestBodies.h"

#include <QDateTime>
#include <QImageReader>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QUuid>
#include <QtHttpServer/QHttpServerRequest>
#include <QtHttpServer/QHttpServerResponder>
#include <QtHttpServer/QHttpServerResponse>

#include <iostream>

namespace Kavro::Server {
namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

void writeReply(QHttpServerResponder&& responder, const HttpReply& reply)
{
    QHttpServerResponse response(reply.contentType, reply.body, reply.status);
    if (reply.disposition.isEmpty())
        response.addHeader("Cache-Control", "no-cache");
    else
        response.addHeader("Content-Disposition", reply.disposition);
    response.addHeaders(reply.headers);
    response.write(std::move(responder));
}

}  // namespace

ComfyServer::ComfyServer(GenerationBackend& backend, ServerSettings settings, QObject* parent)
    : QAbstractHttpServer(parent), backend_(backend), settings_(std::move(settings))
{
    if (settings_.secret.isEmpty()) {
        settings_.secret.resize(32);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(settings_.secret.data()), settings_.secret.size() / 4);
    }
    if (!settings_.log)
        settings_.log = [](const QString& line) { std::cerr << "kavro-server: " << line.toStdString() << std::endl; };
    for (const auto* folder : {&settings_.folders.input, &settings_.folders.output, &settings_.folders.temp}) {
        std::error_code error;
        fs::create_directories(*folder, error);
    }
    // Qt's reader refuses images above 256 MB decoded; the server's own bound is the pixel count.
    QImageReader::setAllocationLimit(static_cast<int>(std::min<qint64>((settings_.maximumImagePixels * 8 >> 20) + 1, 1 << 20)));
    queue_ = std::make_unique<PromptQueue>(backend_, settings_.folders, settings_.previews, nullptr, settings_.previewDrawing);
    connect(queue_.get(), &PromptQueue::queueChanged, this, &ComfyServer::broadcastStatus, Qt::QueuedConnection);
    connect(queue_.get(), &PromptQueue::textMessage, this, &ComfyServer::sendText, Qt::QueuedConnection);
    connect(queue_.get(), &PromptQueue::binaryMessage, this, &ComfyServer::sendBinary, Qt::QueuedConnection);
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &ComfyServer::acceptWebSocket);
    routes_.add(comfyRoutes({backend_, settings_, *queue_}));
    apiRuns_ = std::make_unique<ApiRuns>(*queue_, backend_, settings_.folders, settings_.maximumImagePixels, settings_.secret, settings_.log);
    openAiApi_ = std::make_unique<OpenAiImagesApi>(*apiRuns_, backend_);
    webUiApi_ = std::make_unique<WebUiApi>(*apiRuns_, *queue_, backend_);
    routes_.add(openAiApi_->routes());
    routes_.add(webUiApi_->routes());
    routes_.add(webPageRoutes(settings_, backend_));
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

bool ComfyServer::carriesToken(const QHttpServerRequest& request) const
{
    const auto& token = settings_.token;
    const auto authorization = request.value("authorization");
    if (authorization.toLower().startsWith("bearer "))
        return constantTimeEqual(authorization.mid(7).trimmed(), token);
    if (const auto password = basicPassword(authorization, settings_.apiAuthUser))
        return constantTimeEqual(*password, token);
    if (request.query().hasQueryItem(QStringLiteral("token")))
        return constantTimeEqual(request.query().queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toUtf8(), token);
    const auto cookie = cookieValue(request.value("cookie"), sessionCookieName(request.value("host")));
    return cookie && constantTimeEqual(*cookie, sessionCookieValue(token));
}

bool ComfyServer::admitted(const QHttpServerRequest& request, const HttpRoute* route, HttpReply& refusal) const
{
    using Status = QHttpServerResponder::StatusCode;
    const HostRule hosts{!settings_.listen.isLoopback() && !settings_.token.isEmpty(), settings_.allowedHosts};
    if (const auto refused = hostOriginRefusal(hosts, request.value("host"), request.value("origin"))) {
        refusal = HttpReply::error(Status::Forbidden, "forbidden", *refused);
        return false;
    }
    // The page holds nothing of the server's and asks for the token itself; a signed link names
    // one picture, for an hour.
    using Method = QHttpServerRequest::Method;
    const auto path = request.url().path();
    const bool get = request.method() == Method::Get || request.method() == Method::Head;
    const bool page = path == QLatin1String("/") && get;
    const bool signedFile = (path == QLatin1String("/view") || path == QLatin1String("/api/view")) && get &&
                            signedFileAllowed(settings_.secret, request.query(), QDateTime::currentSecsSinceEpoch());
    if (!settings_.token.isEmpty() && !page && !signedFile && !carriesToken(request)) {
        refusal = HttpReply::error(Status::Unauthorized, "unauthorized", "A valid token is required");
        return false;
    }
    // A browser names an Origin with every POST (node's fetch sends Sec-Fetch-Mode too: no sign).
    const bool fromBrowser = !request.value("origin").isEmpty();
    if (route && request.method() == Method::Post && !route->takesForm)
        if (const auto refused = jsonBodyRefusal(request.value("content-type"), fromBrowser, request.body().isEmpty())) {
            refusal = HttpReply::error(Status::UnsupportedMediaType, "unsupported_media_type", *refused);
            return false;
        }
    return true;
}

HttpReply ComfyServer::answer(const QHttpServerRequest& request)
{
    QString rest;
    const auto* route = routes_.find(request.method(), request.url().path(), rest);
    HttpReply reply;
    if (!admitted(request, route, reply))
        return reply;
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
    if (!route || !route->answerLater || asksWebSocketUpgrade(request) || !admitted(request, route, refusal))
        return false;
    // Written now or once a run has ended, however long that takes: the connection waits for it.
    // A client gone by then is not written to, and what its answer waited for is told.
    if (tcpServer_)
        tcpServer_->awaitAnswer(socket);
    auto responder = std::make_shared<QHttpServerResponder>(makeResponder(request, socket));
    auto watch = std::make_shared<QMetaObject::Connection>();
    Respond respond = [responder, watch, alive = QPointer<QTcpSocket>(socket)](HttpReply reply) {
        QObject::disconnect(*watch);
        if (alive)
            writeReply(std::move(*responder), reply);
    };
    *watch = connect(socket, &QTcpSocket::disconnected, this, [respond] { respond.clientGone(); });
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
    writeReply(makeResponder(request, socket), reply);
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

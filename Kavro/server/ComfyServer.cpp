#include "server/ComfyServer.h"

#include "core/shell/AppVersion.h"
#include "server/ClientChecks.h"
#include "server/GraphCheck.h"
#include "server/RequestBodies.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeDatabase>
#include <QSaveFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QUuid>
#include <QtHttpServer/QHttpServerRequest>
#include <QtHttpServer/QHttpServerResponder>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace Kavro::Server {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::optional<std::pair<quint64, quint64>> memoryBytes()
{
    std::ifstream in("/proc/meminfo");
    std::string key;
    quint64 value = 0;
    std::string unit;
    std::optional<quint64> total;
    std::optional<quint64> available;
    while (in >> key >> value >> unit) {
        if (key == "MemTotal:")
            total = value * 1024;
        else if (key == "MemAvailable:")
            available = value * 1024;
    }
    if (!total || !available)
        return std::nullopt;
    return std::pair{*total, *available};
}

QStringList inputImages(const fs::path& folder)
{
    QStringList names;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it.depth() > 1) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(error))
            continue;
        names.push_back(QString::fromStdString(it->path().lexically_relative(folder).generic_string()));
        if (names.size() >= 10000)
            break;
    }
    names.sort();
    return names;
}

const char* modelFolders[] = {"checkpoints", "loras", "embeddings", "controlnet", "upscale_models"};

QStringList modelNames(const ServerCatalogue& catalogue, const QString& folder)
{
    if (folder == "checkpoints")
        return catalogue.checkpoints;
    if (folder == "loras")
        return catalogue.loras;
    if (folder == "embeddings")
        return catalogue.embeddings;
    if (folder == "controlnet")
        return catalogue.controlNets;
    return catalogue.upscaleModels;
}

std::vector<std::string> stringList(const json& value)
{
    std::vector<std::string> out;
    if (value.is_array())
        for (const auto& item : value)
            if (item.is_string())
                out.push_back(item.get<std::string>());
    return out;
}

}  // namespace

struct ComfyServer::Reply {
    QHttpServerResponder::StatusCode status = QHttpServerResponder::StatusCode::Ok;
    QByteArray body = "{}";
    QByteArray contentType = "application/json";
    QByteArray disposition;
    // Taken as a WebSocket upgrade: nothing is written.
    bool upgrade = false;

    static Reply json(const ojson& value, QHttpServerResponder::StatusCode status = QHttpServerResponder::StatusCode::Ok)
    {
        Reply reply;
        reply.status = status;
        reply.body = QByteArray::fromStdString(jsonText(value));
        return reply;
    }
    static Reply error(QHttpServerResponder::StatusCode status, const std::string& type, const std::string& message)
    {
        return json({{"error", {{"type", type}, {"message", message}, {"details", ""}, {"extra_info", ojson::object()}}}}, status);
    }
    static Reply notFound() { return json(ojson::object(), QHttpServerResponder::StatusCode::NotFound); }
};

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
    apiRuns_ = std::make_unique<ApiRuns>(*queue_, backend_, settings_.folders);
    openAiApi_ = std::make_unique<OpenAiImagesApi>(*apiRuns_, backend_);
    webUiApi_ = std::make_unique<WebUiApi>(*apiRuns_, *queue_, backend_);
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

bool ComfyServer::admitted(const QHttpServerRequest& request, Reply& refusal) const
{
    // A loopback server refuses what a web page elsewhere could send it: another Host (DNS
    // rebinding) or another Origin.
    if (settings_.listen.isLoopback()) {
        const auto host = QString::fromUtf8(request.value("host"));
        const auto origin = request.value("origin");
        const bool originLoopback = origin.isEmpty() || isLoopbackName(QUrl(QString::fromUtf8(origin)).authority());
        if ((!host.isEmpty() && !isLoopbackName(host)) || !originLoopback) {
            refusal = Reply::error(QHttpServerResponder::StatusCode::Forbidden, "forbidden", "Host or Origin is not this machine");
            return false;
        }
    }
    if (!settings_.token.isEmpty()) {
        QByteArray given;
        const auto authorization = request.value("authorization");
        if (authorization.toLower().startsWith("bearer "))
            given = authorization.mid(7).trimmed();
        else
            given = request.query().queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toUtf8();
        if (!constantTimeEqual(given, settings_.token)) {
            refusal = Reply::error(QHttpServerResponder::StatusCode::Unauthorized, "unauthorized", "A valid token is required");
            return false;
        }
    }
    return true;
}

bool ComfyServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    Reply reply;
    if (admitted(request, reply)) {
        if (answerOtherApi(request, socket))
            return true;
        auto path = request.url().path();
        if (path.startsWith(QLatin1String("/api/")))
            path = path.mid(4);
        try {
            reply = route(request, path);
        } catch (const std::exception& failure) {
            reply = Reply::error(QHttpServerResponder::StatusCode::InternalServerError, "server_error", failure.what());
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

bool ComfyServer::answerOtherApi(const QHttpServerRequest& request, QTcpSocket* socket)
{
    const auto path = request.url().path();
    const bool openAi = path.startsWith(QLatin1String("/v1/"));
    const bool webUi = path.startsWith(QLatin1String("/sdapi/v1/"));
    if (!openAi && !webUi)
        return false;
    // Answered now or once a run has ended; a client gone by then is not written to.
    auto responder = std::make_shared<QHttpServerResponder>(makeResponder(request, socket));
    Respond respond = [responder, alive = QPointer<QTcpSocket>(socket)](HttpAnswer answer) {
        if (alive)
            responder->write(answer.body, {{"Content-Type", answer.contentType}, {"Cache-Control", "no-cache"}}, answer.status);
    };
    try {
        const bool handled = openAi ? openAiApi_->handle(request, path, respond) : webUiApi_->handle(request, path, respond);
        if (!handled)
            respond(HttpAnswer::json({{"detail", "Not Found"}}, QHttpServerResponder::StatusCode::NotFound));
    } catch (const std::exception& failure) {
        respond(HttpAnswer::json({{"error", {{"message", failure.what()}, {"type", "server_error"}}}},
                                 QHttpServerResponder::StatusCode::InternalServerError));
    }
    return true;
}

void ComfyServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    makeResponder(request, socket).write(QByteArray("{}"), "application/json", QHttpServerResponder::StatusCode::NotFound);
}

ComfyServer::Reply ComfyServer::route(const QHttpServerRequest& request, const QString& path)
{
    using Method = QHttpServerRequest::Method;
    const auto method = request.method();
    const bool get = method == Method::Get || method == Method::Head;
    const bool post = method == Method::Post;
    const auto query = request.query();
    const auto jsonBody = [&]() -> std::optional<json> {
        if (request.body().size() > settings_.maximumJsonBytes)
            return std::nullopt;
        return parsedJson(request.body());
    };

    if (path == QLatin1String("/ws") && get) {
        if (request.value("upgrade").toLower() != "websocket")
            return Reply::error(QHttpServerResponder::StatusCode::BadRequest, "bad_request", "Expected a WebSocket upgrade");
        Reply reply;
        reply.upgrade = true;
        return reply;
    }
    if (path == QLatin1String("/prompt")) {
        if (get)
            return Reply::json({{"exec_info", {{"queue_remaining", queue_->remaining()}}}});
        if (post)
            return postPrompt(request);
    }
    if (path == QLatin1String("/queue")) {
        if (get)
            return Reply::json(queue_->queue());
        if (post) {
            const auto body = jsonBody();
            if (!body || !body->is_object())
                return Reply::error(QHttpServerResponder::StatusCode::BadRequest, "invalid_json", "The body is not a JSON object");
            if (body->value("clear", false) == true)
                queue_->clearPending();
            if (body->contains("delete"))
                queue_->deletePending(stringList((*body)["delete"]));
            return Reply::json(ojson::object());
        }
    }
    if (path == QLatin1String("/history")) {
        if (get) {
            bool ok = false;
            const auto maxItems = query.queryItemValue("max_items").toLongLong(&ok);
            bool offsetOk = false;
            const auto offset = query.queryItemValue("offset").toLongLong(&offsetOk);
            return Reply::json(queue_->history(ok && maxItems >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(maxItems)) : std::nullopt,
                                               offsetOk && offset >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(offset)) : std::nullopt));
        }
        if (post) {
            const auto body = jsonBody();
            if (!body || !body->is_object())
                return Reply::error(QHttpServerResponder::StatusCode::BadRequest, "invalid_json", "The body is not a JSON object");
            if (body->value("clear", false) == true)
                queue_->clearHistory();
            if (body->contains("delete"))
                queue_->deleteHistory(stringList((*body)["delete"]));
            return Reply::json(ojson::object());
        }
    }
    if (path.startsWith(QLatin1String("/history/")) && get)
        return Reply::json(queue_->historyOf(path.mid(9).toStdString()));
    if (path == QLatin1String("/interrupt") && post) {
        const auto body = jsonBody();
        std::optional<std::string> promptId;
        if (body && body->is_object() && body->contains("prompt_id") && (*body)["prompt_id"].is_string())
            promptId = (*body)["prompt_id"].get<std::string>();
        queue_->interrupt(promptId);
        return Reply::json(ojson::object());
    }
    if (path == QLatin1String("/free") && post) {
        const auto body = jsonBody();
        if (body && body->is_object() && (body->value("unload_models", false) == true || body->value("free_memory", false) == true))
            queue_->requestFree();
        return Reply::json(ojson::object());
    }
    if ((path == QLatin1String("/upload/image") || path == QLatin1String("/upload/mask")) && post)
        return upload(request, path.endsWith(QLatin1String("mask")));
    if (path == QLatin1String("/view") && get)
        return view(request);
    if (path == QLatin1String("/object_info") && get) {
        const ChoiceLists lists{backend_.catalogue(), inputImages(settings_.folders.input)};
        return Reply::json(describeNodes(lists));
    }
    if (path.startsWith(QLatin1String("/object_info/")) && get) {
        ojson out = ojson::object();
        const auto name = path.mid(13).toStdString();
        if (const auto* node = nodeDefinition(name))
            out[name] = describeNode(*node, {backend_.catalogue(), inputImages(settings_.folders.input)});
        return Reply::json(out);
    }
    if (path == QLatin1String("/system_stats") && get) {
        const auto memory = memoryBytes().value_or(std::pair<quint64, quint64>{0, 0});
        const auto version = AppVersion::current().version.value_or(QStringLiteral("1.0.0")).toStdString();
        return Reply::json({{"system",
                             {{"os", "posix"},
                              {"ram_total", memory.first},
                              {"ram_free", memory.second},
                              {"comfyui_version", version},
                              {"python_version", ""},
                              {"pytorch_version", "libtorch"},
                              {"embedded_python", false},
                              {"argv", ojson::array({"kavro-server"})}}},
                            {"devices",
                             ojson::array({{{"name", "cpu"},
                                            {"type", "cpu"},
                                            {"index", nullptr},
                                            {"vram_total", memory.first},
                                            {"vram_free", memory.second},
                                            {"torch_vram_total", 0},
                                            {"torch_vram_free", 0}}})}});
    }
    if (path == QLatin1String("/models") && get)
        return Reply::json(ojson(std::vector<std::string>(std::begin(modelFolders), std::end(modelFolders))));
    if (path.startsWith(QLatin1String("/models/")) && get) {
        const auto folder = path.mid(8);
        if (std::find(std::begin(modelFolders), std::end(modelFolders), folder.toStdString()) == std::end(modelFolders))
            return Reply::notFound();
        ojson names = ojson::array();
        for (const auto& name : modelNames(backend_.catalogue(), folder))
            names.push_back(name.toStdString());
        return Reply::json(names);
    }
    if (path == QLatin1String("/embeddings") && get) {
        ojson names = ojson::array();
        for (const auto& name : backend_.catalogue().embeddings)
            names.push_back(name.toStdString());
        return Reply::json(names);
    }
    if (path == QLatin1String("/features") && get)
        return Reply::json({{"supports_preview_metadata", false}, {"max_upload_size", settings_.maximumBodyBytes}});
    return Reply::notFound();
}

ComfyServer::Reply ComfyServer::postPrompt(const QHttpServerRequest& request)
{
    const auto badRequest = QHttpServerResponder::StatusCode::BadRequest;
    if (request.body().size() > settings_.maximumJsonBytes)
        return Reply::json(promptRefusal("invalid_prompt", "The prompt is too large").body(), QHttpServerResponder::StatusCode::PayloadTooLarge);
    const auto body = parsedJson(request.body());
    if (!body || !body->is_object())
        return Reply::json(promptRefusal("invalid_prompt", "Cannot execute because the request is not a JSON object.").body(), badRequest);
    if (!body->contains("prompt"))
        return Reply::json(promptRefusal("no_prompt", "No prompt provided", "No prompt provided").body(), badRequest);
    const auto& graph = (*body)["prompt"];

    const CheckContext context{{backend_.catalogue(), inputImages(settings_.folders.input)}, backend_.maxSeed()};
    auto checked = checkPrompt(graph, context);
    if (auto* refusal = std::get_if<PromptRefusal>(&checked))
        return Reply::json(refusal->body(), badRequest);
    auto plan = std::make_shared<PromptPlan>(std::move(std::get<PromptPlan>(checked)));

    QueuedPrompt prompt;
    prompt.promptId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    if (body->contains("prompt_id") && (*body)["prompt_id"].is_string() && !(*body)["prompt_id"].get<std::string>().empty()) {
        prompt.promptId = (*body)["prompt_id"].get<std::string>();
        if (prompt.promptId.size() > 200)
            return Reply::json(promptRefusal("invalid_prompt", "The prompt_id is too long.").body(), badRequest);
        if (queue_->knowsPrompt(prompt.promptId))
            return Reply::json(promptRefusal("invalid_prompt", "A prompt with this prompt_id exists already.").body(), badRequest);
    }
    prompt.number = queue_->nextNumber();
    if (body->contains("number") && (*body)["number"].is_number_integer())
        prompt.number = (*body)["number"].get<std::int64_t>();
    prompt.prompt = graph;
    prompt.extraData = body->contains("extra_data") && (*body)["extra_data"].is_object() ? (*body)["extra_data"] : json::object();
    if (body->contains("client_id") && (*body)["client_id"].is_string()) {
        prompt.clientId = QString::fromStdString((*body)["client_id"].get<std::string>());
        prompt.extraData["client_id"] = (*body)["client_id"];
    }
    for (const auto& output : plan->outputs)
        prompt.outputs.push_back(output.nodeId);
    prompt.plan = plan;
    const auto promptId = prompt.promptId;
    const auto number = prompt.number;
    const bool front = body->value("front", false) == true;
    if (!queue_->add(std::move(prompt), front))
        return Reply::error(QHttpServerResponder::StatusCode::ServiceUnavailable, "queue_full", "The queue is full");
    return Reply::json({{"prompt_id", promptId}, {"number", number}, {"node_errors", plan->nodeErrors}});
}

ComfyServer::Reply ComfyServer::upload(const QHttpServerRequest& request, bool mask)
{
    const auto badRequest = QHttpServerResponder::StatusCode::BadRequest;
    const auto parts = multipartParts(request.body(), request.value("content-type"));
    const MultipartPart* image = nullptr;
    QString type = QStringLiteral("input");
    QString subfolder;
    bool overwrite = false;
    std::optional<json> originalRef;
    for (const auto& part : parts) {
        if (part.name == "image")
            image = &part;
        else if (part.name == "type")
            type = QString::fromUtf8(part.body).trimmed();
        else if (part.name == "subfolder")
            subfolder = QString::fromUtf8(part.body).trimmed();
        else if (part.name == "overwrite")
            overwrite = part.body.trimmed() == "true" || part.body.trimmed() == "1";
        else if (part.name == "original_ref")
            originalRef = parsedJson(part.body);
    }
    if (!image || image->filename.isEmpty())
        return Reply::error(badRequest, "no_image", "No image in the upload");
    const fs::path* base = type == "input" ? &settings_.folders.input
                           : type == "temp" ? &settings_.folders.temp
                           : type == "output" ? &settings_.folders.output
                                              : nullptr;
    if (!base)
        return Reply::error(badRequest, "invalid_type", "Unknown upload type");
    QImage decoded;
    {
        QBuffer buffer;
        buffer.setData(image->body);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        decoded = reader.read();
    }
    if (decoded.isNull())
        return Reply::error(badRequest, "invalid_image", "The upload is not an image");

    auto name = QString::fromUtf8(image->filename);
    name = name.mid(std::max(name.lastIndexOf('/'), name.lastIndexOf('\\')) + 1);
    auto target = pathInside(*base, subfolder, name);
    if (!target)
        return Reply::error(badRequest, "invalid_name", "The file name leaves its folder");

    QByteArray bytes = image->body;
    if (mask) {
        // The mask's alpha applied to the image it was drawn on.
        if (!originalRef || !originalRef->is_object() || !(*originalRef).contains("filename") || !(*originalRef)["filename"].is_string())
            return Reply::error(badRequest, "invalid_ref", "The mask names no original image");
        const auto refType = QString::fromStdString(originalRef->value("type", std::string("input")));
        const auto* refBase = refType == "temp" ? &settings_.folders.temp : refType == "output" ? &settings_.folders.output : &settings_.folders.input;
        const auto original = pathInside(*refBase, QString::fromStdString(originalRef->value("subfolder", std::string())),
                                     QString::fromStdString((*originalRef)["filename"].get<std::string>()));
        if (!original || !fs::exists(*original))
            return Reply::error(QHttpServerResponder::StatusCode::NotFound, "not_found", "The original image is not there");
        QImage picture(QString::fromStdString(original->string()));
        if (picture.isNull())
            return Reply::error(badRequest, "invalid_image", "The original is not an image");
        picture = picture.convertToFormat(QImage::Format_ARGB32);
        const auto alpha = decoded.convertToFormat(QImage::Format_ARGB32).scaled(picture.size());
        for (int y = 0; y < picture.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
            const auto* from = reinterpret_cast<const QRgb*>(alpha.constScanLine(y));
            for (int x = 0; x < picture.width(); ++x)
                row[x] = qRgba(qRed(row[x]), qGreen(row[x]), qBlue(row[x]), qAlpha(from[x]));
        }
        QBuffer buffer(&bytes);
        bytes.clear();
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        overwrite = true;
    }
    std::error_code error;
    fs::create_directories(target->parent_path(), error);
    if (!overwrite) {
        const auto stem = QString::fromStdString(target->stem().string());
        const auto extension = QString::fromStdString(target->extension().string());
        for (int i = 1; fs::exists(*target) && i < 10000; ++i) {
            QFile existing(QString::fromStdString(target->string()));
            if (existing.open(QIODevice::ReadOnly) && existing.readAll() == bytes)
                break;
            target = target->parent_path() / QStringLiteral("%1 (%2)%3").arg(stem).arg(i).arg(extension).toStdString();
        }
    }
    QSaveFile file(QString::fromStdString(target->string()));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return Reply::error(QHttpServerResponder::StatusCode::InternalServerError, "write_failed", "The upload could not be stored");
    return Reply::json({{"name", target->filename().string()}, {"subfolder", subfolder.toStdString()}, {"type", type.toStdString()}});
}

ComfyServer::Reply ComfyServer::view(const QHttpServerRequest& request)
{
    const auto query = request.query();
    const auto type = query.hasQueryItem("type") ? query.queryItemValue("type", QUrl::FullyDecoded) : QStringLiteral("output");
    const fs::path* base = type == "input" ? &settings_.folders.input
                           : type == "temp" ? &settings_.folders.temp
                           : type == "output" ? &settings_.folders.output
                                              : nullptr;
    if (!base || !query.hasQueryItem("filename"))
        return Reply::notFound();
    auto filename = query.queryItemValue("filename", QUrl::FullyDecoded);
    auto subfolder = query.queryItemValue("subfolder", QUrl::FullyDecoded);
    // "name [output]" names a file of another folder, as ComfyUI's annotated names do.
    const auto file = pathInside(*base, subfolder, filename);
    if (!file || !fs::is_regular_file(*file))
        return Reply::notFound();
    QFile content(QString::fromStdString(file->string()));
    if (!content.open(QIODevice::ReadOnly))
        return Reply::notFound();
    Reply reply;
    reply.body = content.readAll();
    reply.contentType = QMimeDatabase().mimeTypeForFileNameAndData(content.fileName(), reply.body).name().toUtf8();
    reply.disposition = "filename=\"" + QByteArray::fromStdString(file->filename().string()).replace('"', "") + "\"";
    return reply;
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

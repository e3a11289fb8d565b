#include "server/HttpRoutes.h"

#include "core/shell/AppVersion.h"
#include "server/ClientChecks.h"
#include "server/ComfyServer.h"
#include "server/GraphChecker.h"
#include "server/RequestBodies.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QMimeDatabase>
#include <QSaveFile>
#include <QUrlQuery>
#include <QUuid>

#include <algorithm>
#include <fstream>

namespace Kavro::Server {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;
using Status = QHttpServerResponder::StatusCode;

// The texts a saved picture carries besides its recipe (the graph, a client's extra_pnginfo such as
// ComfyUI's workflow): far above a real workflow, far below what would fill a disk.
constexpr std::size_t pictureTextBytesMaximum = std::size_t(2) << 20;
// The largest /history answer: the newest entries that fit, however many were asked for.
constexpr std::size_t historyAnswerBytesMaximum = std::size_t(8) << 20;

std::string megabytes(std::size_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

// The newest entries of `history` (oldest first, as the queue gives it) whose text fits the bound.
ojson boundedHistory(ojson history)
{
    std::vector<std::string> ids;
    for (const auto& [id, entry] : history.items())
        ids.push_back(id);
    std::size_t bytes = 2;
    std::size_t kept = 0;
    for (auto id = ids.rbegin(); id != ids.rend(); ++id, ++kept) {
        bytes += jsonText(history[*id]).size() + id->size() + 4;
        if (bytes > historyAnswerBytesMaximum)
            break;
    }
    for (std::size_t i = 0; i + kept < ids.size(); ++i)
        history.erase(ids[i]);
    return history;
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

const char* modelFolders[] = {"checkpoints", "loras", "embeddings", "controlnet", "upscale_models", "vae"};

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
    if (folder == "vae") {
        QStringList files;
        for (const auto& vae : catalogue.vaes)
            files.push_back(vae.file);
        return files;
    }
    return catalogue.upscaleModelFiles.isEmpty() ? catalogue.upscaleModels : catalogue.upscaleModelFiles;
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

HttpReply postPrompt(const ServerParts& parts, const QHttpServerRequest& request)
{
    const auto badRequest = QHttpServerResponder::StatusCode::BadRequest;
    if (request.body().size() > parts.settings.maximumJsonBytes)
        return HttpReply::json(promptRefusal("invalid_prompt", "The prompt is too large").body(), QHttpServerResponder::StatusCode::PayloadTooLarge);
    const auto body = parsedJson(request.body());
    if (!body || !body->is_object())
        return HttpReply::json(promptRefusal("invalid_prompt", "Cannot execute because the request is not a JSON object.").body(), badRequest);
    if (!body->contains("prompt"))
        return HttpReply::json(promptRefusal("no_prompt", "No prompt provided", "No prompt provided").body(), badRequest);
    const auto& graph = (*body)["prompt"];
    // Each saved picture carries the graph and the client's extra_pnginfo.
    std::size_t pictureText = graph.dump().size();
    if (body->contains("extra_data") && (*body)["extra_data"].is_object() && (*body)["extra_data"].contains("extra_pnginfo"))
        pictureText += (*body)["extra_data"]["extra_pnginfo"].dump().size();
    if (pictureText > pictureTextBytesMaximum)
        return HttpReply::json(promptRefusal("invalid_prompt", "The prompt is too large for the pictures it saves",
                                             "The graph and its extra_pnginfo are " + std::to_string(pictureText) +
                                                 " bytes; each saved picture carries at most " + megabytes(pictureTextBytesMaximum))
                                   .body(),
                               badRequest);

    const CheckContext context{{parts.backend.catalogue(), inputImages(parts.settings.folders.input)}, parts.backend.maxSeed()};
    auto checked = checkPrompt(graph, context);
    if (auto* refusal = std::get_if<PromptRefusal>(&checked))
        return HttpReply::json(refusal->body(), badRequest);
    auto plan = std::make_shared<PromptPlan>(std::move(std::get<PromptPlan>(checked)));

    QueuedPrompt prompt;
    prompt.promptId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    if (body->contains("prompt_id") && (*body)["prompt_id"].is_string() && !(*body)["prompt_id"].get<std::string>().empty()) {
        prompt.promptId = (*body)["prompt_id"].get<std::string>();
        if (prompt.promptId.size() > 200)
            return HttpReply::json(promptRefusal("invalid_prompt", "The prompt_id is too long.").body(), badRequest);
        if (parts.queue.knowsPrompt(prompt.promptId))
            return HttpReply::json(promptRefusal("invalid_prompt", "A prompt with this prompt_id exists already.").body(), badRequest);
    }
    prompt.number = parts.queue.nextNumber();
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
    if (!parts.queue.add(std::move(prompt), front))
        return HttpReply::error(QHttpServerResponder::StatusCode::ServiceUnavailable, "queue_full", "The queue is full");
    return HttpReply::json({{"prompt_id", promptId}, {"number", number}, {"node_errors", plan->nodeErrors}});
}

HttpReply upload(const ServerParts& parts, const QHttpServerRequest& request, bool mask)
{
    const auto badRequest = QHttpServerResponder::StatusCode::BadRequest;
    const auto formParts = multipartParts(request.body(), request.value("content-type"));
    const MultipartPart* image = nullptr;
    QString type = QStringLiteral("input");
    QString subfolder;
    bool overwrite = false;
    std::optional<json> originalRef;
    for (const auto& part : formParts) {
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
        return HttpReply::error(badRequest, "no_image", "No image in the upload");
    const fs::path* base = type == "input" ? &parts.settings.folders.input
                           : type == "temp" ? &parts.settings.folders.temp
                           : type == "output" ? &parts.settings.folders.output
                                              : nullptr;
    if (!base)
        return HttpReply::error(badRequest, "invalid_type", "Unknown upload type");
    // Its header tells what it is and how large; only a mask is decoded here.
    QBuffer imageBytes;
    imageBytes.setData(image->body);
    imageBytes.open(QIODevice::ReadOnly);
    QImageReader reader(&imageBytes);
    const auto size = reader.size();
    if (!reader.canRead() || !size.isValid() || size.isEmpty())
        return HttpReply::error(badRequest, "invalid_image", "The upload is not an image");
    if (qint64(size.width()) * size.height() > parts.settings.maximumImagePixels)
        return HttpReply::error(Status::PayloadTooLarge, "image_too_large",
                                "The image is " + std::to_string(size.width()) + "x" + std::to_string(size.height()) +
                                    " pixels; the server takes images of at most " + std::to_string(parts.settings.maximumImagePixels) +
                                    " pixels");

    auto name = QString::fromUtf8(image->filename);
    name = name.mid(std::max(name.lastIndexOf('/'), name.lastIndexOf('\\')) + 1);
    auto target = pathInside(*base, subfolder, name);
    if (!target)
        return HttpReply::error(badRequest, "invalid_name", "The file name leaves its folder");

    QByteArray bytes = image->body;
    if (mask) {
        const auto decoded = reader.read();
        if (decoded.isNull())
            return HttpReply::error(badRequest, "invalid_image", "The upload is not an image: " + reader.errorString().toStdString());
        // The mask's alpha applied to the image it was drawn on.
        if (!originalRef || !originalRef->is_object() || !(*originalRef).contains("filename") || !(*originalRef)["filename"].is_string())
            return HttpReply::error(badRequest, "invalid_ref", "The mask names no original image");
        const auto refType = QString::fromStdString(originalRef->value("type", std::string("input")));
        const auto* refBase = refType == "temp" ? &parts.settings.folders.temp : refType == "output" ? &parts.settings.folders.output : &parts.settings.folders.input;
        const auto original = pathInside(*refBase, QString::fromStdString(originalRef->value("subfolder", std::string())),
                                     QString::fromStdString((*originalRef)["filename"].get<std::string>()));
        if (!original || !fs::exists(*original))
            return HttpReply::error(QHttpServerResponder::StatusCode::NotFound, "not_found", "The original image is not there");
        QImage picture(QString::fromStdString(original->string()));
        if (picture.isNull())
            return HttpReply::error(badRequest, "invalid_image", "The original is not an image");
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
        return HttpReply::error(QHttpServerResponder::StatusCode::InternalServerError, "write_failed", "The upload could not be stored");
    return HttpReply::json({{"name", target->filename().string()}, {"subfolder", subfolder.toStdString()}, {"type", type.toStdString()}});
}

HttpReply view(const ServerParts& parts, const QHttpServerRequest& request)
{
    const auto query = request.query();
    const auto type = query.hasQueryItem("type") ? query.queryItemValue("type", QUrl::FullyDecoded) : QStringLiteral("output");
    const fs::path* base = type == "input" ? &parts.settings.folders.input
                           : type == "temp" ? &parts.settings.folders.temp
                           : type == "output" ? &parts.settings.folders.output
                                              : nullptr;
    if (!base || !query.hasQueryItem("filename"))
        return HttpReply::notFound();
    auto filename = query.queryItemValue("filename", QUrl::FullyDecoded);
    auto subfolder = query.queryItemValue("subfolder", QUrl::FullyDecoded);
    // "name [output]" names a file of another folder, as ComfyUI's annotated names do.
    const auto file = pathInside(*base, subfolder, filename);
    if (!file || !fs::is_regular_file(*file))
        return HttpReply::notFound();
    QFile content(QString::fromStdString(file->string()));
    if (!content.open(QIODevice::ReadOnly))
        return HttpReply::notFound();
    HttpReply reply;
    reply.body = content.readAll();
    reply.contentType = QMimeDatabase().mimeTypeForFileNameAndData(content.fileName(), reply.body).name().toUtf8();
    reply.disposition = "filename=\"" + QByteArray::fromStdString(file->filename().string()).replace('"', "") + "\"";
    return reply;
}

HttpReply systemStats()
{
    const auto memory = machineMemoryBytes().value_or(std::pair<quint64, quint64>{0, 0});
    const auto version = AppVersion::current().version.value_or(QStringLiteral("1.0.0")).toStdString();
    return HttpReply::json({{"system",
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

std::optional<json> jsonBody(const ServerParts& parts, const QHttpServerRequest& request)
{
    if (request.body().size() > parts.settings.maximumJsonBytes)
        return std::nullopt;
    return parsedJson(request.body());
}

}  // namespace

std::optional<std::pair<quint64, quint64>> machineMemoryBytes()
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

std::vector<HttpRoute> comfyRoutes(ServerParts parts)
{
    using M = HttpRoute::Method;
    const auto choiceLists = [parts] { return ChoiceLists{parts.backend.catalogue(), inputImages(parts.settings.folders.input)}; };
    std::vector<HttpRoute> routes{
        {M::get, "/ws",
         [](const QHttpServerRequest& request, const QString&) {
             if (!asksWebSocketUpgrade(request))
                 return HttpReply::error(Status::BadRequest, "bad_request", "Expected a WebSocket upgrade");
             HttpReply reply;
             reply.upgrade = true;
             return reply;
         }},
        {M::get, "/prompt", [parts](const QHttpServerRequest&, const QString&) {
             return HttpReply::json({{"exec_info", {{"queue_remaining", parts.queue.remaining()}}}});
         }},
        {M::post, "/prompt", [parts](const QHttpServerRequest& request, const QString&) { return postPrompt(parts, request); }},
        {M::get, "/queue", [parts](const QHttpServerRequest&, const QString&) { return HttpReply::json(parts.queue.queue()); }},
        {M::post, "/queue",
         [parts](const QHttpServerRequest& request, const QString&) {
             const auto body = jsonBody(parts, request);
             if (!body || !body->is_object())
                 return HttpReply::error(Status::BadRequest, "invalid_json", "The body is not a JSON object");
             if (body->value("clear", false) == true)
                 parts.queue.clearPending();
             if (body->contains("delete"))
                 parts.queue.deletePending(stringList((*body)["delete"]));
             return HttpReply::json(ojson::object());
         }},
        {M::get, "/history",
         [parts](const QHttpServerRequest& request, const QString&) {
             const auto query = request.query();
             bool ok = false;
             const auto maxItems = query.queryItemValue("max_items").toLongLong(&ok);
             bool offsetOk = false;
             const auto offset = query.queryItemValue("offset").toLongLong(&offsetOk);
             return HttpReply::json(boundedHistory(
                 parts.queue.history(ok && maxItems >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(maxItems)) : std::nullopt,
                                     offsetOk && offset >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(offset)) : std::nullopt)));
         }},
        {M::post, "/history",
         [parts](const QHttpServerRequest& request, const QString&) {
             const auto body = jsonBody(parts, request);
             if (!body || !body->is_object())
                 return HttpReply::error(Status::BadRequest, "invalid_json", "The body is not a JSON object");
             if (body->value("clear", false) == true)
                 parts.queue.clearHistory();
             if (body->contains("delete"))
                 parts.queue.deleteHistory(stringList((*body)["delete"]));
             return HttpReply::json(ojson::object());
         }},
        {M::get, "/history/",
         [parts](const QHttpServerRequest&, const QString& promptId) { return HttpReply::json(parts.queue.historyOf(promptId.toStdString())); }},
        {M::post, "/interrupt",
         [parts](const QHttpServerRequest& request, const QString&) {
             const auto body = jsonBody(parts, request);
             std::optional<std::string> promptId;
             if (body && body->is_object() && body->contains("prompt_id") && (*body)["prompt_id"].is_string())
                 promptId = (*body)["prompt_id"].get<std::string>();
             parts.queue.interrupt(promptId);
             return HttpReply::json(ojson::object());
         }},
        {M::post, "/free",
         [parts](const QHttpServerRequest& request, const QString&) {
             const auto body = jsonBody(parts, request);
             if (body && body->is_object() && (body->value("unload_models", false) == true || body->value("free_memory", false) == true))
                 parts.queue.requestFree();
             return HttpReply::json(ojson::object());
         }},
        {M::post, "/upload/image", [parts](const QHttpServerRequest& request, const QString&) { return upload(parts, request, false); }, {}, true},
        {M::post, "/upload/mask", [parts](const QHttpServerRequest& request, const QString&) { return upload(parts, request, true); }, {}, true},
        {M::get, "/view", [parts](const QHttpServerRequest& request, const QString&) { return view(parts, request); }},
        {M::get, "/object_info", [choiceLists](const QHttpServerRequest&, const QString&) { return HttpReply::json(describeNodes(choiceLists())); }},
        {M::get, "/object_info/",
         [choiceLists](const QHttpServerRequest&, const QString& nodeName) {
             ojson out = ojson::object();
             const auto name = nodeName.toStdString();
             if (const auto* node = nodeDefinition(name))
                 out[name] = describeNode(*node, choiceLists());
             return HttpReply::json(out);
         }},
        {M::get, "/system_stats", [](const QHttpServerRequest&, const QString&) { return systemStats(); }},
        {M::get, "/models",
         [](const QHttpServerRequest&, const QString&) {
             return HttpReply::json(ojson(std::vector<std::string>(std::begin(modelFolders), std::end(modelFolders))));
         }},
        {M::get, "/models/",
         [parts](const QHttpServerRequest&, const QString& folder) {
             if (std::find(std::begin(modelFolders), std::end(modelFolders), folder.toStdString()) == std::end(modelFolders))
                 return HttpReply::notFound();
             ojson names = ojson::array();
             for (const auto& name : modelNames(parts.backend.catalogue(), folder))
                 names.push_back(name.toStdString());
             return HttpReply::json(names);
         }},
        {M::get, "/embeddings",
         [parts](const QHttpServerRequest&, const QString&) {
             ojson names = ojson::array();
             for (const auto& name : parts.backend.catalogue().embeddings)
                 names.push_back(name.toStdString());
             return HttpReply::json(names);
         }},
        {M::get, "/features",
         [parts](const QHttpServerRequest&, const QString&) {
             return HttpReply::json({{"supports_preview_metadata", false}, {"max_upload_size", parts.settings.maximumBodyBytes}});
         }},
    };
    // ComfyUI serves each route under /api/ as well; its own front end uses those.
    const auto count = routes.size();
    for (std::size_t i = 0; i < count; ++i) {
        auto alias = routes[i];
        alias.path = "/api" + alias.path;
        routes.push_back(std::move(alias));
    }
    return routes;
}

}  // namespace Kavro::Server

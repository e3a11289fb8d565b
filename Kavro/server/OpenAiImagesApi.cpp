#include "server/OpenAiImagesApi.h"
#include "server/RequestBodies.h"

#include "core/recipes/RunRecipe.h"
#include "core/request/SamplingRanges.h"
#include "server/ComfyNodes.h"

#include <QBuffer>
#include <QDateTime>
#include <QImageReader>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <cmath>

namespace Kavro::Server {
namespace OpenAi {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Status = QHttpServerResponder::StatusCode;

// The most pictures one request asks for, as OpenAI allows.
constexpr int maximumPictures = 10;
// The sides a size may name; the model judges the run's own.
constexpr int openAiMinimumSide = 64;
constexpr int openAiMaximumSide = static_cast<int>(SamplingRanges::imageSide.maximum);
constexpr int openAiMinimumSteps = static_cast<int>(SamplingRanges::stepsMinimum);
constexpr int openAiMaximumSteps = static_cast<int>(SamplingRanges::stepsMaximum(false));

HttpReply openAiAnswer(const OpenAiError& error)
{
    ojson body = {{"message", error.message},
                  {"type", error.status == Status::NotFound ? "not_found_error" : error.status >= Status::InternalServerError ? "server_error" : "invalid_request_error"},
                  {"param", error.param.empty() ? ojson(nullptr) : ojson(error.param)},
                  {"code", error.code.empty() ? ojson(nullptr) : ojson(error.code)}};
    return HttpReply::json({{"error", body}}, error.status);
}

OpenAiError badParameter(const std::string& param, const std::string& message)
{
    return {Status::BadRequest, message, param, "invalid_value"};
}

// A number given as JSON or as a form's text.
std::optional<double> numberIn(const json& value)
{
    if (value.is_number())
        return value.get<double>();
    if (value.is_string()) {
        bool ok = false;
        const double number = QString::fromStdString(value.get<std::string>()).trimmed().toDouble(&ok);
        if (ok)
            return number;
    }
    return std::nullopt;
}

std::optional<int> wholeNumberIn(const json& value)
{
    const auto number = numberIn(value);
    if (!number || !std::isfinite(*number) || std::floor(*number) != *number || std::abs(*number) > 1e15)
        return std::nullopt;
    if (*number > std::numeric_limits<int>::max() || *number < std::numeric_limits<int>::min())
        return std::nullopt;
    return static_cast<int>(*number);
}

// The mask the app takes (white repaints) from OpenAI's (transparent is edited).
QImage repaintMask(const QImage& transparency)
{
    const auto picture = transparency.convertToFormat(QImage::Format_ARGB32);
    QImage mask(picture.size(), QImage::Format_Grayscale8);
    for (int y = 0; y < picture.height(); ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
        auto* out = mask.scanLine(y);
        for (int x = 0; x < picture.width(); ++x)
            out[x] = static_cast<uchar>(255 - qAlpha(in[x]));
    }
    return mask;
}

bool hasTransparency(const QImage& image)
{
    if (!image.hasAlphaChannel())
        return false;
    const auto picture = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < picture.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
        for (int x = 0; x < picture.width(); ++x)
            if (qAlpha(row[x]) < 255)
                return true;
    }
    return false;
}

std::optional<OpenAiImageRequest> fromJson(const json& body, OpenAiError& error)
{
    OpenAiImageRequest request;
    if (!body.is_object()) {
        error = {Status::BadRequest, "The body is not a JSON object", "", "invalid_json"};
        return std::nullopt;
    }
    if (body.contains("model") && !body["model"].is_null()) {
        if (!body["model"].is_string()) {
            error = badParameter("model", "model must be a string");
            return std::nullopt;
        }
        request.model = QString::fromStdString(body["model"].get<std::string>());
    }
    if (body.contains("prompt") && body["prompt"].is_string())
        request.prompt = QString::fromStdString(body["prompt"].get<std::string>());
    if (body.contains("n") && !body["n"].is_null()) {
        const auto n = wholeNumberIn(body["n"]);
        if (!n || !body["n"].is_number()) {
            error = badParameter("n", "n must be a whole number");
            return std::nullopt;
        }
        request.n = *n;
    }
    if (body.contains("size") && body["size"].is_string())
        request.size = QString::fromStdString(body["size"].get<std::string>());
    if (body.contains("response_format") && body["response_format"].is_string())
        request.responseFormat = QString::fromStdString(body["response_format"].get<std::string>());
    if (body.contains("kavro")) {
        if (!body["kavro"].is_object()) {
            error = badParameter("kavro", "kavro must be an object");
            return std::nullopt;
        }
        request.extension = body["kavro"];
    }
    return request;
}

std::optional<OpenAiImageRequest> fromForm(const std::vector<MultipartPart>& parts, OpenAiError& error)
{
    OpenAiImageRequest request;
    json fields = json::object();
    for (const auto& part : parts) {
        const auto name = part.name;
        const auto text = QString::fromUtf8(part.body);
        if (name == "image" || name == "image[]" || name == "image[0]") {
            // Several pictures may come; the first is edited, as the mask belongs to it.
            if (!request.image.isNull())
                continue;
            request.image = decodedImage(part.body);
            if (request.image.isNull()) {
                error = badParameter("image", "The image is not a picture");
                return std::nullopt;
            }
        } else if (name == "mask") {
            request.mask = decodedImage(part.body);
            if (request.mask.isNull()) {
                error = badParameter("mask", "The mask is not a picture");
                return std::nullopt;
            }
        } else if (name == "kavro") {
            const auto parsed = parsedJson(part.body);
            if (!parsed || !parsed->is_object()) {
                error = badParameter("kavro", "kavro must be a JSON object");
                return std::nullopt;
            }
            request.extension.update(*parsed);
        } else if (name.startsWith("kavro[") && name.endsWith("]")) {
            request.extension[name.mid(6, name.size() - 7).toStdString()] = text.toStdString();
        } else {
            fields[name.toStdString()] = text.toStdString();
        }
    }
    if (fields.contains("model"))
        request.model = QString::fromStdString(fields["model"].get<std::string>());
    request.prompt = QString::fromStdString(fields.value("prompt", std::string()));
    if (fields.contains("n")) {
        const auto n = wholeNumberIn(fields["n"]);
        if (!n) {
            error = badParameter("n", "n must be a whole number");
            return std::nullopt;
        }
        request.n = *n;
    }
    request.size = QString::fromStdString(fields.value("size", std::string()));
    if (fields.contains("response_format"))
        request.responseFormat = QString::fromStdString(fields["response_format"].get<std::string>());
    if (request.image.isNull()) {
        error = {Status::BadRequest, "An edit needs an image", "image", "missing_required_parameter"};
        return std::nullopt;
    }
    return request;
}

}  // namespace
}  // namespace OpenAi

using namespace OpenAi;

std::variant<GenerationSettings, OpenAiError> openAiJob(const OpenAiImageRequest& request, const ServerCatalogue& catalogue, std::uint32_t maxSeed)
{
    GenerationSettings job;
    if (request.prompt.trimmed().isEmpty())
        return OpenAiError{Status::BadRequest, "A prompt is required", "prompt", "missing_required_parameter"};
    if (catalogue.checkpoints.isEmpty())
        return OpenAiError{Status::NotFound, "No model is installed", "model", "model_not_found"};
    job.model = request.model.value_or(catalogue.checkpoints.front());
    if (!catalogue.checkpoints.contains(job.model))
        return OpenAiError{Status::NotFound, "The model '" + job.model.toStdString() + "' is not installed", "model", "model_not_found"};
    job.prompt = request.prompt;
    if (request.n < 1 || request.n > maximumPictures)
        return badParameter("n", "n must be between 1 and " + std::to_string(maximumPictures));
    job.imageCount = request.n;
    if (request.responseFormat != QLatin1String("url") && request.responseFormat != QLatin1String("b64_json"))
        return badParameter("response_format", "response_format must be url or b64_json");

    if (!request.size.isEmpty() && request.size != QLatin1String("auto")) {
        const auto sides = request.size.split(QLatin1Char('x'));
        bool wide = false;
        bool high = false;
        const int width = sides.size() == 2 ? sides[0].toInt(&wide) : 0;
        const int height = sides.size() == 2 ? sides[1].toInt(&high) : 0;
        if (!wide || !high || width < openAiMinimumSide || height < openAiMinimumSide || width > openAiMaximumSide || height > openAiMaximumSide)
            return badParameter("size", "size must be auto or WIDTHxHEIGHT, each side " + std::to_string(openAiMinimumSide) + " to " +
                                            std::to_string(openAiMaximumSide));
        job.size = QSize(width, height);
    }

    // What the extension leaves out stays unset: the model's defaults. The seed is drawn here, so the
    // history's graph names the one that runs.
    job.seed = QRandomGenerator::global()->bounded(static_cast<quint64>(maxSeed) + 1);
    // The API has no negative prompt: the run takes none.
    job.negativePrompt = QString();
    const auto& extension = request.extension;
    for (const auto& [key, value] : extension.items()) {
        const auto param = "kavro." + key;
        if (key == "steps") {
            const auto steps = wholeNumberIn(value);
            if (!steps || *steps < openAiMinimumSteps || *steps > openAiMaximumSteps)
                return badParameter(param, "steps must be a whole number from " + std::to_string(openAiMinimumSteps) + " to " +
                                               std::to_string(openAiMaximumSteps));
            job.steps = *steps;
        } else if (key == "guidance") {
            const auto guidance = numberIn(value);
            if (!guidance || !std::isfinite(*guidance) || *guidance < 0 || *guidance > 50)
                return badParameter(param, "guidance must be a number from 0 to 50");
            job.guidanceScale = static_cast<float>(*guidance);
        } else if (key == "sampler") {
            const auto name = value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
            const auto scheduler = schedulerForSamplerName(name);
            if (!scheduler)
                return badParameter(param, "the sampler '" + name.toStdString() + "' is not one Kavro has");
            job.scheduler = *scheduler;
            job.spacing = spacingInSamplerName(name).value_or(TimeStepSpacing::linspace);
        } else if (key == "seed") {
            const auto seed = numberIn(value);
            if (!seed || !std::isfinite(*seed) || std::floor(*seed) != *seed || *seed < -1 || *seed > 18446744073709551615.0)
                return badParameter(param, "seed must be a whole number, -1 for a random one");
            if (*seed >= 0)
                job.seed = kavroSeed(static_cast<std::uint64_t>(*seed), maxSeed);
        } else {
            return badParameter(param, "kavro takes steps, guidance, sampler and seed");
        }
    }

    if (!request.image.isNull()) {
        QImage picture = request.image;
        QImage mask = request.mask;
        if (!mask.isNull() && mask.size() != picture.size())
            return badParameter("mask", "The mask must have the image's size");
        if (mask.isNull() && hasTransparency(picture))
            mask = picture;
        if (!mask.isNull() && !mask.hasAlphaChannel())
            return badParameter("mask", "The mask must be a picture with transparency: its transparent parts are edited");
        if (job.size) {
            picture = picture.scaled(*job.size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            if (!mask.isNull())
                mask = mask.scaled(*job.size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        }
        job.size = picture.size();
        job.startingImage = picture.convertToFormat(QImage::Format_RGB32);
        if (!mask.isNull()) {
            job.maskImage = repaintMask(mask);
            // What is transparent holds no picture to keep: it is painted anew.
            job.strength = 1.0;
        } else {
            // The app's strength for a picture changed as a whole.
            job.strength = 0.5;
        }
    }
    return job;
}

std::vector<HttpRoute> OpenAiImagesApi::routes()
{
    using Method = HttpRoute::Method;
    const auto later = [this](const QHttpServerRequest& request, const QString&, Respond respond) {
        if (!handle(request, request.url().path(), respond))
            respond(HttpReply::notFound());
    };
    std::vector<HttpRoute> routes;
    for (const auto& [method, path] : {std::pair{Method::get, "/v1/models"}, {Method::get, "/v1/models/"},
                                       {Method::post, "/v1/images/generations"}, {Method::post, "/v1/images/edits"}})
        routes.push_back({method, QString::fromLatin1(path), {}, later, QLatin1String(path) == QLatin1String("/v1/images/edits")});
    return routes;
}

bool OpenAiImagesApi::handle(const QHttpServerRequest& request, const QString& path, const Respond& respond)
{
    using Method = QHttpServerRequest::Method;
    const auto method = request.method();
    const bool get = method == Method::Get || method == Method::Head;
    const bool post = method == Method::Post;
    if (path == QLatin1String("/v1/models") && get) {
        ojson data = ojson::array();
        for (const auto& name : backend_.catalogue().checkpoints)
            data.push_back({{"id", name.toStdString()}, {"object", "model"}, {"created", 0}, {"owned_by", "kavro"}});
        respond(HttpReply::json({{"object", "list"}, {"data", data}}));
        return true;
    }
    if (path.startsWith(QLatin1String("/v1/models/")) && get) {
        const auto name = QUrl::fromPercentEncoding(path.mid(11).toUtf8());
        if (!backend_.catalogue().checkpoints.contains(name))
            respond(openAiAnswer({Status::NotFound, "The model '" + name.toStdString() + "' is not installed", "model", "model_not_found"}));
        else
            respond(HttpReply::json({{"id", name.toStdString()}, {"object", "model"}, {"created", 0}, {"owned_by", "kavro"}}));
        return true;
    }
    if ((path == QLatin1String("/v1/images/generations") || path == QLatin1String("/v1/images/edits")) && post) {
        OpenAiError error;
        std::optional<OpenAiImageRequest> parsed;
        if (path.endsWith(QLatin1String("generations"))) {
            const auto body = parsedJson(request.body());
            parsed = body ? fromJson(*body, error) : std::nullopt;
            if (!body)
                error = {Status::BadRequest, "The body is not JSON", "", "invalid_json"};
        } else {
            const auto contentType = request.value("content-type");
            if (!contentType.toLower().startsWith("multipart/form-data"))
                error = {Status::BadRequest, "An edit is sent as multipart/form-data", "", "invalid_request"};
            else
                parsed = fromForm(multipartParts(request.body(), contentType), error);
        }
        if (!parsed)
            respond(openAiAnswer(error));
        else
            generate(request, *parsed, respond);
        return true;
    }
    return false;
}

void OpenAiImagesApi::generate(const QHttpServerRequest& request, const OpenAiImageRequest& parsed, const Respond& respond)
{
    auto job = openAiJob(parsed, backend_.catalogue(), backend_.maxSeed());
    if (auto* error = std::get_if<OpenAiError>(&job)) {
        respond(openAiAnswer(*error));
        return;
    }
    const bool asUrl = parsed.responseFormat == QLatin1String("url");
    // Pictures are served under the address the client reached us by.
    QUrl base = request.url();
    base.setQuery(QString());
    base.setFragment(QString());
    base.setPath(QStringLiteral("/view"));
    const auto refusal = runs_.submit(std::get<GenerationSettings>(job), [respond, asUrl, base](const ApiRuns::Outcome& outcome) {
        if (!outcome.error.isEmpty()) {
            respond(openAiAnswer({Status::InternalServerError, outcome.error.toStdString(), "", outcome.interrupted ? "interrupted" : "generation_failed"}));
            return;
        }
        ojson data = ojson::array();
        for (const auto& picture : outcome.pictures) {
            if (asUrl) {
                // A link to this picture alone that a browser can show without the key.
                QUrl url = base;
                url.setQuery(picture.linkQuery);
                data.push_back({{"url", url.toString(QUrl::FullyEncoded).toStdString()}});
            } else {
                data.push_back({{"b64_json", picture.png.toBase64().toStdString()}});
            }
        }
        respond(HttpReply::json({{"created", QDateTime::currentSecsSinceEpoch()}, {"data", data}}));
    }, respond);
    if (refusal)
        respond(openAiAnswer(badParameter("", refusal->toStdString())));
}

}  // namespace Kavro::Server

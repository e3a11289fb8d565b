#include "server/OpenAiImagesApi.h"
#include "server/RequestBodies.h"

#include "core/recipes/RunRecipe.h"
#include "core/request/RequestPreparation.h"
#include "core/request/RangePolicy.h"
#include "core/request/SamplingRanges.h"
#include "core/request/Seeds.h"
#include "server/ComfyNodes.h"

#include <QBuffer>
#include <QDateTime>
#include <QImageReader>
#include <QUrlQuery>

#include <cmath>
#include <map>
#include <tuple>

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

HttpReply openAiAnswer(const OpenAiError& error)
{
    ojson body = {{"message", error.message},
                  {"type", error.status == Status::NotFound ? "not_found_error" : error.status >= Status::InternalServerError ? "server_error" : "invalid_request_error"},
                  {"param", error.param.empty() ? ojson(nullptr) : ojson(error.param)},
                  {"code", error.code.empty() ? ojson(nullptr) : ojson(error.code)}};
    return HttpReply::json({{"error", body}}, error.status);
}

OpenAiError badParameter(const std::string& param, const std::string& message, const std::string& code = "invalid_value")
{
    return {Status::BadRequest, message, param, code};
}

// "Invalid value: 'huge'. Supported values are: …", as OpenAI words a value outside a list.
OpenAiError invalidValue(const std::string& param, const std::string& given, const std::string& supported)
{
    return badParameter(param, "Invalid value: '" + given + "'. Supported values are: " + supported + ".");
}

OpenAiError missingParameter(const std::string& param)
{
    return badParameter(param, "Missing required parameter: '" + param + "'.", "missing_required_parameter");
}

OpenAiError modelNotFound(const std::string& model)
{
    return {Status::NotFound, "The model `" + model + "` does not exist or you do not have access to it.", "model", "model_not_found"};
}

// A picture OpenAI's clients send: too large is 413 naming the bound, no picture names its part.
std::optional<OpenAiError> pictureRefusal(const SentPicture& sent, const std::string& param, qint64 maximumPixels)
{
    if (sent.tooLarge)
        return OpenAiError{Status::PayloadTooLarge,
                           "Invalid '" + param + "': the image is " + std::to_string(sent.size.width()) + "x" + std::to_string(sent.size.height()) +
                               " pixels; at most " + std::to_string(maximumPixels) + " pixels are taken.",
                           param, "image_too_large"};
    if (sent.image.isNull())
        return badParameter(param, "Invalid '" + param + "': the file is not a PNG, JPEG or WebP image.", "invalid_image_format");
    return std::nullopt;
}

// What a run's refusal is about, in the API's parameters (the `kavro` fields for the rest).
std::string openAiParam(const std::string& input)
{
    static const std::map<std::string, std::string> params{
        {"width", "size"}, {"height", "size"}, {"batch_size", "n"}, {"text", "prompt"}, {"ckpt_name", "model"},
        {"steps", "kavro.steps"}, {"cfg", "kavro.guidance"}, {"sampler_name", "kavro.sampler"}, {"scheduler", "kavro.sampler"},
        {"seed", "kavro.seed"}, {"image", "image"}, {"mask", "mask"}};
    const auto found = params.find(input);
    return found == params.end() ? std::string() : found->second;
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
        error = {Status::BadRequest, "We could not parse the JSON body of your request: it is not an object.", "", "invalid_json"};
        return std::nullopt;
    }
    if (body.contains("model") && !body["model"].is_null()) {
        if (!body["model"].is_string()) {
            error = badParameter("model", "Invalid type for 'model': expected a string.", "invalid_type");
            return std::nullopt;
        }
        request.model = QString::fromStdString(body["model"].get<std::string>());
    }
    if (body.contains("prompt") && !body["prompt"].is_null()) {
        if (!body["prompt"].is_string()) {
            error = badParameter("prompt", "Invalid type for 'prompt': expected a string.", "invalid_type");
            return std::nullopt;
        }
        request.prompt = QString::fromStdString(body["prompt"].get<std::string>());
    }
    if (body.contains("n") && !body["n"].is_null()) {
        const auto n = wholeNumberIn(body["n"]);
        if (!n || !body["n"].is_number()) {
            error = badParameter("n", "Invalid type for 'n': expected an integer.", "invalid_type");
            return std::nullopt;
        }
        request.n = *n;
    }
    if (body.contains("stream") && !body["stream"].is_null()) {
        if (!body["stream"].is_boolean()) {
            error = badParameter("stream", "Invalid type for 'stream': expected a boolean.", "invalid_type");
            return std::nullopt;
        }
        request.stream = body["stream"].get<bool>();
    }
    if (body.contains("size") && body["size"].is_string())
        request.size = QString::fromStdString(body["size"].get<std::string>());
    if (body.contains("response_format") && body["response_format"].is_string())
        request.responseFormat = QString::fromStdString(body["response_format"].get<std::string>());
    if (body.contains("kavro")) {
        if (!body["kavro"].is_object()) {
            error = badParameter("kavro", "Invalid type for 'kavro': expected an object.", "invalid_type");
            return std::nullopt;
        }
        request.extension = body["kavro"];
    }
    return request;
}

}  // namespace
}  // namespace OpenAi

using namespace OpenAi;

std::variant<GenerationSettings, OpenAiError> openAiJob(const OpenAiImageRequest& request, const ServerCatalogue& catalogue, std::uint32_t maxSeed)
{
    GenerationSettings job;
    if (request.stream)
        return badParameter("stream", "Streaming is not supported by this server: send the request without 'stream', or with 'stream': false.",
                            "unsupported_value");
    if (!request.variation && request.prompt.trimmed().isEmpty())
        return missingParameter("prompt");
    if (const auto refusal = promptLengthRefusal(QStringLiteral("prompt"), request.prompt))
        return badParameter("prompt",
                            "Invalid 'prompt': string too long. Expected a string with maximum length " +
                                std::to_string(SamplingRanges::promptCharactersMaximum) + ", but got a string with length " +
                                std::to_string(request.prompt.toUcs4().size()) + " instead.",
                            "string_above_max_length");
    if (catalogue.checkpoints.isEmpty())
        return OpenAiError{Status::NotFound, "No model is installed on this server.", "model", "model_not_found"};
    job.model = request.model.value_or(catalogue.checkpoints.front());
    if (!catalogue.checkpoints.contains(job.model))
        return modelNotFound(job.model.toStdString());
    job.prompt = request.prompt;
    if (request.n < 1)
        return badParameter("n", "Invalid 'n': integer below minimum value. Expected a value >= 1, but got " + std::to_string(request.n) + " instead.",
                            "integer_below_min_value");
    if (request.n > maximumPictures)
        return badParameter("n", "Invalid 'n': integer above maximum value. Expected a value <= " + std::to_string(maximumPictures) + ", but got " +
                                     std::to_string(request.n) + " instead.",
                            "integer_above_max_value");
    job.imageCount = request.n;
    if (request.responseFormat != QLatin1String("url") && request.responseFormat != QLatin1String("b64_json"))
        return invalidValue("response_format", request.responseFormat.toStdString(), "'url' and 'b64_json'");

    if (!request.size.isEmpty() && request.size != QLatin1String("auto")) {
        const auto sides = request.size.split(QLatin1Char('x'));
        bool wide = false;
        bool high = false;
        const int width = sides.size() == 2 ? sides[0].toInt(&wide) : 0;
        const int height = sides.size() == 2 ? sides[1].toInt(&high) : 0;
        if (!wide || !high || width < openAiMinimumSide || height < openAiMinimumSide || width > openAiMaximumSide || height > openAiMaximumSide)
            return invalidValue("size", request.size.toStdString(),
                                "'auto' and 'WIDTHxHEIGHT' with each side from " + std::to_string(openAiMinimumSide) + " to " +
                                    std::to_string(openAiMaximumSide));
        job.size = QSize(width, height);
    }

    // What the extension leaves out stays unset: the model's defaults. The seed is drawn here, so the
    // history's graph names the one that runs.
    job.seed = drawSeed(maxSeed);
    // The API has no negative prompt: the run takes none.
    job.negativePrompt = QString();
    const auto& extension = request.extension;
    for (const auto& [key, value] : extension.items()) {
        const auto param = "kavro." + key;
        if (key == "steps") {
            const auto steps = wholeNumberIn(value);
            if (!steps)
                return badParameter(param, "Invalid '" + param + "': expected an integer.");
            job.steps = *steps;
        } else if (key == "guidance") {
            const auto guidance = numberIn(value);
            if (!guidance || !std::isfinite(*guidance))
                return badParameter(param, "Invalid '" + param + "': expected a number.");
            job.guidanceScale = static_cast<float>(*guidance);
        } else if (key == "sampler") {
            const auto name = value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
            const auto scheduler = schedulerForSamplerName(name);
            if (!scheduler)
                return invalidValue(param, name.toStdString(), "the samplers GET /sdapi/v1/samplers lists");
            job.scheduler = *scheduler;
            job.spacing = spacingInSamplerName(name).value_or(TimeStepSpacing::linspace);
        } else if (key == "seed") {
            const auto seed = numberIn(value);
            if (!seed || !std::isfinite(*seed) || std::floor(*seed) != *seed || *seed < -1 || *seed > 18446744073709551615.0)
                return badParameter(param, "Invalid '" + param + "': expected an integer, -1 for a random seed.");
            if (*seed >= 0)
                job.seed = kavroSeed(static_cast<std::uint64_t>(*seed), maxSeed);
        } else {
            return badParameter(param, "Unrecognized request argument supplied: " + param + ". 'kavro' takes steps, guidance, sampler and seed.",
                                "unknown_parameter");
        }
    }

    if (!request.image.isNull()) {
        QImage picture = request.image;
        QImage mask = request.mask;
        if (!mask.isNull() && mask.size() != picture.size())
            return badParameter("mask", "Invalid 'mask': the mask is " + std::to_string(mask.width()) + "x" + std::to_string(mask.height()) +
                                            " and the image " + std::to_string(picture.width()) + "x" + std::to_string(picture.height()) +
                                            "; they must have the same dimensions.");
        // A variation changes the picture as a whole: its transparency is no mask.
        if (mask.isNull() && !request.variation && hasTransparency(picture))
            mask = picture;
        if (!mask.isNull() && !mask.hasAlphaChannel())
            return badParameter("mask", "Invalid 'mask': the mask must have an alpha channel; its transparent parts are edited.");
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
            job.strength = catalogue.defaultsFor(job.model).strength;
        }
    }
    // The ranges are the table's, refused as OpenAI refuses a value beyond its bounds.
    try {
        judgeSettings(job, catalogue.defaultsFor(job.model), RangePolicy::refuse);
    } catch (const OutOfRange& refusal) {
        const std::string param = refusal.value == RangedValue::steps ? "kavro.steps"
            : refusal.value == RangedValue::guidance                  ? "kavro.guidance"
            : refusal.value == RangedValue::imageCount                ? "n"
                                                                      : "kavro";
        const auto number = [](double value) { return QString::number(value, 'g', 6).toStdString(); };
        return badParameter(param, "Invalid '" + param + "': expected a number from " + number(refusal.range.minimum) + " to " +
                                       number(refusal.range.maximum) + ".");
    }
    return job;
}

std::vector<HttpRoute> OpenAiImagesApi::routes()
{
    using Method = HttpRoute::Method;
    // A path of the API's that Kavro does not serve, answered as OpenAI answers one.
    const auto invalidUrl = [](const QHttpServerRequest& request, const Respond& respond) {
        respond(openAiAnswer({Status::NotFound,
                              "Invalid URL (" + std::string(request.method() == QHttpServerRequest::Method::Post ? "POST" : "GET") + " " +
                                  request.url().path().toStdString() + ")",
                              "", ""}));
    };
    const auto models = [this](const QHttpServerRequest&, const QString&, Respond respond) {
        ojson data = ojson::array();
        for (const auto& name : backend_.catalogue().checkpoints)
            data.push_back({{"id", name.toStdString()}, {"object", "model"}, {"created", 0}, {"owned_by", "kavro"}});
        respond(HttpReply::json({{"object", "list"}, {"data", data}}));
    };
    const auto model = [this, invalidUrl](const QHttpServerRequest& request, const QString& rest, Respond respond) {
        if (rest.isEmpty())
            return invalidUrl(request, respond);
        const auto name = QUrl::fromPercentEncoding(rest.toUtf8());
        if (!backend_.catalogue().checkpoints.contains(name))
            respond(openAiAnswer(modelNotFound(name.toStdString())));
        else
            respond(HttpReply::json({{"id", name.toStdString()}, {"object", "model"}, {"created", 0}, {"owned_by", "kavro"}}));
    };
    // Generations arrive as JSON; edits and variations as multipart forms.
    const auto generations = [this](const QHttpServerRequest& request, const QString&, Respond respond) {
        OpenAiError error;
        const auto body = parsedJson(request.body());
        const auto parsed = body ? fromJson(*body, error) : std::nullopt;
        if (!body)
            error = {Status::BadRequest, "We could not parse the JSON body of your request.", "", "invalid_json"};
        answer(request, parsed, error, respond);
    };
    const auto fromAForm = [this](bool variation) {
        return [this, variation](const QHttpServerRequest& request, const QString&, Respond respond) {
            OpenAiError error;
            const auto parsed = fromForm(request, variation, error);
            answer(request, parsed, error, respond);
        };
    };
    const auto otherPath = [invalidUrl](const QHttpServerRequest& request, const QString&, Respond respond) { invalidUrl(request, respond); };
    return {
        {Method::get, QStringLiteral("/v1/models"), {}, models},
        {Method::get, QStringLiteral("/v1/models/"), {}, model},
        {Method::post, QStringLiteral("/v1/images/generations"), {}, generations},
        {Method::post, QStringLiteral("/v1/images/edits"), {}, fromAForm(false), true},
        {Method::post, QStringLiteral("/v1/images/variations"), {}, fromAForm(true), true},
        // Last: every other path of the API.
        {Method::get, QStringLiteral("/v1/"), {}, otherPath},
        {Method::post, QStringLiteral("/v1/"), {}, otherPath},
    };
}

std::optional<OpenAiImageRequest> OpenAiImagesApi::fromForm(const QHttpServerRequest& request, bool variation, OpenAiError& error) const
{
    const auto contentType = request.value("content-type");
    if (!contentType.toLower().startsWith("multipart/form-data")) {
        error = badParameter("", "Invalid Content-Type header (" + contentType.toStdString() + "): this request is sent as multipart/form-data.",
                             "invalid_content_type");
        return std::nullopt;
    }
    OpenAiImageRequest made;
    made.variation = variation;
    json fields = json::object();
    int images = 0;
    QByteArray imageBytes;
    QByteArray maskBytes;
    for (const auto& part : multipartParts(request.body(), contentType)) {
        const auto& name = part.name;
        if (name == "image" || name == "image[]" || name.startsWith("image[")) {
            if (images++ == 0)
                imageBytes = part.body;
        } else if (name == "mask") {
            maskBytes = part.body;
        } else if (name == "kavro") {
            const auto parsed = parsedJson(part.body);
            if (!parsed || !parsed->is_object()) {
                error = badParameter("kavro", "Invalid type for 'kavro': expected a JSON object.", "invalid_type");
                return std::nullopt;
            }
            made.extension.update(*parsed);
        } else if (name.startsWith("kavro[") && name.endsWith("]")) {
            made.extension[name.mid(6, name.size() - 7).toStdString()] = part.body.toStdString();
        } else {
            fields[name.toStdString()] = part.body.toStdString();
        }
    }
    if (images == 0) {
        error = missingParameter("image");
        return std::nullopt;
    }
    // OpenAI's models take several pictures as references to compose from; Kavro repaints one.
    if (images > 1) {
        error = badParameter("image", "Invalid 'image': " + std::to_string(images) + " images were sent; this server edits one image at a time.",
                             "unsupported_value");
        return std::nullopt;
    }
    for (const auto& [param, bytes, target] : {std::tuple{"image", &imageBytes, &made.image}, {"mask", &maskBytes, &made.mask}}) {
        if (bytes->isEmpty())
            continue;
        const auto sent = runs_.pictures()(*bytes);
        if (auto refusal = pictureRefusal(sent, param, runs_.pictures().maximumPixels)) {
            error = *refusal;
            return std::nullopt;
        }
        *target = sent.image;
    }
    if (variation && !made.mask.isNull()) {
        error = badParameter("mask", "Unrecognized request argument supplied: mask. A variation changes the whole image.", "unknown_parameter");
        return std::nullopt;
    }
    if (variation && fields.contains("prompt")) {
        error = badParameter("prompt", "Unrecognized request argument supplied: prompt. A variation takes no prompt.", "unknown_parameter");
        return std::nullopt;
    }
    if (fields.contains("model"))
        made.model = QString::fromStdString(fields["model"].get<std::string>());
    made.prompt = QString::fromStdString(fields.value("prompt", std::string()));
    if (fields.contains("n")) {
        const auto n = wholeNumberIn(fields["n"]);
        if (!n) {
            error = badParameter("n", "Invalid type for 'n': expected an integer.", "invalid_type");
            return std::nullopt;
        }
        made.n = *n;
    }
    made.size = QString::fromStdString(fields.value("size", std::string()));
    if (fields.contains("response_format"))
        made.responseFormat = QString::fromStdString(fields["response_format"].get<std::string>());
    if (fields.contains("stream")) {
        const auto stream = QString::fromStdString(fields["stream"].get<std::string>()).trimmed().toLower();
        made.stream = stream == QLatin1String("true") || stream == QLatin1String("1");
    }
    return made;
}

void OpenAiImagesApi::answer(const QHttpServerRequest& request, const std::optional<OpenAiImageRequest>& parsed, const OpenAiError& error,
                             const Respond& respond)
{
    if (!parsed)
        respond(openAiAnswer(error));
    else
        generate(request, *parsed, respond);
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
    // The API keeps no picture: each is answered, and served from the temporary folder.
    const auto refusal = runs_.submit(std::get<GenerationSettings>(job), false, [respond, asUrl, base](const ApiRuns::Outcome& outcome) {
        if (!outcome.error.isEmpty() || (outcome.interrupted && outcome.pictures.empty())) {
            const auto text = outcome.error.isEmpty() ? std::string("The request was cancelled on the server before any image was made.")
                                                      : "The server had an error while generating the image: " + outcome.error.toStdString();
            respond(openAiAnswer({Status::InternalServerError, text, "", outcome.interrupted ? "cancelled" : "generation_failed"}));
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
    if (refusal) {
        const auto param = openAiParam(refusal->input);
        const auto text = refusal->text.toStdString();
        respond(openAiAnswer(badParameter(param, param.empty() ? text : "Invalid value for '" + param + "': " + text)));
    }
}

}  // namespace Kavro::Server

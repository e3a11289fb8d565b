#pragma once

// OpenAI's images API on the server's port: POST /v1/images/generations, POST /v1/images/edits
// (an image and a mask: inpainting), POST /v1/images/variations (image to image without a
// prompt) and GET /v1/models. The model is an installed model's name; what the API has no field
// for takes the model's defaults, and the field `kavro` may carry steps, guidance, sampler and
// seed. Errors come in OpenAI's shape and words, naming the parameter. The pictures are answered
// and served from the temporary folder: the API keeps none.

#include "server/ApiRuns.h"
#include "server/HttpRoutes.h"

#include <nlohmann/json.hpp>

#include <QImage>
#include <QString>
#include <QtHttpServer/QHttpServerRequest>

#include <optional>
#include <string>
#include <variant>

namespace Kavro::Server {

// A request as the API gives it, from JSON or a form.
struct OpenAiImageRequest {
    std::optional<QString> model;
    QString prompt;
    int n = 1;
    // "WIDTHxHEIGHT"; empty or "auto": the model's own size.
    QString size;
    QString responseFormat = QStringLiteral("url");
    // An edit: the picture, and the mask whose transparent parts are repainted.
    QImage image;
    QImage mask;
    // A variation: the picture changed as a whole, with no prompt.
    bool variation = false;
    // `stream: true`: answered with events, which Kavro does not send.
    bool stream = false;
    // The `kavro` object.
    nlohmann::json extension = nlohmann::json::object();
};

struct OpenAiError {
    QHttpServerResponder::StatusCode status = QHttpServerResponder::StatusCode::BadRequest;
    std::string message;
    std::string param;
    std::string code;
};

// The app's job for a request, or what is wrong with it.
std::variant<GenerationSettings, OpenAiError> openAiJob(const OpenAiImageRequest& request, const ServerCatalogue& catalogue,
                                                   std::uint32_t maxSeed);

class OpenAiImagesApi {
public:
    OpenAiImagesApi(ApiRuns& runs, GenerationBackend& backend) : runs_(runs), backend_(backend) {}

    // The API's routes for the server's table, a handler each.
    std::vector<HttpRoute> routes();

private:
    // The images the request asks for, or its refusal.
    void answer(const QHttpServerRequest& request, const std::optional<OpenAiImageRequest>& parsed, const OpenAiError& error,
                const Respond& respond);
    void generate(const QHttpServerRequest& request, const OpenAiImageRequest& parsed, const Respond& respond);
    // A request sent as multipart/form-data: an edit or a variation.
    std::optional<OpenAiImageRequest> fromForm(const QHttpServerRequest& request, bool variation, OpenAiError& error) const;

    ApiRuns& runs_;
    GenerationBackend& backend_;
};

}  // namespace Kavro::Server

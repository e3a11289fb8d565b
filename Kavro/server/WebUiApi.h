#pragma once

// The AUTOMATIC1111 web UI's API on the server's port (/sdapi/v1/...): text to image and image to
// image (inpainting, a hires pass, ControlNet units, LoRAs in the prompt), the lists, the options
// (the checkpoint the requests use), progress, interrupt and a picture's recipe. Pictures carry
// the app's recipe, so one made here replays in the app and in the web UI.

#include "server/ApiRuns.h"
#include "server/HttpRoutes.h"

#include <nlohmann/json.hpp>

#include <QString>
#include <QtHttpServer/QHttpServerRequest>

#include <variant>

namespace Kavro::Server {

struct WebUiError {
    QHttpServerResponder::StatusCode status = QHttpServerResponder::StatusCode::UnprocessableEntity;
    std::string detail;
};

// The app's job for a txt2img or img2img body; `checkpoint` and `clipSkip` are the options' model
// and CLIP skip, used when the body does not override them, and `pictures` reads the pictures it
// carries. What the web UI can do and Kavro cannot (restore faces, a
// style) is refused naming its field, never ignored.
std::variant<GenerationSettings, WebUiError> webUiJob(const nlohmann::json& body, bool imageToImage, const ServerCatalogue& catalogue,
                                                 const QString& checkpoint, std::uint32_t maxSeed, const PictureReader& pictures = {},
                                                 int clipSkip = 1, const QString& vae = QStringLiteral("Automatic"));

// The web UI's "sd_vae" as a job's VAE: "Automatic" (none: the one the app runs the model with),
// "None" (empty: the model's own), or a VAE the app has by its file's name or its own; a refusal
// naming `field` otherwise.
std::variant<std::optional<QString>, WebUiError> webUiVae(const nlohmann::json& value, const ServerCatalogue& catalogue,
                                                          const std::string& field);

// The web UI's "CLIP_stop_at_last_layers" (or a body's `clip_skip`) as Kavro's clip skip: a whole
// number within the range every door takes, 0 read as 1 as the web UI reads it; a refusal naming
// `field` otherwise.
std::variant<int, WebUiError> webUiClipSkip(const nlohmann::json& value, const std::string& field);

// What the web UI's extras (/extra-single-image, /extra-batch-images) are asked to do: enlarge
// each picture by `resize` (mode 0) or to cover `size` (mode 1, cut to it with `crop`), through
// the upscaler model `model` (its ComfyUI name; empty: a plain resize) that enlarges `modelScale`
// times, then resized with `method` (ComfyUI's name) to the web UI's target.
struct WebUiExtras {
    int resizeMode = 0;
    double resize = 2.0;
    QSize size{512, 512};
    bool crop = true;
    QString model;
    int modelScale = 4;
    std::string method = "lanczos";
};
inline constexpr int webUiMaximumExtrasSide = 8192;
inline constexpr std::size_t maximumExtrasBatch = 64;

// The extras of a body; what Kavro cannot do (restore faces, blend a second upscaler) is refused
// naming its field, an upscaler no one has is 404.
std::variant<WebUiExtras, WebUiError> webUiExtras(const nlohmann::json& body, const ServerCatalogue& catalogue);

// Adds to `graph` the nodes (ids starting with `prefix`) that enlarge the input-folder picture
// `input` of `size` as `extras` says; a refusal naming the field when the result would be too
// small or too large.
std::optional<WebUiError> addExtrasNodes(nlohmann::json& graph, const WebUiExtras& extras, const QString& input, QSize size,
                                         const std::string& prefix, bool keep);

// A checkpoint as the web UI's clients name it ("name", "name.safetensors", "name [hash]").
QString webUiCheckpointName(const QString& title);

class WebUiApi {
public:
    WebUiApi(ApiRuns& runs, PromptQueue& queue, GenerationBackend& backend) : runs_(runs), queue_(queue), backend_(backend) {}

    // The API's routes for the server's table, a handler each.
    std::vector<HttpRoute> routes();

private:
    void generate(const nlohmann::json& body, bool imageToImage, const Respond& respond);
    // Enlarges the body's picture (or pictures) as the web UI's extras do.
    void enlarge(const nlohmann::json& body, bool batch, const Respond& respond);
    QString checkpoint() const;

    ApiRuns& runs_;
    PromptQueue& queue_;
    GenerationBackend& backend_;
    // Chosen with POST /options; empty: the first installed.
    QString checkpoint_;
    // Chosen with POST /options ("CLIP_stop_at_last_layers").
    int clipSkip_ = 1;
    // Chosen with POST /options ("sd_vae"), as the web UI spells it.
    QString vae_ = QStringLiteral("Automatic");
    // The live previews a client asked for with POST /options ("live_previews_enable",
    // "show_progress_type"): none leaves them to the server's preview method.
    std::optional<bool> livePreviews_;
    QString progressType_ = QStringLiteral("Approx NN");
    // "png", "jpeg" or "webp": how /progress sends its current image.
    QString previewFormat_ = QStringLiteral("png");
    // The last stop asked for was a skip.
    bool skipping_ = false;
};

}  // namespace Kavro::Server

/*
 * Answers the web UI's /sdapi/v1/ requests by translating them into the server's own runs.
 * Handlers built by routes() parse the body, and webUiJob or webUiExtras turns it into settings or
 * a WebUiError, which webUiAnswer makes into the reply. A generation goes to runs_.submit and an
 * enlargement, as a graph of nodes, to runs_.submitGraph; their callbacks build the answer once
 * the outcome is known. The choices POST options stores (checkpoint, CLIP skip, VAE, live
 * previews) are members that later generations read, and the skip and interrupt routes set a flag
 * that progress reports.
 */
#include "server/WebUiApi.h"

#include "core/engine/HiresSettings.h"
#include "core/recipes/GenerationParameters.h"
#include "core/recipes/PngTextChunks.h"
#include "core/recipes/RunRecipe.h"
#include "core/request/RangePolicy.h"
#include "core/request/RequestPreparation.h"
#include "core/request/SamplingRanges.h"
#include "core/request/Seeds.h"
#include "core/shell/AppVersion.h"
#include "server/ComfyNodes.h"
#include "server/RequestBodies.h"

#include <StableDiffusion/ComputeDevices.h>
#include <StableDiffusion/ControlImage.h>

#include <QBuffer>
#include <QDateTime>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QRegularExpression>
#include <QUrlQuery>

#include <cmath>
#include <map>
#include <cstring>
#include <limits>

namespace Kavro::Server {
namespace WebUi {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Status = QHttpServerResponder::StatusCode;

// What one request may ask for: the pictures of all its batches.
constexpr int webUiMaximumPictures = 16;
// Both side limits are inclusive and apply to the requested width and height in webUiJob: 64
// passes and 63 is refused. Enlargements have a limit of their own, webUiMaximumExtrasSide.
constexpr int webUiMinimumSide = 64;
// Taken from the sampler's own table, so a change of the range there moves this limit and the text
// of the refusal with it.
constexpr int webUiMaximumSide = static_cast<int>(SamplingRanges::imageSide.maximum);

std::string webUiNumber(double value) { return QString::number(value, 'g', 6).toStdString(); }

// Builds the error body that refusals and failed runs share. The detail is sent twice, under
// "detail" and "errors", so a client reading either key finds the reason.
HttpReply webUiAnswer(const WebUiError& error)
{
    // The type follows from the status alone: 404 is an HTTPException, 422 a
    // RequestValidationError, and what remains, such as 413 for a large picture or 500 for a
    // failed run, a RuntimeError.
    const char* type = error.status == Status::NotFound ? "HTTPException" : error.status == Status::UnprocessableEntity ? "RequestValidationError" : "RuntimeError";
    return HttpReply::json({{"error", type}, {"detail", error.detail}, {"body", ""}, {"errors", error.detail}}, error.status);
}

// Makes the 422 refusal used throughout, with the field's name in front: invalid("width", "too
// small") reads "width: too small". The name should be the one the client sent, because nothing
// else in the answer points to the field.
WebUiError invalid(const std::string& field, const std::string& message)
{
    return {Status::UnprocessableEntity, field + ": " + message};
}

// What a run's refusal is about, in the web UI's fields.
std::string webUiField(const std::string& input)
{
    // Keys are the input names a refused run reports, values the request fields they were filled
    // from. "cfg" comes back as "cfg_scale", and a name with no entry passes through unchanged, so
    // a new input still gives a readable answer. Being static, the map is built once.
    static const std::map<std::string, std::string> fields{
        {"width", "width"}, {"height", "height"}, {"batch_size", "batch_size"}, {"text", "prompt"}, {"ckpt_name", "sd_model_checkpoint"},
        {"steps", "steps"}, {"cfg", "cfg_scale"}, {"sampler_name", "sampler_name"}, {"scheduler", "scheduler"}, {"seed", "seed"},
        {"denoise", "denoising_strength"}, {"image", "init_images"}, {"mask", "mask"}};
    const auto found = fields.find(input);
    return found == fields.end() ? input : found->second;
}

// The field of the web UI's request a ranged value comes from.
std::string webUiRangeField(RangedValue value, const std::string& clipSkipField)
{
    // The switch has no default, so a compiler that warns about unhandled enumerators points here
    // when RangedValue grows; until then such a value is reported as "body". Strength and hires
    // denoising share one field because the request carries both as denoising_strength. A LoRA's
    // weight is reported against the prompt.
    switch (value) {
    case RangedValue::steps: return "steps";
    case RangedValue::guidance: return "cfg_scale";
    case RangedValue::strength: return "denoising_strength";
    case RangedValue::imageCount: return "batch_size";
    // CLIP skip can arrive in three places: the stored options, override_settings or clip_skip.
    // The caller passes the name of the one it used.
    case RangedValue::clipSkip: return clipSkipField;
    case RangedValue::loraWeight: return "prompt";
    case RangedValue::controlNetWeight: return "controlnet.weight";
    case RangedValue::controlNetStart: return "controlnet.guidance_start";
    case RangedValue::controlNetEnd: return "controlnet.guidance_end";
    case RangedValue::maskBlur: return "mask_blur";
    case RangedValue::hiresScale: return "hr_scale";
    case RangedValue::hiresSteps: return "hr_second_pass_steps";
    case RangedValue::hiresDenoising: return "denoising_strength";
    }
    return "body";
}

// The bytes of the web UI's base64 picture, with or without a data: prefix; none when the text
// is no base64.
std::optional<QByteArray> base64Bytes(const std::string& encoded)
{
    QByteArray text = QByteArray::fromStdString(encoded).trimmed();
    if (text.startsWith("data:")) {
        // "data:image/png;base64,iVBO" keeps what follows the first comma. A prefix without a
        // comma leaves an empty text, which the check after decoding turns into no result.
        const auto comma = text.indexOf(',');
        text = comma < 0 ? QByteArray() : text.mid(comma + 1);
    }
    // The abort option matters: by default Qt skips characters outside the alphabet and returns
    // whatever bytes remain, so a damaged text would decode to other data instead of being
    // refused.
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    // Empty input decodes without an error, so success alone is not enough; zero bytes count as no
    // picture.
    if (!decoded || decoded.decoded.isEmpty())
        return std::nullopt;
    return *decoded;
}

// A base64 picture of the field `name`: invalid base64 or no picture is 422, a picture beyond the
// server's pixel bound 413, each naming the field.
std::variant<QImage, WebUiError> webUiImage(const std::string& encoded, const std::string& name, const PictureReader& read)
{
    const auto bytes = base64Bytes(encoded);
    if (!bytes)
        return invalid(name, "not valid base64");
    // The reader carries the pixel bound and reports a picture beyond it through tooLarge together
    // with its size, which the message quotes.
    const auto sent = read(*bytes);
    // Tested before the null image, so that a picture over the bound is answered with 413 and its
    // size rather than as an unreadable one. What is returned further down is therefore a non-null
    // image, which the size divisions in resizedAsWebUi and addExtrasNodes rely on.
    if (sent.tooLarge)
        return WebUiError{Status::PayloadTooLarge, name + ": the picture is " + std::to_string(sent.size.width()) + "x" +
                                                       std::to_string(sent.size.height()) + " pixels; at most " +
                                                       std::to_string(read.maximumPixels) + " pixels are taken"};
    if (sent.image.isNull())
        return invalid(name, "not a PNG, JPEG or WebP picture");
    return sent.image;
}

// The web UI's resize modes: 0 and 3 stretch, 1 covers and crops, 2 fits and fills the rest with
// the picture's stretched edges.
QImage resizedAsWebUi(const QImage& image, int mode, QSize size)
{
    // An image that already fits is returned as it is, in every mode, which avoids resampling it.
    if (image.size() == size)
        return image;
    if (mode != 1 && mode != 2)
        return image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Comparing the two aspect ratios tells where a fitted picture leaves room: a target wider in
    // proportion than the source leaves it at the left and right, otherwise above and below.
    const double ratio = double(size.width()) / size.height();
    const double sourceRatio = double(image.width()) / image.height();
    if (mode == 1) {
        // The picture is scaled until it covers the target, then the middle is cut out. A 1000x500
        // picture for 512x512 becomes 1024x512, and the copy starts at x = (1024 - 512) / 2 = 256.
        const auto covering = image.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        return covering.copy((covering.width() - size.width()) / 2, (covering.height() - size.height()) / 2, size.width(), size.height());
    }
    // Here the whole picture stays visible. 1000x500 for 512x512 is fitted to 512x256, so top is
    // 128 and left is 0. The canvas takes the fitted picture's format, which also lets a grey mask
    // go through this function and stay grey.
    const auto fitted = image.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage filled(size, fitted.format());
    const int left = (size.width() - fitted.width()) / 2;
    const int top = (size.height() - fitted.height()) / 2;
    QPainter painter(&filled);
    // The outermost column on each side is stretched over its bar. The right bar takes what the
    // left one and the picture leave, so an odd remainder is covered: a fitted width of 255 in 512
    // gives 128 columns on the left and 129 on the right.
    if (ratio > sourceRatio && left > 0) {
        painter.drawImage(QRect(0, 0, left, size.height()), fitted.copy(0, 0, 1, fitted.height()));
        painter.drawImage(QRect(left + fitted.width(), 0, size.width() - left - fitted.width(), size.height()),
                          fitted.copy(fitted.width() - 1, 0, 1, fitted.height()));
    } else if (top > 0) {
        // The same for rows. In the 512x256 example the first row is stretched over rows 0 to 127
        // and the last over rows 384 to 511.
        painter.drawImage(QRect(0, 0, size.width(), top), fitted.copy(0, 0, fitted.width(), 1));
        painter.drawImage(QRect(0, top + fitted.height(), size.width(), size.height() - top - fitted.height()),
                          fitted.copy(0, fitted.height() - 1, fitted.width(), 1));
    }
    painter.drawImage(left, top, fitted);
    // Ended by hand before the image is returned, because a QPainter should not still be active on
    // an image that is handed on.
    painter.end();
    return filled;
}

// The mask as the web UI reads it: a picture with transparency repaints what is opaque (its alpha,
// rounded to black or white); any other, its grey.
QImage webUiMask(const QImage& sent)
{
    // Having an alpha channel is not enough to read the mask from it. Many pictures carry one that
    // is opaque throughout, and reading that would make the whole mask white, so the scan looks
    // for at least one pixel below 255 and stops at the first. An opaque picture falls through to
    // its grey values.
    if (sent.hasAlphaChannel()) {
        // ARGB32 fixes the layout at one QRgb per pixel, which the casts of the scan lines below
        // depend on.
        const auto picture = sent.convertToFormat(QImage::Format_ARGB32);
        bool translucent = false;
        for (int y = 0; y < picture.height() && !translucent; ++y) {
            const auto* row = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
            for (int x = 0; x < picture.width() && !translucent; ++x)
                translucent = qAlpha(row[x]) < 255;
        }
        if (translucent) {
            QImage mask(picture.size(), QImage::Format_Grayscale8);
            for (int y = 0; y < picture.height(); ++y) {
                const auto* in = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
                auto* out = mask.scanLine(y);
                // Alpha 129 and above becomes white (255), 128 and below black (0), so no
                // half-covered values remain at this point. Smooth scaling in webUiJob can bring
                // greys back later.
                for (int x = 0; x < picture.width(); ++x)
                    out[x] = qAlpha(in[x]) > 128 ? 255 : 0;
            }
            return mask;
        }
    }
    return sent.convertToFormat(QImage::Format_Grayscale8);
}

// Encodes an image in memory and returns it as base64 text. The format is a Qt writer name and PNG
// unless given; the progress answer passes the client's preview format.
QByteArray pngBase64(const QImage& image, const char* format = "PNG")
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes.toBase64();
}

// The web UI's choices of live preview ("show_progress_type"): the tiny decoder where one was
// added for the model's family; the latent colours for its "Approx cheap".
const QStringList progressTypes{QStringLiteral("Full"), QStringLiteral("Approx NN"), QStringLiteral("Approx cheap"), QStringLiteral("TAESD")};

// Which formats can be written depends on the Qt image plugins present, so WebP in particular is
// asked for at run time. Qt lists the names in lower case and the comparison is exact, so the
// caller must pass "webp", not "WEBP".
bool writesImageFormat(const QString& format)
{
    return QImageWriter::supportedImageFormats().contains(format.toLatin1());
}

// A field of the body: absent or null takes `fallback`; another type is an error naming it.
template <class T>
std::optional<T> field(const json& body, const char* name, T fallback, std::optional<WebUiError>& error)
{
    // Presence is checked first because operator[] on a const JSON object must not be used with a
    // missing key.
    if (!body.contains(name) || body[name].is_null())
        return fallback;
    const auto& value = body[name];
    // bool has to be tested before the integral branch, since std::is_integral holds for bool as
    // well. Whole numbers count as flags, 0 as false and others as true, while texts such as
    // "true" are refused.
    if constexpr (std::is_same_v<T, bool>) {
        if (value.is_boolean())
            return value.get<bool>();
        if (value.is_number_integer())
            return value.get<std::int64_t>() != 0;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (value.is_string())
            return value.get<std::string>();
    } else if constexpr (std::is_integral_v<T>) {
        // The range is checked on the 64-bit value before it is narrowed, so 3000000000 for an int
        // field is an error and not a wrapped negative number.
        if (value.is_number_integer() && value.get<std::int64_t>() >= std::numeric_limits<T>::min() &&
            value.get<std::int64_t>() <= std::numeric_limits<T>::max())
            return static_cast<T>(value.get<std::int64_t>());
        // Clients that write whole numbers as floats are served: 20.0 is taken as 20, while 20.5
        // is an error because rounding it down changes it.
        if (value.is_number_float() && std::isfinite(value.get<double>()) && std::floor(value.get<double>()) == value.get<double>() &&
            value.get<double>() >= double(std::numeric_limits<T>::min()) && value.get<double>() <= double(std::numeric_limits<T>::max()))
            return static_cast<T>(value.get<double>());
    } else {
        if (value.is_number() && std::isfinite(value.get<double>()))
            return static_cast<T>(value.get<double>());
    }
    // The first error is kept and later ones do not replace it, so the answer names the earliest
    // bad field. The empty result lets callers continue with value_or and test `error` once after
    // a group of fields; a value read this way must not be relied on before that test.
    if (!error)
        error = invalid(name, "not a valid value");
    return std::nullopt;
}

// A name the web UI's clients give with its hash ("canny [a1b2c3d4]") or a file ending.
QString plainName(QString name)
{
    name = name.trimmed();
    static const QRegularExpression hash(QStringLiteral("\\s*\\[[0-9a-fA-F]+\\]$"));
    // The hash goes first because it stands behind the file ending: "canny.safetensors [a1b2c3d4]"
    // becomes "canny.safetensors" and then "canny". The brackets must hold hexadecimal digits
    // only, so "style [soft]" keeps its suffix.
    name.remove(hash);
    // The loop does not stop at a match, so endings are removed in this order when several are
    // stacked: "x.ckpt.safetensors" becomes "x", but "x.safetensors.ckpt" becomes "x.safetensors".
    for (const char* ending : {".safetensors", ".ckpt", ".pt", ".pth", ".bin"})
        if (name.endsWith(QLatin1String(ending), Qt::CaseInsensitive))
            name.chop(static_cast<int>(std::strlen(ending)));
    return name;
}

// Finds the catalogue's own spelling of a name a client gave, or nothing. Checkpoints, ControlNets
// and upscaler models are looked up this way, and callers go on with the returned name, not the
// one asked for.
std::optional<QString> installed(const QStringList& names, const QString& asked)
{
    // An exact match wins before names are simplified, so two files that differ only in their
    // ending can each be reached by their full name.
    if (names.contains(asked))
        return asked;
    const auto plain = plainName(asked);
    // Compared without hash and ending on both sides: "canny [a1b2c3d4]" finds
    // "canny.safetensors". Where several files share the plain name, the first in the catalogue's
    // order is taken. Letter case counts here.
    for (const auto& name : names)
        if (name == plain || plainName(name) == plain)
            return name;
    return std::nullopt;
}

// Collects one seed per picture for the answer's all_seeds, read from the parameters text stored
// with the picture.
std::vector<std::uint32_t> seedsIn(const std::vector<ApiRuns::Picture>& pictures, std::uint32_t first)
{
    std::vector<std::uint32_t> seeds;
    // "Seed:" must open the text or follow a space or comma, so a longer word that ends in it does
    // not match. From "Steps: 20, Seed: 42" it captures 42.
    static const QRegularExpression seed(QStringLiteral("(?:^|[\\s,])Seed: (\\d+)"));
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const auto match = seed.match(pictures[i].parameters);
        bool ok = false;
        const auto value = match.hasMatch() ? match.captured(1).toUInt(&ok) : 0u;
        // A picture without a readable seed, or with one beyond 32 bits, takes the run's first
        // seed plus its position: with first 100, the third picture gets 102. The result thus has
        // the same length as `pictures`, which generate() uses to size all_subseeds.
        seeds.push_back(ok ? value : first + static_cast<std::uint32_t>(i));
    }
    return seeds;
}

// Lists the samplers from the shared table under their web UI names; rows without such a name are
// left out.
ojson samplerList()
{
    ojson list = ojson::array();
    for (const auto& row : samplerTable) {
        if (row.webUI.empty())
            continue;
        ojson aliases = ojson::array();
        // The aliases are the table's other names for the sampler. The label is added when it
        // differs from the web UI name; the stored name is added when it differs from the label,
        // or when the label was not added. Each sampler so has at least one alias, and a stored
        // name equal to an added label is not listed twice.
        if (row.label != row.webUI)
            aliases.push_back(std::string(row.label));
        if (row.stored != row.label || row.label == row.webUI)
            aliases.push_back(std::string(row.stored));
        list.push_back({{"name", std::string(row.webUI)}, {"aliases", aliases}, {"options", ojson::object()}});
    }
    return list;
}

// Lists the noise schedules with "Automatic" first. That entry is written by hand because webUiJob
// treats it apart: it leaves the sampler's own spacing in place instead of looking one up.
ojson schedulerList()
{
    ojson list = ojson::array({{{"name", "automatic"}, {"label", "Automatic"}, {"aliases", nullptr}, {"default_rho", -1}, {"need_inner_model", false}}});
    for (const auto type : webUIScheduleOrder) {
        const auto label = QString::fromUtf8(type.data(), qsizetype(type.size()));
        // The web UI's names: "SGM Uniform" is sgm_uniform.
        const auto name = label.toLower().replace(QLatin1Char(' '), QLatin1Char('_'));
        list.push_back({{"name", name.toStdString()}, {"label", label.toStdString()}, {"aliases", nullptr}, {"default_rho", -1},
                        {"need_inner_model", false}});
    }
    return list;
}

}  // namespace
}  // namespace WebUi

using namespace WebUi;

// Gives other code the same simplification of names that the lookups here use, so that both agree
// on what counts as the same model.
QString webUiCheckpointName(const QString& title) { return plainName(title); }

// Reads CLIP skip from a JSON value; stored options, override_settings and clip_skip share it.
// `field` is only the name a refusal carries.
std::variant<int, WebUiError> webUiClipSkip(const nlohmann::json& value, const std::string& field)
{
    // Null and 0 both mean no skipping and give 1, the value webUiJob takes as a reason to leave
    // the job's own setting unset.
    if (value.is_null())
        return 1;
    const auto& range = SamplingRanges::clipSkip;
    if (value.is_number()) {
        const double asked = value.get<double>();
        if (asked == 0)
            return 1;
        // Whole floats pass, so 2.0 gives 2 while 2.5 is refused. true and "2" are not JSON
        // numbers and fall through to the refusal, which quotes the value as sent.
        if (asked == std::floor(asked) && range.contains(asked))
            return int(asked);
    }
    return invalid(field, "CLIP skip takes a whole number from " + std::to_string(int(range.minimum)) + " to " +
                              std::to_string(int(range.maximum)) + ", not " + value.dump());
}

// Resolves a VAE choice to one of three results that callers must keep apart: an empty optional
// for "Automatic", an optional holding an empty string for "None", and an optional holding the
// catalogue's name for a found VAE.
std::variant<std::optional<QString>, WebUiError> webUiVae(const nlohmann::json& value, const ServerCatalogue& catalogue,
                                                          const std::string& field)
{
    // A value that is no text becomes an empty string. That matches neither keyword, and the
    // isEmpty test in the loop keeps it from matching an entry with an empty file or name, so it
    // ends as not found.
    const QString asked = value.is_string() ? QString::fromStdString(value.get<std::string>()).trimmed() : QString();
    if (asked.compare(QLatin1String("Automatic"), Qt::CaseInsensitive) == 0)
        return std::optional<QString>();
    if (asked.compare(QLatin1String("None"), Qt::CaseInsensitive) == 0)
        return std::optional<QString>(QString());
    // Either the file's name or the display name will do, in any letter case, but the display name
    // is what the job gets. POST options turns it back into the file's name.
    for (const auto& vae : catalogue.vaes)
        if (!asked.isEmpty() && (vae.file.compare(asked, Qt::CaseInsensitive) == 0 || vae.name.compare(asked, Qt::CaseInsensitive) == 0))
            return std::optional<QString>(vae.name);
    return WebUiError{Status::NotFound, field + ": VAE '" + (value.is_string() ? value.get<std::string>() : value.dump()) +
                                            "' not found (GET /sdapi/v1/sd-vae lists those Kavro has)"};
}

// Turns a txt2img or img2img body into a finished job, or gives the first refusal. It reads shared
// choices through its parameters and stores nothing, so a refused request leaves no trace. The
// order matters in places: the starting image must be ready before the ControlNet units, which
// fall back on it, and the range check comes last because it needs the complete job.
std::variant<GenerationSettings, WebUiError> webUiJob(const nlohmann::json& body, bool imageToImage, const ServerCatalogue& catalogue,
                                                 const QString& checkpoint, std::uint32_t maxSeed, const PictureReader& pictures,
                                                 int clipSkip, const QString& vae)
{
    if (!body.is_object())
        return WebUiError{Status::UnprocessableEntity, "The body is not a JSON object"};
    std::optional<WebUiError> error;
    GenerationSettings job;

    QString model = checkpoint;
    // The options' CLIP skip unless the request names its own, in either of its clients' fields.
    int clipSkipAsked = clipSkip;
    std::string clipSkipField = "CLIP_stop_at_last_layers";
    // Reads CLIP skip and remembers the field it came from, so that a later refusal by the range
    // table names the same place. It runs for override_settings first and clip_skip second; when a
    // request has both, clip_skip decides.
    const auto takeClipSkip = [&](const json& value, const std::string& name) -> std::optional<WebUiError> {
        auto skip = webUiClipSkip(value, name);
        if (auto* refusal = std::get_if<WebUiError>(&skip))
            return *refusal;
        clipSkipAsked = std::get<int>(skip);
        clipSkipField = name;
        return std::nullopt;
    };
    // The options' VAE unless the request overrides it.
    json vaeAsked = vae.toStdString();
    // Overrides apply to this request alone: they replace the local copies, not the stored
    // options. A sd_model_checkpoint that is no text is passed over and the current checkpoint
    // stays.
    if (body.contains("override_settings") && body["override_settings"].is_object()) {
        const auto& overrides = body["override_settings"];
        if (overrides.contains("sd_vae"))
            vaeAsked = overrides["sd_vae"];
        if (overrides.contains("sd_model_checkpoint") && overrides["sd_model_checkpoint"].is_string())
            model = QString::fromStdString(overrides["sd_model_checkpoint"].get<std::string>());
        if (overrides.contains("CLIP_stop_at_last_layers"))
            if (auto refusal = takeClipSkip(overrides["CLIP_stop_at_last_layers"], "override_settings.CLIP_stop_at_last_layers"))
                return *refusal;
    }
    if (body.contains("clip_skip"))
        if (auto refusal = takeClipSkip(body["clip_skip"], "clip_skip"))
            return *refusal;
    // 1 is left unset rather than written, so the job tells "nothing asked" from a real skip.
    // generate() reports 1 again for an unset value.
    if (clipSkipAsked != 1)
        job.clipSkip = clipSkipAsked;
    {
        // The refusal names override_settings.sd_vae only when the request brought it. Otherwise
        // the stored option is at fault, for instance when its VAE has since left the catalogue.
        auto chosen = webUiVae(vaeAsked, catalogue, body.contains("override_settings") && body["override_settings"].contains("sd_vae")
                                                        ? "override_settings.sd_vae"
                                                        : "sd_vae");
        if (auto* refusal = std::get_if<WebUiError>(&chosen))
            return *refusal;
        job.vae = std::get<std::optional<QString>>(chosen);
    }
    // Asking for something that cannot be done is refused rather than ignored, so a client does
    // not take an untouched picture for a restored one. A false flag or an empty styles list asks
    // for nothing and passes.
    if (field<bool>(body, "restore_faces", false, error).value_or(false))
        return invalid("restore_faces", "Kavro has no face restorer (GET /sdapi/v1/face-restorers lists none)");
    if (body.contains("styles") && body["styles"].is_array() && !body["styles"].empty())
        return invalid("styles", "Kavro has no prompt styles (GET /sdapi/v1/prompt-styles lists none)");
    // An empty model name, which checkpoint() returns when the catalogue has none, normally ends
    // here as not found.
    const auto found = installed(catalogue.checkpoints, model);
    if (!found)
        return WebUiError{Status::NotFound, "Model not found: " + model.toStdString()};
    job.model = *found;

    // From here the fields are read in one go with the web UI's defaults standing in for bad
    // values, and `error` is tested after the last. The negative prompt is assigned even when
    // empty, which is what makes dereferencing it in the loop below valid.
    job.prompt = QString::fromStdString(field<std::string>(body, "prompt", "", error).value_or(""));
    job.negativePrompt = QString::fromStdString(field<std::string>(body, "negative_prompt", "", error).value_or(""));
    for (const auto& [name, text] : {std::pair{"prompt", &job.prompt}, {"negative_prompt", &*job.negativePrompt}})
        if (const auto refusal = promptLengthRefusal(QStringLiteral("the text"), *text))
            return invalid(name, refusal->toStdString());
    // The web UI's own defaults, not the model's: every value is set.
    const int steps = field<int>(body, "steps", 50, error).value_or(50);
    const double guidance = field<double>(body, "cfg_scale", 7.0, error).value_or(7.0);
    const int width = field<int>(body, "width", 512, error).value_or(512);
    const int height = field<int>(body, "height", 512, error).value_or(512);
    const int batchSize = field<int>(body, "batch_size", 1, error).value_or(1);
    const int iterations = field<int>(body, "n_iter", 1, error).value_or(1);
    const auto seed = field<std::int64_t>(body, "seed", -1, error).value_or(-1);
    // sampler_index is the second choice: it is read when sampler_name is absent, null or empty,
    // and "Euler" applies when both are missing.
    auto samplerText = field<std::string>(body, "sampler_name", "", error).value_or("");
    if (samplerText.empty())
        samplerText = field<std::string>(body, "sampler_index", "Euler", error).value_or("Euler");
    const auto scheduleText = field<std::string>(body, "scheduler", "Automatic", error).value_or("Automatic");
    if (error)
        return *error;

    // One message covers both sides and is reported under "width", even when the height is the one
    // out of bounds.
    if (width < webUiMinimumSide || height < webUiMinimumSide || width > webUiMaximumSide || height > webUiMaximumSide)
        return invalid("width", "each side must be from " + std::to_string(webUiMinimumSide) + " to " + std::to_string(webUiMaximumSide));
    job.steps = steps;
    job.guidanceScale = static_cast<float>(guidance);
    job.size = QSize(width, height);
    // Each factor is bounded before the two are multiplied, and || stops at the first failure, so
    // the product is at most 16 × 16 and cannot overflow. 4 × 4 = 16 passes; 5 × 4 = 20 is
    // refused.
    if (batchSize < 1 || iterations < 1 || batchSize > webUiMaximumPictures || iterations > webUiMaximumPictures ||
        batchSize * iterations > webUiMaximumPictures)
        return invalid("batch_size", "batch_size × n_iter must be from 1 to " + std::to_string(webUiMaximumPictures));
    // The web UI's batches of batch_size, one after another, take the seeds that follow.
    job.imageCount = batchSize * iterations;
    // Checked before the cast to an unsigned type below, where a negative value would turn into a
    // huge one. -1 itself asks for a random seed.
    if (seed < -1)
        return invalid("seed", "must be -1 (random) or a seed");
    job.seed = seed == -1 ? drawSeed(maxSeed)
                          : kavroSeed(static_cast<std::uint64_t>(seed), maxSeed);

    const auto sampler = QString::fromStdString(samplerText);
    const auto scheduler = schedulerForWebUISampler(sampler);
    if (!scheduler)
        return WebUiError{Status::NotFound, "Sampler not found: " + samplerText};
    job.scheduler = *scheduler;
    // A sampler's name may carry its schedule; if it does, that spacing is used, otherwise the
    // automatic one for the scheduler. An explicit "scheduler" other than Automatic overrides both
    // further down, so this assignment has to come first.
    job.spacing = spacingInSamplerName(sampler).value_or(webUIAutomaticSpacing(*scheduler));
    const auto schedule = QString::fromStdString(scheduleText);
    if (schedule.compare(QLatin1String("Automatic"), Qt::CaseInsensitive) != 0) {
        const auto spacing = spacingForWebUIScheduleType(schedule);
        if (!spacing)
            return WebUiError{Status::NotFound, "Scheduler not found: " + scheduleText};
        job.spacing = *spacing;
    }

    // The second pass belongs to txt2img; on img2img the flag is read and has no effect.
    if (field<bool>(body, "enable_hr", false, error).value_or(false) && !imageToImage) {
        HiresSettings hires;
        hires.upscale = field<double>(body, "hr_scale", 2.0, error).value_or(2.0);
        hires.steps = field<int>(body, "hr_second_pass_steps", 0, error).value_or(0);
        // The same request field means the second pass's strength here and the starting image's
        // strength for img2img, with different defaults: 0.7 here and 0.75 there.
        hires.denoisingStrength = field<double>(body, "denoising_strength", 0.7, error).value_or(0.7);
        hires.upscaler = QString::fromStdString(field<std::string>(body, "hr_upscaler", "Latent", error).value_or("Latent"));
        const int resizeX = field<int>(body, "hr_resize_x", 0, error).value_or(0);
        const int resizeY = field<int>(body, "hr_resize_y", 0, error).value_or(0);
        if (error)
            return *error;
        // One positive side is enough to set an explicit size; the other is then stored as 0, and
        // negative values become 0 too. With neither, the size stays unset and hr_scale applies.
        if (resizeX > 0 || resizeY > 0)
            hires.resize = QSize(std::max(0, resizeX), std::max(0, resizeY));
        // An empty name or "None" falls back to the latent upscaler, so the lookup that follows
        // sees a real name. Upscaler models from the catalogue must be spelled exactly as listed
        // there.
        if (hires.upscaler.isEmpty() || hires.upscaler == QLatin1String("None"))
            hires.upscaler = QStringLiteral("Latent");
        if (!isKnownHiresUpscaler(hires.upscaler) && !catalogue.upscaleModels.contains(hires.upscaler))
            return WebUiError{Status::NotFound, "Upscaler not found: " + hires.upscaler.toStdString()};
        job.hires = hires;
    }

    if (imageToImage) {
        // The conditions run from left to right and each protects the next, so element 0 is
        // touched only in a non-empty array. A missing image is 404, unlike the 422 for one that
        // cannot be decoded.
        if (!body.contains("init_images") || !body["init_images"].is_array() || body["init_images"].empty() || !body["init_images"][0].is_string())
            return WebUiError{Status::NotFound, "Init image not found"};
        // One starting image: the web UI's batches all start from the first.
        auto starting = webUiImage(body["init_images"][0].get<std::string>(), "init_images", pictures);
        if (auto* refusal = std::get_if<WebUiError>(&starting))
            return *refusal;
        // The picture is kept at the size it was sent, because the mask further down is matched to
        // that size and not to the resized one.
        const QImage sent = std::get<QImage>(starting);
        const int resizeMode = field<int>(body, "resize_mode", 0, error).value_or(0);
        if (error)
            return *error;
        if (resizeMode < 0 || resizeMode > 3)
            return invalid("resize_mode", "must be from 0 to 3 (Just resize, Crop and resize, Resize and fill, Just resize (latent upscale))");
        // The web UI fits the starting image to the run's size, as its resize mode says.
        job.startingImage = resizedAsWebUi(sent.convertToFormat(QImage::Format_RGB32), resizeMode, QSize(width, height));
        const double strength = field<double>(body, "denoising_strength", 0.75, error).value_or(0.75);
        if (error)
            return *error;
        // 0 is refused because nothing would be repainted; 1 is allowed.
        if (!(strength > 0 && strength <= 1))
            return invalid("denoising_strength", "must be above 0 and at most 1");
        // The web UI runs int(strength × steps) + 1 of its steps: the strength that runs as many.
        job.strength = webUiImageToImageStrength(steps, static_cast<float>(strength));
        // An empty mask text counts as no mask, so clients may send the field unconditionally. The
        // fields about the mask are read only inside this block.
        if (body.contains("mask") && body["mask"].is_string() && !body["mask"].get<std::string>().empty()) {
            auto decoded = webUiImage(body["mask"].get<std::string>(), "mask", pictures);
            if (auto* refusal = std::get_if<WebUiError>(&decoded))
                return *refusal;
            // A mask of another size is first laid over the whole starting image, then fitted with it.
            auto mask = webUiMask(std::get<QImage>(decoded));
            // Mask and picture must go through the same geometry or the repainted area would
            // shift. With a 1000x500 picture, a 500x250 mask and a 512x512 run in mode 1, the mask
            // becomes 1000x500, then 1024x512, and loses the same 256 columns on each side as the
            // picture.
            if (mask.size() != sent.size())
                mask = mask.scaled(sent.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            mask = resizedAsWebUi(mask, resizeMode, QSize(width, height));
            // Inverted after fitting, so the stretched edges of mode 2 are inverted along with the
            // rest. Numbers other than 0 count as a yes.
            if (field<int>(body, "inpainting_mask_invert", 0, error).value_or(0) != 0)
                mask.invertPixels();
            job.maskImage = mask;
            job.maskBlur = field<int>(body, "mask_blur", 4, error).value_or(4);
            job.onlyMasked = field<bool>(body, "inpaint_full_res", true, error).value_or(true);
            const int fill = field<int>(body, "inpainting_fill", 1, error).value_or(1);
            if (error)
                return *error;
            // The web UI's four fills are taken, and Kavro repaints each from the picture that is
            // there (its "original"): clients send the web UI's default, 0, without asking for it.
            if (fill < 0 || fill > 3)
                return invalid("inpainting_fill", "must be from 0 to 3");
        }
    }

    if (body.contains("alwayson_scripts") && body["alwayson_scripts"].is_object()) {
        // ControlNet is the one script that is known, matched in any letter case. Another name is
        // refused even if its args are empty, as silently dropping it would give a picture without
        // the effect the client expects.
        for (const auto& [script, value] : body["alwayson_scripts"].items()) {
            if (QString::fromStdString(script).compare(QLatin1String("controlnet"), Qt::CaseInsensitive) != 0)
                return WebUiError{Status::UnprocessableEntity, "always on script " + script + " not found"};
            if (!value.is_object() || !value.contains("args"))
                continue;
            if (!value["args"].is_array())
                return invalid("controlnet", "args must be a list of units");
            for (const auto& unit : value["args"]) {
                if (!unit.is_object())
                    return invalid("controlnet", "each unit is an object");
                // Disabled units and units without a model are skipped before their picture is
                // decoded, so clients can send their empty slots along.
                if (!field<bool>(unit, "enabled", true, error).value_or(true))
                    continue;
                const auto modelName = QString::fromStdString(field<std::string>(unit, "model", "", error).value_or(""));
                if (modelName.isEmpty() || modelName == QLatin1String("None"))
                    continue;
                const auto controlNet = installed(catalogue.controlNets, modelName);
                if (!controlNet)
                    return WebUiError{Status::NotFound, "ControlNet model not found: " + modelName.toStdString()};
                // The picture may come under "image" or "input_image"; the second is read when the
                // first is missing or empty.
                std::string encoded = field<std::string>(unit, "image", "", error).value_or("");
                if (encoded.empty())
                    encoded = field<std::string>(unit, "input_image", "", error).value_or("");
                ControlNetUse use;
                use.name = *controlNet;
                // Without a picture of its own the unit uses the starting image, already fitted to
                // the run's size. On txt2img that is a null image, so a unit that brought none is
                // refused by the isNull check below.
                use.image = job.startingImage;
                if (!encoded.empty()) {
                    auto decoded = webUiImage(encoded, "controlnet.image", pictures);
                    if (auto* refusal = std::get_if<WebUiError>(&decoded))
                        return *refusal;
                    use.image = std::get<QImage>(decoded);
                }
                // The extension's own defaults, not the ones the app keeps for this ControlNet.
                const double weight = field<double>(unit, "weight", 1.0, error).value_or(1.0);
                const double start = field<double>(unit, "guidance_start", 0.0, error).value_or(0.0);
                const double end = field<double>(unit, "guidance_end", 1.0, error).value_or(1.0);
                const auto module = field<std::string>(unit, "module", "", error).value_or("");
                if (error)
                    return *error;
                // An absent or empty module leaves the preprocessor unset. A name is looked up,
                // and one that is not known is refused as not found.
                if (!module.empty()) {
                    use.preprocessor = StableDiffusion::controlPreprocessorNamed(module);
                    if (!use.preprocessor)
                        return WebUiError{Status::NotFound, "Preprocessor not found: " + module};
                }
                if (unit.contains("resize_mode") && !unit["resize_mode"].is_null()) {
                    // By name, or by its place in the web UI's list.
                    const auto& mode = unit["resize_mode"];
                    // The order of this list is the meaning of the numbers 0, 1 and 2: a unit's
                    // resize_mode of 1 picks cropAndResize. Reordering it would change what
                    // clients get. These numbers are not those of the request's own resize_mode,
                    // where 0 stretches the picture.
                    const auto modes = {StableDiffusion::ControlImageResizeMode::justResize, StableDiffusion::ControlImageResizeMode::cropAndResize,
                                        StableDiffusion::ControlImageResizeMode::resizeAndFill};
                    if (mode.is_string())
                        use.resizeMode = StableDiffusion::controlImageResizeModeNamed(mode.get<std::string>());
                    else if (mode.is_number_integer() && mode.get<std::int64_t>() >= 0 && mode.get<std::int64_t>() < 3)
                        use.resizeMode = *(modes.begin() + mode.get<std::int64_t>());
                    if (!use.resizeMode)
                        return invalid("resize_mode", "must be Just Resize, Crop and Resize or Resize and Fill (0, 1 or 2)");
                }
                // Tested before the conversion, which would only turn a null image into another
                // null image and let the unit through without a picture.
                if (use.image.isNull())
                    return invalid("controlnet", "a unit needs an image");
                use.weight = weight;
                use.guidanceStart = start;
                use.guidanceEnd = end;
                use.image = use.image.convertToFormat(QImage::Format_RGB32);
                job.controlNets.push_back(std::move(use));
            }
        }
    }
    // Every range is the table's, judged as the web UI's validator would: refused, naming the field.
    try {
        // With the refuse policy a value outside its range is reported by throwing OutOfRange, so
        // steps, guidance, weights and the like need no checks above. The model's defaults are
        // passed along, so job.model has to be set by now.
        judgeSettings(job, catalogue.defaultsFor(job.model), RangePolicy::refuse);
    } catch (const OutOfRange& refusal) {
        // The exception carries the value's kind and its range, which become a message naming the
        // client's own field and both limits.
        return invalid(webUiRangeField(refusal.value, clipSkipField),
                       "must be from " + webUiNumber(refusal.range.minimum) + " to " + webUiNumber(refusal.range.maximum));
    }
    return job;
}

// Reads the settings that an enlargement applies to each of its pictures. The pictures themselves
// are left to enlarge(), because the final size depends on each one.
std::variant<WebUiExtras, WebUiError> webUiExtras(const nlohmann::json& body, const ServerCatalogue& catalogue)
{
    if (!body.is_object())
        return WebUiError{Status::UnprocessableEntity, "The body is not a JSON object"};
    std::optional<WebUiError> error;
    WebUiExtras extras;
    extras.resizeMode = field<int>(body, "resize_mode", 0, error).value_or(0);
    extras.resize = field<double>(body, "upscaling_resize", 2.0, error).value_or(2.0);
    extras.size = QSize(field<int>(body, "upscaling_resize_w", 512, error).value_or(512),
                        field<int>(body, "upscaling_resize_h", 512, error).value_or(512));
    extras.crop = field<bool>(body, "upscaling_crop", true, error).value_or(true);
    const auto first = QString::fromStdString(field<std::string>(body, "upscaler_1", "None", error).value_or("None")).trimmed();
    const auto second = QString::fromStdString(field<std::string>(body, "upscaler_2", "None", error).value_or("None")).trimmed();
    const double secondVisibility = field<double>(body, "extras_upscaler_2_visibility", 0.0, error).value_or(0);
    const double gfpgan = field<double>(body, "gfpgan_visibility", 0.0, error).value_or(0);
    const double codeformer = field<double>(body, "codeformer_visibility", 0.0, error).value_or(0);
    if (error)
        return *error;
    if (extras.resizeMode != 0 && extras.resizeMode != 1)
        return invalid("resize_mode", "must be 0 (scale by) or 1 (scale to)");
    // Only the fields of the chosen mode are judged: a factor of 0 does not matter when scaling to
    // a size, nor does a small target when scaling by a factor. The limit of 8 is on the factor as
    // sent; addExtrasNodes checks the resulting sides.
    if (extras.resizeMode == 0 && !(extras.resize > 0 && extras.resize <= 8))
        return invalid("upscaling_resize", "must be above 0 and at most 8");
    if (extras.resizeMode == 1 && (extras.size.width() < 8 || extras.size.height() < 8 || extras.size.width() > webUiMaximumExtrasSide ||
                                   extras.size.height() > webUiMaximumExtrasSide))
        return invalid("upscaling_resize_w", "each side must be from 8 to " + std::to_string(webUiMaximumExtrasSide));
    // Face restoring is refused when its visibility is above 0. Clients that send these fields at
    // 0 are served normally.
    if (gfpgan > 0 || codeformer > 0)
        return invalid(gfpgan > 0 ? "gfpgan_visibility" : "codeformer_visibility", "Kavro restores no faces");
    // A second upscaler matters only if it is named and visible, so one named at visibility 0 is
    // ignored.
    if (secondVisibility > 0 && !second.isEmpty() && second != QLatin1String("None"))
        return invalid("extras_upscaler_2_visibility", "Kavro blends no second upscaler");

    // The web UI's plain resizes, else an upscaler model under any name its clients give it.
    if (first.isEmpty() || first == QLatin1String("None") || first == QLatin1String("Lanczos")) {
        extras.method = "lanczos";
    } else if (first == QLatin1String("Nearest")) {
        extras.method = "nearest-exact";
    } else {
        // Even with a model, a plain resize to the exact target follows its passes, and this is
        // the method it uses.
        extras.method = "lanczos";
        // The catalogue is asked first, so an installed model wins over the bundled one that goes
        // by the same name. A bundled model is still looked up in the catalogue, and when it is
        // not there the answer is 404.
        auto model = installed(catalogue.upscaleModels, first);
        if (!model)
            if (const auto bundled = bundledUpscalerNamed(first)) {
                const auto name = *bundled == UpscalerModel::general ? QStringLiteral("Real-ESRGAN") : QStringLiteral("Real-ESRGAN (Anime)");
                if (catalogue.upscaleModels.contains(name))
                    model = name;
            }
        if (!model)
            return WebUiError{Status::NotFound, "Upscaler not found: " + first.toStdString()};
        const auto index = catalogue.upscaleModels.indexOf(*model);
        // The list of files runs parallel to the list of names, so both must keep the same order.
        // Where it is shorter, the name stands in for the file.
        extras.model = index < catalogue.upscaleModelFiles.size() ? catalogue.upscaleModelFiles[index] : *model;
        const auto scale = catalogue.upscaleModelScales.find(*model);
        // A model whose scale is not recorded counts as 4 times, the same assumption the upscalers
        // route lists. addExtrasNodes uses it to work out when to stop.
        extras.modelScale = scale == catalogue.upscaleModelScales.end() ? 4 : scale->second;
    }
    return extras;
}

// Adds one picture's chain to the graph: load, passes of the model, resize, perhaps a crop, and
// the output. `prefix` must differ for each picture, or its nodes would overwrite another's. The
// sizes are worked out and refused before the first node is added, so a refusal leaves the graph
// untouched. `size` must have no zero side, since the factor is found by dividing by it.
std::optional<WebUiError> addExtrasNodes(nlohmann::json& graph, const WebUiExtras& extras, const QString& input, QSize size,
                                         const std::string& prefix, bool keep)
{
    // The web UI's target: the picture times the factor (or covering the size asked), each side
    // taken down to a multiple of 8; an upscaler model runs while the picture is smaller, at most
    // three times, and the result is resized to the target.
    const double factor = extras.resizeMode == 1 ? std::max(double(extras.size.width()) / size.width(),
                                                            double(extras.size.height()) / size.height())
                                                 : extras.resize;
    // 333x250 at factor 2 is 666x500, taken down to 664x496. The upper bound keeps the cast to int
    // within range, and a side outside the limits gives 0, which the next check refuses.
    const auto onGrid = [](double side) { return side >= 8 && side < 1e9 ? static_cast<int>(std::floor(side)) / 8 * 8 : 0; };
    const int width = onGrid(size.width() * factor), height = onGrid(size.height() * factor);
    const std::string field = extras.resizeMode == 1 ? "upscaling_resize_w" : "upscaling_resize";
    if (width < 8 || height < 8)
        return invalid(field, "the result would be smaller than 8 pixels");
    if (width > webUiMaximumExtrasSide || height > webUiMaximumExtrasSide)
        return invalid(field, "the result would be " + std::to_string(width) + "x" + std::to_string(height) + "; each side is at most " +
                                  std::to_string(webUiMaximumExtrasSide));
    const auto node = [&](const std::string& id) { return prefix + id; };
    graph[node("load")] = {{"class_type", "LoadImage"}, {"inputs", {{"image", input.toStdString()}}}};
    std::string last = node("load");
    if (!extras.model.isEmpty()) {
        graph[node("model")] = {{"class_type", "UpscaleModelLoader"}, {"inputs", {{"model_name", extras.model.toStdString()}}}};
        std::int64_t w = size.width(), h = size.height();
        // The loop follows the growing size in numbers, since the pictures exist only when the
        // graph runs. With a 4 times model, 100x100 at factor 8 needs two passes, 400 and then
        // 1600, and is resized to 800. At factor 1 the size is already reached, so the extra
        // condition lets the model run once; below 1 no pass is added.
        for (int pass = 0; pass < 3 && (w < width || h < height || (pass == 0 && factor == 1)); ++pass) {
            const std::string id = node("upscaled" + std::to_string(pass));
            graph[id] = {{"class_type", "ImageUpscaleWithModel"},
                         {"inputs", {{"upscale_model", {node("model"), 0}}, {"image", {last, 0}}}}};
            last = id;
            w *= extras.modelScale;
            h *= extras.modelScale;
        }
    }
    // Stretches to the computed size without cropping, bringing down a pass that went too far or
    // up a chain that stopped after three.
    graph[node("scaled")] = {{"class_type", "ImageScale"},
                             {"inputs", {{"image", {last, 0}}, {"upscale_method", extras.method}, {"width", width}, {"height", height},
                                         {"crop", "disabled"}}}};
    last = node("scaled");
    // Needed when the covering size differs from the one asked: 1024x512 for 512x512 is cropped
    // around the centre. It also makes up for the multiples of 8, so a side asked as 510 comes out
    // as 510. Without upscaling_crop the covering size is kept.
    if (extras.resizeMode == 1 && extras.crop && QSize(width, height) != extras.size) {
        graph[node("cropped")] = {{"class_type", "ImageScale"},
                                  {"inputs", {{"image", {last, 0}}, {"upscale_method", extras.method}, {"width", extras.size.width()},
                                              {"height", extras.size.height()}, {"crop", "center"}}}};
        last = node("cropped");
    }
    // The nodes differ in purpose: SaveImage keeps the result under a file name prefix,
    // PreviewImage is for results that are only handed back. enlarge() asks for the second.
    if (keep)
        graph[node("save")] = {{"class_type", "SaveImage"}, {"inputs", {{"images", {last, 0}}, {"filename_prefix", "Kavro-extras"}}}};
    else
        graph[node("save")] = {{"class_type", "PreviewImage"}, {"inputs", {{"images", {last, 0}}}}};
    return std::nullopt;
}

// Gives the model a request uses when it names none. The stored choice is checked against the
// current catalogue on each call, so a model that has been removed gives way to the first one
// listed without the choice being forgotten. With no models the name is empty.
QString WebUiApi::checkpoint() const
{
    const auto names = backend_.catalogue().checkpoints;
    if (!checkpoint_.isEmpty() && names.contains(checkpoint_))
        return checkpoint_;
    return names.isEmpty() ? QString() : names.front();
}

// Builds the route table. The handlers capture `this` and run after this method has returned, so
// the object must outlive the routes. They share its members: what POST options stores shows in
// GET options and steers generate().
std::vector<HttpRoute> WebUiApi::routes()
{
    using Method = HttpRoute::Method;
    using Handler = std::function<void(const QHttpServerRequest& request, const Respond& respond)>;
    std::vector<HttpRoute> routes;
    // Puts the common prefix before the path and hides the route's second argument, which these
    // handlers do not need. The handler is moved into the stored lambda because the local one ends
    // with this call.
    const auto add = [&](Method method, const char* path, Handler handler) {
        routes.push_back({method, QStringLiteral("/sdapi/v1/") + QLatin1String(path), {},
                          [handler = std::move(handler)](const QHttpServerRequest& request, const QString&, Respond respond) {
                              handler(request, respond);
                          }});
    };
    const auto body = [](const QHttpServerRequest& request) { return parsedJson(request.body()); };
    const auto badBody = [](const Respond& respond) { respond(webUiAnswer({Status::UnprocessableEntity, "The body is not JSON"})); };
    // A handler factory for both generation routes, which differ only in the flag. The helper
    // lambdas are captured by value, since references to locals of routes() would dangle once a
    // request arrives.
    const auto generation = [this, body, badBody](bool imageToImage) {
        return [this, body, badBody, imageToImage](const QHttpServerRequest& request, const Respond& respond) {
            const auto parsed = body(request);
            if (!parsed)
                badBody(respond);
            else
                generate(*parsed, imageToImage, respond);
        };
    };
    add(Method::post, "txt2img", generation(false));
    add(Method::post, "img2img", generation(true));
    const auto enlargement = [this, body, badBody](bool batch) {
        return [this, body, badBody, batch](const QHttpServerRequest& request, const Respond& respond) {
            const auto parsed = body(request);
            if (!parsed)
                badBody(respond);
            else
                enlarge(*parsed, batch, respond);
        };
    };
    add(Method::post, "extra-single-image", enlargement(false));
    add(Method::post, "extra-batch-images", enlargement(true));
    add(Method::get, "sd-models", [this](const QHttpServerRequest&, const Respond& respond) {
        const auto catalogue = backend_.catalogue();
        ojson list = ojson::array();
        for (const auto& name : catalogue.checkpoints)
            list.push_back({{"title", name.toStdString()}, {"model_name", name.toStdString()}, {"hash", nullptr}, {"sha256", nullptr},
                            {"filename", name.toStdString()}, {"config", nullptr}});
        respond(HttpReply::json(list));
    });
    add(Method::get, "samplers", [this](const QHttpServerRequest&, const Respond& respond) {
        respond(HttpReply::json(samplerList()));
    });
    add(Method::get, "schedulers", [this](const QHttpServerRequest&, const Respond& respond) {
        respond(HttpReply::json(schedulerList()));
    });
    add(Method::get, "loras", [this](const QHttpServerRequest&, const Respond& respond) {
        const auto catalogue = backend_.catalogue();
        ojson list = ojson::array();
        for (const auto& name : catalogue.loras)
            list.push_back({{"name", name.toStdString()}, {"alias", name.toStdString()}, {"path", name.toStdString()}, {"metadata", ojson::object()}});
        respond(HttpReply::json(list));
    });
    add(Method::get, "upscalers", [this](const QHttpServerRequest&, const Respond& respond) {
        const auto catalogue = backend_.catalogue();
        ojson list = ojson::array();
        // These two names are listed ahead of the catalogue's, and the contains test keeps one
        // that is in both from appearing twice. Scales missing from the catalogue are given as 4,
        // matching webUiExtras.
        QStringList names{QStringLiteral("R-ESRGAN 4x+"), QStringLiteral("R-ESRGAN 4x+ Anime6B")};
        for (const auto& name : catalogue.upscaleModels)
            if (!names.contains(name))
                names.push_back(name);
        for (const auto& name : names) {
            const auto scale = catalogue.upscaleModelScales.find(name);
            list.push_back({{"name", name.toStdString()}, {"model_name", name.toStdString()}, {"model_path", nullptr}, {"model_url", nullptr},
                            {"scale", scale == catalogue.upscaleModelScales.end() ? 4 : scale->second}});
        }
        respond(HttpReply::json(list));
    });
    add(Method::get, "latent-upscale-modes", [this](const QHttpServerRequest&, const Respond& respond) {
        respond(HttpReply::json(ojson::array({{{"name", "Latent"}}, {{"name", "Latent (nearest)"}}, {{"name", "Latent (nearest-exact)"}}})));
    });
    add(Method::get, "embeddings", [this](const QHttpServerRequest&, const Respond& respond) {
        const auto catalogue = backend_.catalogue();
        ojson loaded = ojson::object();
        // Clients look embeddings up by name, so they are the keys of an object; the details the
        // web UI would give are sent as null.
        for (const auto& name : catalogue.embeddings)
            loaded[name.toStdString()] = {{"step", nullptr}, {"sd_checkpoint", nullptr}, {"sd_checkpoint_name", nullptr}, {"shape", nullptr}, {"vectors", nullptr}};
        respond(HttpReply::json({{"loaded", loaded}, {"skipped", ojson::object()}}));
    });
    add(Method::get, "options", [this](const QHttpServerRequest&, const Respond& respond) {
        respond(HttpReply::json({{"sd_model_checkpoint", checkpoint().toStdString()}, {"sd_checkpoint_hash", nullptr}, {"samples_format", "png"},
                                  {"CLIP_stop_at_last_layers", clipSkip_}, {"sd_vae", vae_.toStdString()},
                                  {"live_previews_enable", livePreviews_.value_or(false)}, {"show_progress_type", progressType_.toStdString()},
                                  {"live_previews_image_format", previewFormat_.toStdString()}}));
    });
    // Applies the options it knows and leaves those the request does not mention as they were.
    // Each is checked before it is stored.
    add(Method::post, "options", [this, body, badBody](const QHttpServerRequest& request, const Respond& respond) {
        const auto catalogue = backend_.catalogue();
        const auto parsed = body(request);
        if (!parsed || !parsed->is_object()) {
            badBody(respond);
            return;
        }
        if (parsed->contains("sd_model_checkpoint")) {
            const auto& value = (*parsed)["sd_model_checkpoint"];
            const auto asked = value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
            // The catalogue's spelling is stored, not the client's, because checkpoint() later
            // looks for an exact match. A value that is no text becomes an empty name and is
            // normally not found.
            const auto found = installed(catalogue.checkpoints, asked);
            if (!found) {
                respond(webUiAnswer({Status::NotFound, "model '" + asked.toStdString() + "' not found"}));
                return;
            }
            checkpoint_ = *found;
        }
        if (parsed->contains("CLIP_stop_at_last_layers")) {
            auto skip = webUiClipSkip((*parsed)["CLIP_stop_at_last_layers"], "CLIP_stop_at_last_layers");
            if (auto* refusal = std::get_if<WebUiError>(&skip)) {
                respond(webUiAnswer(*refusal));
                return;
            }
            clipSkip_ = std::get<int>(skip);
        }
        if (parsed->contains("sd_vae")) {
            const auto& value = (*parsed)["sd_vae"];
            auto chosen = webUiVae(value, catalogue, "sd_vae");
            if (auto* refusal = std::get_if<WebUiError>(&chosen)) {
                respond(webUiAnswer(*refusal));
                return;
            }
            // Kept as the web UI spells it, so GET /options gives back what was set.
            const auto& named = std::get<std::optional<QString>>(chosen);
            // webUiJob passes this text back through webUiVae for later requests, so it has to be
            // a spelling that function takes: either keyword or a file's name. The lambda finds
            // the file belonging to the display name that webUiVae returned.
            vae_ = !named ? QStringLiteral("Automatic") : named->isEmpty() ? QStringLiteral("None") : [&] {
                for (const auto& each : catalogue.vaes)
                    if (each.name == *named)
                        return each.file;
                return *named;
            }();
        }
        // The live previews: checked whole before any is taken.
        std::optional<bool> enable;
        std::optional<QString> type, format;
        if (parsed->contains("live_previews_enable")) {
            if (!(*parsed)["live_previews_enable"].is_boolean()) {
                respond(webUiAnswer({Status::UnprocessableEntity, "live_previews_enable must be true or false"}));
                return;
            }
            enable = (*parsed)["live_previews_enable"].get<bool>();
        }
        if (parsed->contains("show_progress_type")) {
            const auto& value = (*parsed)["show_progress_type"];
            type = value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
            // The names are compared exactly, letter case included, because generate() later
            // compares the stored text with "Approx cheap".
            if (!progressTypes.contains(*type)) {
                respond(webUiAnswer({Status::UnprocessableEntity, "show_progress_type must be one of " + progressTypes.join(QStringLiteral(", ")).toStdString()}));
                return;
            }
        }
        if (parsed->contains("live_previews_image_format")) {
            const auto& value = (*parsed)["live_previews_image_format"];
            // Lowered first, so "PNG" is taken too and the stored name is in the form
            // writesImageFormat expects. WebP passes only where Qt can write it, and the refusal
            // mentions it under the same condition.
            format = value.is_string() ? QString::fromStdString(value.get<std::string>()).toLower() : QString();
            if ((*format != QLatin1String("png") && *format != QLatin1String("jpeg") && *format != QLatin1String("webp"))
                || !writesImageFormat(*format)) {
                respond(webUiAnswer({Status::UnprocessableEntity, "live_previews_image_format must be png or jpeg"
                                                                      + std::string(writesImageFormat("webp") ? " or webp" : "")}));
                return;
            }
        }
        if (enable)
            livePreviews_ = enable;
        if (type) {
            progressType_ = *type;
            // Choosing how previews are drawn turns them on if nothing was decided before. The
            // explicit switch is applied first, so a false in the same request or an earlier one
            // stays in force.
            livePreviews_ = livePreviews_.value_or(true);
        }
        if (format)
            previewFormat_ = *format;
        // Other options are the web UI's own; Kavro keeps its settings in the app.
        respond(HttpReply::json(nullptr));
    });
    add(Method::get, "progress", [this](const QHttpServerRequest& request, const Respond& respond) {
        const auto progress = runs_.progress();
        const bool skipImage = QUrlQuery(request.url()).queryItemValue(QStringLiteral("skip_current_image")) == QLatin1String("true");
        // The share is 0 while nothing runs or the step count is not known yet, which avoids
        // dividing by zero, and is held at 1 if the steps reported run past the total.
        const double share = progress.running && progress.steps > 0 ? std::min(1.0, double(progress.step) / progress.steps) : 0.0;
        // As the web UI estimates it: the time so far, stretched over what is left.
        const double eta = share > 0 ? progress.secondsRunning / share - progress.secondsRunning : 0.0;
        // A skipped run is reported as skipped and interrupted at once, since both end it the same
        // way. skipping_ keeps its value after the run, so it counts only together with
        // `stopping`.
        ojson state = {{"skipped", progress.stopping && skipping_},
                       {"interrupted", progress.stopping},
                       {"stopping_generation", false},
                       {"job", progress.running ? "kavro" : ""},
                       {"job_count", (progress.running ? 1 : 0) + progress.waiting},
                       {"job_timestamp", "0"},
                       {"job_no", 0},
                       {"sampling_step", progress.step},
                       {"sampling_steps", progress.steps}};
        // The preview is encoded only when a client wants it and one exists, so frequent polling
        // with skip_current_image=true stays cheap. The temporary holding the format's name lives
        // until the whole expression is done, so the pointer passed on stays valid.
        respond(HttpReply::json({{"progress", share},
                                  {"eta_relative", eta},
                                  {"state", state},
                                  {"current_image", !skipImage && progress.running && !progress.preview.isNull()
                                                        ? ojson(pngBase64(progress.preview, previewFormat_.toUpper().toLatin1().constData()).toStdString())
                                                        : ojson(nullptr)},
                                  {"textinfo", nullptr}}));
    });
    add(Method::post, "interrupt", [this](const QHttpServerRequest&, const Respond& respond) {
        // Kavro's run is one batch: skipping its picture ends it as an interrupt does, with the
        // pictures finished before.
        skipping_ = false;
        runs_.interruptRunning();
        respond(HttpReply::json(ojson::object()));
    });
    add(Method::post, "skip", [this](const QHttpServerRequest&, const Respond& respond) {
        // Kavro's run is one batch: skipping its picture ends it as an interrupt does, with the
        // pictures finished before.
        skipping_ = true;
        runs_.interruptRunning();
        respond(HttpReply::json(ojson::object()));
    });
    add(Method::get, "sd-vae", [this](const QHttpServerRequest&, const Respond& respond) {
        // As the web UI lists them: by the file's name, which "sd_vae" takes.
        ojson list = ojson::array();
        for (const auto& vae : backend_.catalogue().vaes)
            list.push_back({{"model_name", vae.file.toStdString()}, {"filename", vae.file.toStdString()}});
        respond(HttpReply::json(list));
    });
    // Kavro has none of these.
    add(Method::get, "face-restorers", [this](const QHttpServerRequest&, const Respond& respond) {
        respond(HttpReply::json(ojson::array()));
    });
    add(Method::get, "hypernetworks", [this](const QHttpServerRequest&, const Respond& respond) {
        respond(HttpReply::json(ojson::array()));
    });
    add(Method::get, "prompt-styles", [this](const QHttpServerRequest&, const Respond& respond) {
        respond(HttpReply::json(ojson::array()));
    });
    add(Method::get, "scripts", [this](const QHttpServerRequest&, const Respond& respond) {
        // The one script Kavro runs: ControlNet units in alwayson_scripts.
        respond(HttpReply::json({{"txt2img", {"controlnet"}}, {"img2img", {"controlnet"}}}));
    });
    add(Method::get, "cmd-flags", [this](const QHttpServerRequest&, const Respond& respond) {
        // The web UI's "use_cpu" lists what runs on the CPU; "device" is the device Kavro computes on.
        const ComputeDeviceReport device = backend_.device();
        // The device's name is compared with the backend library's own name for the processor; a
        // match is shown as "all" in use_cpu.
        const bool onCpu = device.name.toStdString() == StableDiffusion::cpuDevice;
        respond(HttpReply::json({{"api", true}, {"nowebui", true}, {"ckpt_dir", nullptr}, {"lora_dir", nullptr}, {"hypernetwork_dir", nullptr},
                                  {"embeddings_dir", nullptr}, {"device", device.name.toStdString()},
                                  {"use_cpu", onCpu ? ojson::array({"all"}) : ojson::array()}}));
    });
    add(Method::get, "memory", [this](const QHttpServerRequest&, const Respond& respond) {
        ojson ram = {{"error", "the machine's memory is unknown"}};
        // The pair is used as total first and free second, so used memory is their difference. If
        // the machine gives no figures, the error text set above stays.
        if (const auto memory = machineMemoryBytes())
            ram = {{"free", memory->second}, {"used", memory->first - memory->second}, {"total", memory->first}};
        const ComputeDeviceReport device = backend_.device();
        ojson named = {{"name", device.name.toStdString()}};
        // A size that is not above zero is left out rather than reported as a total of nothing.
        if (device.memoryBytes > 0)
            named["total"] = device.memoryBytes;
        respond(HttpReply::json({{"ram", ram}, {"cuda", {{"error", "Kavro runs without CUDA"}}}, {"device", named}}));
    });
    add(Method::post, "png-info", [this, body](const QHttpServerRequest& request, const Respond& respond) {
        const auto parsed = body(request);
        if (!parsed || !parsed->is_object() || !(*parsed)["image"].is_string()) {
            respond(webUiAnswer({Status::UnprocessableEntity, "image: a base64 picture is required"}));
            return;
        }
        const auto read = base64Bytes((*parsed)["image"].get<std::string>());
        if (!read) {
            respond(webUiAnswer(invalid("image", "not valid base64")));
            return;
        }
        const auto& bytes = *read;
        QBuffer header;
        header.setData(bytes);
        header.open(QIODevice::ReadOnly);
        // Only asks whether Qt recognises the format, without decoding the pixels. The text is
        // then read from the original bytes, because the answer needs the file's text chunks and
        // not the picture.
        if (!QImageReader(&header).canRead()) {
            respond(webUiAnswer(invalid("image", "not a PNG, JPEG or WebP picture")));
            return;
        }
        const auto texts = pngTextChunks(bytes);
        QString info;
        ojson items = ojson::object();
        // The generation parameters are given apart as "info", while the other chunks are listed
        // under "items". A picture without them leaves info empty.
        for (const auto& [key, value] : texts) {
            if (key == parametersKey)
                info = value;
            else
                items[key.toStdString()] = value.toStdString();
        }
        ojson parameters = ojson::object();
        // When the text cannot be parsed, parameters stays an empty object and the raw text is
        // still in info.
        if (const auto recipe = parseGenerationParameters(info)) {
            parameters["Prompt"] = recipe->prompt.toStdString();
            parameters["Negative prompt"] = recipe->negativePrompt.toStdString();
            for (const auto& [key, value] : recipe->settings)
                parameters[key.toStdString()] = value.toStdString();
        }
        respond(HttpReply::json({{"info", info.toStdString()}, {"items", items}, {"parameters", parameters}}));
    });
    add(Method::post, "refresh-checkpoints", [this](const QHttpServerRequest& request, const Respond& respond) {
        // The catalogue is read afresh for every request.
        respond(HttpReply::json(nullptr));
    });
    // Every other path of the API, answered as the web UI answers a path it does not serve.
    const auto notFound = [](const QHttpServerRequest&, const QString&, Respond respond) {
        respond(HttpReply::json({{"detail", "Not Found"}}, Status::NotFound));
    };
    routes.push_back({Method::get, QStringLiteral("/sdapi/v1/"), {}, notFound});
    routes.push_back({Method::post, QStringLiteral("/sdapi/v1/"), {}, notFound});
    return routes;
}

// Runs a generation and answers it. A request refused here or by the run is answered at once;
// otherwise the answer comes from the callback when the run ends.
void WebUiApi::generate(const nlohmann::json& body, bool imageToImage, const Respond& respond)
{
    const auto catalogue = backend_.catalogue();
    // The stored options enter as plain values, so a later POST options does not change a job that
    // has been made. The checkpoint passed is the default that override_settings may replace.
    auto made = webUiJob(body, imageToImage, catalogue, checkpoint(), backend_.maxSeed(), runs_.pictures(), clipSkip_, vae_);
    if (auto* error = std::get_if<WebUiError>(&made)) {
        respond(webUiAnswer(*error));
        return;
    }
    auto job = std::get<GenerationSettings>(made);
    // Live previews the client asked for: every step's, drawn as it chose.
    if (livePreviews_.value_or(false)) {
        job.previews = 1;
        job.previewDrawing = progressType_ == QLatin1String("Approx cheap") ? PreviewDrawing::colourMap : PreviewDrawing::tinyDecoderWhereAdded;
    }
    // The request as the web UI echoes it, without the pictures it sent.
    ojson parameters = ojson::parse(body.dump());
    if (imageToImage && !body.value("include_init_images", false)) {
        parameters["init_images"] = nullptr;
        parameters["mask"] = nullptr;
    }
    // Pictures are sent unless the field is exactly false. A null or a 0 is a different JSON type,
    // does not equal false, and still sends them.
    const bool sendImages = !body.contains("send_images") || body["send_images"] != false;
    // The web UI saves an API request's pictures only when it asks (save_images defaults to false).
    const bool saveImages = body.contains("save_images") && body["save_images"] == true;
    // Only echoed in the answer; the number of pictures made was fixed in the job as batch_size ×
    // n_iter.
    const int batchSize = body.contains("batch_size") && body["batch_size"].is_number() ? body["batch_size"].get<int>() : 1;
    // The callback runs after this method may have returned, so it holds copies of what it needs
    // instead of references.
    const auto refusal = runs_.submit(job, saveImages, [respond, job, parameters, sendImages, batchSize](const ApiRuns::Outcome& outcome) {
        // An interrupted run answers with the pictures finished before it stopped.
        if (!outcome.error.isEmpty()) {
            respond(webUiAnswer({Status::InternalServerError, outcome.error.toStdString()}));
            return;
        }
        ojson images = ojson::array();
        ojson infotexts = ojson::array();
        ojson prompts = ojson::array();
        ojson negatives = ojson::array();
        for (const auto& picture : outcome.pictures) {
            // Without send_images the picture list stays empty while the texts, prompts and seeds
            // are still given for each finished picture.
            if (sendImages)
                images.push_back(picture.png.toBase64().toStdString());
            infotexts.push_back(picture.parameters.toStdString());
            prompts.push_back(job.prompt.toStdString());
            negatives.push_back(job.negativePrompt.value_or(QString()).toStdString());
        }
        const auto seeds = seedsIn(outcome.pictures, job.seed.value_or(0));
        const auto version = AppVersion::current().version.value_or(QStringLiteral("1.0.0")).toStdString();
        // The dereferenced settings (size, scheduler, guidance, steps) are ones webUiJob fills in
        // for each job it accepts; making one of them optional there would break this. The
        // strength is read only when there is a starting image, because the two are set together.
        // A txt2img run reports its hires strength, or 0 without a second pass.
        ojson info = {{"prompt", job.prompt.toStdString()},
                      {"all_prompts", prompts},
                      {"negative_prompt", job.negativePrompt.value_or(QString()).toStdString()},
                      {"all_negative_prompts", negatives},
                      {"seed", seeds.empty() ? job.seed.value_or(0) : seeds.front()},
                      {"all_seeds", seeds},
                      {"subseed", -1},
                      {"all_subseeds", std::vector<int>(seeds.size(), -1)},
                      {"subseed_strength", 0},
                      {"width", job.size->width()},
                      {"height", job.size->height()},
                      {"sampler_name", webUISamplerName(*job.scheduler).toStdString()},
                      {"cfg_scale", *job.guidanceScale},
                      {"steps", *job.steps},
                      {"batch_size", batchSize},
                      {"restore_faces", false},
                      {"face_restoration_model", nullptr},
                      {"sd_model_name", job.model.toStdString()},
                      {"sd_model_hash", nullptr},
                      {"sd_vae_name", nullptr},
                      {"sd_vae_hash", nullptr},
                      {"seed_resize_from_w", -1},
                      {"seed_resize_from_h", -1},
                      {"denoising_strength", job.hires ? ojson(job.hires->denoisingStrength) : job.startingImage.isNull() ? ojson(0) : ojson(*job.strength)},
                      {"extra_generation_params", ojson::object()},
                      {"index_of_first_image", 0},
                      {"infotexts", infotexts},
                      {"styles", ojson::array()},
                      {"job_timestamp", QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmss")).toStdString()},
                      {"clip_skip", job.clipSkip.value_or(1)},
                      {"is_using_inpainting_conditioning", false},
                      {"version", "Kavro " + version}};
        // "info" goes out as a text containing JSON, not as a nested object, and clients parse it
        // a second time.
        respond(HttpReply::json({{"images", images}, {"parameters", parameters}, {"info", jsonText(info)}}));
    }, respond);
    // A refused run is answered here, with the run's input name translated to the request's field.
    // A refusal about no particular input is sent without a field in front.
    if (refusal)
        respond(webUiAnswer(refusal->input.empty() ? WebUiError{Status::UnprocessableEntity, refusal->text.toStdString()}
                                                   : invalid(webUiField(refusal->input), refusal->text.toStdString())));
}

// Enlarges one picture or a list as a single run. The settings are read first, then the pictures
// are decoded, then they are stored and the graph is built, so a bad picture is refused before the
// first one is stored.
void WebUiApi::enlarge(const nlohmann::json& body, bool batch, const Respond& respond)
{
    const auto catalogue = backend_.catalogue();
    auto made = webUiExtras(body, catalogue);
    if (auto* error = std::get_if<WebUiError>(&made)) {
        respond(webUiAnswer(*error));
        return;
    }
    const auto extras = std::get<WebUiExtras>(made);
    // The pictures: one "image", or "imageList" of {data, name}.
    std::vector<QImage> pictures;
    // Decodes one picture and appends it, or returns the refusal. It is used for both shapes of
    // request, so the same pixel bound and messages apply. Transparency is dropped by the RGB32
    // format.
    const auto add = [&](const nlohmann::json& value, const std::string& name) -> std::optional<WebUiError> {
        if (!value.is_string())
            return invalid(name, "not a base64 picture");
        auto decoded = webUiImage(value.get<std::string>(), name, runs_.pictures());
        if (auto* error = std::get_if<WebUiError>(&decoded))
            return *error;
        pictures.push_back(std::get<QImage>(decoded).convertToFormat(QImage::Format_RGB32));
        return std::nullopt;
    };
    std::optional<WebUiError> error;
    if (!batch) {
        error = body.contains("image") ? add(body["image"], "image") : invalid("image", "a picture is needed");
    } else if (!body.contains("imageList") || !body["imageList"].is_array() || body["imageList"].empty()) {
        error = invalid("imageList", "a list of pictures is needed");
    } else if (body["imageList"].size() > maximumExtrasBatch) {
        error = invalid("imageList", "at most " + std::to_string(maximumExtrasBatch) + " pictures are taken at once");
    } else {
        for (const auto& item : body["imageList"]) {
            error = item.is_object() && item.contains("data") ? add(item["data"], "imageList.data") : invalid("imageList", "an entry has no data");
            if (error)
                break;
        }
    }
    if (error) {
        respond(webUiAnswer(*error));
        return;
    }
    nlohmann::json graph = nlohmann::json::object();
    QStringList inputs;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        // Stored as an input because the graph's load node refers to pictures by name. The names
        // are collected in `inputs` and handed over with the graph.
        const auto stored = runs_.storeInput(pictures[i], "extras");
        if (!stored) {
            respond(webUiAnswer({Status::InternalServerError, "The picture could not be stored"}));
            return;
        }
        inputs.push_back(*stored);
        // Numbered so that the outputs come back in the pictures' order.
        const std::string prefix = QStringLiteral("%1-").arg(i + 1, 4, 10, QLatin1Char('0')).toStdString();
        // Checked for each picture, because the same factor can suit a small picture and push a
        // large one over the limit. One refusal rejects the whole list, and nothing has been
        // submitted by then.
        if (const auto refusal = addExtrasNodes(graph, extras, *stored, pictures[i].size(), prefix, false)) {
            respond(webUiAnswer(*refusal));
            return;
        }
    }
    const auto refusal = runs_.submitGraph(graph, inputs, [respond, batch](const ApiRuns::Outcome& outcome) {
        // A run that ends without an error but also without pictures counts as failed, which also
        // makes front() below valid.
        if (!outcome.error.isEmpty() || outcome.pictures.empty()) {
            respond(webUiAnswer({Status::InternalServerError,
                                 outcome.error.isEmpty() ? std::string("The pictures were not enlarged") : outcome.error.toStdString()}));
            return;
        }
        // The shape of the answer follows the route: "image" with one text for a single picture,
        // "images" with a list for a batch, even a batch of one.
        if (!batch) {
            respond(HttpReply::json({{"html_info", ""}, {"image", outcome.pictures.front().png.toBase64().toStdString()}}));
            return;
        }
        ojson images = ojson::array();
        for (const auto& picture : outcome.pictures)
            images.push_back(picture.png.toBase64().toStdString());
        respond(HttpReply::json({{"html_info", ""}, {"images", images}}));
    }, respond);
    // Unlike in generate(), the input's name is passed on unchanged: the run was given a graph
    // built here, so its inputs are the nodes' and have no counterpart in webUiField's table.
    if (refusal)
        respond(webUiAnswer(refusal->input.empty() ? WebUiError{Status::UnprocessableEntity, refusal->text.toStdString()}
                                                   : invalid(refusal->input, refusal->text.toStdString())));
}

}  // namespace Kavro::Server

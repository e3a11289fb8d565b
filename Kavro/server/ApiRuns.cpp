#include "server/ApiRuns.h"

#include "core/engine/SizeRule.h"
#include "core/recipes/PngTextChunks.h"
#include "core/recipes/RunRecipe.h"
#include "core/request/SamplingRanges.h"
#include "server/ClientChecks.h"
#include "server/ComfyNodes.h"
#include "server/GraphChecker.h"
#include "server/RequestBodies.h"

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QImageReader>
#include <QPointer>
#include <QSaveFile>
#include <QUuid>

#include <filesystem>

namespace Kavro::Server {
namespace ApiRunParts {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The queue's client ids of API runs: no WebSocket has one, so their messages reach only us.
const QString clientPrefix = QStringLiteral("kavro-api-");
// The input subfolder of the images API requests bring.
const QString imagesFolder = QStringLiteral("api");

std::string comfySampler(StableDiffusionScheduler scheduler)
{
    for (const auto& name : samplerNames())
        if (schedulerForComfySampler(name) == scheduler)
            return name;
    // The run is given the job's own scheduler; the graph only has to pass the checks.
    return samplerNames().front();
}

std::string comfyScheduler(TimeStepSpacing spacing)
{
    for (const auto& name : schedulerNames())
        if (spacingForComfyScheduler(name) == spacing)
            return name;
    return schedulerNames().front();
}

json link(const std::string& node, int slot) { return json::array({node, slot}); }

// The job's images as the graph's input files; they stay beside the uploads, as the history's
// graph names them.
std::optional<QString> storeImage(const fs::path& inputFolder, const QImage& image, const char* role)
{
    const auto name = QStringLiteral("%1/%2-%3.png").arg(imagesFolder, QUuid::createUuid().toString(QUuid::WithoutBraces),
                                                         QString::fromLatin1(role));
    std::error_code error;
    fs::create_directories(inputFolder / imagesFolder.toStdString(), error);
    QSaveFile file(QString::fromStdString((inputFolder / name.toStdString()).string()));
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit())
        return std::nullopt;
    return name;
}

// The plan that runs `job` as it is: its images are the files stored for it, its outputs and the
// order its nodes are reported in those of `graph`, the job's record in the history.
PromptPlan planOfJob(const GenerationSettings& job, const JobFiles& files, const json& graph, bool keep)
{
    const auto loaded = [](const std::string& node, const QString& file) {
        auto image = std::make_shared<ImageSource>();
        image->nodeId = node;
        image->file = file;
        return ImageRef(image);
    };
    auto sampler = std::make_shared<SamplerPlan>();
    sampler->nodeId = "sampler";
    sampler->job = job;
    sampler->job.startingImage = {};
    sampler->job.maskImage = {};
    for (auto& control : sampler->job.controlNets)
        control.image = {};
    if (!files.startingImage.isEmpty())
        sampler->startingImage = loaded("starting-image", files.startingImage);
    if (!files.mask.isEmpty()) {
        auto mask = std::make_shared<MaskSource>();
        mask->nodeId = "mask";
        mask->kind = MaskSource::Kind::channel;
        mask->file = files.mask;
        mask->channel = 1;
        sampler->mask = mask;
    }
    for (std::size_t i = 0; i < files.controlImages.size(); ++i)
        sampler->controlImages.push_back(loaded("control-image" + std::to_string(i + 1), files.controlImages[i]));
    if (job.hires) {
        sampler->hiresUpscaleNode = "enlarged";
        sampler->hiresSamplerNode = "second-pass";
    }
    auto decoded = std::make_shared<ImageSource>();
    decoded->nodeId = "decoded";
    decoded->kind = ImageSource::Kind::generated;
    decoded->sampler = sampler;

    PromptPlan plan;
    OutputPlan output;
    output.nodeId = "save";
    output.save = keep;
    output.filenamePrefix = QStringLiteral("Kavro");
    output.images = decoded;
    plan.outputs.push_back(std::move(output));
    for (const auto& [node, definition] : graph.items()) {
        auto& inputs = plan.inputsOf[node];
        for (const auto& [name, value] : definition.at("inputs").items())
            if (value.is_array() && value.size() == 2 && value[0].is_string())
                inputs.push_back(value[0].get<std::string>());
    }
    return plan;
}

// A refusal as the API runs give it: the node errors' first message, which names what is wrong,
// and the input it is about.
ApiRuns::Refusal refusalOf(const PromptRefusal& refusal)
{
    for (const auto& [node, errors] : refusal.nodeErrors.items())
        if (errors.contains("errors") && errors["errors"].is_array())
            for (const auto& error : errors["errors"]) {
                // The details say what is wrong in full; the message is ComfyUI's heading.
                const auto details = error.value("details", std::string());
                auto text = details.empty() ? error.value("message", std::string()) : details;
                std::string input;
                if (error.contains("extra_info") && error["extra_info"].is_object())
                    input = error["extra_info"].value("input_name", std::string());
                return {QString::fromStdString(text), input};
            }
    auto text = refusal.error.value("message", std::string("The job cannot run"));
    const auto details = refusal.error.value("details", std::string());
    if (!details.empty())
        text += ": " + details;
    return {QString::fromStdString(text), {}};
}

}  // namespace
}  // namespace ApiRunParts

using namespace ApiRunParts;

json jobGraph(const GenerationSettings& job, const JobFiles& files, const ServerCatalogue& catalogue, bool keep)
{
    // Unset values are the model's defaults, as the run takes them; every number lies within the
    // range its node takes, where the run's own value is brought by the preparation step.
    const auto traits = catalogue.checkpointTraits.find(job.model);
    const ModelDefaults defaults = catalogue.defaultsFor(job.model);
    const auto scheduler = job.scheduler.value_or(defaults.scheduler);
    const auto spacing = job.spacing.value_or(defaults.spacing);
    const bool lcm = scheduler == StableDiffusionScheduler::lcmScheduler;
    const auto stepRange = SamplingRanges::steps(scheduler, spacing);
    const int steps = static_cast<int>(stepRange.clamped(job.steps.value_or(defaults.steps)));
    const double guidance = SamplingRanges::guidance(lcm).clamped(job.guidanceScale.value_or(defaults.guidance));
    const auto side = [](int value) { return static_cast<int>(SamplingRanges::imageSide.clamped(value)); };
    QSize size = job.size.value_or(QSize(512, 512));
    if (!job.size && traits != catalogue.checkpointTraits.end() && traits->second.ownSize.isValid())
        size = traits->second.ownSize;

    json graph = json::object();
    const auto add = [&](const std::string& id, const char* type, json inputs) {
        graph[id] = {{"class_type", type}, {"inputs", std::move(inputs)}};
    };
    add("checkpoint", "CheckpointLoaderSimple", {{"ckpt_name", job.model.toStdString()}});
    json model = link("checkpoint", 0);
    json clip = link("checkpoint", 1);
    const json vae = link("checkpoint", 2);
    for (std::size_t i = 0; i < job.loras.size(); ++i) {
        const auto id = "lora" + std::to_string(i + 1);
        const double weight = SamplingRanges::loraWeight.clamped(job.loras[i].weight);
        add(id, "LoraLoader", {{"model", model}, {"clip", clip}, {"lora_name", job.loras[i].name.toStdString()},
                               {"strength_model", weight}, {"strength_clip", weight}});
        model = link(id, 0);
        clip = link(id, 1);
    }
    add("positive", "CLIPTextEncode", {{"text", job.prompt.toStdString()}, {"clip", clip}});
    add("negative", "CLIPTextEncode", {{"text", job.negativePrompt.value_or(QString()).toStdString()}, {"clip", clip}});
    json positive = link("positive", 0);
    json negative = link("negative", 0);
    for (std::size_t i = 0; i < job.controlNets.size() && i < files.controlImages.size(); ++i) {
        const auto n = std::to_string(i + 1);
        const auto& use = job.controlNets[i];
        const double start = SamplingRanges::controlNetGuidance.clamped(use.guidanceStart.value_or(0.0));
        const double end = std::max(start, SamplingRanges::controlNetGuidance.clamped(use.guidanceEnd.value_or(1.0)));
        add("controlnet" + n, "ControlNetLoader", {{"control_net_name", use.name.toStdString()}});
        add("control-image" + n, "LoadImage", {{"image", files.controlImages[i].toStdString()}});
        add("control" + n, "ControlNetApplyAdvanced",
            {{"positive", positive}, {"negative", negative}, {"control_net", link("controlnet" + n, 0)},
             {"image", link("control-image" + n, 0)}, {"strength", SamplingRanges::controlNetWeight.clamped(use.weight.value_or(1.0))},
             {"start_percent", start}, {"end_percent", end}});
        positive = link("control" + n, 0);
        negative = link("control" + n, 1);
    }
    json latent;
    double denoise = 1.0;
    if (files.startingImage.isEmpty()) {
        add("latent", "EmptyLatentImage", {{"width", side(size.width())}, {"height", side(size.height())},
                                           {"batch_size", std::clamp(job.imageCount, 1, 16)}});
        latent = link("latent", 0);
    } else {
        add("starting-image", "LoadImage", {{"image", files.startingImage.toStdString()}});
        add("encoded", "VAEEncode", {{"pixels", link("starting-image", 0)}, {"vae", vae}});
        latent = link("encoded", 0);
        if (!files.mask.isEmpty()) {
            add("mask", "LoadImageMask", {{"image", files.mask.toStdString()}, {"channel", "red"}});
            add("masked", "SetLatentNoiseMask", {{"samples", latent}, {"mask", link("mask", 0)}});
            latent = link("masked", 0);
        }
        denoise = std::clamp(job.strength.value_or(defaults.strength), 0.01, 1.0);
    }
    const auto sampler = [&](const std::string& id, const json& from, int stepCount, double strength) {
        add(id, "KSampler", {{"model", model}, {"seed", job.seed.value_or(0)}, {"steps", stepCount}, {"cfg", guidance},
                             {"sampler_name", comfySampler(scheduler)}, {"scheduler", comfyScheduler(spacing)},
                             {"positive", positive}, {"negative", negative}, {"latent_image", from}, {"denoise", strength}});
    };
    sampler("sampler", latent, steps, denoise);
    std::string decoded = "sampler";
    if (job.hires) {
        const auto& hires = *job.hires;
        const auto method = hires.upscaler == QLatin1String("Latent") ? "bilinear" : "nearest-exact";
        if (hires.resize && hires.resize->width() > 0 && hires.resize->height() > 0)
            add("enlarged", "LatentUpscale", {{"samples", link("sampler", 0)}, {"upscale_method", method},
                                              {"width", side(hires.resize->width())}, {"height", side(hires.resize->height())}, {"crop", "center"}});
        else
            add("enlarged", "LatentUpscaleBy", {{"samples", link("sampler", 0)}, {"upscale_method", method},
                                                {"scale_by", SamplingRanges::hiresScale.clamped(hires.upscale)}});
        const int hiresSteps = hires.steps > 0 ? static_cast<int>(stepRange.clamped(hires.steps)) : steps;
        sampler("second-pass", link("enlarged", 0), hiresSteps, SamplingRanges::hiresDenoising.clamped(hires.denoisingStrength));
        decoded = "second-pass";
    }
    add("decoded", "VAEDecode", {{"samples", link(decoded, 0)}, {"vae", vae}});
    if (keep)
        add("save", "SaveImage", {{"images", link("decoded", 0)}, {"filename_prefix", "Kavro"}});
    else
        add("save", "PreviewImage", {{"images", link("decoded", 0)}});
    return graph;
}

ApiRuns::ApiRuns(PromptQueue& queue, GenerationBackend& backend, ServerFolders folders, qint64 maximumImagePixels, QByteArray linkSecret,
                 Log log, QObject* parent)
    : QObject(parent), queue_(queue), backend_(backend), folders_(std::move(folders)), pictures_{maximumImagePixels},
      linkSecret_(std::move(linkSecret)), log_(std::move(log))
{
    connect(&queue_, &PromptQueue::textMessage, this, &ApiRuns::onText, Qt::QueuedConnection);
    connect(&queue_, &PromptQueue::binaryMessage, this, &ApiRuns::onBinary, Qt::QueuedConnection);
    connect(&queue_, &PromptQueue::queueChanged, this, &ApiRuns::onQueueChanged, Qt::QueuedConnection);
}

std::optional<ApiRuns::Refusal> ApiRuns::submit(const GenerationSettings& job, bool keep, Done done, const Respond& client)
{
    JobFiles files;
    const auto store = [&](const QImage& image, const char* role, QString& name) {
        if (image.isNull())
            return true;
        const auto stored = storeImage(folders_.input, image, role);
        if (stored)
            name = *stored;
        return stored.has_value();
    };
    if (!store(job.startingImage, "start", files.startingImage))
        return Refusal{QStringLiteral("The starting image could not be stored"), "image"};
    if (!job.maskImage.isNull() && !store(job.maskImage.convertToFormat(QImage::Format_Grayscale8), "mask", files.mask))
        return Refusal{QStringLiteral("The mask could not be stored"), "mask"};
    for (const auto& control : job.controlNets) {
        QString name;
        if (!store(control.image, "control", name) || name.isEmpty())
            return Refusal{QStringLiteral("The ControlNet image of %1 could not be stored").arg(control.name), "image"};
        files.controlImages.push_back(name);
    }

    const auto catalogue = backend_.catalogue();
    if (!catalogue.checkpoints.contains(job.model))
        return Refusal{QStringLiteral("No model is named \"%1\"").arg(job.model), "ckpt_name"};
    QueuedPrompt prompt;
    prompt.prompt = jobGraph(job, files, catalogue, keep);
    // The size is judged by the model here, before the job waits in the queue.
    if (const auto traits = catalogue.checkpointTraits.find(job.model);
        job.size && job.startingImage.isNull() && traits != catalogue.checkpointTraits.end() && traits->second.ownSize.isValid())
        if (const auto refusal = imageSizeRefusal(*job.size, traits->second.ownSize, traits->second.ownSizeOnly))
            return Refusal{QStringLiteral("The image size ") + *refusal, "width"};
    auto plan = planOfJob(job, files, prompt.prompt, keep);
    if (job.previews > 0)
        prompt.previews = job.previewDrawing;
    return queuePlan(std::move(prompt), std::move(plan), std::move(done), client);
}

std::optional<ApiRuns::Refusal> ApiRuns::submitGraph(const nlohmann::json& graph, const QStringList& inputs, Done done,
                                                     const Respond& client)
{
    QueuedPrompt prompt;
    prompt.prompt = graph;
    const CheckContext context{{backend_.catalogue(), inputs}, backend_.maxSeed()};
    auto checked = checkPrompt(prompt.prompt, context);
    if (const auto* refusal = std::get_if<PromptRefusal>(&checked))
        return refusalOf(*refusal);
    return queuePlan(std::move(prompt), std::get<PromptPlan>(std::move(checked)), std::move(done), client);
}

std::optional<QString> ApiRuns::storeInput(const QImage& image, const char* role) const
{
    return storeImage(folders_.input, image, role);
}

std::optional<ApiRuns::Refusal> ApiRuns::queuePlan(QueuedPrompt prompt, PromptPlan plan, Done done, const Respond& client)
{
    prompt.promptId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    prompt.number = queue_.nextNumber();
    prompt.clientId = clientPrefix + QString::fromStdString(prompt.promptId);
    prompt.extraData = json::object();
    for (const auto& output : plan.outputs)
        prompt.outputs.push_back(output.nodeId);
    prompt.plan = std::make_shared<const PromptPlan>(std::move(plan));
    const auto id = prompt.promptId;
    if (!queue_.add(std::move(prompt), false))
        return Refusal{QStringLiteral("The queue is full"), {}};
    waiting_[id] = std::move(done);
    client.whenClientGone([self = QPointer<ApiRuns>(this), id] {
        if (self)
            self->cancel(id);
    });
    return std::nullopt;
}

void ApiRuns::cancel(const std::string& promptId)
{
    if (!waiting_.count(promptId))
        return;
    if (log_)
        log_(QStringLiteral("The client of job %1 went away before its answer: the job is cancelled").arg(QString::fromStdString(promptId)));
    // Taken from the queue first, so a prompt the worker takes meanwhile is running when
    // interrupted; either way its end reaches `finish`, which answers no one.
    queue_.deletePending({promptId});
    queue_.interrupt(promptId);
}

ApiRuns::Progress ApiRuns::progress() const
{
    Progress progress;
    progress.running = !runningPrompt_.empty();
    progress.step = step_;
    progress.steps = steps_;
    progress.preview = preview_;
    progress.waiting = std::max(0, queue_.remaining() - (progress.running ? 1 : 0));
    progress.secondsRunning = progress.running && runningSince_.isValid() ? runningSince_.nsecsElapsed() / 1e9 : 0;
    progress.stopping = progress.running && stoppingPrompt_ == runningPrompt_;
    return progress;
}

void ApiRuns::interruptRunning()
{
    if (runningPrompt_.empty())
        return;
    stoppingPrompt_ = runningPrompt_;
    queue_.interrupt(runningPrompt_);
}

SentPicture PictureReader::operator()(const QByteArray& bytes) const
{
    SentPicture sent;
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!reader.canRead() || !size.isValid() || size.isEmpty())
        return sent;
    sent.size = size;
    if (qint64(size.width()) * size.height() > maximumPixels) {
        sent.tooLarge = true;
        return sent;
    }
    sent.image = decodedImage(bytes);
    return sent;
}

void ApiRuns::onText(const QString&, const QByteArray& message)
{
    const auto parsed = parsedJson(message);
    if (!parsed || !parsed->is_object() || !(*parsed)["type"].is_string() || !(*parsed)["data"].is_object())
        return;
    const auto type = (*parsed)["type"].get<std::string>();
    const auto& data = (*parsed)["data"];
    const auto promptId = data.value("prompt_id", std::string());
    if (type == "execution_start") {
        runningPrompt_ = promptId;
        runningSince_.start();
        step_ = 0;
        steps_ = 0;
        preview_ = {};
    } else if (type == "progress" && promptId == runningPrompt_) {
        step_ = data.value("value", 0);
        steps_ = data.value("max", 0);
    } else if (type == "executing" && data.contains("node") && data["node"].is_null()) {
        // Sent once the prompt's history entry is written.
        if (promptId == runningPrompt_) {
            runningPrompt_.clear();
            step_ = 0;
            steps_ = 0;
            preview_ = {};
        }
        finish(promptId);
    }
}

void ApiRuns::onBinary(const QString&, const QByteArray& message)
{
    // ComfyUI's preview frame: event and image type (4 bytes each), then the picture.
    if (message.size() > 8 && !runningPrompt_.empty())
        preview_ = QImage::fromData(message.mid(8));
}

void ApiRuns::onQueueChanged()
{
    // A waiting prompt a ComfyUI client deleted from the queue never runs.
    std::vector<std::string> gone;
    for (const auto& [id, done] : waiting_)
        if (!queue_.knowsPrompt(id))
            gone.push_back(id);
    for (const auto& id : gone) {
        auto done = std::move(waiting_[id]);
        waiting_.erase(id);
        done({{}, QStringLiteral("The job was removed from the queue"), true});
    }
}

void ApiRuns::finish(const std::string& promptId)
{
    const auto found = waiting_.find(promptId);
    if (found == waiting_.end())
        return;
    auto done = std::move(found->second);
    waiting_.erase(found);

    Outcome outcome;
    const auto entry = queue_.historyOf(promptId);
    if (!entry.contains(promptId)) {
        outcome.error = QStringLiteral("The job's results are gone from the history");
        done(outcome);
        return;
    }
    const auto& record = entry[promptId];
    for (const auto& message : record["status"]["messages"]) {
        const auto type = message[0].get<std::string>();
        if (type == "execution_interrupted") {
            outcome.interrupted = true;
        } else if (type == "execution_error") {
            outcome.error = QString::fromStdString(message[1].value("exception_message", std::string("The job failed")));
        }
    }
    if (outcome.error.isEmpty()) {
        for (const auto& [node, output] : record["outputs"].items())
            for (const auto& image : output["images"]) {
                Picture picture;
                picture.filename = QString::fromStdString(image.value("filename", std::string()));
                picture.subfolder = QString::fromStdString(image.value("subfolder", std::string()));
                picture.type = QString::fromStdString(image.value("type", std::string("output")));
                const auto& base = picture.type == QLatin1String("temp") ? folders_.temp : folders_.output;
                const bool temporary = picture.type == QLatin1String("temp");
                QFile file(QString::fromStdString((base / picture.subfolder.toStdString() / picture.filename.toStdString()).string()));
                if (!file.open(QIODevice::ReadOnly)) {
                    outcome.error = QStringLiteral("The picture %1 could not be read").arg(picture.filename);
                    break;
                }
                picture.png = file.readAll();
                // An hour, as OpenAI's own links last.
                const auto type = temporary ? QStringLiteral("temp") : QStringLiteral("output");
                const auto expires = QDateTime::currentSecsSinceEpoch() + 3600;
                picture.linkQuery = signedFileQuery(linkSecret_, type, picture.subfolder, picture.filename, expires).toString(QUrl::FullyEncoded);
                const auto texts = pngTextChunks(picture.png, {parametersKey});
                if (const auto text = texts.find(parametersKey); text != texts.end())
                    picture.parameters = text->second;
                outcome.pictures.push_back(std::move(picture));
            }
    }
    done(outcome);
}

}  // namespace Kavro::Server

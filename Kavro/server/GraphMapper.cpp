#include "server/GraphMapper.h"

#include "core/engine/LoRALibrary.h"
#include "core/engine/SizeRule.h"
#include "core/request/RangePolicy.h"
#include "core/request/SamplingRanges.h"


#include <QSize>

#include <algorithm>
#include <cmath>

namespace Kavro::Server {
namespace {

QString textValue(const nlohmann::json& value) { return QString::fromStdString(value.get<std::string>()); }

}  // namespace

QString GraphMapper::named(const GraphLink& link, const char* loader, const char* input)
{
    if (definitionOf(link.node).name != loader)
        throw Unrunnable{link.node, "Kavro takes this model only from " + std::string(loader)};
    return textValue(value(link.node, input));
}

GraphMapper::ModelValue GraphMapper::model(const GraphLink& link)
{
    const auto& name = definitionOf(link.node).name;
    if (name == "CheckpointLoaderSimple")
        return {textValue(value(link.node, "ckpt_name")), {}};
    if (name == "LoraLoader" || name == "LoraLoaderModelOnly") {
        auto base = model(linkOf(link.node, "model"));
        base.loras.push_back({textValue(value(link.node, "lora_name")), value(link.node, "strength_model").get<double>()});
        return base;
    }
    throw Unrunnable{link.node, "a " + name + " model is not one Kavro runs"};
}

GraphMapper::ModelValue GraphMapper::clip(const GraphLink& link)
{
    const auto& name = definitionOf(link.node).name;
    if (name == "CheckpointLoaderSimple")
        return {textValue(value(link.node, "ckpt_name")), {}};
    if (name == "CLIPSetLastLayer") {
        // The one nearest the prompt sets the layer, as each one replaces the one before.
        auto base = clip(linkOf(link.node, "clip"));
        base.clipSkip = -value(link.node, "stop_at_clip_layer").get<int>();
        return base;
    }
    if (name == "LoraLoader") {
        auto base = clip(linkOf(link.node, "clip"));
        base.loras.push_back({textValue(value(link.node, "lora_name")), value(link.node, "strength_clip").get<double>()});
        return base;
    }
    throw Unrunnable{link.node, "a " + name + " text encoder is not one Kavro runs"};
}

QString GraphMapper::vae(const GraphLink& link)
{
    const auto& name = definitionOf(link.node).name;
    if (name == "CheckpointLoaderSimple")
        return {};
    if (name == "VAELoader") {
        const QString file = textValue(value(link.node, "vae_name"));
        for (const auto& vae : context_.lists.catalogue.vaes)
            if (vae.file == file)
                return vae.name;
        return file;
    }
    throw Unrunnable{link.node, "Kavro takes a VAE only from CheckpointLoaderSimple or VAELoader"};
}

void GraphMapper::useVAE(const SamplerRef& sampler, const QString& vae, const std::string& nodeId)
{
    for (auto& [id, plan] : samplers_) {
        if (plan != sampler)
            continue;
        if (plan->job.vae && *plan->job.vae != vae)
            throw Unrunnable{nodeId, "Kavro encodes and decodes a run with one VAE"};
        plan->job.vae = vae;
    }
}

GraphMapper::ConditioningValue GraphMapper::conditioning(const GraphLink& link)
{
    const auto& id = link.node;
    const auto& name = definitionOf(id).name;
    if (name == "CLIPTextEncode") {
        const auto encoder = clip(linkOf(id, "clip"));
        return {textValue(value(id, "text")), encoder.checkpoint, {}, encoder.clipSkip};
    }
    if (name == "InpaintModelConditioning")
        return conditioning(linkOf(id, link.slot == 0 ? "positive" : "negative"));
    if (name == "ControlNetApply" || name == "ControlNetApplyAdvanced") {
        const bool advanced = name == "ControlNetApplyAdvanced";
        auto base = conditioning(linkOf(id, advanced ? (link.slot == 0 ? "positive" : "negative") : "conditioning"));
        ControlUse use;
        use.name = named(linkOf(id, "control_net"), "ControlNetLoader", "control_net_name");
        use.image = image(linkOf(id, "image"));
        use.strength = value(id, "strength").get<double>();
        if (advanced) {
            use.start = value(id, "start_percent").get<double>();
            use.end = value(id, "end_percent").get<double>();
            if (use.start > use.end)
                throw Unrunnable{id, "start_percent is beyond end_percent"};
        }
        base.controls.push_back(std::move(use));
        return base;
    }
    throw Unrunnable{id, "conditioning from " + name + " is not one Kavro runs"};
}

GraphMapper::LatentValue GraphMapper::latent(const GraphLink& link)
{
    const auto& id = link.node;
    const auto& name = definitionOf(id).name;
    LatentValue latent;
    latent.nodeId = id;
    if (name == "EmptyLatentImage") {
        latent.width = value(id, "width").get<int>();
        latent.height = value(id, "height").get<int>();
        latent.batch = value(id, "batch_size").get<int>();
        return latent;
    }
    if (name == "VAEEncode" || name == "VAEEncodeForInpaint" || name == "InpaintModelConditioning") {
        latent.vae = vae(linkOf(id, "vae"));
        latent.kind = LatentValue::Kind::encoded;
        latent.pixels = image(linkOf(id, "pixels"));
        if (name != "VAEEncode")
            latent.mask = mask(linkOf(id, "mask"));
        if (name == "VAEEncodeForInpaint")
            latent.grow = value(id, "grow_mask_by").get<int>();
        return latent;
    }
    if (name == "SetLatentNoiseMask") {
        latent = this->latent(linkOf(id, "samples"));
        if (latent.kind != LatentValue::Kind::encoded || latent.mask)
            throw Unrunnable{id, "Kavro repaints masked parts of an encoded image only"};
        latent.mask = mask(linkOf(id, "mask"));
        return latent;
    }
    if (name == "KSampler" || name == "KSamplerAdvanced") {
        latent.kind = LatentValue::Kind::sampled;
        latent.sampler = sampler(id);
        return latent;
    }
    if (name == "LatentUpscale" || name == "LatentUpscaleBy") {
        latent = this->latent(linkOf(id, "samples"));
        if (latent.kind != LatentValue::Kind::sampled)
            throw Unrunnable{id, "Kavro enlarges latents only between the two passes of a hires fix"};
        latent.kind = LatentValue::Kind::upscaled;
        latent.nodeId = id;
        if (name == "LatentUpscale") {
            latent.width = value(id, "width").get<int>();
            latent.height = value(id, "height").get<int>();
            if (latent.width == 0 || latent.height == 0)
                throw Unrunnable{id, "a hires fix needs both a width and a height"};
        } else {
            latent.scaleBy = value(id, "scale_by").get<double>();
        }
        latent.method = value(id, "upscale_method") == "bilinear" ? QStringLiteral("Latent") : QStringLiteral("Latent (nearest-exact)");
        return latent;
    }
    throw Unrunnable{id, "a latent from " + name + " is not one Kavro runs"};
}

SamplerRef GraphMapper::sampler(const std::string& id)
{
    if (auto found = samplers_.find(id); found != samplers_.end())
        return found->second;
    auto plan = std::make_shared<SamplerPlan>();
    plan->nodeId = id;
    auto& job = plan->job;
    const bool advanced = definitionOf(id).name == "KSamplerAdvanced";
    const auto usedModel = model(linkOf(id, "model"));
    const auto positive = conditioning(linkOf(id, "positive"));
    const auto negative = conditioning(linkOf(id, "negative"));
    for (const auto* prompt : {&positive, &negative})
        if (prompt->checkpoint != usedModel.checkpoint)
            throw Unrunnable{id, "the prompts must be encoded by the sampled checkpoint's own text encoder"};
    if (positive.clipSkip != negative.clipSkip)
        throw Unrunnable{id, "Kavro encodes both prompts from the same CLIP layer (stop_at_clip_layer)"};
    if (positive.clipSkip != 1)
        job.clipSkip = positive.clipSkip;
    job.model = usedModel.checkpoint;
    job.loras = usedModel.loras;
    job.prompt = positive.text;
    job.negativePrompt = negative.text;
    const auto& seedValue = value(id, advanced ? "noise_seed" : "seed");
    job.seed = kavroSeed(seedValue.is_number_unsigned() ? seedValue.get<std::uint64_t>() : static_cast<std::uint64_t>(seedValue.get<std::int64_t>()),
                         context_.maxSeed);
    const int steps = value(id, "steps").get<int>();
    job.steps = steps;
    job.guidanceScale = value(id, "cfg").get<float>();
    job.scheduler = *schedulerForComfySampler(value(id, "sampler_name").get<std::string>());
    job.spacing = *spacingForComfyScheduler(value(id, "scheduler").get<std::string>());
    double denoise = 1.0;
    if (advanced) {
        if (value(id, "add_noise") != "enable" || value(id, "return_with_leftover_noise") != "disable")
            throw Unrunnable{id, "Kavro runs an advanced sampler only with add_noise enabled and no leftover noise returned"};
        const int start = value(id, "start_at_step").get<int>();
        if (value(id, "end_at_step").get<int>() < steps)
            throw Unrunnable{id, "Kavro runs an advanced sampler only to its last step (end_at_step at least steps)"};
        if (start >= steps)
            throw Unrunnable{id, "start_at_step leaves no step to run"};
        denoise = static_cast<double>(steps - start) / steps;
    } else {
        denoise = value(id, "denoise").get<double>();
    }
    if (denoise <= 0)
        throw Unrunnable{id, "a denoise of 0 leaves nothing to run"};
    for (const auto& use : positive.controls) {
        ControlNetUse control;
        control.name = use.name;
        control.weight = use.strength;
        control.guidanceStart = use.start;
        control.guidanceEnd = use.end;
        job.controlNets.push_back(std::move(control));
        plan->controlImages.push_back(use.image);
    }
    const auto source = latent(linkOf(id, "latent_image"));
    switch (source.kind) {
    case LatentValue::Kind::empty:
        job.size = QSize(source.width, source.height);
        job.imageCount = source.batch;
        break;
    case LatentValue::Kind::encoded:
        job.vae = source.vae;
        plan->startingImage = source.pixels;
        plan->mask = source.mask;
        plan->growMask = source.grow;
        if (advanced || denoise > 0.9999) {
            // start_at_step already names the tail of the sampler's own schedule.
            job.strength = denoise;
        } else {
            // ComfyUI runs all `steps` on the tail of a schedule of int(steps / denoise) steps.
            try {
                const auto tail = tailOfSchedule(steps, static_cast<float>(denoise));
                job.steps = tail.stepCount;
                job.strength = tail.strength;
            } catch (const std::exception&) {
                throw Unrunnable{id, "a schedule of steps / denoise steps is longer than Kavro runs"};
            }
        }
        break;
    case LatentValue::Kind::sampled:
        throw Unrunnable{id, "Kavro samples a sampler's result again only after a latent upscale (a hires fix)"};
    case LatentValue::Kind::upscaled: {
        const auto& first = *source.sampler;
        if (first.job.hires)
            throw Unrunnable{id, "Kavro runs at most two passes"};
        if (first.job.model != job.model || first.job.loras != job.loras || first.job.prompt != job.prompt ||
            first.job.negativePrompt != job.negativePrompt || first.job.clipSkip != job.clipSkip)
            throw Unrunnable{id, "the second pass of a hires fix must sample the first pass's model and prompts"};
        auto twoPass = std::make_shared<SamplerPlan>(first);
        HiresSettings hires;
        hires.upscaler = source.method;
        if (source.scaleBy > 0)
            hires.upscale = source.scaleBy;
        else
            hires.resize = QSize(source.width, source.height);
        hires.steps = steps;
        hires.denoisingStrength = denoise;
        twoPass->job.hires = hires;
        twoPass->hiresUpscaleNode = source.nodeId;
        twoPass->hiresSamplerNode = id;
        samplers_[id] = twoPass;
        return twoPass;
    }
    }
    checkRanges(id, job, steps);
    samplers_[id] = plan;
    return plan;
}

namespace {

// The node input a ranged value comes from.
std::string comfyInputOf(RangedValue value)
{
    switch (value) {
    case RangedValue::steps: return "steps";
    case RangedValue::guidance: return "cfg";
    case RangedValue::strength: return "denoise";
    case RangedValue::imageCount: return "batch_size";
    case RangedValue::loraWeight: return "strength_model";
    case RangedValue::controlNetWeight: return "strength";
    case RangedValue::controlNetStart: return "start_percent";
    case RangedValue::controlNetEnd: return "end_percent";
    case RangedValue::hiresScale: return "scale_by";
    case RangedValue::hiresSteps: return "steps";
    case RangedValue::hiresDenoising: return "denoise";
    case RangedValue::clipSkip: return "stop_at_clip_layer";
    case RangedValue::maskBlur: return "grow_mask_by";
    }
    return "value";
}

}  // namespace

void GraphMapper::checkRanges(const std::string& id, const GenerationSettings& job, int steps) const
{
    // The inputs' own bounds are the widest ranges; the sampler and the checkpoint narrow them, as
    // the table judges them for every door.
    const auto scheduler = job.scheduler.value_or(StableDiffusionScheduler::dpmSolverMultistepScheduler);
    const bool lcm = scheduler == StableDiffusionScheduler::lcmScheduler;
    GenerationSettings judged = job;
    judged.steps = steps;
    try {
        judgeSettings(judged, context_.lists.catalogue.defaultsFor(job.model), RangePolicy::refuse);
    } catch (const OutOfRange& refusal) {
        const std::string input = comfyInputOf(refusal.value);
        const auto number = [](double value) { return QString::number(value, 'g', 6).toStdString(); };
        throw Unrunnable{id, input + " " + number(refusal.given) + " is outside " + number(refusal.range.minimum) + " … " +
                                 number(refusal.range.maximum) + " with this sampler and scheduler",
                         input};
    }
    const auto traits = context_.lists.catalogue.checkpointTraits.find(job.model);
    if (traits == context_.lists.catalogue.checkpointTraits.end())
        return;
    const bool lcmLoRA = std::any_of(job.loras.begin(), job.loras.end(),
                                     [](const LoRAUse& lora) { return lora.weight != 0.0 && LoRALibrary::isLCMLoRA(lora.name); });
    if (lcm && !traits->second.isLCM && !lcmLoRA)
        throw Unrunnable{id, "The LCM sampler runs only with an LCM model or an LCM LoRA", "sampler_name"};
    if (job.size && traits->second.ownSize.isValid())
        if (const auto refusal = imageSizeRefusal(*job.size, traits->second.ownSize, traits->second.ownSizeOnly))
            throw Unrunnable{id, "The image size " + refusal->toStdString(), "width"};
}

ImageRef GraphMapper::image(const GraphLink& link)
{
    const auto& id = link.node;
    if (auto found = images_.find(id); found != images_.end())
        return found->second;
    const auto& name = definitionOf(id).name;
    auto made = std::make_shared<ImageSource>();
    made->nodeId = id;
    if (name == "LoadImage") {
        made->file = textValue(value(id, "image"));
    } else if (name == "VAEDecode") {
        const QString decoder = vae(linkOf(id, "vae"));
        const auto samples = latent(linkOf(id, "samples"));
        if (samples.kind != LatentValue::Kind::sampled)
            throw Unrunnable{id, "Kavro decodes only a sampler's result"};
        useVAE(samples.sampler, decoder, id);
        made->kind = ImageSource::Kind::generated;
        made->sampler = samples.sampler;
    } else if (name == "ImageScale" || name == "ImageScaleBy") {
        made->kind = ImageSource::Kind::scaled;
        made->source = image(linkOf(id, "image"));
        made->smooth = value(id, "upscale_method") != "nearest-exact";
        if (name == "ImageScale") {
            made->width = value(id, "width").get<int>();
            made->height = value(id, "height").get<int>();
            made->cropCenter = value(id, "crop") == "center";
            if (made->width == 0 && made->height == 0)
                throw Unrunnable{id, "an image scaled to no size"};
        } else {
            made->scaleBy = value(id, "scale_by").get<double>();
        }
    } else if (name == "ImageUpscaleWithModel") {
        made->kind = ImageSource::Kind::modelUpscaled;
        made->upscaleModel = named(linkOf(id, "upscale_model"), "UpscaleModelLoader", "model_name");
        made->source = image(linkOf(id, "image"));
    } else if (name == "ImagePadForOutpaint") {
        made->kind = ImageSource::Kind::padded;
        made->source = image(linkOf(id, "image"));
        made->left = value(id, "left").get<int>();
        made->top = value(id, "top").get<int>();
        made->right = value(id, "right").get<int>();
        made->bottom = value(id, "bottom").get<int>();
        made->feathering = value(id, "feathering").get<int>();
    } else {
        throw Unrunnable{id, "an image from " + name + " is not one Kavro makes"};
    }
    images_[id] = made;
    return made;
}

MaskRef GraphMapper::mask(const GraphLink& link)
{
    const auto& id = link.node;
    const auto& name = definitionOf(id).name;
    auto made = std::make_shared<MaskSource>();
    made->nodeId = id;
    if (name == "LoadImage") {
        made->file = textValue(value(id, "image"));
    } else if (name == "LoadImageMask") {
        made->kind = MaskSource::Kind::channel;
        made->file = textValue(value(id, "image"));
        const auto channel = value(id, "channel").get<std::string>();
        made->channel = channel == "alpha" ? 0 : channel == "red" ? 1 : channel == "green" ? 2 : 3;
    } else if (name == "ImagePadForOutpaint") {
        made->kind = MaskSource::Kind::padding;
        made->padded = image(GraphLink{id, 0});
    } else {
        throw Unrunnable{id, "a mask from " + name + " is not one Kavro reads"};
    }
    return made;
}

OutputPlan GraphMapper::output(const std::string& id)
{
    OutputPlan plan;
    plan.nodeId = id;
    plan.save = definitionOf(id).name == "SaveImage";
    plan.websocket = definitionOf(id).name == "SaveImageWebsocket";
    if (plan.save)
        plan.filenamePrefix = textValue(value(id, "filename_prefix"));
    plan.images = image(linkOf(id, "images"));
    return plan;
}

}  // namespace Kavro::Server

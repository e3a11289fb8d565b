#include "server/ComfyNodes.h"

#include "core/recipes/RunRecipe.h"
#include "core/request/SamplingRanges.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace Kavro::Server {
namespace {

using ojson = nlohmann::ordered_json;

// The inputs that set a run take the ranges Kavro runs in, so clients refuse what is outside before
// sending it; a sampler and a checkpoint may narrow them (GraphMapper).
constexpr double maximumResolution = SamplingRanges::imageSide.maximum;
constexpr double maximumSteps = SamplingRanges::stepsMaximum(false);
constexpr double maximumBatch = 16;

NodeInput link(std::string name, std::string type, bool optional = false)
{
    NodeInput input;
    input.name = std::move(name);
    input.type = std::move(type);
    input.optional = optional;
    return input;
}

NodeInput numeric(std::string name, InputKind kind, ojson value, double minimum, double maximum, double step)
{
    NodeInput input;
    input.name = std::move(name);
    input.kind = kind;
    input.type = kind == InputKind::integer ? "INT" : "FLOAT";
    input.defaultValue = std::move(value);
    input.minimum = minimum;
    input.maximum = maximum;
    input.step = step;
    return input;
}

NodeInput integer(std::string name, std::int64_t value, double minimum, double maximum, double step = 1)
{
    return numeric(std::move(name), InputKind::integer, value, minimum, maximum, step);
}

NodeInput seed(std::string name)
{
    NodeInput input;
    input.name = std::move(name);
    input.kind = InputKind::integer;
    input.type = "INT";
    input.defaultValue = 0;
    input.minimum = 0;
    input.maximum = 18446744073709551615.0;
    input.extra["control_after_generate"] = true;
    return input;
}

NodeInput floating(std::string name, double value, double minimum, double maximum, double step)
{
    return numeric(std::move(name), InputKind::floating, value, minimum, maximum, step);
}

NodeInput ranged(std::string name, double value, SamplingRanges::Range range, double step)
{
    return floating(std::move(name), value, range.minimum, range.maximum, step);
}

NodeInput text(std::string name, std::string value, bool multiline)
{
    NodeInput input;
    input.name = std::move(name);
    input.kind = InputKind::text;
    input.type = "STRING";
    input.defaultValue = std::move(value);
    if (multiline) {
        input.extra["multiline"] = true;
        input.extra["dynamicPrompts"] = true;
    }
    // Every text a graph carries is bounded, so a client can tell before it sends one.
    input.extra["max_length"] = SamplingRanges::promptCharactersMaximum;
    return input;
}

NodeInput choice(std::string name, ChoiceSource source, std::vector<std::string> fixed = {})
{
    NodeInput input;
    input.name = std::move(name);
    input.kind = InputKind::choice;
    input.type = "COMBO";
    input.source = source;
    input.choices = std::move(fixed);
    if (!input.choices.empty())
        input.defaultValue = input.choices.front();
    return input;
}

NodeInput uploadChoice(std::string name)
{
    auto input = choice(std::move(name), ChoiceSource::inputImages);
    input.extra["image_upload"] = true;
    return input;
}

NodeDefinition node(std::string name, std::string displayName, std::string category, std::vector<NodeInput> inputs,
                    std::vector<std::string> outputs, std::vector<std::string> outputNames = {})
{
    NodeDefinition definition;
    definition.name = std::move(name);
    definition.displayName = std::move(displayName);
    definition.category = std::move(category);
    definition.inputs = std::move(inputs);
    definition.outputs = std::move(outputs);
    definition.outputNames = outputNames.empty() ? definition.outputs : std::move(outputNames);
    return definition;
}

std::vector<NodeDefinition> makeDefinitions()
{
    const std::vector<std::string> latentMethods{"nearest-exact", "bilinear"};
    const std::vector<std::string> imageMethods{"nearest-exact", "bilinear", "area", "bicubic", "lanczos"};
    const auto samplerInputs = [](std::string seedName) {
        return std::vector<NodeInput>{link("model", "MODEL"), seed(std::move(seedName)),
                                      integer("steps", 20, 1, maximumSteps),
                                      ranged("cfg", 8.0, SamplingRanges::guidance(false), 0.1),
                                      choice("sampler_name", ChoiceSource::samplers),
                                      choice("scheduler", ChoiceSource::schedulers),
                                      link("positive", "CONDITIONING"),
                                      link("negative", "CONDITIONING"),
                                      link("latent_image", "LATENT")};
    };

    std::vector<NodeDefinition> nodes;
    nodes.push_back(node("CheckpointLoaderSimple", "Load Checkpoint", "loaders",
                         {choice("ckpt_name", ChoiceSource::checkpoints)}, {"MODEL", "CLIP", "VAE"}));
    nodes.push_back(node("CLIPTextEncode", "CLIP Text Encode (Prompt)", "conditioning",
                         {text("text", "", true), link("clip", "CLIP")}, {"CONDITIONING"}));
    // -N is clip skip N; the deepest layer it reaches is the one Kavro's clip skip range reaches.
    nodes.push_back(node("CLIPSetLastLayer", "CLIP Set Last Layer", "conditioning",
                         {link("clip", "CLIP"), integer("stop_at_clip_layer", -1, -SamplingRanges::clipSkip.maximum, -1)},
                         {"CLIP"}));
    nodes.push_back(node("EmptyLatentImage", "Empty Latent Image", "latent",
                         {integer("width", 512, SamplingRanges::imageSide.minimum, maximumResolution, SamplingRanges::imageSideStep),
                          integer("height", 512, SamplingRanges::imageSide.minimum, maximumResolution, SamplingRanges::imageSideStep),
                          integer("batch_size", 1, 1, maximumBatch)},
                         {"LATENT"}));
    {
        auto inputs = samplerInputs("seed");
        inputs.push_back(ranged("denoise", 1.0, SamplingRanges::strength, 0.01));
        nodes.push_back(node("KSampler", "KSampler", "sampling", std::move(inputs), {"LATENT"}));
    }
    {
        auto inputs = samplerInputs("noise_seed");
        inputs.insert(inputs.begin() + 1, choice("add_noise", ChoiceSource::fixed, {"enable", "disable"}));
        inputs.push_back(integer("start_at_step", 0, 0, 10000));
        inputs.push_back(integer("end_at_step", 10000, 0, 10000));
        inputs.push_back(choice("return_with_leftover_noise", ChoiceSource::fixed, {"disable", "enable"}));
        nodes.push_back(node("KSamplerAdvanced", "KSampler (Advanced)", "sampling", std::move(inputs), {"LATENT"}));
    }
    nodes.push_back(node("VAELoader", "Load VAE", "loaders", {choice("vae_name", ChoiceSource::vaes)}, {"VAE"}));
    nodes.push_back(node("VAEDecode", "VAE Decode", "latent", {link("samples", "LATENT"), link("vae", "VAE")}, {"IMAGE"}));
    nodes.push_back(node("VAEEncode", "VAE Encode", "latent", {link("pixels", "IMAGE"), link("vae", "VAE")}, {"LATENT"}));
    nodes.push_back(node("VAEEncodeForInpaint", "VAE Encode (for Inpainting)", "latent/inpaint",
                         {link("pixels", "IMAGE"), link("vae", "VAE"), link("mask", "MASK"),
                          integer("grow_mask_by", 6, 0, 64)},
                         {"LATENT"}));
    nodes.push_back(node("SetLatentNoiseMask", "Set Latent Noise Mask", "latent/inpaint",
                         {link("samples", "LATENT"), link("mask", "MASK")}, {"LATENT"}));
    {
        auto noiseMask = NodeInput{};
        noiseMask.name = "noise_mask";
        noiseMask.kind = InputKind::boolean;
        noiseMask.type = "BOOLEAN";
        noiseMask.defaultValue = true;
        noiseMask.optional = false;
        nodes.push_back(node("InpaintModelConditioning", "InpaintModelConditioning", "conditioning/inpaint",
                             {link("positive", "CONDITIONING"), link("negative", "CONDITIONING"), link("vae", "VAE"),
                              link("pixels", "IMAGE"), link("mask", "MASK"), noiseMask},
                             {"CONDITIONING", "CONDITIONING", "LATENT"}, {"positive", "negative", "latent"}));
        // Older clients leave it out.
        nodes.back().inputs.back().optional = true;
    }
    nodes.push_back(node("LoadImage", "Load Image", "image", {uploadChoice("image")}, {"IMAGE", "MASK"}));
    nodes.push_back(node("LoadImageMask", "Load Image (as Mask)", "mask",
                         {uploadChoice("image"), choice("channel", ChoiceSource::fixed, {"alpha", "red", "green", "blue"})},
                         {"MASK"}));
    nodes.push_back(node("ImagePadForOutpaint", "Pad Image for Outpainting", "image",
                         {link("image", "IMAGE"), integer("left", 0, 0, maximumResolution, 8), integer("top", 0, 0, maximumResolution, 8),
                          integer("right", 0, 0, maximumResolution, 8), integer("bottom", 0, 0, maximumResolution, 8),
                          integer("feathering", 40, 0, maximumResolution)},
                         {"IMAGE", "MASK"}));
    {
        auto save = node("SaveImage", "Save Image", "image", {link("images", "IMAGE"), text("filename_prefix", "ComfyUI", false)}, {});
        save.outputNode = true;
        save.description = "Saves the input images to your ComfyUI output directory.";
        nodes.push_back(std::move(save));
        auto preview = node("PreviewImage", "Preview Image", "image", {link("images", "IMAGE")}, {});
        preview.outputNode = true;
        preview.description = "Saves the input images to your ComfyUI output directory.";
        nodes.push_back(std::move(preview));
        auto websocket = node("SaveImageWebsocket", "SaveImageWebsocket", "api/image", {link("images", "IMAGE")}, {});
        websocket.outputNode = true;
        nodes.push_back(std::move(websocket));
    }
    nodes.push_back(node("LoraLoader", "Load LoRA", "loaders",
                         {link("model", "MODEL"), link("clip", "CLIP"), choice("lora_name", ChoiceSource::loras),
                          ranged("strength_model", 1.0, SamplingRanges::loraWeight, 0.01),
                          ranged("strength_clip", 1.0, SamplingRanges::loraWeight, 0.01)},
                         {"MODEL", "CLIP"}));
    nodes.push_back(node("LoraLoaderModelOnly", "LoraLoaderModelOnly", "loaders",
                         {link("model", "MODEL"), choice("lora_name", ChoiceSource::loras),
                          ranged("strength_model", 1.0, SamplingRanges::loraWeight, 0.01)},
                         {"MODEL"}));
    nodes.push_back(node("ControlNetLoader", "Load ControlNet Model", "loaders",
                         {choice("control_net_name", ChoiceSource::controlNets)}, {"CONTROL_NET"}));
    nodes.push_back(node("ControlNetApply", "Apply ControlNet (OLD)", "conditioning/controlnet",
                         {link("conditioning", "CONDITIONING"), link("control_net", "CONTROL_NET"), link("image", "IMAGE"),
                          ranged("strength", 1.0, SamplingRanges::controlNetWeight, 0.01)},
                         {"CONDITIONING"}));
    nodes.push_back(node("ControlNetApplyAdvanced", "Apply ControlNet", "conditioning/controlnet",
                         {link("positive", "CONDITIONING"), link("negative", "CONDITIONING"), link("control_net", "CONTROL_NET"),
                          link("image", "IMAGE"), ranged("strength", 1.0, SamplingRanges::controlNetWeight, 0.01),
                          ranged("start_percent", 0.0, SamplingRanges::controlNetGuidance, 0.001),
                          ranged("end_percent", 1.0, SamplingRanges::controlNetGuidance, 0.001),
                          link("vae", "VAE", true)},
                         {"CONDITIONING", "CONDITIONING"}, {"positive", "negative"}));
    nodes.push_back(node("LatentUpscale", "Upscale Latent", "latent",
                         {link("samples", "LATENT"), choice("upscale_method", ChoiceSource::fixed, latentMethods),
                          integer("width", 512, 0, maximumResolution, 8), integer("height", 512, 0, maximumResolution, 8),
                          choice("crop", ChoiceSource::fixed, {"disabled"})},
                         {"LATENT"}));
    nodes.push_back(node("LatentUpscaleBy", "Upscale Latent By", "latent",
                         {link("samples", "LATENT"), choice("upscale_method", ChoiceSource::fixed, latentMethods),
                          floating("scale_by", 1.5, 0.01, 8.0, 0.01)},
                         {"LATENT"}));
    nodes.push_back(node("ImageScale", "Upscale Image", "image/upscaling",
                         {link("image", "IMAGE"), choice("upscale_method", ChoiceSource::fixed, imageMethods),
                          integer("width", 512, 0, 8192), integer("height", 512, 0, 8192),
                          choice("crop", ChoiceSource::fixed, {"disabled", "center"})},
                         {"IMAGE"}));
    nodes.push_back(node("ImageScaleBy", "Upscale Image By", "image/upscaling",
                         {link("image", "IMAGE"), choice("upscale_method", ChoiceSource::fixed, imageMethods),
                          floating("scale_by", 1.0, 0.01, 8.0, 0.01)},
                         {"IMAGE"}));
    nodes.push_back(node("UpscaleModelLoader", "Load Upscale Model", "loaders",
                         {choice("model_name", ChoiceSource::upscaleModels)}, {"UPSCALE_MODEL"}));
    nodes.push_back(node("ImageUpscaleWithModel", "Upscale Image (using Model)", "image/upscaling",
                         {link("upscale_model", "UPSCALE_MODEL"), link("image", "IMAGE")}, {"IMAGE"}));
    return nodes;
}

std::vector<std::string> strings(const QStringList& list)
{
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(list.size()));
    for (const auto& item : list)
        out.push_back(item.toStdString());
    return out;
}

ojson number(double value, InputKind kind)
{
    if (kind == InputKind::integer) {
        if (value >= 18446744073709551615.0)
            return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::int64_t>(value);
    }
    return value;
}

// ComfyUI's names for the samplers and schedules Kavro runs, from the sampler table, in the order
// ComfyUI lists them. SD3 models run "euler" as their flow-matching Euler.
std::vector<std::string> claimedComfyNames(const auto& order, const auto& table)
{
    std::vector<std::string> names;
    for (const std::string_view name : order)
        for (const auto& row : table)
            if (row.comfy == name)
                names.emplace_back(name);
    return names;
}

const std::vector<std::string> comfySamplers = claimedComfyNames(comfySamplerOrder, samplerTable);
const std::vector<std::string> comfySchedulers = claimedComfyNames(comfySchedulerOrder, scheduleTable);

}  // namespace

const NodeInput* NodeDefinition::input(const std::string& inputName) const
{
    for (const auto& candidate : inputs)
        if (candidate.name == inputName)
            return &candidate;
    return nullptr;
}

const std::vector<NodeDefinition>& nodeDefinitions()
{
    static const std::vector<NodeDefinition> definitions = makeDefinitions();
    return definitions;
}

const NodeDefinition* nodeDefinition(const std::string& name)
{
    for (const auto& definition : nodeDefinitions())
        if (definition.name == name)
            return &definition;
    return nullptr;
}

std::vector<std::string> choicesOf(const NodeInput& input, const ChoiceLists& lists)
{
    switch (input.source) {
    case ChoiceSource::fixed: return input.choices;
    case ChoiceSource::checkpoints: return strings(lists.catalogue.checkpoints);
    case ChoiceSource::loras: return strings(lists.catalogue.loras);
    case ChoiceSource::controlNets: return strings(lists.catalogue.controlNets);
    case ChoiceSource::upscaleModels:
        return strings(lists.catalogue.upscaleModelFiles.isEmpty() ? lists.catalogue.upscaleModels : lists.catalogue.upscaleModelFiles);
    case ChoiceSource::inputImages: return strings(lists.inputImages);
    case ChoiceSource::samplers: return samplerNames();
    case ChoiceSource::schedulers: return schedulerNames();
    case ChoiceSource::vaes: {
        // By the file's name, as workflows name a VAE.
        std::vector<std::string> files;
        for (const auto& vae : lists.catalogue.vaes)
            files.push_back(vae.file.toStdString());
        return files;
    }
    }
    return {};
}

ojson describeNode(const NodeDefinition& node, const ChoiceLists& lists)
{
    ojson required = ojson::object();
    ojson optional = ojson::object();
    ojson requiredOrder = ojson::array();
    ojson optionalOrder = ojson::array();
    for (const auto& input : node.inputs) {
        ojson description;
        if (input.kind == InputKind::link) {
            description = ojson::array({input.type});
        } else if (input.kind == InputKind::choice) {
            ojson options = input.extra;
            // Each checkpoint's own size, where it is known: what a client's size starts at.
            if (input.source == ChoiceSource::checkpoints)
                for (const auto& [name, traits] : lists.catalogue.checkpointTraits)
                    if (traits.ownSize.isValid())
                        options["kavro_sizes"][name.toStdString()] = {traits.ownSize.width(), traits.ownSize.height()};
            description = ojson::array({choicesOf(input, lists), options});
        } else {
            ojson options = ojson::object();
            if (!input.defaultValue.is_null())
                options["default"] = input.defaultValue;
            if (input.minimum)
                options["min"] = number(*input.minimum, input.kind);
            if (input.maximum)
                options["max"] = number(*input.maximum, input.kind);
            if (input.step)
                options["step"] = number(*input.step, input.kind);
            for (const auto& [key, value] : input.extra.items())
                options[key] = value;
            description = ojson::array({input.type, options});
        }
        (input.optional ? optional : required)[input.name] = description;
        (input.optional ? optionalOrder : requiredOrder).push_back(input.name);
    }
    ojson inputs = {{"required", required}};
    ojson order = {{"required", requiredOrder}};
    if (!optional.empty()) {
        inputs["optional"] = optional;
        order["optional"] = optionalOrder;
    }
    if (node.name == "SaveImage" || node.name == "PreviewImage")
        inputs["hidden"] = {{"prompt", "PROMPT"}, {"extra_pnginfo", "EXTRA_PNGINFO"}};
    return ojson{{"input", inputs},
                {"input_order", order},
                {"output", node.outputs},
                {"output_is_list", std::vector<bool>(node.outputs.size(), false)},
                {"output_name", node.outputNames},
                {"name", node.name},
                {"display_name", node.displayName},
                {"description", node.description},
                {"python_module", "nodes"},
                {"category", node.category},
                {"output_node", node.outputNode},
                {"deprecated", false},
                {"experimental", false}};
}

ojson describeNodes(const ChoiceLists& lists)
{
    ojson all = ojson::object();
    for (const auto& definition : nodeDefinitions())
        all[definition.name] = describeNode(definition, lists);
    return all;
}

const std::vector<std::string>& samplerNames() { return comfySamplers; }

const std::vector<std::string>& schedulerNames() { return comfySchedulers; }

std::optional<StableDiffusionScheduler> schedulerForComfySampler(const std::string& name)
{
    for (const auto& row : samplerTable)
        if (!row.comfy.empty() && row.comfy == name)
            return row.scheduler;
    return std::nullopt;
}

std::optional<TimeStepSpacing> spacingForComfyScheduler(const std::string& name)
{
    for (const auto& row : scheduleTable)
        if (!row.comfy.empty() && row.comfy == name)
            return row.spacing;
    return std::nullopt;
}

std::uint32_t kavroSeed(std::uint64_t comfySeed, std::uint32_t maxSeed)
{
    if (comfySeed <= maxSeed)
        return static_cast<std::uint32_t>(comfySeed);
    return static_cast<std::uint32_t>(comfySeed % (static_cast<std::uint64_t>(maxSeed) + 1));
}

}  // namespace Kavro::Server

#include "server/GraphCheck.h"

#include <QSize>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

namespace Kavro::Server {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

struct Link {
    std::string node;
    int slot = 0;
};

// ComfyUI's links: [node id, output slot], the id as text or number.
std::optional<Link> asLink(const json& value)
{
    if (!value.is_array() || value.size() != 2)
        return std::nullopt;
    Link link;
    if (value[0].is_string())
        link.node = value[0].get<std::string>();
    else if (value[0].is_number_integer())
        link.node = value[0].dump();
    else
        return std::nullopt;
    if (!value[1].is_number_integer() || value[1].get<std::int64_t>() < 0 || value[1].get<std::int64_t>() > 64)
        return std::nullopt;
    link.slot = value[1].get<int>();
    return link;
}

ojson inputError(const std::string& type, const std::string& message, const std::string& details, const std::string& inputName,
                 const json& received = nullptr)
{
    ojson extra = ojson::object();
    if (!inputName.empty())
        extra["input_name"] = inputName;
    if (!received.is_null())
        extra["received_value"] = received.dump().size() > 200 ? ojson(received.dump().substr(0, 200)) : ojson::parse(received.dump());
    return {{"type", type}, {"message", message}, {"details", details}, {"extra_info", extra}};
}

std::string shortText(const json& value)
{
    auto text = value.is_string() ? value.get<std::string>() : value.dump();
    if (text.size() > 100)
        text = text.substr(0, 100) + "…";
    return text;
}

std::string listText(const std::vector<std::string>& items)
{
    std::string text = "[";
    for (std::size_t i = 0; i < items.size() && i < 20; ++i)
        text += (i ? ", '" : "'") + items[i] + "'";
    if (items.size() > 20)
        text += ", …";
    return text + "]";
}

// A graph Kavro cannot run, found while mapping it; said on the node it concerns.
struct Unrunnable {
    std::string nodeId;
    std::string message;
};

struct ControlUse {
    QString name;
    ImageRef image;
    double strength = 1, start = 0, end = 1;
};

struct ModelValue {
    QString checkpoint;
    std::vector<std::pair<QString, double>> loras;
};

struct ConditioningValue {
    QString text;
    QString checkpoint;
    std::vector<ControlUse> controls;
};

struct LatentValue {
    enum class Kind { empty, encoded, sampled, upscaled };
    std::string nodeId;
    Kind kind = Kind::empty;
    int width = 0, height = 0, batch = 1;
    ImageRef pixels;
    MaskRef mask;
    int grow = 0;
    SamplerRef sampler;
    // upscaled: a size or a factor, and the latent method.
    double scaleBy = 0;
    QString method;
};

class Checker {
public:
    Checker(const json& graph, const CheckContext& context) : graph_(graph), context_(context) {}

    std::variant<PromptPlan, PromptRefusal> run();

private:
    const json& inputsOf(const std::string& id) const { return nodes_.at(id).inputs; }
    const NodeDefinition& definitionOf(const std::string& id) const { return *nodes_.at(id).definition; }
    std::optional<PromptRefusal> readNodes();
    std::optional<PromptRefusal> walkLinks();
    void validateNode(const std::string& id);
    json checkedValue(const std::string& id, const NodeInput& input, const json& value, std::vector<ojson>& errors);

    // The mapped value of a node's input.
    const json& value(const std::string& id, const std::string& input) const { return values_.at(id).at(input); }
    Link linkOf(const std::string& id, const std::string& input) const { return *asLink(inputsOf(id).at(input)); }
    bool hasInput(const std::string& id, const std::string& input) const
    {
        return inputsOf(id).contains(input) && !inputsOf(id).at(input).is_null();
    }

    ModelValue model(const Link& link);
    ModelValue clip(const Link& link);
    QString vae(const Link& link);
    ConditioningValue conditioning(const Link& link);
    LatentValue latent(const Link& link);
    ImageRef image(const Link& link);
    MaskRef mask(const Link& link);
    SamplerRef sampler(const std::string& id);
    QString named(const Link& link, const char* loader, const char* input);

    OutputPlan output(const std::string& id);

    struct Node {
        const NodeDefinition* definition = nullptr;
        json inputs;
    };

    const json& graph_;
    const CheckContext& context_;
    std::map<std::string, Node> nodes_;
    std::vector<std::string> outputs_;
    std::map<std::string, std::vector<std::string>> links_;
    std::vector<std::string> reachable_;
    std::map<std::string, std::map<std::string, json>> values_;
    std::map<std::string, std::vector<ojson>> errors_;
    std::map<std::string, ImageRef> images_;
    std::map<std::string, SamplerRef> samplers_;
};

std::optional<PromptRefusal> Checker::readNodes()
{
    if (!graph_.is_object())
        return promptRefusal("invalid_prompt", "Cannot execute because the prompt is not a graph of nodes.");
    if (graph_.size() > maximumGraphNodes)
        return promptRefusal("invalid_prompt", "Cannot execute because the prompt has more than " + std::to_string(maximumGraphNodes) + " nodes.",
                             std::to_string(graph_.size()) + " nodes");
    for (const auto& [id, node] : graph_.items()) {
        const std::string details = "Node ID '#" + id + "'";
        if (!node.is_object() || !node.contains("class_type"))
            return promptRefusal("invalid_prompt", "Cannot execute because a node is missing the class_type property.", details);
        if (!node["class_type"].is_string())
            return promptRefusal("invalid_prompt", "Cannot execute because a node's class_type is not a name.", details);
        const auto classType = node["class_type"].get<std::string>();
        const auto* definition = nodeDefinition(classType);
        if (!definition)
            return promptRefusal("invalid_prompt", "Cannot execute because node " + shortText(classType) + " does not exist.", details);
        json inputs = node.contains("inputs") ? node["inputs"] : json::object();
        if (!inputs.is_object())
            return promptRefusal("invalid_prompt", "Cannot execute because a node's inputs are not an object.", details);
        nodes_[id] = Node{definition, std::move(inputs)};
        if (definition->outputNode)
            outputs_.push_back(id);
    }
    if (outputs_.empty())
        return promptRefusal("prompt_no_outputs", "Prompt has no outputs");
    return std::nullopt;
}

// Every node the outputs reach, in an order where each comes after what it reads; refuses a cycle
// and chains beyond the bound without recursion.
std::optional<PromptRefusal> Checker::walkLinks()
{
    for (const auto& [id, node] : nodes_) {
        auto& targets = links_[id];
        for (const auto& [name, value] : node.inputs.items())
            if (const auto link = asLink(value); link && nodes_.count(link->node) && node.definition->input(name))
                targets.push_back(link->node);
    }
    enum class Mark { none, open, done };
    std::unordered_map<std::string, Mark> marks;
    std::unordered_map<std::string, int> depth;
    for (const auto& root : outputs_) {
        if (marks[root] == Mark::done)
            continue;
        std::vector<std::pair<std::string, std::size_t>> stack{{root, 0}};
        marks[root] = Mark::open;
        while (!stack.empty()) {
            auto& [id, next] = stack.back();
            const auto& targets = links_[id];
            if (next < targets.size()) {
                const auto target = targets[next++];
                const auto mark = marks[target];
                if (mark == Mark::open)
                    return promptRefusal("invalid_prompt", "Cannot execute because the graph has a dependency cycle.",
                                         "Node ID '#" + target + "'");
                if (mark == Mark::none) {
                    marks[target] = Mark::open;
                    stack.emplace_back(target, 0);
                }
                continue;
            }
            int deepest = 0;
            for (const auto& target : targets)
                deepest = std::max(deepest, depth[target]);
            depth[id] = deepest + 1;
            if (depth[id] > maximumGraphDepth)
                return promptRefusal("invalid_prompt", "Cannot execute because a chain of nodes is longer than " +
                                                           std::to_string(maximumGraphDepth) + ".",
                                     "Node ID '#" + id + "'");
            marks[id] = Mark::done;
            reachable_.push_back(id);
            stack.pop_back();
        }
    }
    return std::nullopt;
}

json Checker::checkedValue(const std::string& id, const NodeInput& input, const json& value, std::vector<ojson>& errors)
{
    const auto fail = [&](const std::string& type, const std::string& message, const std::string& details) {
        errors.push_back(inputError(type, message, details, input.name, value));
        return json();
    };
    const auto convertFailure = [&] {
        return fail("invalid_input_type", "Failed to convert an input value to a " + input.type + " value",
                    input.name + ", " + shortText(value));
    };
    const auto bounded = [&](double number, json converted) {
        if (input.minimum && number < *input.minimum)
            return fail("value_smaller_than_min", "Value " + shortText(converted) + " smaller than min of " + json(*input.minimum).dump(),
                        input.name);
        if (input.maximum && number > *input.maximum)
            return fail("value_bigger_than_max", "Value " + shortText(converted) + " bigger than max of " + json(*input.maximum).dump(),
                        input.name);
        return converted;
    };
    (void)id;
    switch (input.kind) {
    case InputKind::integer: {
        if (value.is_number_unsigned())
            return bounded(static_cast<double>(value.get<std::uint64_t>()), value);
        if (value.is_number_integer())
            return bounded(static_cast<double>(value.get<std::int64_t>()), value);
        double number = 0;
        if (value.is_number_float()) {
            number = value.get<double>();
        } else if (value.is_string()) {
            const auto text = value.get<std::string>();
            std::size_t used = 0;
            try {
                number = static_cast<double>(std::stoll(text, &used));
            } catch (...) {
                return convertFailure();
            }
            if (used != text.size())
                return convertFailure();
        } else {
            return convertFailure();
        }
        if (!std::isfinite(number))
            return convertFailure();
        number = std::trunc(number);
        if (number < -9.2e18 || number > 1.8e19)
            return bounded(number, json(number));
        return bounded(number, number < 0 ? json(static_cast<std::int64_t>(number)) : json(static_cast<std::uint64_t>(number)));
    }
    case InputKind::floating: {
        double number = 0;
        if (value.is_number()) {
            number = value.get<double>();
        } else if (value.is_string()) {
            try {
                std::size_t used = 0;
                number = std::stod(value.get<std::string>(), &used);
                if (used != value.get<std::string>().size())
                    return convertFailure();
            } catch (...) {
                return convertFailure();
            }
        } else {
            return convertFailure();
        }
        if (!std::isfinite(number))
            return convertFailure();
        return bounded(number, number);
    }
    case InputKind::text:
        if (value.is_string())
            return value;
        if (value.is_number() || value.is_boolean())
            return value.dump();
        return convertFailure();
    case InputKind::boolean:
        if (value.is_boolean())
            return value;
        return convertFailure();
    case InputKind::choice: {
        const auto choices = choicesOf(input, context_.lists);
        if (value.is_string() && std::find(choices.begin(), choices.end(), value.get<std::string>()) != choices.end())
            return value;
        return fail("value_not_in_list", "Value not in list", input.name + ": '" + shortText(value) + "' not in " + listText(choices));
    }
    case InputKind::link: break;
    }
    return json();
}

void Checker::validateNode(const std::string& id)
{
    const auto& definition = definitionOf(id);
    const auto& inputs = inputsOf(id);
    std::vector<ojson> errors;
    auto& values = values_[id];
    for (const auto& input : definition.inputs) {
        if (!inputs.contains(input.name) || inputs[input.name].is_null()) {
            if (input.optional)
                continue;
            if (input.kind != InputKind::link && !input.defaultValue.is_null() && input.kind == InputKind::boolean) {
                values[input.name] = input.defaultValue;
                continue;
            }
            errors.push_back(inputError("required_input_missing", "Required input is missing", input.name, input.name));
            continue;
        }
        const auto& given = inputs[input.name];
        if (given.is_array()) {
            const auto link = asLink(given);
            if (!link) {
                errors.push_back(inputError("bad_linked_input", "Bad linked input, must be a length-2 list of [node_id, slot_index]",
                                            input.name, input.name, given));
                continue;
            }
            if (!nodes_.count(link->node)) {
                errors.push_back(inputError("bad_linked_input", "Bad linked input, the linked node does not exist",
                                            input.name + ": node '" + shortText(link->node) + "'", input.name, given));
                continue;
            }
            const auto& source = definitionOf(link->node);
            const auto received = link->slot < static_cast<int>(source.outputs.size()) ? source.outputs[static_cast<std::size_t>(link->slot)] : "";
            const auto expected = input.kind == InputKind::link ? input.type : input.type;
            if (received != expected) {
                errors.push_back(inputError("return_type_mismatch", "Return type mismatch between linked nodes",
                                            input.name + ", received_type(" + (received.empty() ? "nothing" : received) +
                                                ") mismatch input_type(" + expected + ")",
                                            input.name));
                continue;
            }
            values[input.name] = given;
            continue;
        }
        if (input.kind == InputKind::link) {
            errors.push_back(inputError("bad_linked_input", "Bad linked input, must be a length-2 list of [node_id, slot_index]",
                                        input.name, input.name, given));
            continue;
        }
        auto checked = checkedValue(id, input, given, errors);
        if (!checked.is_null())
            values[input.name] = std::move(checked);
    }
    if (!errors.empty())
        errors_[id] = std::move(errors);
}

QString text(const json& value) { return QString::fromStdString(value.get<std::string>()); }

QString Checker::named(const Link& link, const char* loader, const char* input)
{
    if (definitionOf(link.node).name != loader)
        throw Unrunnable{link.node, "Kavro takes this model only from " + std::string(loader)};
    return text(value(link.node, input));
}

ModelValue Checker::model(const Link& link)
{
    const auto& name = definitionOf(link.node).name;
    if (name == "CheckpointLoaderSimple")
        return {text(value(link.node, "ckpt_name")), {}};
    if (name == "LoraLoader" || name == "LoraLoaderModelOnly") {
        auto base = model(linkOf(link.node, "model"));
        base.loras.emplace_back(text(value(link.node, "lora_name")), value(link.node, "strength_model").get<double>());
        return base;
    }
    throw Unrunnable{link.node, "a " + name + " model is not one Kavro runs"};
}

ModelValue Checker::clip(const Link& link)
{
    const auto& name = definitionOf(link.node).name;
    if (name == "CheckpointLoaderSimple")
        return {text(value(link.node, "ckpt_name")), {}};
    if (name == "CLIPSetLastLayer")
        return clip(linkOf(link.node, "clip"));
    if (name == "LoraLoader") {
        auto base = clip(linkOf(link.node, "clip"));
        base.loras.emplace_back(text(value(link.node, "lora_name")), value(link.node, "strength_clip").get<double>());
        return base;
    }
    throw Unrunnable{link.node, "a " + name + " text encoder is not one Kavro runs"};
}

QString Checker::vae(const Link& link)
{
    return named(link, "CheckpointLoaderSimple", "ckpt_name");
}

ConditioningValue Checker::conditioning(const Link& link)
{
    const auto& id = link.node;
    const auto& name = definitionOf(id).name;
    if (name == "CLIPTextEncode")
        return {text(value(id, "text")), clip(linkOf(id, "clip")).checkpoint, {}};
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

LatentValue Checker::latent(const Link& link)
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
        vae(linkOf(id, "vae"));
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

SamplerRef Checker::sampler(const std::string& id)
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
    job.checkpoint = usedModel.checkpoint;
    job.loras = usedModel.loras;
    job.prompt = positive.text;
    job.negativePrompt = negative.text;
    const auto& seedValue = value(id, advanced ? "noise_seed" : "seed");
    job.seed = kavroSeed(seedValue.is_number_unsigned() ? seedValue.get<std::uint64_t>() : static_cast<std::uint64_t>(seedValue.get<std::int64_t>()),
                         context_.maxSeed);
    job.steps = value(id, "steps").get<int>();
    job.guidance = value(id, "cfg").get<double>();
    job.scheduler = *schedulerForComfySampler(value(id, "sampler_name").get<std::string>());
    job.spacing = *spacingForComfyScheduler(value(id, "scheduler").get<std::string>());
    double denoise = 1.0;
    if (advanced) {
        if (value(id, "add_noise") != "enable" || value(id, "return_with_leftover_noise") != "disable")
            throw Unrunnable{id, "Kavro runs an advanced sampler only with add_noise enabled and no leftover noise returned"};
        const int start = value(id, "start_at_step").get<int>();
        if (value(id, "end_at_step").get<int>() < job.steps)
            throw Unrunnable{id, "Kavro runs an advanced sampler only to its last step (end_at_step at least steps)"};
        if (start >= job.steps)
            throw Unrunnable{id, "start_at_step leaves no step to run"};
        denoise = static_cast<double>(job.steps - start) / job.steps;
    } else {
        denoise = value(id, "denoise").get<double>();
    }
    if (denoise <= 0)
        throw Unrunnable{id, "a denoise of 0 leaves nothing to run"};
    for (const auto& use : positive.controls) {
        job.controlNets.push_back({use.name, {}, use.strength, use.start, use.end});
        plan->controlImages.push_back(use.image);
    }
    const auto source = latent(linkOf(id, "latent_image"));
    switch (source.kind) {
    case LatentValue::Kind::empty:
        job.width = source.width;
        job.height = source.height;
        job.batch = source.batch;
        break;
    case LatentValue::Kind::encoded:
        plan->startingImage = source.pixels;
        plan->mask = source.mask;
        plan->growMask = source.grow;
        job.strength = denoise;
        break;
    case LatentValue::Kind::sampled:
        throw Unrunnable{id, "Kavro samples a sampler's result again only after a latent upscale (a hires fix)"};
    case LatentValue::Kind::upscaled: {
        const auto& first = *source.sampler;
        if (first.job.hires)
            throw Unrunnable{id, "Kavro runs at most two passes"};
        if (first.job.checkpoint != job.checkpoint || first.job.loras != job.loras || first.job.prompt != job.prompt ||
            first.job.negativePrompt != job.negativePrompt)
            throw Unrunnable{id, "the second pass of a hires fix must sample the first pass's model and prompts"};
        auto twoPass = std::make_shared<SamplerPlan>(first);
        HiresSettings hires;
        hires.upscaler = source.method;
        if (source.scaleBy > 0)
            hires.upscale = source.scaleBy;
        else
            hires.resize = QSize(source.width, source.height);
        hires.steps = job.steps;
        hires.denoisingStrength = denoise;
        twoPass->job.hires = hires;
        twoPass->hiresUpscaleNode = source.nodeId;
        twoPass->hiresSamplerNode = id;
        samplers_[id] = twoPass;
        return twoPass;
    }
    }
    samplers_[id] = plan;
    return plan;
}

ImageRef Checker::image(const Link& link)
{
    const auto& id = link.node;
    if (auto found = images_.find(id); found != images_.end())
        return found->second;
    const auto& name = definitionOf(id).name;
    auto made = std::make_shared<ImageSource>();
    made->nodeId = id;
    if (name == "LoadImage") {
        made->file = text(value(id, "image"));
    } else if (name == "VAEDecode") {
        vae(linkOf(id, "vae"));
        const auto samples = latent(linkOf(id, "samples"));
        if (samples.kind != LatentValue::Kind::sampled)
            throw Unrunnable{id, "Kavro decodes only a sampler's result"};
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

MaskRef Checker::mask(const Link& link)
{
    const auto& id = link.node;
    const auto& name = definitionOf(id).name;
    auto made = std::make_shared<MaskSource>();
    made->nodeId = id;
    if (name == "LoadImage") {
        made->file = text(value(id, "image"));
    } else if (name == "LoadImageMask") {
        made->kind = MaskSource::Kind::channel;
        made->file = text(value(id, "image"));
        const auto channel = value(id, "channel").get<std::string>();
        made->channel = channel == "alpha" ? 0 : channel == "red" ? 1 : channel == "green" ? 2 : 3;
    } else if (name == "ImagePadForOutpaint") {
        made->kind = MaskSource::Kind::padding;
        made->padded = image(Link{id, 0});
    } else {
        throw Unrunnable{id, "a mask from " + name + " is not one Kavro reads"};
    }
    return made;
}

OutputPlan Checker::output(const std::string& id)
{
    OutputPlan plan;
    plan.nodeId = id;
    plan.save = definitionOf(id).name == "SaveImage";
    if (plan.save)
        plan.filenamePrefix = text(value(id, "filename_prefix"));
    plan.images = image(linkOf(id, "images"));
    return plan;
}

std::variant<PromptPlan, PromptRefusal> Checker::run()
{
    if (auto refusal = readNodes())
        return *refusal;
    if (auto refusal = walkLinks())
        return *refusal;
    for (const auto& id : reachable_)
        validateNode(id);

    // The outputs that reach each node, for the errors' dependent outputs.
    std::map<std::string, std::vector<std::string>> dependents;
    const auto reachedBy = [&](const std::string& output) {
        std::set<std::string> seen{output};
        std::vector<std::string> stack{output};
        while (!stack.empty()) {
            const auto id = stack.back();
            stack.pop_back();
            for (const auto& target : links_[id])
                if (seen.insert(target).second)
                    stack.push_back(target);
        }
        return seen;
    };

    PromptPlan plan;
    std::sort(outputs_.begin(), outputs_.end());
    for (const auto& id : outputs_) {
        const auto reached = reachedBy(id);
        bool failed = false;
        for (const auto& node : reached)
            if (errors_.count(node)) {
                dependents[node].push_back(id);
                failed = true;
            }
        if (failed)
            continue;
        try {
            plan.outputs.push_back(output(id));
        } catch (const Unrunnable& unrunnable) {
            errors_[unrunnable.nodeId].push_back(
                inputError("custom_validation_failed", "Kavro cannot run this graph", unrunnable.message, ""));
            dependents[unrunnable.nodeId].push_back(id);
        }
    }

    PromptRefusal refusal;
    for (const auto& [id, errors] : errors_) {
        auto& entry = refusal.nodeErrors[id];
        entry["errors"] = errors;
        entry["dependent_outputs"] = dependents[id];
        entry["class_type"] = definitionOf(id).name;
    }
    if (plan.outputs.empty()) {
        refusal.error = {{"type", "prompt_outputs_failed_validation"},
                         {"message", "Prompt outputs failed validation"},
                         {"details", ""},
                         {"extra_info", ojson::object()}};
        return refusal;
    }
    for (const auto& id : reachable_)
        plan.inputsOf[id] = links_[id];
    plan.nodeErrors = refusal.nodeErrors;
    return plan;
}

}  // namespace

PromptRefusal promptRefusal(const std::string& type, const std::string& message, const std::string& details)
{
    PromptRefusal refusal;
    refusal.error = {{"type", type}, {"message", message}, {"details", details}, {"extra_info", ojson::object()}};
    return refusal;
}

std::variant<PromptPlan, PromptRefusal> checkPrompt(const json& prompt, const CheckContext& context)
{
    Checker checker(prompt, context);
    return checker.run();
}

}  // namespace Kavro::Server

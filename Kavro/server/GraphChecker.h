#pragma once

// The checker behind checkPrompt, shared by its two halves: GraphCheck.cpp reads the graph's
// nodes and links and validates each input against its node's description, as ComfyUI does;
// GraphMapping.cpp maps what passed onto the runs Kavro makes.

#include "server/GraphCheck.h"

#include <QString>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Kavro::Server::GraphChecking {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

struct Link {
    std::string node;
    int slot = 0;
};

// ComfyUI's links: [node id, output slot], the id as text or number.
std::optional<Link> asLink(const json& value);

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

}  // namespace Kavro::Server::GraphChecking

#pragma once

// The ComfyUI nodes the server runs: each node's inputs with their types, defaults and bounds,
// and its outputs, as `/object_info` describes them and as a graph is checked against them. The
// lists a node offers (checkpoints, samplers …) are the installed names and what Kavro runs.

#include "core/engine/GenerationEnums.h"
#include "server/GenerationBackend.h"

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <vector>

namespace Kavro::Server {

enum class InputKind { link, integer, floating, text, boolean, choice };

// Where a choice input takes its values from.
enum class ChoiceSource { fixed, checkpoints, loras, controlNets, upscaleModels, inputImages, samplers, schedulers, vaes };

struct NodeInput {
    std::string name;
    InputKind kind = InputKind::link;
    // The linked type ("MODEL", "IMAGE" …) for a link; "INT", "FLOAT", "STRING", "BOOLEAN" else.
    std::string type;
    bool optional = false;
    nlohmann::ordered_json defaultValue;
    std::optional<double> minimum;
    std::optional<double> maximum;
    std::optional<double> step;
    ChoiceSource source = ChoiceSource::fixed;
    std::vector<std::string> choices;
    // Extra keys of the input's description ("multiline", "image_upload" …).
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
};

struct NodeDefinition {
    std::string name;
    std::string displayName;
    std::string category;
    std::vector<NodeInput> inputs;
    std::vector<std::string> outputs;
    std::vector<std::string> outputNames;
    bool outputNode = false;
    std::string description;

    const NodeInput* input(const std::string& inputName) const;
};

// Every node the server knows, in a fixed order.
const std::vector<NodeDefinition>& nodeDefinitions();
const NodeDefinition* nodeDefinition(const std::string& name);

// The values a choice input takes now.
struct ChoiceLists {
    ServerCatalogue catalogue;
    QStringList inputImages;
};
std::vector<std::string> choicesOf(const NodeInput& input, const ChoiceLists& lists);

// `/object_info` for one node and for all.
nlohmann::ordered_json describeNode(const NodeDefinition& node, const ChoiceLists& lists);
nlohmann::ordered_json describeNodes(const ChoiceLists& lists);

// ComfyUI's sampler and scheduler names for what Kavro runs, and what they map to.
const std::vector<std::string>& samplerNames();
const std::vector<std::string>& schedulerNames();
std::optional<StableDiffusionScheduler> schedulerForComfySampler(const std::string& name);
std::optional<TimeStepSpacing> spacingForComfyScheduler(const std::string& name);

// ComfyUI's seeds span 64 bits and Kavro's generator takes 0 … maxSeed: a seed within that range
// is used as it is, a larger one is taken modulo maxSeed + 1.
std::uint32_t kavroSeed(std::uint64_t comfySeed, std::uint32_t maxSeed);

}  // namespace Kavro::Server

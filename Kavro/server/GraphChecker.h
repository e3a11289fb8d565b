#pragma once

// Checks an API-format graph before it is queued, as ComfyUI does (every output node, every
// input's type, bounds and choices, links and their types), then has GraphMapper map it onto
// Kavro's runs. A graph Kavro cannot run is refused here with ComfyUI's error types and a text
// that names what is missing; a hostile graph (cycles, huge sizes, endless chains) costs a
// bounded amount of work.

#include "core/request/SamplingRanges.h"
#include "server/ComfyNodes.h"
#include "server/PromptPlan.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Kavro::Server {

inline constexpr std::size_t maximumGraphNodes = 4096;
// The longest chain of links from an output back to a loader.
inline constexpr int maximumGraphDepth = 256;

struct CheckContext {
    ChoiceLists lists;
    std::uint32_t maxSeed = SamplingRanges::seedMaximum;
};

std::variant<PromptPlan, PromptRefusal> checkPrompt(const nlohmann::json& prompt, const CheckContext& context);

// A refusal of the whole request (no per-node errors).
PromptRefusal promptRefusal(const std::string& type, const std::string& message, const std::string& details = {});

// ComfyUI's links: [node id, output slot], the id as text or number.
struct GraphLink {
    std::string node;
    int slot = 0;
};
std::optional<GraphLink> asLink(const nlohmann::json& value);

// A node as the graph gives it, with the values of its inputs once they passed their checks
// (a link stays a link).
struct CheckedNode {
    const NodeDefinition* definition = nullptr;
    nlohmann::json inputs;
    std::map<std::string, nlohmann::json> values;
};

class GraphChecker {
public:
    using json = nlohmann::json;
    using ojson = nlohmann::ordered_json;

    GraphChecker(const json& graph, const CheckContext& context) : graph_(graph), context_(context) {}

    std::variant<PromptPlan, PromptRefusal> run();

private:
    const json& inputsOf(const std::string& id) const { return nodes_.at(id).inputs; }
    const NodeDefinition& definitionOf(const std::string& id) const { return *nodes_.at(id).definition; }
    std::optional<PromptRefusal> readNodes();
    std::optional<PromptRefusal> walkLinks();
    void validateNode(const std::string& id);
    json checkedValue(const std::string& id, const NodeInput& input, const json& value, std::vector<ojson>& errors);

    const json& graph_;
    const CheckContext& context_;
    std::map<std::string, CheckedNode> nodes_;
    std::vector<std::string> outputs_;
    std::map<std::string, std::vector<std::string>> links_;
    std::vector<std::string> reachable_;
    std::map<std::string, std::vector<ojson>> errors_;
};

}  // namespace Kavro::Server

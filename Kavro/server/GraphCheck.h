#pragma once

// Checks an API-format graph before it is queued, as ComfyUI does (every output node, every
// input's type, bounds and choices, links and their types), then maps it onto Kavro's runs. A
// graph Kavro cannot run is refused here with ComfyUI's error types and a text that names what
// is missing; a hostile graph (cycles, huge sizes, endless chains) costs a bounded amount of work.

#include "server/ComfyNodes.h"
#include "server/PromptPlan.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <variant>

namespace Kavro::Server {

inline constexpr std::size_t maximumGraphNodes = 4096;
// The longest chain of links from an output back to a loader.
inline constexpr int maximumGraphDepth = 256;

struct CheckContext {
    ChoiceLists lists;
    std::uint32_t maxSeed = 0xffffffffu;
};

std::variant<PromptPlan, PromptRefusal> checkPrompt(const nlohmann::json& prompt, const CheckContext& context);

// A refusal of the whole request (no per-node errors).
PromptRefusal promptRefusal(const std::string& type, const std::string& message, const std::string& details = {});

}  // namespace Kavro::Server

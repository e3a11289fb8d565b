#pragma once

// JavaScript value literals and Base64 text, as some packages ship a TF.js model: the topology
// as an object literal in a module, each weight shard as a Base64 string.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace BundledModels {

// A JavaScript value literal (object keys bare or quoted, '!0'/'!1', numbers like ".5") as JSON.
nlohmann::json parseJsLiteral(const std::string& text);
std::string decodeBase64(const std::string& text);

// The literal assigned to the first "exports=" of `module` whose value starts with `opener`
// ('{' for an object, '"' for a string); `path` names the module in the error.
std::string exportedLiteral(const std::string& module, char opener, const std::filesystem::path& path);

}  // namespace BundledModels

#pragma once

// A TF.js "layers" model as read from its files: the topology (a Keras functional model) and the
// weights its manifest names, decoded from the binary shards. model.json with shards beside it,
// or the same as JavaScript modules (see JsLiteral.h).

#include <nlohmann/json.hpp>
#include <torch/script.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace BundledModels {

struct TfjsModel {
    nlohmann::json modelTopology;
    std::map<std::string, torch::Tensor> weights;  // by manifest name, in the manifest's shape
};

// model.json and the shards it names, beside it.
TfjsModel readTfjsLayersModel(const std::filesystem::path& modelJson);
// The topology module and the shard modules in manifest order.
TfjsModel readTfjsJsModules(const std::filesystem::path& modelModule, const std::vector<std::filesystem::path>& shardModules);

// The weights of a manifest ("weightsManifest": groups of paths and weight entries) over the
// concatenated bytes of each group's shards.
std::map<std::string, torch::Tensor> decodeWeights(const nlohmann::json& manifest,
                                                   const std::vector<std::string>& groupBytes);

}  // namespace BundledModels

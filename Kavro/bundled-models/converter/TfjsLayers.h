#pragma once

// Reader of TF.js "layers" models (a Keras functional model: model.json with the topology and a
// weights manifest, plus binary shards) into a ScriptProgram working on [N, C, H, W] tensors, the
// layout our runtime feeds. Keras works channels-last, so kernels are transposed on the way and
// channel-axis operations are mapped to dimension 1.
//
// Some packages ship the same model as JavaScript modules (the topology as an object literal,
// each shard as a Base64 string); readTfjsJsModules reads that form.

#include "ScriptProgram.h"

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

// The model as a program with one input named `inputName`; its result is the model's output.
ScriptProgram convertTfjs(const TfjsModel& model, const std::string& inputName);

// A JavaScript value literal (object keys bare or quoted, '!0'/'!1', numbers like ".5") as JSON.
nlohmann::json parseJsLiteral(const std::string& text);
std::string decodeBase64(const std::string& text);

}  // namespace BundledModels

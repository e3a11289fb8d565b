// A compiled model's description (model.json): its inputs, outputs and ControlNet residuals.

#include <StableDiffusion/MLModel.h>

#include "StoredFile.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace StableDiffusion {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void invalidDescription(const fs::path& file, const std::string& why) {
    throw MLModelError(MLModelError::Kind::descriptionInvalid, file.string(),
                       "Model description " + file.string() + " is invalid: " + why);
}

std::vector<MLFeatureDescription> readFeatures(const nlohmann::json& root, const char* key, const fs::path& file) {
    if (!root.contains(key) || !root[key].is_array()) invalidDescription(file, std::string("\"") + key + "\" must be a list");
    std::vector<MLFeatureDescription> features;
    std::set<std::string> names;
    for (const auto& entry : root[key]) {
        if (!entry.is_object()) invalidDescription(file, std::string("an entry of \"") + key + "\" is not an object");
        const auto name = entry.find("name");
        const auto type = entry.find("dataType");
        const auto shape = entry.find("shape");
        if (name == entry.end() || !name->is_string() || name->get<std::string>().empty()) {
            invalidDescription(file, std::string("an entry of \"") + key + "\" has no name");
        }
        MLFeatureDescription feature;
        feature.name = name->get<std::string>();
        if (!names.insert(feature.name).second) invalidDescription(file, "feature \"" + feature.name + "\" is declared twice");
        if (type == entry.end() || !type->is_string() || !dataTypeNamed(type->get<std::string>())) {
            invalidDescription(file, "feature \"" + feature.name + "\" has no known dataType");
        }
        feature.dataType = *dataTypeNamed(type->get<std::string>());
        if (shape == entry.end() || !shape->is_array()) invalidDescription(file, "feature \"" + feature.name + "\" has no shape");
        for (const auto& d : *shape) {
            if (!d.is_number_integer() || d.get<std::int64_t>() < 0 || d.get<std::int64_t>() > INT32_MAX) {
                invalidDescription(file, "feature \"" + feature.name + "\" has a dimension that is not a non-negative integer");
            }
            feature.shape.push_back(d.get<int>());
        }
        if (const auto axis = entry.find("repeatingAxis"); axis != entry.end()) {
            if (!axis->is_number_integer() || axis->get<std::int64_t>() < 0 ||
                axis->get<std::int64_t>() >= static_cast<std::int64_t>(feature.shape.size()) ||
                feature.shape[axis->get<std::size_t>()] == 0) {
                invalidDescription(file, "feature \"" + feature.name + "\" has a repeating axis outside its shape");
            }
            feature.repeatingAxis = axis->get<int>();
        }
        features.push_back(std::move(feature));
    }
    return features;
}

}  // namespace

MLModelDescription readModelDescription(const fs::path& file) {
    // Descriptions list a few features; anything near this size is not one.
    constexpr std::uint64_t maximumDescriptionSize = 4 * 1024 * 1024;
    std::string text;
    try {
        text = readRegularFile(file, maximumDescriptionSize);
    } catch (const StoredFileError& e) {
        invalidDescription(file, std::string("the file cannot be read: ") + e.what());
    }
    if (jsonNestedDeeperThan(text)) {
        invalidDescription(file, "nested deeper than " + std::to_string(maximumStoredJsonDepth) + " levels");
    }
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        invalidDescription(file, e.what());
    }
    if (!root.is_object()) invalidDescription(file, "the top level is not an object");
    MLModelDescription description;
    description.inputs = readFeatures(root, "inputs", file);
    description.outputs = readFeatures(root, "outputs", file);
    if (const auto residuals = root.find("residuals"); residuals != root.end()) {
        const auto skips = residuals->is_object() ? residuals->find("skips") : residuals->end();
        const auto middle = residuals->is_object() ? residuals->find("middle") : residuals->end();
        if (skips == residuals->end() || !skips->is_array() || middle == residuals->end() || !middle->is_string()) {
            invalidDescription(file, "\"residuals\" must name the skips' and the middle's inputs");
        }
        std::vector<std::string> names;
        for (const auto& skip : *skips) {
            if (!skip.is_string()) invalidDescription(file, "\"residuals\" must name the skips' and the middle's inputs");
            names.push_back(skip.get<std::string>());
        }
        names.push_back(middle->get<std::string>());
        // The program's own inputs come first; the residuals follow in the order they are added.
        if (names.size() > description.inputs.size()) invalidDescription(file, "\"residuals\" names more inputs than it declares");
        const std::size_t first = description.inputs.size() - names.size();
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (description.inputs[first + i].name != names[i]) {
                invalidDescription(file, "the residual \"" + names[i] + "\" is not declared in its place among the last inputs");
            }
        }
        description.middleResidual = names.back();
        names.pop_back();
        description.skipResiduals = std::move(names);
    }
    return description;
}

}  // namespace StableDiffusion

#pragma once

// A checked graph as Kavro runs it: each output node with the picture it saves, and each picture
// as a small tree of what it is made from (a file, a generation run, a resize, an upscaler, a
// padding). Made by checkPrompt; nothing here is read from the graph again.

#include "server/GenerationBackend.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Kavro::Server {

struct ImageSource;
struct MaskSource;
struct SamplerPlan;
using ImageRef = std::shared_ptr<const ImageSource>;
using MaskRef = std::shared_ptr<const MaskSource>;
using SamplerRef = std::shared_ptr<const SamplerPlan>;

struct ImageSource {
    enum class Kind { loaded, generated, scaled, modelUpscaled, padded };
    std::string nodeId;
    Kind kind = Kind::loaded;
    // loaded: a file of the input folder.
    QString file;
    // generated: the decoded result of a sampler.
    SamplerRef sampler;
    // scaled, modelUpscaled, padded: what is changed.
    ImageRef source;
    // scaled: a size (0 keeps the aspect from the other side) or a factor.
    int width = 0;
    int height = 0;
    double scaleBy = 0;
    bool smooth = true;
    bool cropCenter = false;
    QString upscaleModel;
    // padded.
    int left = 0, top = 0, right = 0, bottom = 0, feathering = 0;
};

struct MaskSource {
    enum class Kind { imageAlpha, channel, padding };
    std::string nodeId;
    Kind kind = Kind::imageAlpha;
    QString file;
    // channel: 0 alpha, 1 red, 2 green, 3 blue.
    int channel = 0;
    // padding: the padded image the mask belongs to.
    ImageRef padded;
};

struct SamplerPlan {
    std::string nodeId;
    // Everything but the images, which are made when the run comes.
    GenerationJob job;
    ImageRef startingImage;
    MaskRef mask;
    int growMask = 0;
    std::vector<ImageRef> controlImages;
    // A two-pass run: the nodes of the second pass, which report its steps.
    std::string hiresUpscaleNode;
    std::string hiresSamplerNode;
};

struct OutputPlan {
    std::string nodeId;
    bool save = true;
    // SaveImageWebsocket: each picture goes to the client as a binary PNG frame, nowhere else.
    bool websocket = false;
    QString filenamePrefix;
    ImageRef images;
};

struct PromptPlan {
    std::vector<OutputPlan> outputs;
    // Each node's linked inputs, for the order nodes are reported in.
    std::map<std::string, std::vector<std::string>> inputsOf;
    // Outputs refused while others run, as ComfyUI queues what it can.
    nlohmann::ordered_json nodeErrors = nlohmann::ordered_json::object();
};

// ComfyUI's answer to a graph it refuses: the error and the errors of each node.
struct PromptRefusal {
    nlohmann::ordered_json error;
    nlohmann::ordered_json nodeErrors = nlohmann::ordered_json::object();

    nlohmann::ordered_json body() const { return {{"error", error}, {"node_errors", nodeErrors}}; }
};

}  // namespace Kavro::Server

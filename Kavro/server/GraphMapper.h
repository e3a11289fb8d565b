#pragma once

// Maps a checked graph onto the runs Kavro makes: each output node's chain of loaders, prompts,
// samplers and images becomes an OutputPlan. What Kavro cannot run is thrown as Unrunnable, said
// on the node it concerns.

#include "server/GraphChecker.h"

#include <QString>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Kavro::Server {

class GraphMapper {
public:
    struct Unrunnable {
        std::string nodeId;
        std::string message;
        // The input it is about, when one is.
        std::string input = {};
    };

    GraphMapper(const std::map<std::string, CheckedNode>& nodes, const CheckContext& context) : nodes_(nodes), context_(context) {}

    OutputPlan output(const std::string& id);

private:
    using json = nlohmann::json;

    struct ControlUse {
        QString name;
        ImageRef image;
        double strength = 1, start = 0, end = 1;
    };

    struct ModelValue {
        QString checkpoint;
        std::vector<LoRAUse> loras;
        // A text encoder's: the last CLIPSetLastLayer on its way, as clip skip.
        int clipSkip = 1;
    };

    struct ConditioningValue {
        QString text;
        QString checkpoint;
        std::vector<ControlUse> controls;
        int clipSkip = 1;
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
        // encoded: the VAE that encoded it (empty: the checkpoint's own).
        QString vae;
        // upscaled: a size or a factor, and the latent method.
        double scaleBy = 0;
        QString method;
    };

    const NodeDefinition& definitionOf(const std::string& id) const { return *nodes_.at(id).definition; }
    // The checked value of a node's input.
    const json& value(const std::string& id, const std::string& input) const { return nodes_.at(id).values.at(input); }
    GraphLink linkOf(const std::string& id, const std::string& input) const { return *asLink(nodes_.at(id).inputs.at(input)); }

    ModelValue model(const GraphLink& link);
    ModelValue clip(const GraphLink& link);
    // The VAE a link gives: empty for a checkpoint's own, else the name of the VAE a VAELoader loads.
    QString vae(const GraphLink& link);
    // The run of `sampler` decodes (or encodes) with `vae`; refused when it already takes another.
    void useVAE(const SamplerRef& sampler, const QString& vae, const std::string& nodeId);
    ConditioningValue conditioning(const GraphLink& link);
    LatentValue latent(const GraphLink& link);
    ImageRef image(const GraphLink& link);
    MaskRef mask(const GraphLink& link);
    SamplerRef sampler(const std::string& id);
    // Refuses what the sampler's run (of `steps` as the graph gives them) would take outside
    // Kavro's ranges or its checkpoint's sizes.
    void checkRanges(const std::string& id, const GenerationSettings& job, int steps) const;
    QString named(const GraphLink& link, const char* loader, const char* input);

    const std::map<std::string, CheckedNode>& nodes_;
    const CheckContext& context_;
    std::map<std::string, ImageRef> images_;
    std::map<std::string, std::shared_ptr<SamplerPlan>> samplers_;
};

}  // namespace Kavro::Server

#include "import/GraphParts.h"
#include "import/UnetGraph.h"
#include "weights/WeightNames.h"

#include <cstdio>

namespace StableDiffusion::import {

std::string controlNetSkipName(int index) {
    char name[40];
    std::snprintf(name, sizeof name, "down_block_res_samples_%02d", index);
    return name;
}

namespace {

// The hint encoder's layout: its image channels, the features' width and how often it halves the side.
struct HintLayout {
    std::int64_t imageChannels = 0;
    std::int64_t channels = 0;
    int halvings = 0;
};

// The hint encoder: 3x3 convolutions with SiLU between them, the even ones after the first halving
// the side, down to the latents' side and the first block's width. Writes its lines into `g` when
// given, reading `controlnet_cond` into `hint`.
HintLayout hintEncoder(GraphBuilder* g, const CheckpointWeights& weights, const std::string& P) {
    const int hintLayers = weights.countIndexed(P + "input_hint_block.");
    if (hintLayers < 3 || hintLayers % 2 == 0) unexpectedLayout("hint encoder");
    HintLayout layout;
    layout.imageChannels = expectShape(weights, P + "input_hint_block.0.weight", {anyExtent, 3, 3, 3})[1];
    layout.channels = layout.imageChannels;
    if (g) g->line("hint = controlnet_cond");
    for (int layer = 0; layer < hintLayers; layer += 2) {
        const int k = layer / 2;
        const bool last = layer + 1 == hintLayers;
        const int stride = (k == 0 || last || k % 2 == 1) ? 1 : 2;
        layout.halvings += stride == 2;
        if (g) g->line("hint = " + conv(*g, P + "input_hint_block." + num(layer) + ".", "hint", stride, 1, 3, layout.channels));
        layout.channels = rowsOf(weights, P + "input_hint_block." + num(layer) + ".weight");
        if (g && !last) g->line("hint = torch.silu(hint)");
    }
    return layout;
}

}  // namespace

ModelFeatures writeHintEncoder(GraphBuilder& g, const CheckpointWeights& weights, const UnetShape& shape) {
    const std::string& P = weights::unetPrefix;
    g.program().setInputs({"controlnet_cond"});
    const HintLayout hint = hintEncoder(&g, weights, P);
    g.program().setResult("hint");
    const std::int64_t latentSide = shape.latentSide;
    const std::int64_t imageSide = latentSide << hint.halvings;
    // One row: the control image is the same for every guidance row.
    return {{{"controlnet_cond", {1, hint.imageChannels, imageSide, imageSide}}},
            {{"controlnet_hint", {1, hint.channels, latentSide, latentSide}}}};
}

ModelFeatures writeControlNet(GraphBuilder& g, const CheckpointWeights& weights, const UnetShape& shape) {
    const std::string& P = weights::unetPrefix;
    g.program().method(unetAttentionMethod);
    // An SDXL ControlNet embeds the pooled text and the size conditioning as its UNet does.
    g.program().setInputs(shape.timeIds > 0 ? std::vector<std::string>{"sample", "timestep", "encoder_hidden_states", "controlnet_hint",
                                                                       "text_embeds", "time_ids"}
                                            : std::vector<std::string>{"sample", "timestep", "encoder_hidden_states", "controlnet_hint"});

    const std::int64_t embedding = timestepEmbedding(g, weights);
    const std::int64_t pooledWidth = shape.timeIds > 0 ? sizeConditioning(g, weights, shape, embedding) : 0;
    g.line("emb = torch.silu(emb)");
    g.line("context = encoder_hidden_states.squeeze(2).transpose(1, 2)");

    const std::int64_t hintChannels = hintEncoder(nullptr, weights, P).channels;

    const int inputBlocks = weights.countIndexed(P + "input_blocks.");
    if (inputBlocks < 2 || weights.countIndexed(P + "zero_convs.") != inputBlocks) unexpectedLayout("ControlNet");
    const std::int64_t contextWidth = crossAttentionWidth(weights);
    std::int64_t channels = expectShape(weights, P + "input_blocks.0.0.weight", {anyExtent, 4, 3, 3})[0];
    if (hintChannels != channels) unexpectedLayout("hint encoder (its width differs from the first block's)");
    g.line("x = " + conv(g, P + "input_blocks.0.0.", "sample", 1, 1, 3, 4) + " + controlnet_hint");

    std::vector<FeatureDescription> outputs;
    std::string result = "(";
    std::int64_t side = shape.latentSide;
    const auto residual = [&](const std::string& prefix, const std::string& name) {
        const std::string variable = "res_" + num(static_cast<std::int64_t>(outputs.size()));
        g.line(variable + " = " + conv(g, prefix, "x", 1, 0, 1, channels, channels));
        outputs.push_back({name, {2, channels, side, side}});
        result += (outputs.size() > 1 ? ", " : "") + variable;
    };
    residual(P + "zero_convs.0.0.", controlNetSkipName(0));
    channels = unetDownPath(g, weights, shape, channels, embedding, contextWidth, [&](int i, bool halved, std::int64_t reached) {
        channels = reached;
        if (halved) side = (side + 1) / 2;
        residual(P + "zero_convs." + num(i) + ".0.", controlNetSkipName(i));
    });
    channels = unetMiddle(g, weights, shape, channels, embedding, contextWidth);
    residual(P + "middle_block_out.0.", controlNetMiddleName);
    std::string type = "Tuple[";
    for (std::size_t i = 0; i < outputs.size(); ++i) type += i ? ", Tensor" : "Tensor";
    g.program().setResultType(type + "]");
    g.program().setResult(result + ")");

    const std::int64_t latentSide = shape.latentSide;
    ModelFeatures features{{{"sample", {2, 4, latentSide, latentSide}},
                            {"timestep", {2}},
                            {"encoder_hidden_states", {2, contextWidth, 1, shape.tokens}, 3},
                            {"controlnet_hint", {2, hintChannels, latentSide, latentSide}}},
                           outputs};
    if (shape.timeIds > 0) {
        features.inputs.push_back({"text_embeds", {2, pooledWidth}});
        features.inputs.push_back({"time_ids", {2, shape.timeIds}});
    }
    return features;
}

}  // namespace StableDiffusion::import

#pragma once

// One graph writer per model of a checkpoint. Each reads its weights from a GraphBuilder under the
// original layout's names, states its program line by line, and gives the features our wrappers
// expect of that model: names, layouts and concrete shapes.

#include "import/CheckpointWeights.h"

#include <string>
#include <vector>

namespace StableDiffusion::import {

struct ModelFeatures {
    std::vector<FeatureDescription> inputs;
    std::vector<FeatureDescription> outputs;
};

// The denoising UNet ("model.diffusion_model."): noise predicted for a batch of two latents, the
// text conditioning given channels-first as [2, width, 1, tokens]. SDXL's also takes the pooled
// text and the size and crop values ("time_ids"), embedded as its "label_emb" says.
struct UnetShape {
    int latentSide;
    int headWidth = 0;  // 0: `heads` heads whatever the width
    int heads = 8;
    int tokens = 77;
    int timeIds = 0;    // SDXL: 6 for a base, 5 for a refiner
};
// The width of the text conditioning the UNet attends to.
std::int64_t crossAttentionWidth(const CheckpointWeights& weights);
ModelFeatures writeUnet(GraphBuilder& graph, const CheckpointWeights& weights, const UnetShape& shape);

// A ControlNet (its weights named as the UNet parts they mirror, "model.diffusion_model.…", with
// "input_hint_block", "zero_convs" and "middle_block_out") as two programs. Its hint encoder
// (folder hintEncoderFolder inside the ControlNet's) takes the control image in 0...1 and gives
// the first block's features, once per run; the ControlNet takes the UNet's inputs and those
// features at every step and gives one residual per skip of the UNet's down path and one for its
// middle out, named as the controlled UNet takes them.
inline constexpr const char* controlNetMiddleName = "mid_block_res_sample";
inline constexpr const char* hintEncoderFolder = "HintEncoder.mlmodelc";
std::string controlNetSkipName(int index);
ModelFeatures writeControlNet(GraphBuilder& graph, const CheckpointWeights& weights, const UnetShape& shape);
ModelFeatures writeHintEncoder(GraphBuilder& graph, const CheckpointWeights& weights, const UnetShape& shape);

// CLIP's text transformer under CLIP's names below `prefix` ("….text_model."): token ids in.
// SD 1.x/2.x take the hidden states of the last layer run after the final layer norm
// ("last_hidden_state"), or with "clip_skip" N > 1 those of the layer N - 1 before it. SDXL and SD3 take the penultimate layer's as they are ("hidden_embeds")
// and the pooled output: the final layer norm at the end token, projected where the model has a
// projection ("pooled_outputs").
struct TextEncoderShape {
    int layers;                // SD 1.x/2.x: how many of the layers to run
    bool quickGelu;            // CLIP ViT-L's activation; the others use the exact GELU
    bool padWithExclamation;   // ids after the end token become 0 ("!"), as the model was trained
    std::string prefix = "cond_stage_model.transformer.text_model.";
    bool penultimateAndPooled = false;
    // The pooled output's projection: a linear map's weight, or OpenCLIP's matrix applied on the
    // right; none when empty.
    std::string projection;
    bool projectionIsMatrix = false;
    int tokens = 77;
};
ModelFeatures writeTextEncoder(GraphBuilder& graph, const CheckpointWeights& weights, const TextEncoderShape& shape);

// The autoencoder ("first_stage_model."). The decoder takes latents already divided by the
// scaling factor; the encoder gives the mean and log-variance of the latent distribution.
ModelFeatures writeDecoder(GraphBuilder& graph, const CheckpointWeights& weights, int latentSide);
ModelFeatures writeEncoder(GraphBuilder& graph, const CheckpointWeights& weights, int imageSide);

// SD3's multimodal diffusion transformer ("model.diffusion_model."): latents in patches and the
// text tokens attend jointly in each block, both modulated by the timestep and the pooled text.
// The multi-folder layout keeps the query, key and value projections apart ("attn.q", "attn.k",
// "attn.v" here) and gives the final and pre-only modulations as scale then shift.
struct DiffusionTransformerShape {
    int latentSide;
    bool scaleFirst = false;
};
ModelFeatures writeDiffusionTransformer(GraphBuilder& graph, const CheckpointWeights& weights,
                                        const DiffusionTransformerShape& shape);

// The T5 v1.1 encoder of SD3 ("text_encoders.t5xxl.transformer."): token ids and their mask in,
// the last layer's normalised states out, channels first.
ModelFeatures writeT5Encoder(GraphBuilder& graph, const CheckpointWeights& weights, int tokens);

// How many times the autoencoder halves the image side: 2^(levels - 1).
int autoencoderScale(const CheckpointWeights& weights);

}  // namespace StableDiffusion::import

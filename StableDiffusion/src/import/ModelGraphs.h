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

// The denoising UNet of SD 1.x and 2.x ("model.diffusion_model."): noise predicted for a batch of
// two latents, the text conditioning given channels-first as [2, width, 1, tokens].
struct UnetShape {
    int latentSide;
    int headWidth = 0;  // 0: `heads` heads whatever the width
    int heads = 8;
    int tokens = 77;
};
ModelFeatures writeUnet(GraphBuilder& graph, const CheckpointWeights& weights, const UnetShape& shape);

// CLIP's text transformer under the names "cond_stage_model.transformer.text_model.…": token
// ids in, the hidden states of the last layer run, after the final layer norm, out.
struct TextEncoderShape {
    int layers;                // how many of the layers to run
    bool quickGelu;            // CLIP ViT-L's activation; the others use the exact GELU
    bool padWithExclamation;   // ids after the end token become 0 ("!"), as the model was trained
    int tokens = 77;
};
ModelFeatures writeTextEncoder(GraphBuilder& graph, const CheckpointWeights& weights, const TextEncoderShape& shape);

// The autoencoder ("first_stage_model."). The decoder takes latents already divided by the
// scaling factor; the encoder gives the mean and log-variance of the latent distribution.
ModelFeatures writeDecoder(GraphBuilder& graph, const CheckpointWeights& weights, int latentSide);
ModelFeatures writeEncoder(GraphBuilder& graph, const CheckpointWeights& weights, int imageSide);

// How many times the autoencoder halves the image side: 2^(levels - 1).
int autoencoderScale(const CheckpointWeights& weights);

}  // namespace StableDiffusion::import

#pragma once

// The parts of the UNet's graph the ControlNet's graph states as well: a ControlNet is a copy of
// the UNet's down path and middle, so it is written by the same code, and the two programs cannot
// drift apart. The weights are read under `unetPrefix`, where a ControlNet's stand too.

#include "import/ModelGraphs.h"

#include <cstdint>
#include <functional>

namespace StableDiffusion::import {

// The method `self.attention`: multi-head attention without biases on the query, key and value
// projections (the UNet's).
extern const char* const unetAttentionMethod;

// The timestep's embedding as `emb`, before its activation. Returns the embedding's width.
std::int64_t timestepEmbedding(GraphBuilder& g, const CheckpointWeights& weights);

// SDXL's embedding of the pooled text ("text_embeds") and of each size and crop value
// ("time_ids", 256 sinusoidal features per value), added to `emb`. Returns the pooled width.
std::int64_t sizeConditioning(GraphBuilder& g, const CheckpointWeights& weights, const UnetShape& shape, std::int64_t embedding);

// The down path after the first convolution, on `x` of `channels` channels: each input block
// halves the side or runs a residual block (and a transformer where the block has one).
// `afterBlock` is called after each block with its index, whether it halved the side and the width
// reached: what the caller keeps of it (the UNet its skips, a ControlNet its residuals). Returns
// the width at the end of the path.
using DownBlockDone = std::function<void(int block, bool halved, std::int64_t channels)>;
std::int64_t unetDownPath(GraphBuilder& g, const CheckpointWeights& weights, const UnetShape& shape, std::int64_t channels,
                          std::int64_t embedding, std::int64_t contextWidth, const DownBlockDone& afterBlock);

// The middle block on `x`: residual blocks around a transformer where it has one. Returns its width.
std::int64_t unetMiddle(GraphBuilder& g, const CheckpointWeights& weights, const UnetShape& shape, std::int64_t channels,
                        std::int64_t embedding, std::int64_t contextWidth);

}  // namespace StableDiffusion::import

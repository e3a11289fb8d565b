#pragma once

// The small writers every graph is stated with: a convolution, a normalisation, a linear map, each
// reading its weights through the GraphBuilder and checking their shapes where the graph uses them,
// so a weight that cannot be what the graph computes with is refused by name at import.

#include "import/CheckpointWeights.h"

#include <cstdint>
#include <string>
#include <vector>

namespace StableDiffusion::import {

// An extent the architecture leaves to the checkpoint (a width it reads from the weight).
inline constexpr std::int64_t anyExtent = -1;

std::string num(std::int64_t value);

// Refuses the checkpoint: its `what` is not laid out as the architecture lays it out.
[[noreturn]] void unexpectedLayout(const std::string& what);

// The weight's shape, checked against the one the architecture needs where it uses the weight:
// a weight that cannot be what the graph computes with is refused by name here, not found out at
// the first generation.
const std::vector<std::int64_t>& expectShape(const CheckpointWeights& weights, const std::string& name,
                                             const std::vector<std::int64_t>& expected);

std::int64_t rowsOf(const CheckpointWeights& weights, const std::string& name);

// A convolution of `in` channels (`out` where the graph needs a given width) with a square kernel.
std::string conv(GraphBuilder& g, const std::string& prefix, const std::string& input, int stride, int padding, int kernel,
                 std::int64_t in, std::int64_t out = anyExtent);

std::string groupNorm(GraphBuilder& g, const std::string& prefix, const std::string& input, const char* eps, std::int64_t channels);

std::string layerNorm(GraphBuilder& g, const std::string& prefix, const std::string& input, std::int64_t width);

// A linear map from `in` features (to `out` where the graph needs a given width).
std::string linear(GraphBuilder& g, const std::string& prefix, const std::string& input, std::int64_t in,
                   std::int64_t out = anyExtent);

// A 1x1 convolution's kernel as the matrix of a linear map, whichever form the file keeps.
std::string matrix(GraphBuilder& g, const CheckpointWeights& weights, const std::string& name, std::int64_t in, std::int64_t out);

}  // namespace StableDiffusion::import

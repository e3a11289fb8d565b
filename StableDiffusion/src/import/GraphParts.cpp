/*
 * Builds the text of single torch operations (convolution, group and layer norm, linear map) from
 * which a graph's lines are put together. Each writer first holds its weights to the expected
 * extents with expectShape, which throws on a misfit, and then asks the GraphBuilder for the
 * expressions that stand for them. Nothing is computed and no line is added here: the caller gets
 * a string and places it in the graph itself. Refusals leave as CheckpointImportError of kind
 * damaged.
 */
#include "import/GraphParts.h"

#include <StableDiffusion/CheckpointImporter.h>

namespace StableDiffusion::import {

namespace {

// Prints an extent of -1 as N, so {-1, 320, 3, 3} reads "[N, 320, 3, 3]" in the message.
std::string describeExtents(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + (shape[i] == anyExtent ? "N" : num(shape[i]));
    return text + "]";
}

}  // namespace

std::string num(std::int64_t value) { return std::to_string(value); }

[[noreturn]] void unexpectedLayout(const std::string& what) {
    throw CheckpointImportError(CheckpointImportError::Kind::damaged,
                                "The checkpoint's " + what + " is not laid out as this architecture lays it out");
}

const std::vector<std::int64_t>& expectShape(const CheckpointWeights& weights, const std::string& name,
                                             const std::vector<std::int64_t>& expected) {
    const auto& shape = weights.shape(name);
    bool fits = shape.size() == expected.size();
    // Having `fits` in the loop condition stops a rank mismatch from indexing past the end of
    // `expected`. An extent must be positive even where anyExtent accepts its value, so a
    // zero-sized weight is refused.
    for (std::size_t i = 0; fits && i < shape.size(); ++i) fits = shape[i] > 0 && (expected[i] == anyExtent || shape[i] == expected[i]);
    if (!fits) {
        throw CheckpointImportError(CheckpointImportError::Kind::damaged, "The weight \"" + name + "\" has the shape " +
                                                                              describeExtents(shape) + " where this architecture needs " +
                                                                              describeExtents(expected));
    }
    return shape;
}

std::int64_t rowsOf(const CheckpointWeights& weights, const std::string& name) { return weights.shape(name).at(0); }

std::string conv(GraphBuilder& g, const std::string& prefix, const std::string& input, int stride, int padding, int kernel,
                 std::int64_t in, std::int64_t out) {
    // Kernels are stored [out, in, side, side]. When `out` is anyExtent, the bias is held to the
    // row count the kernel really has, so the two still have to agree.
    const auto& shape = expectShape(g.weights(), prefix + "weight", {out, in, kernel, kernel});
    expectShape(g.weights(), prefix + "bias", {shape[0]});
    return "torch.conv2d(" + input + ", " + g.w(prefix + "weight") + ", " + g.w(prefix + "bias") + ", [" +
           num(stride) + ", " + num(stride) + "], [" + num(padding) + ", " + num(padding) + "])";
}

std::string groupNorm(GraphBuilder& g, const std::string& prefix, const std::string& input, const char* eps, std::int64_t channels) {
    // The expression below fixes 32 groups, and group norm needs the channels to divide evenly
    // among them: 320 passes with 10 per group, 100 is refused.
    if (channels % 32 != 0) unexpectedLayout("normalisation \"" + prefix + "\" of " + num(channels) + " channels (not in 32 groups)");
    expectShape(g.weights(), prefix + "weight", {channels});
    expectShape(g.weights(), prefix + "bias", {channels});
    return "torch.group_norm(" + input + ", 32, " + g.w(prefix + "weight") + ", " + g.w(prefix + "bias") + ", " + eps + ")";
}

std::string layerNorm(GraphBuilder& g, const std::string& prefix, const std::string& input, std::int64_t width) {
    expectShape(g.weights(), prefix + "weight", {width});
    expectShape(g.weights(), prefix + "bias", {width});
    return "torch.layer_norm(" + input + ", [" + num(width) + "], " + g.w(prefix + "weight") + ", " +
           g.w(prefix + "bias") + ", 1e-05)";
}

std::string linear(GraphBuilder& g, const std::string& prefix, const std::string& input, std::int64_t in,
                   std::int64_t out) {
    const auto& shape = expectShape(g.weights(), prefix + "weight", {out, in});
    expectShape(g.weights(), prefix + "bias", {shape[0]});
    return "torch.linear(" + input + ", " + g.w(prefix + "weight") + ", " + g.w(prefix + "bias") + ")";
}

std::string matrix(GraphBuilder& g, const CheckpointWeights& weights, const std::string& name, std::int64_t in, std::int64_t out) {
    const auto& shape = weights.shape(name);
    if (shape.size() == 2) {
        expectShape(weights, name, {out, in});
        return g.w(name);
    }
    expectShape(weights, name, {out, in, 1, 1});
    // Both trailing extents are 1, so reading [512, 512, 1, 1] as [512, 512] keeps the elements
    // and their order.
    return g.w(name, std::vector<std::int64_t>{shape[0], shape[1]});
}

}  // namespace StableDiffusion::import

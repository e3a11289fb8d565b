#include "UnetStepCosts.h"

namespace StableDiffusion::runtime::vulkan {

namespace {

// The strided element-wise kernel: every operand read once, the output written once.
KernelCost elementwise(std::uint64_t count, bool twoOperands) { return {"strided_f32", count, 4 * count * (twoOperands ? 3 : 2)}; }

class Step {
public:
    explicit Step(const UnetStepShape& shape) : s_(shape), timeWidth_(4 * shape.levels.front()) {}

    std::vector<KernelCost> run() {
        // The timestep's sinusoids are made on the host; two linear layers and SiLU after each
        // (the second once for every block reading it).
        linear(s_.batch, s_.levels.front(), timeWidth_, true);
        dispatches_.push_back(elementwise(std::uint64_t(s_.batch) * timeWidth_, false));
        linear(s_.batch, timeWidth_, timeWidth_, true);
        dispatches_.push_back(elementwise(std::uint64_t(s_.batch) * timeWidth_, false));
        // The text conditioning arrives [batch, width, 1, tokens]: packed once as rows of tokens.
        dispatches_.push_back(elementwise(std::uint64_t(s_.batch) * s_.contextLength * s_.contextWidth, false));

        std::uint32_t side = s_.latentSide, channels = s_.levels.front();
        conv(s_.latentChannels, channels, side, 3, 1, 0);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> skips = {{channels, side}};
        const std::size_t levels = s_.levels.size();
        for (std::size_t level = 0; level < levels; ++level) {
            for (int block = 0; block < 2; ++block) {
                resnet(channels, s_.levels[level], side);
                channels = s_.levels[level];
                if (s_.attention[level])
                    transformer(channels, side);
                skips.push_back({channels, side});
            }
            if (level + 1 < levels) {
                conv(channels, channels, side, 3, 2, 0);
                side = (side + 1) / 2;
                skips.push_back({channels, side});
            }
        }
        resnet(channels, channels, side);
        transformer(channels, side);
        resnet(channels, channels, side);
        for (std::size_t level = levels; level-- > 0;) {
            for (int block = 0; block < 3; ++block) {
                const auto [skipChannels, skipSide] = skips.back();
                skips.pop_back();
                // Joined along the channels: each part copied into its place.
                const std::uint64_t pixels = std::uint64_t(side) * side;
                dispatches_.push_back(elementwise(s_.batch * channels * pixels, false));
                dispatches_.push_back(elementwise(s_.batch * skipChannels * pixels, false));
                resnet(channels + skipChannels, s_.levels[level], side);
                channels = s_.levels[level];
                if (s_.attention[level])
                    transformer(channels, side);
            }
            if (level > 0) {
                const std::uint32_t to = skips.back().second;
                dispatches_.push_back({"upsample_nearest2_f32", 0, 4ull * 5 * s_.batch * channels * side * side});
                side = to;
                conv(channels, channels, side, 3, 1, 0);
            }
        }
        groupNorm(channels, side, true);
        conv(channels, s_.latentChannels, side, 3, 1, 0);
        return dispatches_;
    }

private:
    void linear(std::uint32_t rows, std::uint32_t in, std::uint32_t out, bool bias, std::uint64_t addend = 0) {
        const ProductTiles tiles = tilesForWork(s_.tiles, 1, rows, out);
        dispatches_.push_back(
            productCost({.batch = 1, .M = rows, .N = out, .K = in, .transposedB = true, .sharedB = true}, s_.storage, bias, addend, &tiles));
    }
    // `addend`: the distinct values added as the outputs are written.
    void conv(std::uint32_t in, std::uint32_t out, std::uint32_t side, std::uint32_t kernel, std::uint32_t stride, std::uint64_t addend) {
        const ConvolutionShape shape{.images = s_.batch, .inChannels = in, .height = side, .width = side, .outChannels = out,
                                     .kernelHeight = kernel, .kernelWidth = kernel, .stride = stride, .padding = kernel / 2};
        const ProductTiles tiles = tilesForWork(s_.tiles, s_.batch, out, std::uint64_t(shape.outHeight()) * shape.outWidth());
        dispatches_.push_back(convolutionCost(shape, s_.storage, true, addend, &tiles));
    }
    void groupNorm(std::uint32_t channels, std::uint32_t side, bool silu) {
        dispatches_.push_back(groupNormCost({.images = s_.batch, .channels = channels, .pixels = side * side, .groups = 32, .silu = silu}, true));
    }

    // Normalised 3x3 convolutions, the time embedding's projection added by the first as it
    // writes, the shortcut (a 1x1 convolution where the width changes) by the one that ends it.
    void resnet(std::uint32_t in, std::uint32_t out, std::uint32_t side) {
        const std::uint64_t values = std::uint64_t(s_.batch) * out * side * side;
        groupNorm(in, side, true);
        linear(s_.batch, timeWidth_, out, true);
        conv(in, out, side, 3, 1, std::uint64_t(s_.batch) * out);
        groupNorm(out, side, true);
        if (in != out) {
            conv(out, out, side, 3, 1, 0);
            conv(in, out, side, 1, 1, values);
        } else {
            conv(out, out, side, 3, 1, values);
        }
    }

    // Pixels as rows (the 1x1 convolutions write and read them channels-last in place), one block
    // of self-attention, cross-attention and a gated feed-forward, each sum made by the product
    // before it, attention reading its heads in place.
    void transformer(std::uint32_t channels, std::uint32_t side) {
        const std::uint32_t tokens = side * side, rows = s_.batch * tokens, dim = channels / s_.heads;
        const std::uint64_t values = std::uint64_t(rows) * channels;
        groupNorm(channels, side, false);
        conv(channels, channels, side, 1, 1, 0);
        dispatches_.push_back(layerNormCost(rows, channels, true));
        for (int projection = 0; projection < 3; ++projection)
            linear(rows, channels, channels, false);
        dispatches_.push_back(attentionCost({.batch = s_.batch, .heads = s_.heads, .queryLength = tokens, .keyLength = tokens,
                                             .dim = dim, .valueDim = dim}));
        linear(rows, channels, channels, true, values);
        dispatches_.push_back(layerNormCost(rows, channels, true));
        linear(rows, channels, channels, false);
        linear(s_.batch * s_.contextLength, s_.contextWidth, channels, false);
        linear(s_.batch * s_.contextLength, s_.contextWidth, channels, false);
        dispatches_.push_back(attentionCost({.batch = s_.batch, .heads = s_.heads, .queryLength = tokens,
                                             .keyLength = s_.contextLength, .dim = dim, .valueDim = dim}));
        linear(rows, channels, channels, true, values);
        dispatches_.push_back(layerNormCost(rows, channels, true));
        linear(rows, channels, 8 * channels, true);
        dispatches_.push_back(elementwise(values * 4, true));  // one half times the GELU of the other, read in place
        linear(rows, 4 * channels, channels, true, values);
        conv(channels, channels, side, 1, 1, values);
    }

    const UnetStepShape& s_;
    const std::uint32_t timeWidth_;
    std::vector<KernelCost> dispatches_;
};

}  // namespace

std::vector<KernelCost> unetStepDispatches(const UnetStepShape& shape) { return Step(shape).run(); }

}  // namespace StableDiffusion::runtime::vulkan

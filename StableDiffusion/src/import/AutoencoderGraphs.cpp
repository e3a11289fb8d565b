#include "import/GraphParts.h"
#include "import/ModelGraphs.h"
#include "weights/WeightNames.h"

namespace StableDiffusion::import {

namespace {

// The autoencoder's single-head attention over every pixel, with biased projections.
const char* pixelAttentionMethod =
    "def pixel_attention(self, x: Tensor, wn: Tensor, bn: Tensor, wq: Tensor, bq: Tensor, wk: Tensor, bk: Tensor, "
    "wv: Tensor, bv: Tensor, wo: Tensor, bo: Tensor) -> Tensor:\n"
    "    b = x.size(0)\n"
    "    c = x.size(1)\n"
    "    h = torch.group_norm(x, 32, wn, bn, 1e-06).flatten(2).transpose(1, 2)\n"
    "    q = torch.linear(h, wq, bq)\n"
    "    k = torch.linear(h, wk, bk)\n"
    "    v = torch.linear(h, wv, bv)\n"
    "    s = torch.matmul(q, k.transpose(1, 2)) * (1.0 / float(c) ** 0.5)\n"
    "    o = torch.matmul(torch.softmax(s, -1), v)\n"
    "    return torch.linear(o, wo, bo).transpose(1, 2).reshape(x.shape) + x\n";

// Returns the block's output width.
std::int64_t vaeResBlock(GraphBuilder& g, const CheckpointWeights& weights, const std::string& p, std::int64_t in) {
    g.line("h = torch.silu(" + groupNorm(g, p + "norm1.", "x", "1e-06", in) + ")");
    g.line("h = " + conv(g, p + "conv1.", "h", 1, 1, 3, in));
    const std::int64_t out = rowsOf(weights, p + "conv1.weight");
    g.line("h = torch.silu(" + groupNorm(g, p + "norm2.", "h", "1e-06", out) + ")");
    g.line("h = " + conv(g, p + "conv2.", "h", 1, 1, 3, out, out));
    if (weights.has(p + "nin_shortcut.weight")) {
        g.line("x = " + conv(g, p + "nin_shortcut.", "x", 1, 0, 1, in, out) + " + h");
    } else {
        if (in != out) unexpectedLayout("block \"" + p + "\" (its widths differ and it has no shortcut)");
        g.line("x = x + h");
    }
    return out;
}

void vaeAttention(GraphBuilder& g, const CheckpointWeights& weights, const std::string& p, std::int64_t channels) {
    if (channels % 32 != 0) unexpectedLayout("attention \"" + p + "\" of " + num(channels) + " channels (not in 32 groups)");
    expectShape(weights, p + "norm.weight", {channels});
    expectShape(weights, p + "norm.bias", {channels});
    std::string call = "x = self.pixel_attention(x, " + g.w(p + "norm.weight") + ", " + g.w(p + "norm.bias");
    for (const char* part : {"q.", "k.", "v.", "proj_out."}) {
        expectShape(weights, p + part + "bias", {channels});
        call += ", " + matrix(g, weights, p + part + "weight", channels, channels) + ", " + g.w(p + part + "bias");
    }
    g.line(call + ")");
}

std::int64_t vaeMiddle(GraphBuilder& g, const CheckpointWeights& weights, const std::string& p, std::int64_t channels) {
    channels = vaeResBlock(g, weights, p + "mid.block_1.", channels);
    vaeAttention(g, weights, p + "mid.attn_1.", channels);
    return vaeResBlock(g, weights, p + "mid.block_2.", channels);
}

// Nearest upsampling to twice the side, then a 3x3 convolution.
void upsample(GraphBuilder& g, const std::string& p, std::int64_t channels) {
    g.line("x = torch.upsample_nearest2d(x, [x.size(2) * 2, x.size(3) * 2])");
    g.line("x = " + conv(g, p + "conv.", "x", 1, 1, 3, channels, channels));
}

}  // namespace

int autoencoderScale(const CheckpointWeights& weights) {
    const int levels = weights.countIndexed("first_stage_model.decoder.up.");
    if (levels < 1 || levels > 6) unexpectedLayout("autoencoder");
    return 1 << (levels - 1);
}

ModelFeatures writeDecoder(GraphBuilder& g, const CheckpointWeights& weights, int latentSide) {
    const std::string& P = weights::autoencoderPrefix;
    const std::string D = P + "decoder.";
    g.program().method(pixelAttentionMethod);
    g.program().setInputs({"z"});
    const std::int64_t latentChannels = expectShape(weights, D + "conv_in.weight", {anyExtent, anyExtent, 3, 3})[1];
    // SD3's autoencoder has no convolution between the latents and the decoder.
    if (weights.has(P + "post_quant_conv.weight")) {
        g.line("x = " + conv(g, P + "post_quant_conv.", "z", 1, 0, 1, latentChannels, latentChannels));
    } else {
        g.line("x = z");
    }
    g.line("x = " + conv(g, D + "conv_in.", "x", 1, 1, 3, latentChannels));
    std::int64_t channels = vaeMiddle(g, weights, D, rowsOf(weights, D + "conv_in.weight"));
    const int levels = weights.countIndexed(D + "up.");
    for (int level = levels - 1; level >= 0; --level) {
        const std::string up = D + "up." + num(level) + ".";
        const int blocks = weights.countIndexed(up + "block.");
        if (blocks == 0) unexpectedLayout("decoder level " + num(level));
        for (int i = 0; i < blocks; ++i) channels = vaeResBlock(g, weights, up + "block." + num(i) + ".", channels);
        if (level > 0) upsample(g, up + "upsample.", channels);
    }
    g.line("x = torch.silu(" + groupNorm(g, D + "norm_out.", "x", "1e-06", channels) + ")");
    g.program().setResult(conv(g, D + "conv_out.", "x", 1, 1, 3, channels));
    const std::int64_t side = static_cast<std::int64_t>(latentSide) * autoencoderScale(weights);
    const std::int64_t imageChannels = rowsOf(weights, D + "conv_out.weight");
    return {{{"z", {1, latentChannels, latentSide, latentSide}}}, {{"image", {1, imageChannels, side, side}}}};
}

ModelFeatures writeEncoder(GraphBuilder& g, const CheckpointWeights& weights, int imageSide) {
    const std::string& P = weights::autoencoderPrefix;
    const std::string E = P + "encoder.";
    g.program().method(pixelAttentionMethod);
    g.program().setInputs({"image"});
    g.line("x = " + conv(g, E + "conv_in.", "image", 1, 1, 3, anyExtent));
    std::int64_t channels = rowsOf(weights, E + "conv_in.weight");
    const int levels = weights.countIndexed(E + "down.");
    if (levels < 1) unexpectedLayout("encoder");
    for (int level = 0; level < levels; ++level) {
        const std::string down = E + "down." + num(level) + ".";
        const int blocks = weights.countIndexed(down + "block.");
        if (blocks == 0) unexpectedLayout("encoder level " + num(level));
        for (int i = 0; i < blocks; ++i) channels = vaeResBlock(g, weights, down + "block." + num(i) + ".", channels);
        if (level + 1 < levels) {
            // Padded on the right and bottom only, then a stride-2 convolution.
            g.line("x = torch.constant_pad_nd(x, [0, 1, 0, 1], 0.0)");
            g.line("x = " + conv(g, down + "downsample.conv.", "x", 2, 0, 3, channels, channels));
        }
    }
    channels = vaeMiddle(g, weights, E, channels);
    g.line("x = torch.silu(" + groupNorm(g, E + "norm_out.", "x", "1e-06", channels) + ")");
    g.line("x = " + conv(g, E + "conv_out.", "x", 1, 1, 3, channels));
    const std::int64_t moments = rowsOf(weights, E + "conv_out.weight");
    g.program().setResult(conv(g, P + "quant_conv.", "x", 1, 0, 1, moments, moments));
    const std::int64_t imageChannels = weights.shape(E + "conv_in.weight").at(1);
    const std::int64_t latentSide = imageSide / (1 << (levels - 1));
    return {{{"image", {1, imageChannels, imageSide, imageSide}}}, {{"latent_dist", {1, moments, latentSide, latentSide}}}};
}

}  // namespace StableDiffusion::import

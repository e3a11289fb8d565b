#include "import/UnetGraph.h"

#include "import/GraphParts.h"
#include "weights/WeightNames.h"

#include <cmath>

namespace StableDiffusion::import {

namespace {

// x = resblock(x): two normalised 3x3 convolutions with the timestep embedding's projection added
// between them, and a 1x1 convolution on the shortcut where the width changes.
// Returns the block's output width.
std::int64_t unetResBlock(GraphBuilder& g, const CheckpointWeights& weights, const std::string& p, std::int64_t in,
                          std::int64_t embedding) {
    g.line("h = torch.silu(" + groupNorm(g, p + "in_layers.0.", "x", "1e-05", in) + ")");
    g.line("h = " + conv(g, p + "in_layers.2.", "h", 1, 1, 3, in));
    const std::int64_t out = rowsOf(weights, p + "in_layers.2.weight");
    g.line("h = h + " + linear(g, p + "emb_layers.1.", "emb", embedding, out) + ".unsqueeze(2).unsqueeze(3)");
    g.line("h = torch.silu(" + groupNorm(g, p + "out_layers.0.", "h", "1e-05", out) + ")");
    g.line("h = " + conv(g, p + "out_layers.3.", "h", 1, 1, 3, out, out));
    if (weights.has(p + "skip_connection.weight")) {
        g.line("x = " + conv(g, p + "skip_connection.", "x", 1, 0, 1, in, out) + " + h");
    } else {
        if (in != out) unexpectedLayout("block \"" + p + "\" (its widths differ and it has no shortcut)");
        g.line("x = x + h");
    }
    return out;
}

// x = transformer(x, context): pixels as rows, projected in (a 1x1 convolution in SD 1.x, a linear
// map in 2.x), blocks of self-attention, cross-attention to the text and a gated feed-forward, each
// behind a layer norm, and projected back out onto the residual.
void unetTransformer(GraphBuilder& g, const CheckpointWeights& weights, const std::string& p, const UnetShape& shape,
                     std::int64_t channels, std::int64_t contextWidth) {
    const auto& projection = weights.shape(p + "proj_in.weight");
    const bool convolved = projection.size() == 4;
    const std::int64_t inner = convolved ? expectShape(weights, p + "proj_in.weight", {anyExtent, channels, 1, 1})[0]
                                         : expectShape(weights, p + "proj_in.weight", {anyExtent, channels})[0];
    const std::string C = num(inner);
    g.line("r = x");
    g.line("b = x.size(0)");
    g.line("hh = x.size(2)");
    g.line("ww = x.size(3)");
    g.line("h = " + groupNorm(g, p + "norm.", "x", "1e-06", channels));
    if (convolved) {
        g.line("h = " + conv(g, p + "proj_in.", "h", 1, 0, 1, channels));
        g.line("h = h.permute(0, 2, 3, 1).reshape(b, hh * ww, " + C + ")");
    } else {
        g.line("h = h.permute(0, 2, 3, 1).reshape(b, hh * ww, " + num(channels) + ")");
        g.line("h = " + linear(g, p + "proj_in.", "h", channels));
    }
    // A transformer of no blocks (the smaller SDXL ControlNets have them) still projects in and out.
    const int blocks = weights.countIndexed(p + "transformer_blocks.");
    const std::int64_t heads = shape.headWidth > 0 ? inner / shape.headWidth : shape.heads;
    if (blocks > 0 && (heads <= 0 || inner % heads != 0)) unexpectedLayout("attention width " + num(inner));
    for (int i = 0; i < blocks; ++i) {
        const std::string t = p + "transformer_blocks." + num(i) + ".";
        for (const char* a : {"attn1.", "attn2."}) {
            const std::string norm = std::string(a) == "attn1." ? "norm1." : "norm2.";
            const std::string context = std::string(a) == "attn1." ? "n" : "context";
            const std::int64_t contextIn = std::string(a) == "attn1." ? inner : contextWidth;
            expectShape(weights, t + a + "to_q.weight", {inner, inner});
            expectShape(weights, t + a + "to_k.weight", {inner, contextIn});
            expectShape(weights, t + a + "to_v.weight", {inner, contextIn});
            expectShape(weights, t + a + "to_out.0.weight", {inner, inner});
            expectShape(weights, t + a + "to_out.0.bias", {inner});
            g.line("n = " + layerNorm(g, t + norm, "h", inner));
            g.line("h = h + self.attention(n, " + context + ", " + g.w(t + a + "to_q.weight") + ", " +
                   g.w(t + a + "to_k.weight") + ", " + g.w(t + a + "to_v.weight") + ", " + g.w(t + a + "to_out.0.weight") +
                   ", " + g.w(t + a + "to_out.0.bias") + ", " + num(heads) + ")");
        }
        g.line("n = " + layerNorm(g, t + "norm3.", "h", inner));
        const std::int64_t gated = expectShape(weights, t + "ff.net.0.proj.weight", {anyExtent, inner})[0];
        if (gated % 2 != 0) unexpectedLayout("feed-forward \"" + t + "ff.net.0.proj.weight\" (not two halves)");
        g.line("a, gate = " + linear(g, t + "ff.net.0.proj.", "n", inner) + ".chunk(2, -1)");
        g.line("h = h + " + linear(g, t + "ff.net.2.", "a * torch.gelu(gate)", gated / 2, inner));
    }
    if (convolved) {
        g.line("h = h.reshape(b, hh, ww, " + C + ").permute(0, 3, 1, 2)");
        g.line("x = " + conv(g, p + "proj_out.", "h", 1, 0, 1, inner, channels) + " + r");
    } else {
        g.line("h = " + linear(g, p + "proj_out.", "h", inner, channels));
        g.line("x = h.reshape(b, hh, ww, " + num(channels) + ").permute(0, 3, 1, 2) + r");
    }
}

// Nearest upsampling to the size of the skip the next block joins (the last one kept): twice the
// side where the down path halved an even side, one less where it halved an odd one.
void unetSkipSizedUpsample(GraphBuilder& g, const std::string& p, std::int64_t channels) {
    g.line("x = torch.upsample_nearest2d(x, [skips[-1].size(2), skips[-1].size(3)])");
    g.line("x = " + conv(g, p + "conv.", "x", 1, 1, 3, channels, channels));
}

}  // namespace

// The product of queries and keys, scaled, a softmax over the keys and the product with the
// values, in the form the runtime computes in slices of query rows.
const char* const unetAttentionMethod =
    "def attention(self, x: Tensor, context: Tensor, wq: Tensor, wk: Tensor, wv: Tensor, wo: Tensor, bo: Tensor, "
    "heads: int) -> Tensor:\n"
    "    b = x.size(0)\n"
    "    n = x.size(1)\n"
    "    m = context.size(1)\n"
    "    d = wq.size(0) // heads\n"
    "    q = torch.linear(x, wq).view(b, n, heads, d).transpose(1, 2).reshape(b * heads, n, d)\n"
    "    k = torch.linear(context, wk).view(b, m, heads, d).transpose(1, 2).reshape(b * heads, m, d)\n"
    "    v = torch.linear(context, wv).view(b, m, heads, d).transpose(1, 2).reshape(b * heads, m, d)\n"
    "    s = torch.matmul(q, k.transpose(1, 2)) * (1.0 / float(d) ** 0.5)\n"
    "    o = torch.matmul(torch.softmax(s, -1), v)\n"
    "    o = o.view(b, heads, n, d).transpose(1, 2).reshape(b, n, heads * d)\n"
    "    return torch.linear(o, wo, bo)\n";

// Sinusoidal features, cosines first, computed in double precision (the arguments reach a
// thousand radians, where single precision loses the fourth decimal), then the two linear layers.
std::int64_t timestepEmbedding(GraphBuilder& g, const CheckpointWeights& weights) {
    const std::string& P = weights::unetPrefix;
    const auto& timeIn = expectShape(weights, P + "time_embed.0.weight", {anyExtent, anyExtent});
    if (timeIn[1] < 2 || timeIn[1] % 2 != 0) unexpectedLayout("timestep embedding");
    const std::int64_t half = timeIn[1] / 2;
    g.line("freqs = torch.exp(torch.arange(" + num(half) + ".0).double() * (-" +
           floatLiteral(std::log(10000.0) / static_cast<double>(half)) + "))");
    g.line("args = timestep.double().view(-1, 1) * freqs.view(1, -1)");
    g.line("emb = torch.cat([torch.cos(args), torch.sin(args)], 1).float()");
    g.line("emb = torch.silu(" + linear(g, P + "time_embed.0.", "emb", timeIn[1]) + ")");
    g.line("emb = " + linear(g, P + "time_embed.2.", "emb", rowsOf(weights, P + "time_embed.0.weight")));
    return rowsOf(weights, P + "time_embed.2.weight");
}

std::int64_t sizeConditioning(GraphBuilder& g, const CheckpointWeights& weights, const UnetShape& shape, std::int64_t embedding) {
    const std::string& P = weights::unetPrefix;
    const std::int64_t labelIn = expectShape(weights, P + "label_emb.0.0.weight", {anyExtent, anyExtent})[1];
    const std::int64_t pooledWidth = labelIn - 256 * shape.timeIds;
    if (pooledWidth <= 0) unexpectedLayout("size conditioning");
    g.line("freqs = torch.exp(torch.arange(128.0).double() * (-" + floatLiteral(std::log(10000.0) / 128.0) + "))");
    g.line("args = time_ids.double().reshape(-1, 1) * freqs.view(1, -1)");
    g.line("ids = torch.cat([torch.cos(args), torch.sin(args)], 1).float().reshape(time_ids.size(0), -1)");
    g.line("y = torch.cat([text_embeds, ids], 1)");
    g.line("y = torch.silu(" + linear(g, P + "label_emb.0.0.", "y", labelIn) + ")");
    g.line("emb = emb + " + linear(g, P + "label_emb.0.2.", "y", rowsOf(weights, P + "label_emb.0.0.weight"), embedding));
    return pooledWidth;
}

std::int64_t unetDownPath(GraphBuilder& g, const CheckpointWeights& weights, const UnetShape& shape, std::int64_t channels,
                          std::int64_t embedding, std::int64_t contextWidth, const DownBlockDone& afterBlock) {
    const std::string& P = weights::unetPrefix;
    const int inputBlocks = weights.countIndexed(P + "input_blocks.");
    for (int i = 1; i < inputBlocks; ++i) {
        const std::string block = P + "input_blocks." + num(i) + ".";
        const bool halves = weights.has(block + "0.op.weight");
        if (halves) {
            g.line("x = " + conv(g, block + "0.op.", "x", 2, 1, 3, channels, channels));
        } else {
            channels = unetResBlock(g, weights, block + "0.", channels, embedding);
            if (weights.has(block + "1.norm.weight")) unetTransformer(g, weights, block + "1.", shape, channels, contextWidth);
        }
        afterBlock(i, halves, channels);
    }
    return channels;
}

std::int64_t unetMiddle(GraphBuilder& g, const CheckpointWeights& weights, const UnetShape& shape, std::int64_t channels,
                        std::int64_t embedding, std::int64_t contextWidth) {
    const std::string& P = weights::unetPrefix;
    channels = unetResBlock(g, weights, P + "middle_block.0.", channels, embedding);
    if (!weights.has(P + "middle_block.1.norm.weight")) {
        // A middle of one residual block alone (some small SDXL ControlNets).
        if (!weights.has(P + "middle_block.1.in_layers.0.weight")) return channels;
        return unetResBlock(g, weights, P + "middle_block.1.", channels, embedding);
    }
    unetTransformer(g, weights, P + "middle_block.1.", shape, channels, contextWidth);
    return unetResBlock(g, weights, P + "middle_block.2.", channels, embedding);
}

std::int64_t crossAttentionWidth(const CheckpointWeights& weights) {
    for (const auto& name : weights.namesStartingWith(weights::unetPrefix)) {
        if (name.ends_with(".attn2.to_k.weight")) return expectShape(weights, name, {anyExtent, anyExtent})[1];
    }
    unexpectedLayout("UNet's cross-attention");
}

ModelFeatures writeUnet(GraphBuilder& g, const CheckpointWeights& weights, const UnetShape& shape) {
    const std::string& P = weights::unetPrefix;
    g.program().method(unetAttentionMethod);
    g.program().setInputs(shape.timeIds > 0
                              ? std::vector<std::string>{"sample", "timestep", "encoder_hidden_states", "text_embeds", "time_ids"}
                              : std::vector<std::string>{"sample", "timestep", "encoder_hidden_states"});

    const std::int64_t embedding = timestepEmbedding(g, weights);
    const std::int64_t pooledWidth = shape.timeIds > 0 ? sizeConditioning(g, weights, shape, embedding) : 0;
    g.line("emb = torch.silu(emb)");
    g.line("context = encoder_hidden_states.squeeze(2).transpose(1, 2)");

    const int inputBlocks = weights.countIndexed(P + "input_blocks.");
    const int outputBlocks = weights.countIndexed(P + "output_blocks.");
    if (inputBlocks < 2 || outputBlocks != inputBlocks) unexpectedLayout("UNet");

    const std::int64_t contextWidth = crossAttentionWidth(weights);
    g.line("x = " + conv(g, P + "input_blocks.0.0.", "sample", 1, 1, 3, anyExtent));
    // An inpainting UNet takes more channels (mask, masked image) than it predicts.
    const std::int64_t sampleChannels = weights.shape(P + "input_blocks.0.0.weight").at(1);
    const std::int64_t latentChannels = rowsOf(weights, P + "out.2.weight");
    std::int64_t channels = rowsOf(weights, P + "input_blocks.0.0.weight");
    // The widths of the skips the up path concatenates, in the order it takes them back.
    std::vector<std::int64_t> skips{channels};
    g.line("skips = [x]");
    channels = unetDownPath(g, weights, shape, channels, embedding, contextWidth, [&](int, bool, std::int64_t reached) {
        skips.push_back(reached);
        g.line("skips.append(x)");
    });
    channels = unetMiddle(g, weights, shape, channels, embedding, contextWidth);

    for (int i = 0; i < outputBlocks; ++i) {
        const std::string block = P + "output_blocks." + num(i) + ".";
        g.line("x = torch.cat([x, skips.pop()], 1)");
        channels += skips.back();
        skips.pop_back();
        channels = unetResBlock(g, weights, block + "0.", channels, embedding);
        int next = 1;
        if (weights.has(block + "1.norm.weight")) {
            unetTransformer(g, weights, block + "1.", shape, channels, contextWidth);
            next = 2;
        }
        if (weights.has(block + num(next) + ".conv.weight")) unetSkipSizedUpsample(g, block + num(next) + ".", channels);
    }

    g.line("x = torch.silu(" + groupNorm(g, P + "out.0.", "x", "1e-05", channels) + ")");
    g.program().setResult(conv(g, P + "out.2.", "x", 1, 1, 3, channels, latentChannels));

    const std::vector<std::int64_t> sample{2, sampleChannels, shape.latentSide, shape.latentSide};
    const std::vector<std::int64_t> latent{2, latentChannels, shape.latentSide, shape.latentSide};
    // The text conditioning may come in several chunks of the encoders' length, joined along the tokens.
    ModelFeatures features{{{"sample", sample}, {"timestep", {2}}, {"encoder_hidden_states", {2, contextWidth, 1, shape.tokens}, 3}},
                           {{"noise_pred", latent}}};
    if (shape.timeIds > 0) {
        features.inputs.push_back({"text_embeds", {2, pooledWidth}});
        features.inputs.push_back({"time_ids", {2, shape.timeIds}});
    }
    return features;
}

}  // namespace StableDiffusion::import

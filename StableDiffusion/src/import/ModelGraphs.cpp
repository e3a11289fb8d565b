/*
 * Writes the inference graphs of a checkpoint's networks as TorchScript text: UNet, ControlNet and
 * its hint encoder, text encoders, both autoencoder halves and the diffusion transformer. Each
 * public write function declares the program's inputs, adds lines in execution order, sets the
 * result and returns the names and shapes of inputs and outputs. Widths come from the weights'
 * shapes and are handed from block to block as return values. The emitted lines share variables by
 * name (x, h, emb, context, skips), so a helper depends on what earlier lines assigned. A weight
 * of the wrong shape throws, which abandons the graph half written.
 */
#include "import/ModelGraphs.h"

#include <StableDiffusion/CheckpointImporter.h>

#include <cmath>
#include <cstdio>

namespace StableDiffusion::import {

namespace {

std::string num(std::int64_t value) { return std::to_string(value); }

[[noreturn]] void unexpectedLayout(const std::string& what) {
    throw CheckpointImportError(CheckpointImportError::Kind::damaged,
                                "The checkpoint's " + what + " is not laid out as this architecture lays it out");
}

// An extent the architecture leaves to the checkpoint (a width it reads from the weight).
constexpr std::int64_t anyExtent = -1;

// The wildcard -1 is shown as N: {-1, 4, 3, 3} becomes "[N, 4, 3, 3]".
std::string describeExtents(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + (shape[i] == anyExtent ? "N" : num(shape[i]));
    return text + "]";
}

// The weight's shape, checked against the one the architecture needs where it uses the weight: a
// weight that cannot be what the graph computes with is refused by name here, not found out at
// the first generation.
const std::vector<std::int64_t>& expectShape(const CheckpointWeights& weights, const std::string& name,
                                             const std::vector<std::int64_t>& expected) {
    const auto& shape = weights.shape(name);
    bool fits = shape.size() == expected.size();
    // The rank is compared first and `fits` guards the loop, so `expected[i]` stays in range. A
    // wildcard accepts any positive extent but not zero, which lets callers divide by or index
    // with the extents they read back.
    for (std::size_t i = 0; fits && i < shape.size(); ++i) fits = shape[i] > 0 && (expected[i] == anyExtent || shape[i] == expected[i]);
    if (!fits) {
        throw CheckpointImportError(CheckpointImportError::Kind::damaged, "The weight \"" + name + "\" has the shape " +
                                                                              describeExtents(shape) + " where this architecture needs " +
                                                                              describeExtents(expected));
    }
    return shape;
}

// Extent 0 is the output width both of a linear weight [out, in] and of a kernel [out, in, side,
// side], so this reads what a layer produces. Nothing but the presence of that extent is checked
// here.
std::int64_t rowsOf(const CheckpointWeights& weights, const std::string& name) { return weights.shape(name).at(0); }

// Multi-head attention without biases on the query, key and value projections (the UNet's): the
// product of queries and keys, scaled, a softmax over the keys and the product with the values,
// in the form the runtime computes in slices of query rows.
const char* attentionMethod =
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

// A convolution of `in` channels (`out` where the graph needs a given width) with a square kernel.
std::string conv(GraphBuilder& g, const std::string& prefix, const std::string& input, int stride, int padding, int kernel,
                 std::int64_t in, std::int64_t out = anyExtent) {
    // With `out` left open, the kernel's own row count becomes the width the bias must match.
    // Callers that need the width afterwards read it with rowsOf from the same weight.
    const auto& shape = expectShape(g.weights(), prefix + "weight", {out, in, kernel, kernel});
    expectShape(g.weights(), prefix + "bias", {shape[0]});
    return "torch.conv2d(" + input + ", " + g.w(prefix + "weight") + ", " + g.w(prefix + "bias") + ", [" +
           num(stride) + ", " + num(stride) + "], [" + num(padding) + ", " + num(padding) + "])";
}

std::string groupNorm(GraphBuilder& g, const std::string& prefix, const std::string& input, const char* eps, std::int64_t channels) {
    // The group count is fixed at 32 in the emitted call, so a width that 32 does not divide is
    // refused here at import and not when the graph runs.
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

// A linear map from `in` features (to `out` where the graph needs a given width).
std::string linear(GraphBuilder& g, const std::string& prefix, const std::string& input, std::int64_t in,
                   std::int64_t out = anyExtent) {
    const auto& shape = expectShape(g.weights(), prefix + "weight", {out, in});
    expectShape(g.weights(), prefix + "bias", {shape[0]});
    return "torch.linear(" + input + ", " + g.w(prefix + "weight") + ", " + g.w(prefix + "bias") + ")";
}

// A 1x1 convolution's kernel as the matrix of a linear map, whichever form the file keeps.
std::string matrix(GraphBuilder& g, const CheckpointWeights& weights, const std::string& name, std::int64_t in, std::int64_t out) {
    const auto& shape = weights.shape(name);
    // The rank picks the form: [out, in] is used as it stands, while anything else must be exactly
    // [out, in, 1, 1] and is then viewed without its two unit extents. A rank of 3 therefore fails
    // the second check.
    if (shape.size() == 2) {
        expectShape(weights, name, {out, in});
        return g.w(name);
    }
    expectShape(weights, name, {out, in, 1, 1});
    return g.w(name, std::vector<std::int64_t>{shape[0], shape[1]});
}

// ---- UNet ----

// x = resblock(x): two normalised 3x3 convolutions with the timestep embedding's projection added
// between them, and a 1x1 convolution on the shortcut where the width changes.
// Returns the block's output width.
std::int64_t unetResBlock(GraphBuilder& g, const CheckpointWeights& weights, const std::string& p, std::int64_t in,
                          std::int64_t embedding) {
    // The lines work on `h` and leave `x` untouched until the end, because the shortcut still
    // needs the block's input.
    g.line("h = torch.silu(" + groupNorm(g, p + "in_layers.0.", "x", "1e-05", in) + ")");
    g.line("h = " + conv(g, p + "in_layers.2.", "h", 1, 1, 3, in));
    // The convolution above left its output width open, so the checkpoint decides it. From here on
    // it is fixed: the embedding's projection, the second norm and the second convolution all have
    // to match it.
    const std::int64_t out = rowsOf(weights, p + "in_layers.2.weight");
    // The projection is [rows, out]. The two added unit extents make it [rows, out, 1, 1], which
    // broadcasts one value per channel over the pixels.
    g.line("h = h + " + linear(g, p + "emb_layers.1.", "emb", embedding, out) + ".unsqueeze(2).unsqueeze(3)");
    g.line("h = torch.silu(" + groupNorm(g, p + "out_layers.0.", "h", "1e-05", out) + ")");
    g.line("h = " + conv(g, p + "out_layers.3.", "h", 1, 1, 3, out, out));
    if (weights.has(p + "skip_connection.weight")) {
        g.line("x = " + conv(g, p + "skip_connection.", "x", 1, 0, 1, in, out) + " + h");
    } else {
        // Adding `x` and `h` needs equal widths. A block going from 320 to 640 channels without a
        // shortcut weight would only fail when the graph runs, so it is refused here.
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
    // The rank of the projection tells the two layouts apart. Anything that is not
    // four-dimensional is held to the two-dimensional form below, so other ranks are refused
    // there.
    const bool convolved = projection.size() == 4;
    const std::int64_t inner = convolved ? expectShape(weights, p + "proj_in.weight", {anyExtent, channels, 1, 1})[0]
                                         : expectShape(weights, p + "proj_in.weight", {anyExtent, channels})[0];
    // The head count comes from a fixed head width or is given outright: an inner width of 640
    // with heads 64 wide gives 10 heads, while a fixed count of 8 gives heads 80 wide.
    const std::int64_t heads = shape.headWidth > 0 ? inner / shape.headWidth : shape.heads;
    // A head width above the inner width divides to zero heads. That case is tested first, which
    // also keeps the modulus from dividing by zero.
    if (heads <= 0 || inner % heads != 0) unexpectedLayout("attention width " + num(inner));
    const std::string C = num(inner);
    // `r` holds the input for the residual. The row count and the sides are saved because
    // flattening the pixels loses them, and the last lines need them to restore the image layout.
    g.line("r = x");
    g.line("b = x.size(0)");
    g.line("hh = x.size(2)");
    g.line("ww = x.size(3)");
    g.line("h = " + groupNorm(g, p + "norm.", "x", "1e-06", channels));
    // The order of projecting and flattening differs. The convolution needs the image layout, so
    // it runs first and the rows are already `inner` wide; the linear map works on rows, so
    // flattening comes first, at the width `channels`.
    if (convolved) {
        g.line("h = " + conv(g, p + "proj_in.", "h", 1, 0, 1, channels));
        g.line("h = h.permute(0, 2, 3, 1).reshape(b, hh * ww, " + C + ")");
    } else {
        g.line("h = h.permute(0, 2, 3, 1).reshape(b, hh * ww, " + num(channels) + ")");
        g.line("h = " + linear(g, p + "proj_in.", "h", channels));
    }
    const int blocks = weights.countIndexed(p + "transformer_blocks.");
    if (blocks == 0) unexpectedLayout("transformer \"" + p + "\"");
    for (int i = 0; i < blocks; ++i) {
        const std::string t = p + "transformer_blocks." + num(i) + ".";
        // Both attentions use the same method and differ in the context. attn1 passes "n", the
        // normalised rows themselves, and attn2 passes the text, so the key and value matrices
        // take `inner` or `contextWidth` columns.
        for (const char* a : {"attn1.", "attn2."}) {
            const std::string norm = std::string(a) == "attn1." ? "norm1." : "norm2.";
            const std::string context = std::string(a) == "attn1." ? "n" : "context";
            const std::int64_t contextIn = std::string(a) == "attn1." ? inner : contextWidth;
            // These weights go to self.attention by name and not through linear(), so their shapes
            // have to be checked here. The output projection is the one with a bias.
            expectShape(weights, t + a + "to_q.weight", {inner, inner});
            expectShape(weights, t + a + "to_k.weight", {inner, contextIn});
            expectShape(weights, t + a + "to_v.weight", {inner, contextIn});
            expectShape(weights, t + a + "to_out.0.weight", {inner, inner});
            expectShape(weights, t + a + "to_out.0.bias", {inner});
            // `n` must be assigned before the attention line, which reads it as the query input
            // and, for attn1, as the context too.
            g.line("n = " + layerNorm(g, t + norm, "h", inner));
            g.line("h = h + self.attention(n, " + context + ", " + g.w(t + a + "to_q.weight") + ", " +
                   g.w(t + a + "to_k.weight") + ", " + g.w(t + a + "to_v.weight") + ", " + g.w(t + a + "to_out.0.weight") +
                   ", " + g.w(t + a + "to_out.0.bias") + ", " + num(heads) + ")");
        }
        g.line("n = " + layerNorm(g, t + "norm3.", "h", inner));
        // The projection yields the value and its gate side by side, so its width must be even:
        // 2560 columns split into two halves of 1280, and the second linear map takes 1280 in.
        const std::int64_t gated = expectShape(weights, t + "ff.net.0.proj.weight", {anyExtent, inner})[0];
        if (gated % 2 != 0) unexpectedLayout("feed-forward \"" + t + "ff.net.0.proj.weight\" (not two halves)");
        g.line("a, gate = " + linear(g, t + "ff.net.0.proj.", "n", inner) + ".chunk(2, -1)");
        g.line("h = h + " + linear(g, t + "ff.net.2.", "a * torch.gelu(gate)", gated / 2, inner));
    }
    // Undoes the entry in mirrored order: the convolved form restores the image layout and then
    // projects, the linear form projects the rows first and then restores it. Both end by adding
    // the saved input `r`.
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
    // A side of 33 is halved to 17 on the way down. Doubling would give 34, which cannot be
    // concatenated with the skip of 33, so the size is taken from the skip. The list must still
    // hold that skip when this line runs.
    g.line("x = torch.upsample_nearest2d(x, [skips[-1].size(2), skips[-1].size(3)])");
    g.line("x = " + conv(g, p + "conv.", "x", 1, 1, 3, channels, channels));
}

// Doubles both sides and smooths with a 3x3 convolution. It suits the autoencoder's decoder, which
// calls it and has no skips whose size must be met.
void unetUpsample(GraphBuilder& g, const std::string& p, std::int64_t channels) {
    g.line("x = torch.upsample_nearest2d(x, [x.size(2) * 2, x.size(3) * 2])");
    g.line("x = " + conv(g, p + "conv.", "x", 1, 1, 3, channels, channels));
}

// ---- autoencoder ----

// Returns the block's output width.
std::int64_t vaeResBlock(GraphBuilder& g, const CheckpointWeights& weights, const std::string& p, std::int64_t in) {
    // Follows the pattern of unetResBlock without a timestep embedding: norm, SiLU and convolution
    // twice on `h`, with `x` kept for the shortcut. The epsilon is 1e-06 here, against 1e-05 in
    // the UNet's blocks.
    g.line("h = torch.silu(" + groupNorm(g, p + "norm1.", "x", "1e-06", in) + ")");
    g.line("h = " + conv(g, p + "conv1.", "h", 1, 1, 3, in));
    // The first convolution decides the output width, and the rest of the block is then checked
    // against it.
    const std::int64_t out = rowsOf(weights, p + "conv1.weight");
    g.line("h = torch.silu(" + groupNorm(g, p + "norm2.", "h", "1e-06", out) + ")");
    g.line("h = " + conv(g, p + "conv2.", "h", 1, 1, 3, out, out));
    if (weights.has(p + "nin_shortcut.weight")) {
        g.line("x = " + conv(g, p + "nin_shortcut.", "x", 1, 0, 1, in, out) + " + h");
    } else {
        // Without a shortcut convolution the sum needs the same width on both sides.
        if (in != out) unexpectedLayout("block \"" + p + "\" (its widths differ and it has no shortcut)");
        g.line("x = x + h");
    }
    return out;
}

// Emits one call to pixel_attention, which replaces `x` by the attended image plus its residual.
// The method must have been added to the program by the caller.
void vaeAttention(GraphBuilder& g, const CheckpointWeights& weights, const std::string& p, std::int64_t channels) {
    // The group norm sits inside the method with its 32 groups, so groupNorm() and its checks are
    // not used, and the same conditions are tested here.
    if (channels % 32 != 0) unexpectedLayout("attention \"" + p + "\" of " + num(channels) + " channels (not in 32 groups)");
    expectShape(weights, p + "norm.weight", {channels});
    expectShape(weights, p + "norm.bias", {channels});
    std::string call = "x = self.pixel_attention(x, " + g.w(p + "norm.weight") + ", " + g.w(p + "norm.bias");
    // The arguments are positional: weight then bias for query, key, value and output, following
    // the norm's pair. This order has to stay that of the method's parameters.
    for (const char* part : {"q.", "k.", "v.", "proj_out."}) {
        expectShape(weights, p + part + "bias", {channels});
        // matrix() accepts the projection as a 1x1 kernel or as a plain matrix, since the method
        // applies it as a linear map to rows of pixels.
        call += ", " + matrix(g, weights, p + part + "weight", channels, channels) + ", " + g.w(p + part + "bias");
    }
    g.line(call + ")");
}

// The narrowest part of either autoencoder half: block, attention, block. `p` is the half's own
// prefix, so the encoder and the decoder share this code, and the returned width is where the next
// stage starts.
std::int64_t vaeMiddle(GraphBuilder& g, const CheckpointWeights& weights, const std::string& p, std::int64_t channels) {
    channels = vaeResBlock(g, weights, p + "mid.block_1.", channels);
    vaeAttention(g, weights, p + "mid.attn_1.", channels);
    return vaeResBlock(g, weights, p + "mid.block_2.", channels);
}

// The timestep's embedding as `emb`: sinusoidal features, cosines first, computed in double
// precision (the arguments reach a thousand radians, where single precision loses the fourth
// decimal), then the two linear layers. Returns the embedding's width.
std::int64_t timestepEmbedding(GraphBuilder& g, const CheckpointWeights& weights, const std::string& P) {
    const auto& timeIn = expectShape(weights, P + "time_embed.0.weight", {anyExtent, anyExtent});
    // The columns of the first layer are the number of sinusoidal features. Cosines and sines take
    // half each, so the number must be even and at least 2.
    if (timeIn[1] < 2 || timeIn[1] % 2 != 0) unexpectedLayout("timestep embedding");
    // With 320 features there are 160 frequencies, falling geometrically from 1 to just above
    // 1/10000.
    const std::int64_t half = timeIn[1] / 2;
    g.line("freqs = torch.exp(torch.arange(" + num(half) + ".0).double() * (-" +
           floatLiteral(std::log(10000.0) / static_cast<double>(half)) + "))");
    // A column of timesteps times a row of frequencies gives one row of arguments per timestep,
    // [rows, half].
    g.line("args = timestep.double().view(-1, 1) * freqs.view(1, -1)");
    g.line("emb = torch.cat([torch.cos(args), torch.sin(args)], 1).float()");
    // The first layer's width is left to the checkpoint, and the second layer is then required to
    // take exactly that many inputs.
    g.line("emb = torch.silu(" + linear(g, P + "time_embed.0.", "emb", timeIn[1]) + ")");
    g.line("emb = " + linear(g, P + "time_embed.2.", "emb", rowsOf(weights, P + "time_embed.0.weight")));
    return rowsOf(weights, P + "time_embed.2.weight");
}

}  // namespace

std::int64_t crossAttentionWidth(const CheckpointWeights& weights) {
    // attn2 attends to the text, so the columns of its key projection are the text's width, 768
    // for example. The first match is enough, because unetTransformer holds each block it writes
    // to the width returned here. A UNet with no such weight is refused.
    for (const auto& name : weights.namesStartingWith("model.diffusion_model.")) {
        if (name.ends_with(".attn2.to_k.weight")) return expectShape(weights, name, {anyExtent, anyExtent})[1];
    }
    unexpectedLayout("UNet's cross-attention");
}

ModelFeatures writeUnet(GraphBuilder& g, const CheckpointWeights& weights, const UnetShape& shape) {
    const std::string P = "model.diffusion_model.";
    // The transformer blocks emit calls to self.attention, so the program needs the method's
    // definition.
    g.program().method(attentionMethod);
    // The two extra inputs come last, in the same order in which they are appended to the returned
    // features.
    g.program().setInputs(shape.timeIds > 0
                              ? std::vector<std::string>{"sample", "timestep", "encoder_hidden_states", "text_embeds", "time_ids"}
                              : std::vector<std::string>{"sample", "timestep", "encoder_hidden_states"});

    const std::int64_t embedding = timestepEmbedding(g, weights, P);
    std::int64_t pooledWidth = 0;
    if (shape.timeIds > 0) {
        // SDXL adds the embedding of the pooled text and of each size and crop value, the latter
        // with the same sinusoidal features (256 per value).
        const std::int64_t labelIn = expectShape(weights, P + "label_emb.0.0.weight", {anyExtent, anyExtent})[1];
        // The label layer takes the pooled text and 256 features per size value joined together,
        // so the text's share is what remains: 2816 columns with 6 values leave 2816 - 1536 =
        // 1280. A remainder of zero or less means the two do not belong together.
        pooledWidth = labelIn - 256 * shape.timeIds;
        if (pooledWidth <= 0) unexpectedLayout("size conditioning");
        // 128 frequencies give 128 cosines and 128 sines, which are the 256 features counted per
        // value above.
        g.line("freqs = torch.exp(torch.arange(128.0).double() * (-" + floatLiteral(std::log(10000.0) / 128.0) + "))");
        g.line("args = time_ids.double().reshape(-1, 1) * freqs.view(1, -1)");
        // The values are embedded one per row, [rows * values, 256], and then laid side by side as
        // [rows, values * 256], so each image keeps its own.
        g.line("ids = torch.cat([torch.cos(args), torch.sin(args)], 1).float().reshape(time_ids.size(0), -1)");
        // The pooled text stands in front of the size features. The label layer's columns are tied
        // to this order, and swapping the two would still run but give wrong results.
        g.line("y = torch.cat([text_embeds, ids], 1)");
        g.line("y = torch.silu(" + linear(g, P + "label_emb.0.0.", "y", labelIn) + ")");
        // The second layer must yield the width of the timestep's embedding, because the two are
        // summed.
        g.line("emb = emb + " + linear(g, P + "label_emb.0.2.", "y", rowsOf(weights, P + "label_emb.0.0.weight"), embedding));
    }
    // The activation in front of the blocks' embedding projections is the same for all of them, so
    // it is applied once here and unetResBlock projects `emb` directly. It has to follow the label
    // embedding's addition.
    g.line("emb = torch.silu(emb)");
    // The text arrives as [rows, width, 1, tokens] and the attention wants [rows, tokens, width].
    g.line("context = encoder_hidden_states.squeeze(2).transpose(1, 2)");

    const int inputBlocks = weights.countIndexed(P + "input_blocks.");
    const int outputBlocks = weights.countIndexed(P + "output_blocks.");
    // Each input block leaves one skip, the first convolution included, and each output block
    // takes one. Equal counts mean the stack is neither read when empty nor left with entries.
    if (inputBlocks < 2 || outputBlocks != inputBlocks) unexpectedLayout("UNet");

    const std::int64_t contextWidth = crossAttentionWidth(weights);
    g.line("x = " + conv(g, P + "input_blocks.0.0.", "sample", 1, 1, 3, anyExtent));
    // An inpainting UNet takes more channels (mask, masked image) than it predicts.
    const std::int64_t sampleChannels = weights.shape(P + "input_blocks.0.0.weight").at(1);
    // The prediction's width comes from the last convolution's rows and not from the sample, whose
    // channel count can be larger.
    const std::int64_t latentChannels = rowsOf(weights, P + "out.2.weight");
    std::int64_t channels = rowsOf(weights, P + "input_blocks.0.0.weight");
    // The widths of the skips the up path concatenates, in the order it takes them back.
    std::vector<std::int64_t> skips{channels};
    // The graph's list of tensors runs in step with the vector of widths above. A push or pop on
    // one without the other would give the following blocks a wrong width.
    g.line("skips = [x]");
    for (int i = 1; i < inputBlocks; ++i) {
        const std::string block = P + "input_blocks." + num(i) + ".";
        // An `op` weight marks a block that only halves the side and keeps the width. Other blocks
        // are a residual block, followed by a transformer where one is stored.
        if (weights.has(block + "0.op.weight")) {
            g.line("x = " + conv(g, block + "0.op.", "x", 2, 1, 3, channels, channels));
        } else {
            channels = unetResBlock(g, weights, block + "0.", channels, embedding);
            if (weights.has(block + "1.norm.weight")) unetTransformer(g, weights, block + "1.", shape, channels, contextWidth);
        }
        // The width is recorded after the block, as the skip is the block's output.
        skips.push_back(channels);
        g.line("skips.append(x)");
    }

    channels = unetResBlock(g, weights, P + "middle_block.0.", channels, embedding);
    // With attention the middle is block, transformer, block, at indices 0, 1 and 2. Without it
    // the second residual block moves up to index 1, so the norm's presence decides which name to
    // read.
    if (weights.has(P + "middle_block.1.norm.weight")) {
        unetTransformer(g, weights, P + "middle_block.1.", shape, channels, contextWidth);
        channels = unetResBlock(g, weights, P + "middle_block.2.", channels, embedding);
    } else {
        channels = unetResBlock(g, weights, P + "middle_block.1.", channels, embedding);
    }

    for (int i = 0; i < outputBlocks; ++i) {
        const std::string block = P + "output_blocks." + num(i) + ".";
        g.line("x = torch.cat([x, skips.pop()], 1)");
        // Concatenation adds the widths: 1280 from below and a skip of 640 give the residual block
        // 1920 input channels. Its return value then replaces the sum.
        channels += skips.back();
        skips.pop_back();
        channels = unetResBlock(g, weights, block + "0.", channels, embedding);
        // The upsampler stands right behind what the block contains, at index 1 after a lone
        // residual block and at index 2 when a transformer comes between.
        int next = 1;
        if (weights.has(block + "1.norm.weight")) {
            unetTransformer(g, weights, block + "1.", shape, channels, contextWidth);
            next = 2;
        }
        // This block's own skip is already popped, so the last entry is the one the next block
        // will join, and that is the size to upsample to.
        if (weights.has(block + num(next) + ".conv.weight")) unetSkipSizedUpsample(g, block + num(next) + ".", channels);
    }

    g.line("x = torch.silu(" + groupNorm(g, P + "out.0.", "x", "1e-05", channels) + ")");
    // The final convolution is the returned expression itself, so it is passed to setResult and
    // not added as a line.
    g.program().setResult(conv(g, P + "out.2.", "x", 1, 1, 3, channels, latentChannels));

    // Input and output are kept apart because their channel counts can differ. The sides are
    // equal, since the up path returns to the size of the first skip.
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

// Gives the ControlNet's outputs names that sort in order, index 3 becoming
// "down_block_res_samples_03". The 23 characters of prefix, at most 11 for an int and the
// terminator fit in the 40 bytes.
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
    // The control image's side is the latents' side shifted left by this number.
    int halvings = 0;
};

// The hint encoder: 3x3 convolutions with SiLU between them, the even ones after the first halving
// the side, down to the latents' side and the first block's width. Writes its lines into `g` when
// given, reading `controlnet_cond` into `hint`.
HintLayout hintEncoder(GraphBuilder* g, const CheckpointWeights& weights, const std::string& P) {
    // Convolutions stand at even indices with an activation between each two, so a complete stack
    // ends on a convolution and its count is odd.
    const int hintLayers = weights.countIndexed(P + "input_hint_block.");
    if (hintLayers < 3 || hintLayers % 2 == 0) unexpectedLayout("hint encoder");
    HintLayout layout;
    layout.imageChannels = expectShape(weights, P + "input_hint_block.0.weight", {anyExtent, 3, 3, 3})[1];
    // Until the first convolution is passed, the running width is that of the image itself.
    layout.channels = layout.imageChannels;
    if (g) g->line("hint = controlnet_cond");
    for (int layer = 0; layer < hintLayers; layer += 2) {
        const int k = layer / 2;
        const bool last = layer + 1 == hintLayers;
        // With 15 layers, `k` runs from 0 to 7. The convolutions 2, 4 and 6 halve the side, while
        // 0, the odd ones and the last keep it, which makes three halvings.
        const int stride = (k == 0 || last || k % 2 == 1) ? 1 : 2;
        layout.halvings += stride == 2;
        // The running width is this convolution's input, so it is updated only afterwards. Without
        // a builder this step is skipped, and with it the check of the convolution's shape, while
        // widths and halvings are still followed.
        if (g) g->line("hint = " + conv(*g, P + "input_hint_block." + num(layer) + ".", "hint", stride, 1, 3, layout.channels));
        layout.channels = rowsOf(weights, P + "input_hint_block." + num(layer) + ".weight");
        // The last convolution's output is left without an activation, since it is added to the
        // ControlNet's first features.
        if (g && !last) g->line("hint = torch.silu(hint)");
    }
    return layout;
}

}  // namespace

// A program of its own for the control image. Its output takes the place of the input
// `controlnet_hint` in the graph of writeControlNet, so the encoder need not run again at each
// step.
ModelFeatures writeHintEncoder(GraphBuilder& g, const CheckpointWeights& weights, const UnetShape& shape) {
    const std::string P = "model.diffusion_model.";
    g.program().setInputs({"controlnet_cond"});
    const HintLayout hint = hintEncoder(&g, weights, P);
    g.program().setResult("hint");
    const std::int64_t latentSide = shape.latentSide;
    // Undoes the halvings: latents 64 wide with three halvings need an image 64 << 3 = 512 wide.
    const std::int64_t imageSide = latentSide << hint.halvings;
    // One row: the control image is the same for every guidance row.
    return {{{"controlnet_cond", {1, hint.imageChannels, imageSide, imageSide}}},
            {{"controlnet_hint", {1, hint.channels, latentSide, latentSide}}}};
}

// Writes the down path and middle of a UNet whose outputs are residuals: after each input block
// and after the middle, a 1x1 convolution of `x` becomes one output. There is no up path, so no
// skips are kept.
ModelFeatures writeControlNet(GraphBuilder& g, const CheckpointWeights& weights, const UnetShape& shape) {
    const std::string P = "model.diffusion_model.";
    g.program().method(attentionMethod);
    g.program().setInputs({"sample", "timestep", "encoder_hidden_states", "controlnet_hint"});

    const std::int64_t embedding = timestepEmbedding(g, weights, P);
    g.line("emb = torch.silu(emb)");
    g.line("context = encoder_hidden_states.squeeze(2).transpose(1, 2)");

    // Passing no builder reads the encoder's width and adds no lines. The encoder's own lines
    // belong to writeHintEncoder.
    const std::int64_t hintChannels = hintEncoder(nullptr, weights, P).channels;

    const int inputBlocks = weights.countIndexed(P + "input_blocks.");
    // Each input block has one output convolution, so the counts must match before the loop pairs
    // them by index.
    if (inputBlocks < 2 || weights.countIndexed(P + "zero_convs.") != inputBlocks) unexpectedLayout("ControlNet");
    const std::int64_t contextWidth = crossAttentionWidth(weights);
    std::int64_t channels = expectShape(weights, P + "input_blocks.0.0.weight", {anyExtent, 4, 3, 3})[0];
    // The hint is added to the first convolution's output, which takes equal widths.
    if (hintChannels != channels) unexpectedLayout("hint encoder (its width differs from the first block's)");
    g.line("x = " + conv(g, P + "input_blocks.0.0.", "sample", 1, 1, 3, 4) + " + controlnet_hint");

    std::vector<FeatureDescription> outputs;
    std::string result = "(";
    std::int64_t side = shape.latentSide;
    // Captures by reference, so each call sees the width and side as they are at that moment. It
    // must therefore be called right after the block whose output it reads, once `channels` and
    // `side` are up to date.
    const auto residual = [&](const std::string& prefix, const std::string& name) {
        // Numbered by the outputs gathered so far, hence before the push: the first is res_0. The
        // same order holds for the output list and the result tuple.
        const std::string variable = "res_" + num(static_cast<std::int64_t>(outputs.size()));
        g.line(variable + " = " + conv(g, prefix, "x", 1, 0, 1, channels, channels));
        outputs.push_back({name, {2, channels, side, side}});
        // After the push, so the comma is left out for the first variable alone.
        result += (outputs.size() > 1 ? ", " : "") + variable;
    };
    // The first convolution's output, hint included, is residual 0, which is why the loop starts
    // at 1.
    residual(P + "zero_convs.0.0.", controlNetSkipName(0));
    for (int i = 1; i < inputBlocks; ++i) {
        const std::string block = P + "input_blocks." + num(i) + ".";
        if (weights.has(block + "0.op.weight")) {
            g.line("x = " + conv(g, block + "0.op.", "x", 2, 1, 3, channels, channels));
            // A 3x3 convolution with stride 2 and padding 1 rounds up: 64 becomes 32 and 33
            // becomes 17. The declared output shapes rely on this matching the graph.
            side = (side + 1) / 2;
        } else {
            channels = unetResBlock(g, weights, block + "0.", channels, embedding);
            if (weights.has(block + "1.norm.weight")) unetTransformer(g, weights, block + "1.", shape, channels, contextWidth);
        }
        residual(P + "zero_convs." + num(i) + ".0.", controlNetSkipName(i));
    }
    channels = unetResBlock(g, weights, P + "middle_block.0.", channels, embedding);
    if (weights.has(P + "middle_block.1.norm.weight")) {
        unetTransformer(g, weights, P + "middle_block.1.", shape, channels, contextWidth);
        channels = unetResBlock(g, weights, P + "middle_block.2.", channels, embedding);
    } else {
        channels = unetResBlock(g, weights, P + "middle_block.1.", channels, embedding);
    }
    // The middle's residual comes last, behind those of the input blocks, under a name of its own.
    residual(P + "middle_block_out.0.", controlNetMiddleName);
    std::string type = "Tuple[";
    // One Tensor per output, so twelve input blocks and the middle make a tuple of thirteen.
    for (std::size_t i = 0; i < outputs.size(); ++i) type += i ? ", Tensor" : "Tensor";
    g.program().setResultType(type + "]");
    g.program().setResult(result + ")");

    // `side` has been halved along the way by now, so the inputs take the original side.
    const std::int64_t latentSide = shape.latentSide;
    return {{{"sample", {2, 4, latentSide, latentSide}},
             {"timestep", {2}},
             {"encoder_hidden_states", {2, contextWidth, 1, shape.tokens}, 3},
             {"controlnet_hint", {2, hintChannels, latentSide, latentSide}}},
            outputs};
}

ModelFeatures writeTextEncoder(GraphBuilder& g, const CheckpointWeights& weights, const TextEncoderShape& shape) {
    const std::string& P = shape.prefix;
    // Embeddings (textual inversion) come as rows of their own in "token_vectors", standing where
    // the ids hold -1.
    g.program().setInputs({"input_ids", "token_vectors"});
    // The token embedding is [vocabulary, width], and its columns set the width that the rest of
    // the encoder is checked against.
    const std::int64_t width = expectShape(weights, P + "embeddings.token_embedding.weight", {anyExtent, anyExtent})[1];
    // Heads are 64 wide throughout, so a width of 768 gives 12 of them. A width that is not a
    // multiple of 64 is refused.
    const std::int64_t heads = width / 64;
    if (heads <= 0 || width % 64 != 0) unexpectedLayout("text encoder width " + num(width));
    // The graph slices the first `n` positions, so more rows than `tokens` are accepted but fewer
    // are not.
    if (expectShape(weights, P + "embeddings.position_embedding.weight", {anyExtent, width})[0] < shape.tokens) {
        unexpectedLayout("position embedding (fewer than " + num(shape.tokens) + " positions)");
    }
    const std::string C = num(width);
    // The variant with two outputs runs through all the stored layers, as its pooled output needs
    // the last one. The other runs as many as the caller asks for.
    const int layers = shape.penultimateAndPooled ? weights.countIndexed(P + "encoder.layers.") : shape.layers;

    g.line("ids = input_ids.long()");
    if (shape.padWithExclamation) {
        // The model was trained with "!" (id 0) after the end token where the tokenizer pads with
        // the end token itself.
        g.line("end = torch.argmax((ids == 49407).int(), 1, True)");
        // The comparison is strict, so the first end token stays and what follows becomes 0:
        // [49406, 320, 49407, 49407] turns into [49406, 320, 49407, 0]. argmax gives the first of
        // equal maxima, which makes `end` the first end token.
        g.line("ids = torch.where(torch.arange(ids.size(1)).view(1, -1) > end, torch.zeros_like(ids), ids)");
    }
    g.line("b = ids.size(0)");
    g.line("n = ids.size(1)");
    // An id of -1 is no row of the table, so it is looked up as 0 for the moment. The next line
    // replaces that row by the one from token_vectors, and the positions are added to both kinds
    // alike.
    g.line("h = torch.embedding(" + g.w(P + "embeddings.token_embedding.weight") + ", ids.clamp(min=0))");
    g.line("h = torch.where((ids < 0).unsqueeze(2), token_vectors.to(h.dtype), h) + " +
           g.w(P + "embeddings.position_embedding.weight") + "[0:n]");
    // Minus infinity stands strictly above the diagonal and zero elsewhere. Added to the scores
    // before the softmax, it lets a token attend to itself and to earlier ones.
    g.line("mask = torch.full([n, n], float(\"-inf\")).triu(1)");
    // Gives the variable a value before the layers. The last layer's turn overwrites it.
    g.line("penultimate = h");
    // The factor is one over the square root of the head width, 1 / sqrt(64).
    const std::string scale = floatLiteral(1.0 / 8.0);  // heads are 64 wide
    for (int layer = 0; layer < layers; ++layer) {
        const std::string L = P + "encoder.layers." + num(layer) + ".";
        // Taken before the last layer changes `h`, so it is the output of the layer before it,
        // without the final norm.
        if (layer + 1 == layers) g.line("penultimate = h");
        g.line("x = " + layerNorm(g, L + "layer_norm1.", "h", width));
        // Some checkpoints keep query, key and value as one matrix of three stacked parts, others
        // as three separate layers. The fused form does not pass through linear(), so its shapes
        // are checked here.
        const bool fused = weights.has(L + "self_attn.in_proj_weight");
        if (fused) {
            expectShape(weights, L + "self_attn.in_proj_weight", {3 * width, width});
            expectShape(weights, L + "self_attn.in_proj_bias", {3 * width});
        }
        const char* parts[] = {"q", "k", "v"};
        for (int i = 0; i < 3; ++i) {
            // In the fused form part `i` is the `width` rows from i * width: for 768, the query is
            // rows 0 to 767, the key starts at 768 and the value at 1536. The bias is cut the same
            // way.
            const std::string projection =
                fused ? "torch.linear(x, " + g.rows(L + "self_attn.in_proj_weight", i * width, width) + ", " +
                            g.rows(L + "self_attn.in_proj_bias", i * width, width) + ")"
                      : linear(g, L + "self_attn." + parts[i] + "_proj.", "x", width, width);
            g.line(std::string(parts[i]) + " = " + projection + ".view(b, n, " + num(heads) + ", 64).transpose(1, 2)");
        }
        // The mask is [n, n] and broadcasts over the rows and heads of the scores.
        g.line("p = torch.softmax(torch.matmul(q, k.transpose(2, 3)) * " + scale + " + mask, -1)");
        g.line("x = torch.matmul(p, v).transpose(1, 2).reshape(b, n, " + C + ")");
        g.line("h = h + " + linear(g, L + "self_attn.out_proj.", "x", width, width));
        g.line("x = " + layerNorm(g, L + "layer_norm2.", "h", width));
        g.line("x = " + linear(g, L + "mlp.fc1.", "x", width));
        // The two activations are close but not equal, so the choice has to be the one the weights
        // were trained with.
        g.line(shape.quickGelu ? "x = x * torch.sigmoid(1.702 * x)" : "x = torch.gelu(x)");
        // The first layer left the inner width open, and the second must take exactly that width
        // and return to `width` for the residual.
        g.line("h = h + " + linear(g, L + "mlp.fc2.", "x", rowsOf(weights, L + "mlp.fc1.weight"), width));
    }
    // Only an expression so far. It becomes either the whole result or the operand from which the
    // pooled row is picked.
    const std::string normed = layerNorm(g, P + "final_layer_norm.", "h", width);
    if (!shape.penultimateAndPooled) {
        g.program().setResult(normed);
        return {{{"input_ids", {1, shape.tokens}}, {"token_vectors", {1, shape.tokens, width}}},
                {{"last_hidden_state", {1, shape.tokens, width}}}};
    }
    // The end token has the largest id, so its position is where the ids peak.
    g.line("pooled = " + normed + "[torch.arange(b), torch.argmax(ids, 1)]");
    std::int64_t pooledWidth = width;
    if (!shape.projection.empty()) {
        // The two forms are transposed to each other: a matrix for matmul is [width, out], a
        // linear weight is [out, width]. The output width is thus the second extent in one case
        // and the first in the other.
        const auto& projection = shape.projectionIsMatrix ? expectShape(weights, shape.projection, {width, anyExtent})
                                                          : expectShape(weights, shape.projection, {anyExtent, width});
        if (shape.projectionIsMatrix) {
            g.line("pooled = torch.matmul(pooled, " + g.w(shape.projection) + ")");
            pooledWidth = projection[1];
        } else {
            g.line("pooled = torch.linear(pooled, " + g.w(shape.projection) + ")");
            pooledWidth = projection[0];
        }
    }
    g.program().setResultType("Tuple[Tensor, Tensor]");
    g.program().setResult("(penultimate, pooled)");
    // Both results come from one pass: the sequence as it entered the last layer, and the normed
    // end token after it, projected where a projection is named.
    return {{{"input_ids", {1, shape.tokens}}, {"token_vectors", {1, shape.tokens, width}}},
            {{"hidden_embeds", {1, shape.tokens, width}}, {"pooled_outputs", {1, pooledWidth}}}};
}

// How many times larger the image's side is than the latents'. Each level but one doubles the
// side, so 4 levels give 1 << 3 = 8. The accepted range of 1 to 6 levels keeps the result between
// 1 and 32.
int autoencoderScale(const CheckpointWeights& weights) {
    const int levels = weights.countIndexed("first_stage_model.decoder.up.");
    if (levels < 1 || levels > 6) unexpectedLayout("autoencoder");
    return 1 << (levels - 1);
}

// Runs from latents to image: an entry convolution, the middle, then the levels with their blocks
// and upsampling, and a normed output convolution. The width is passed along in `channels` and
// checked by each block.
ModelFeatures writeDecoder(GraphBuilder& g, const CheckpointWeights& weights, int latentSide) {
    const std::string P = "first_stage_model.";
    const std::string D = P + "decoder.";
    g.program().method(pixelAttentionMethod);
    g.program().setInputs({"z"});
    // Read from the decoder's first convolution, which is there in both layouts. The optional
    // convolution in front keeps this width.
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
    // Levels are stored with the finest at index 0, so decoding starts at the highest index. Level
    // 0 has no upsampling, which makes levels - 1 doublings, the same number autoencoderScale
    // counts.
    for (int level = levels - 1; level >= 0; --level) {
        const std::string up = D + "up." + num(level) + ".";
        const int blocks = weights.countIndexed(up + "block.");
        if (blocks == 0) unexpectedLayout("decoder level " + num(level));
        for (int i = 0; i < blocks; ++i) channels = vaeResBlock(g, weights, up + "block." + num(i) + ".", channels);
        if (level > 0) unetUpsample(g, up + "upsample.", channels);
    }
    g.line("x = torch.silu(" + groupNorm(g, D + "norm_out.", "x", "1e-06", channels) + ")");
    g.program().setResult(conv(g, D + "conv_out.", "x", 1, 1, 3, channels));
    const std::int64_t side = static_cast<std::int64_t>(latentSide) * autoencoderScale(weights);
    // The last convolution's output width was left open above, and its rows tell how many channels
    // the image has.
    const std::int64_t imageChannels = rowsOf(weights, D + "conv_out.weight");
    return {{{"z", {1, latentChannels, latentSide, latentSide}}}, {{"image", {1, imageChannels, side, side}}}};
}

// The decoder's counterpart, running the levels upward from index 0 and halving between them. The
// result is the output of `quant_conv`, declared as `latent_dist`.
ModelFeatures writeEncoder(GraphBuilder& g, const CheckpointWeights& weights, int imageSide) {
    const std::string P = "first_stage_model.";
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
        // The last level stays at its size, so there is one halving fewer than there are levels.
        if (level + 1 < levels) {
            // Padded on the right and bottom only, then a stride-2 convolution.
            g.line("x = torch.constant_pad_nd(x, [0, 1, 0, 1], 0.0)");
            // The extra row and column make the halving exact: 512 is padded to 513, and a 3x3
            // kernel with stride 2 and no padding gives (513 - 3) / 2 + 1 = 256. The convolution
            // must therefore not pad again.
            g.line("x = " + conv(g, down + "downsample.conv.", "x", 2, 0, 3, channels, channels));
        }
    }
    channels = vaeMiddle(g, weights, E, channels);
    g.line("x = torch.silu(" + groupNorm(g, E + "norm_out.", "x", "1e-06", channels) + ")");
    g.line("x = " + conv(g, E + "conv_out.", "x", 1, 1, 3, channels));
    const std::int64_t moments = rowsOf(weights, E + "conv_out.weight");
    g.program().setResult(conv(g, P + "quant_conv.", "x", 1, 0, 1, moments, moments));
    const std::int64_t imageChannels = weights.shape(E + "conv_in.weight").at(1);
    // Four levels halve three times, so an image side of 512 gives 64.
    const std::int64_t latentSide = imageSide / (1 << (levels - 1));
    return {{{"image", {1, imageChannels, imageSide, imageSide}}}, {{"latent_dist", {1, moments, latentSide, latentSide}}}};
}

namespace {

// Layer norm without its own scale and bias, then the block's shift and scale from the conditioning.
std::string modulated(const std::string& input, std::int64_t width, const std::string& shift, const std::string& scale) {
    // Shift and scale are [rows, width] and gain an extent so they apply alike to each token. The
    // returned sum has no parentheses around it, so use it as a whole right side or as a function
    // argument, not as a factor.
    return "torch.layer_norm(" + input + ", [" + num(width) + "], None, None, 1e-06) * (1.0 + " + scale +
           ".unsqueeze(1)) + " + shift + ".unsqueeze(1)";
}

// The two-layer feed-forward as one nested expression. The inner width is the checkpoint's choice,
// and the result returns to `width` so that it can be added to the tokens.
std::string mlp(GraphBuilder& g, const std::string& p, const std::string& input, std::int64_t width) {
    const std::string inner = linear(g, p + "mlp.fc1.", input, width);
    return linear(g, p + "mlp.fc2.", "torch.gelu(" + inner + ", approximate=\"tanh\")", rowsOf(g.weights(), p + "mlp.fc1.weight"), width);
}

}  // namespace

ModelFeatures writeDiffusionTransformer(GraphBuilder& g, const CheckpointWeights& weights,
                                        const DiffusionTransformerShape& shape) {
    const std::string P = "model.diffusion_model.";
    const int latentSide = shape.latentSide;
    // Queries, keys and values of one side, [b, tokens, 3, heads, 64], from one fused projection or three.
    const auto projected = [&](const std::string& block, const std::string& input, std::int64_t heads) {
        // A fused projection gives [b, tokens, 3 * width] and three stacked ones give [b, tokens,
        // 3, width]. This view brings both to the same layout, since the parts follow one another
        // in the order query, key, value.
        const std::string view = ".view(b, -1, 3, " + num(heads) + ", 64)";
        const std::int64_t width = heads * 64;
        if (weights.has(block + "attn.qkv.weight")) return linear(g, block + "attn.qkv.", input, width, 3 * width) + view;
        return "torch.stack([" + linear(g, block + "attn.q.", input, width, width) + ", " + linear(g, block + "attn.k.", input, width, width) +
               ", " + linear(g, block + "attn.v.", input, width, width) + "], 2)" + view;
    };
    // Shift and scale of a two-part modulation, in the order the layout keeps them.
    const char* shift = shape.scaleFirst ? "[1]" : "[0]";
    // Used for the modulations with two parts, in the last block's text half and the final layer.
    // Those with six parts are read in a fixed order, shift first.
    const char* scale = shape.scaleFirst ? "[0]" : "[1]";
    g.program().setInputs({"latent_image_embeddings", "timestep", "token_level_text_embeddings", "pooled_text_embeddings"});
    // The patch kernel alone gives three sizes: its rows are the transformer's width, its columns
    // the latents' channels and its side the patch's side.
    const auto& patch = expectShape(weights, P + "x_embedder.proj.weight", {anyExtent, anyExtent, anyExtent, anyExtent});
    if (patch[2] != patch[3]) unexpectedLayout("patch embedding");
    const std::int64_t width = patch[0], channels = patch[1], side = patch[2];
    const std::int64_t heads = width / 64;
    // Heads are 64 wide, and the latents have to divide into whole patches.
    if (heads <= 0 || width % 64 != 0 || latentSide % side != 0) unexpectedLayout("transformer width " + num(width));
    const auto& positions = expectShape(weights, P + "pos_embed", {1, anyExtent, width});
    // The embedding holds a flattened square grid. Rounding the root and squaring it again finds
    // out whether the count is a square: 36864 gives 192, while 200 gives 14 and 14 * 14 = 196,
    // which is refused.
    const auto grid = static_cast<std::int64_t>(std::llround(std::sqrt(static_cast<double>(positions.at(1)))));
    // Patches per side: latents 128 wide with patches of 2 give 64.
    const std::int64_t patches = latentSide / side;
    if (positions.size() != 3 || grid * grid != positions[1] || positions[2] != width || grid < patches) {
        unexpectedLayout("position embedding");
    }
    const std::string W = num(width);

    g.line("b = latent_image_embeddings.size(0)");
    // Stride and kernel are both the patch's side, so the patches lie next to each other without
    // overlap and each becomes one token.
    g.line("x = " + conv(g, P + "x_embedder.proj.", "latent_image_embeddings", static_cast<int>(side), 0, static_cast<int>(side), channels));
    g.line("x = x.flatten(2).transpose(1, 2)");
    // The position embedding of the centre of the largest grid.
    const std::int64_t top = (grid - patches) / 2;
    // A grid of 192 with 64 patches per side starts at (192 - 64) / 2 = 64, so rows and columns
    // 64:128 are used. The cut is flattened row by row, in the order of the tokens.
    g.line("x = x + " + g.w(P + "pos_embed") + ".view(1, " + num(grid) + ", " + num(grid) + ", " + W + ")[:, " + num(top) +
           ":" + num(top + patches) + ", " + num(top) + ":" + num(top + patches) + ", :].reshape(1, " +
           num(patches * patches) + ", " + W + ")");
    g.line("freqs = torch.exp(torch.arange(128.0).double() * (-" + floatLiteral(std::log(10000.0) / 128.0) + "))");
    g.line("args = timestep.double().view(-1, 1) * freqs.view(1, -1)");
    g.line("t = torch.cat([torch.cos(args), torch.sin(args)], 1).float()");
    // The 128 cosines and 128 sines make the 256 inputs of this layer.
    const std::string timeIn = linear(g, P + "t_embedder.mlp.0.", "t", 256);
    g.line("c = " + linear(g, P + "t_embedder.mlp.2.", "torch.silu(" + timeIn + ")", rowsOf(weights, P + "t_embedder.mlp.0.weight"), width));
    const std::string pooledIn = linear(g, P + "y_embedder.mlp.0.", "pooled_text_embeddings", anyExtent);
    g.line("c = c + " + linear(g, P + "y_embedder.mlp.2.", "torch.silu(" + pooledIn + ")", rowsOf(weights, P + "y_embedder.mlp.0.weight"), width));
    // The modulation layers in the blocks and at the end all take the activated conditioning, so
    // it is applied once, after both parts have been summed.
    g.line("c = torch.silu(c)");
    g.line("ctx = " + linear(g, P + "context_embedder.", "token_level_text_embeddings.squeeze(2).transpose(1, 2)", anyExtent, width));
    // The number of text tokens, by which the joint attention's output is later cut into its text
    // and image parts.
    g.line("m = ctx.size(1)");

    const int blocks = weights.countIndexed(P + "joint_blocks.");
    if (blocks == 0) unexpectedLayout("transformer");
    for (int i = 0; i < blocks; ++i) {
        const std::string J = P + "joint_blocks." + num(i) + ".";
        const std::string X = J + "x_block.", C = J + "context_block.";
        // The last block's text half only feeds the attention: it has no output projection and
        // no feed-forward, and its modulation only a shift and a scale.
        const bool textGoesOn = weights.has(C + "attn.proj.weight") || weights.has(C + "mlp.fc1.weight");
        // The six parts are shift, scale and gate for the attention (0 to 2), then the same for
        // the feed-forward (3 to 5).
        g.line("xm = " + linear(g, X + "adaLN_modulation.1.", "c", width, 6 * width) + ".chunk(6, 1)");
        g.line("cm = " + linear(g, C + "adaLN_modulation.1.", "c", width, (textGoesOn ? 6 : 2) * width) + ".chunk(" +
               (textGoesOn ? "6" : "2") + ", 1)");
        g.line("xn = " + modulated("x", width, "xm[0]", "xm[1]"));
        g.line("xq = " + projected(X, "xn", heads));
        g.line("cn = " + (textGoesOn ? modulated("ctx", width, "cm[0]", "cm[1]")
                                     : modulated("ctx", width, std::string("cm") + shift, std::string("cm") + scale)));
        g.line("cq = " + projected(C, "cn", heads));
        // Text comes first and image second, so that each attends to both. The slices 0:m and m:
        // further down depend on this order.
        g.line("qkv = torch.cat([cq, xq], 1)");
        // Picking one of the three parts leaves [b, tokens, heads, 64], and the transposition puts
        // the heads in front of the tokens for the matrix product.
        g.line("q = qkv[:, :, 0].transpose(1, 2)");
        g.line("k = qkv[:, :, 1].transpose(1, 2)");
        g.line("v = qkv[:, :, 2].transpose(1, 2)");
        // 0.125 is 1 / sqrt(64), the scale for heads 64 wide.
        g.line("o = torch.matmul(torch.softmax(torch.matmul(q, k.transpose(2, 3)) * 0.125, -1), v)");
        g.line("o = o.transpose(1, 2).reshape(b, -1, " + W + ")");
        g.line("x = x + xm[2].unsqueeze(1) * " + linear(g, X + "attn.proj.", "o[:, m:]", width, width));
        // The feed-forward reads `x` after the attention has been added, so these two lines cannot
        // trade places.
        g.line("x = x + xm[5].unsqueeze(1) * " + mlp(g, X, modulated("x", width, "xm[3]", "xm[4]"), width));
        // In the last block the text is not updated, as nothing after it reads `ctx`.
        if (textGoesOn) {
            g.line("ctx = ctx + cm[2].unsqueeze(1) * " + linear(g, C + "attn.proj.", "o[:, 0:m]", width, width));
            g.line("ctx = ctx + cm[5].unsqueeze(1) * " + mlp(g, C, modulated("ctx", width, "cm[3]", "cm[4]"), width));
        }
    }
    g.line("fm = " + linear(g, P + "final_layer.adaLN_modulation.1.", "c", width, 2 * width) + ".chunk(2, 1)");
    g.line("x = " + linear(g, P + "final_layer.linear.", modulated("x", width, std::string("fm") + shift, std::string("fm") + scale), width));
    // Each token yields a whole patch, so the rows are side * side * channels: 64 rows with
    // patches of 2 give 16 channels. The next line multiplies back to catch a count that does not
    // divide evenly.
    const std::int64_t outChannels = weights.shape(P + "final_layer.linear.weight").at(0) / (side * side);
    if (outChannels * side * side != weights.shape(P + "final_layer.linear.weight").at(0)) unexpectedLayout("final layer");
    const std::string n = num(patches), p = num(side);
    // Puts the patches back into an image. [b, n, n, p, p, channels] is permuted to [b, channels,
    // n, p, n, p], so each row of patches stands beside the pixel rows inside it, and merging the
    // pairs gives the full sides.
    g.program().setResult("x.view(b, " + n + ", " + n + ", " + p + ", " + p + ", " + num(outChannels) +
                          ").permute(0, 5, 1, 3, 2, 4).reshape(b, " + num(outChannels) + ", " + num(latentSide) + ", " +
                          num(latentSide) + ")");
    const std::int64_t pooled = weights.shape(P + "y_embedder.mlp.0.weight").at(1);
    const std::int64_t context = weights.shape(P + "context_embedder.weight").at(1);
    const std::vector<std::int64_t> latent{2, channels, latentSide, latentSide};
    return {{{"latent_image_embeddings", latent},
             {"timestep", {2}},
             {"token_level_text_embeddings", {2, context, 1, 154}},
             {"pooled_text_embeddings", {2, pooled}}},
            {{"hidden_states", {2, outChannels, latentSide, latentSide}}}};
}

ModelFeatures writeT5Encoder(GraphBuilder& g, const CheckpointWeights& weights, int tokens) {
    const std::string P = "text_encoders.t5xxl.transformer.";
    g.program().setInputs({"input_ids", "attention_mask"});
    const std::int64_t width = expectShape(weights, P + "shared.weight", {anyExtent, anyExtent})[1];
    // The table of position biases is read from block 0 alone, and the bias computed from it
    // serves all the blocks.
    const std::string bias = P + "encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight";
    const auto& buckets = expectShape(weights, bias, {32, anyExtent});
    const std::int64_t heads = buckets.at(1);
    // The attention's inner width is taken from the first block's query matrix and need not equal
    // `width`. The loop holds each block to it.
    const std::int64_t inner = expectShape(weights, P + "encoder.block.0.layer.0.SelfAttention.q.weight", {anyExtent, width})[0];
    if (buckets.at(0) != 32 || heads <= 0 || inner % heads != 0) unexpectedLayout("T5 attention");
    const std::string H = num(heads), D = num(inner / heads);
    // Divides by the root mean square and multiplies by a weight, with no mean subtracted and no
    // bias. `input` appears twice in the text, so pass a variable's name: a longer expression
    // would be computed twice.
    const auto rms = [&](const std::string& weight, const std::string& input) {
        expectShape(weights, weight, {width});
        return g.w(weight) + " * (" + input + " * torch.rsqrt(" + input + ".pow(2).mean(-1, True) + 1e-06))";
    };
    g.line("ids = input_ids.long()");
    g.line("n = ids.size(1)");
    g.line("h = torch.embedding(" + g.w(P + "shared.weight") + ", ids)");
    // Relative positions in 32 buckets, both directions, exact up to 8 apart and logarithmic to 128.
    g.line("rel = torch.arange(n).view(1, -1) - torch.arange(n).view(-1, 1)");
    // `rel` is the key's position minus the query's. The distance and the direction are put into
    // buckets separately.
    g.line("far = rel.abs()");
    // The constant is ln(128 / 8), so distances from 8 to 128 spread over the buckets from 8 up:
    // 32 gives 8 + ln 4 / ln 16 * 8 = 12. Clamping to 1 keeps the logarithm of zero away from the
    // diagonal.
    g.line("large = 8 + (torch.log(far.float().clamp(min=1.0) / 8.0) / 2.772588722239781 * 8.0).long()");
    // Keys behind the query use buckets 0 to 15 and those ahead 16 to 31: 3 back is bucket 3, 32
    // ahead is 16 + 12 = 28. A distance of 128 would reach 16 and is held at 15.
    g.line("bucket = (rel > 0).long() * 16 + torch.where(far < 8, far, large.clamp(max=15))");
    // The lookup gives [n, n, heads], rearranged to [1, heads, n, n] so it can be added to the
    // scores.
    g.line("bias = torch.embedding(" + g.w(bias) + ", bucket).permute(2, 0, 1).unsqueeze(0)");
    // Where the mask is 0 the key's score falls by 1e9, and the softmax leaves it practically no
    // weight. A mask of 1 adds nothing.
    g.line("bias = bias + (1.0 - attention_mask.float()).view(1, 1, 1, -1) * -1.0e9");
    const int blocks = weights.countIndexed(P + "encoder.block.");
    for (int i = 0; i < blocks; ++i) {
        const std::string B = P + "encoder.block." + num(i) + ".layer.";
        // These maps have no bias and are written out as torch.linear calls below, so their shapes
        // are checked here and not by linear().
        for (const char* part : {"q", "k", "v"}) expectShape(weights, B + "0.SelfAttention." + part + ".weight", {inner, width});
        expectShape(weights, B + "0.SelfAttention.o.weight", {width, inner});
        const std::int64_t feedForward = expectShape(weights, B + "1.DenseReluDense.wi_0.weight", {anyExtent, width})[0];
        expectShape(weights, B + "1.DenseReluDense.wi_1.weight", {feedForward, width});
        expectShape(weights, B + "1.DenseReluDense.wo.weight", {width, feedForward});
        g.line("x = " + rms(B + "0.layer_norm.weight", "h"));
        for (const char* part : {"q", "k", "v"}) {
            g.line(std::string(part) + " = torch.linear(x, " + g.w(B + "0.SelfAttention." + part + ".weight") +
                   ").view(1, n, " + H + ", " + D + ").transpose(1, 2)");
        }
        // The scores are not scaled by the head width. The position bias and the mask are both in
        // `bias` and go in before the softmax.
        g.line("o = torch.matmul(torch.softmax(torch.matmul(q, k.transpose(2, 3)) + bias, -1), v)");
        g.line("h = h + torch.linear(o.transpose(1, 2).reshape(1, n, " + num(inner) + "), " +
               g.w(B + "0.SelfAttention.o.weight") + ")");
        g.line("x = " + rms(B + "1.layer_norm.weight", "h"));
        // A gated feed-forward: one projection passes through GELU and multiplies the other
        // element by element, so both must have the same width before `wo` maps back.
        g.line("h = h + torch.linear(torch.gelu(torch.linear(x, " + g.w(B + "1.DenseReluDense.wi_0.weight") +
               "), approximate=\"tanh\") * torch.linear(x, " + g.w(B + "1.DenseReluDense.wi_1.weight") + "), " +
               g.w(B + "1.DenseReluDense.wo.weight") + ")");
    }
    // Turns [1, n, width] into [1, width, 1, n], the layout with the width second in which the
    // UNet and the transformer graphs take their text.
    g.program().setResult("(" + rms(P + "encoder.final_layer_norm.weight", "h") + ").transpose(1, 2).unsqueeze(2)");
    return {{{"input_ids", {1, tokens}}, {"attention_mask", {1, tokens}}}, {{"encoder_hidden_states", {1, width, 1, tokens}}}};
}

}  // namespace StableDiffusion::import

#include "import/ModelGraphs.h"

#include <StableDiffusion/CheckpointImporter.h>

#include <cmath>

namespace StableDiffusion::import {

namespace {

std::string num(std::int64_t value) { return std::to_string(value); }

[[noreturn]] void unexpectedLayout(const std::string& what) {
    throw CheckpointImportError(CheckpointImportError::Kind::damaged,
                                "The checkpoint's " + what + " is not laid out as this architecture lays it out");
}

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

std::string conv(GraphBuilder& g, const std::string& prefix, const std::string& input, int stride, int padding) {
    return "torch.conv2d(" + input + ", " + g.w(prefix + "weight") + ", " + g.w(prefix + "bias") + ", [" +
           num(stride) + ", " + num(stride) + "], [" + num(padding) + ", " + num(padding) + "])";
}

std::string groupNorm(GraphBuilder& g, const std::string& prefix, const std::string& input, const char* eps) {
    return "torch.group_norm(" + input + ", 32, " + g.w(prefix + "weight") + ", " + g.w(prefix + "bias") + ", " + eps + ")";
}

std::string layerNorm(GraphBuilder& g, const std::string& prefix, const std::string& input, std::int64_t width) {
    return "torch.layer_norm(" + input + ", [" + num(width) + "], " + g.w(prefix + "weight") + ", " +
           g.w(prefix + "bias") + ", 1e-05)";
}

std::string linear(GraphBuilder& g, const std::string& prefix, const std::string& input) {
    return "torch.linear(" + input + ", " + g.w(prefix + "weight") + ", " + g.w(prefix + "bias") + ")";
}

// A 1x1 convolution's kernel as the matrix of a linear map, whichever form the file keeps.
std::string matrix(GraphBuilder& g, const CheckpointWeights& weights, const std::string& name) {
    const auto& shape = weights.shape(name);
    if (shape.size() == 2) return g.w(name);
    if (shape.size() != 4 || shape[2] != 1 || shape[3] != 1) unexpectedLayout("\"" + name + "\"");
    return g.w(name, std::vector<std::int64_t>{shape[0], shape[1]});
}

// ---- UNet ----

// x = resblock(x): two normalised 3x3 convolutions with the timestep embedding's projection added
// between them, and a 1x1 convolution on the shortcut where the width changes.
void unetResBlock(GraphBuilder& g, const CheckpointWeights& weights, const std::string& p) {
    g.line("h = torch.silu(" + groupNorm(g, p + "in_layers.0.", "x", "1e-05") + ")");
    g.line("h = " + conv(g, p + "in_layers.2.", "h", 1, 1));
    g.line("h = h + " + linear(g, p + "emb_layers.1.", "emb") + ".unsqueeze(2).unsqueeze(3)");
    g.line("h = torch.silu(" + groupNorm(g, p + "out_layers.0.", "h", "1e-05") + ")");
    g.line("h = " + conv(g, p + "out_layers.3.", "h", 1, 1));
    if (weights.has(p + "skip_connection.weight")) {
        g.line("x = " + conv(g, p + "skip_connection.", "x", 1, 0) + " + h");
    } else {
        g.line("x = x + h");
    }
}

// x = transformer(x, context): pixels as rows, projected in (a 1x1 convolution in SD 1.x, a linear
// map in 2.x), blocks of self-attention, cross-attention to the text and a gated feed-forward, each
// behind a layer norm, and projected back out onto the residual.
void unetTransformer(GraphBuilder& g, const CheckpointWeights& weights, const std::string& p, const UnetShape& shape) {
    const auto& projection = weights.shape(p + "proj_in.weight");
    const bool convolved = projection.size() == 4;
    const std::int64_t channels = weights.shape(p + "norm.weight").at(0);
    const std::int64_t inner = projection.at(0);
    const std::int64_t heads = shape.headWidth > 0 ? inner / shape.headWidth : shape.heads;
    if (heads <= 0 || inner % heads != 0) unexpectedLayout("attention width " + num(inner));
    const std::string C = num(inner);
    g.line("r = x");
    g.line("b = x.size(0)");
    g.line("hh = x.size(2)");
    g.line("ww = x.size(3)");
    g.line("h = " + groupNorm(g, p + "norm.", "x", "1e-06"));
    if (convolved) {
        g.line("h = " + conv(g, p + "proj_in.", "h", 1, 0));
        g.line("h = h.permute(0, 2, 3, 1).reshape(b, hh * ww, " + C + ")");
    } else {
        g.line("h = h.permute(0, 2, 3, 1).reshape(b, hh * ww, " + num(channels) + ")");
        g.line("h = " + linear(g, p + "proj_in.", "h"));
    }
    const int blocks = weights.countIndexed(p + "transformer_blocks.");
    if (blocks == 0) unexpectedLayout("transformer \"" + p + "\"");
    for (int i = 0; i < blocks; ++i) {
        const std::string t = p + "transformer_blocks." + num(i) + ".";
        for (const char* a : {"attn1.", "attn2."}) {
            const std::string norm = std::string(a) == "attn1." ? "norm1." : "norm2.";
            const std::string context = std::string(a) == "attn1." ? "n" : "context";
            g.line("n = " + layerNorm(g, t + norm, "h", inner));
            g.line("h = h + self.attention(n, " + context + ", " + g.w(t + a + "to_q.weight") + ", " +
                   g.w(t + a + "to_k.weight") + ", " + g.w(t + a + "to_v.weight") + ", " + g.w(t + a + "to_out.0.weight") +
                   ", " + g.w(t + a + "to_out.0.bias") + ", " + num(heads) + ")");
        }
        g.line("n = " + layerNorm(g, t + "norm3.", "h", inner));
        g.line("a, gate = " + linear(g, t + "ff.net.0.proj.", "n") + ".chunk(2, -1)");
        g.line("h = h + " + linear(g, t + "ff.net.2.", "a * torch.gelu(gate)"));
    }
    if (convolved) {
        g.line("h = h.reshape(b, hh, ww, " + C + ").permute(0, 3, 1, 2)");
        g.line("x = " + conv(g, p + "proj_out.", "h", 1, 0) + " + r");
    } else {
        g.line("h = " + linear(g, p + "proj_out.", "h"));
        g.line("x = h.reshape(b, hh, ww, " + num(channels) + ").permute(0, 3, 1, 2) + r");
    }
}

void unetUpsample(GraphBuilder& g, const std::string& p) {
    g.line("x = torch.upsample_nearest2d(x, [x.size(2) * 2, x.size(3) * 2])");
    g.line("x = " + conv(g, p + "conv.", "x", 1, 1));
}

// ---- autoencoder ----

void vaeResBlock(GraphBuilder& g, const CheckpointWeights& weights, const std::string& p) {
    g.line("h = torch.silu(" + groupNorm(g, p + "norm1.", "x", "1e-06") + ")");
    g.line("h = " + conv(g, p + "conv1.", "h", 1, 1));
    g.line("h = torch.silu(" + groupNorm(g, p + "norm2.", "h", "1e-06") + ")");
    g.line("h = " + conv(g, p + "conv2.", "h", 1, 1));
    if (weights.has(p + "nin_shortcut.weight")) {
        g.line("x = " + conv(g, p + "nin_shortcut.", "x", 1, 0) + " + h");
    } else {
        g.line("x = x + h");
    }
}

void vaeAttention(GraphBuilder& g, const CheckpointWeights& weights, const std::string& p) {
    std::string call = "x = self.pixel_attention(x, " + g.w(p + "norm.weight") + ", " + g.w(p + "norm.bias");
    for (const char* part : {"q.", "k.", "v.", "proj_out."}) {
        call += ", " + matrix(g, weights, p + part + "weight") + ", " + g.w(p + part + "bias");
    }
    g.line(call + ")");
}

void vaeMiddle(GraphBuilder& g, const CheckpointWeights& weights, const std::string& p) {
    vaeResBlock(g, weights, p + "mid.block_1.");
    vaeAttention(g, weights, p + "mid.attn_1.");
    vaeResBlock(g, weights, p + "mid.block_2.");
}

}  // namespace

std::int64_t crossAttentionWidth(const CheckpointWeights& weights) {
    for (const auto& name : weights.namesStartingWith("model.diffusion_model.")) {
        if (name.ends_with(".attn2.to_k.weight")) return weights.shape(name).at(1);
    }
    unexpectedLayout("UNet's cross-attention");
}

ModelFeatures writeUnet(GraphBuilder& g, const CheckpointWeights& weights, const UnetShape& shape) {
    const std::string P = "model.diffusion_model.";
    g.program().method(attentionMethod);
    g.program().setInputs(shape.timeIds > 0
                              ? std::vector<std::string>{"sample", "timestep", "encoder_hidden_states", "text_embeds", "time_ids"}
                              : std::vector<std::string>{"sample", "timestep", "encoder_hidden_states"});

    const auto& timeIn = weights.shape(P + "time_embed.0.weight");
    if (timeIn.size() != 2 || timeIn[1] < 2 || timeIn[1] % 2 != 0) unexpectedLayout("timestep embedding");
    const std::int64_t half = timeIn[1] / 2;
    // Sinusoidal features of the timestep, cosines first, computed in double precision (the
    // arguments reach a thousand radians, where single precision loses the fourth decimal).
    g.line("freqs = torch.exp(torch.arange(" + num(half) + ".0).double() * (-" +
           floatLiteral(std::log(10000.0) / static_cast<double>(half)) + "))");
    g.line("args = timestep.double().view(-1, 1) * freqs.view(1, -1)");
    g.line("emb = torch.cat([torch.cos(args), torch.sin(args)], 1).float()");
    g.line("emb = torch.silu(" + linear(g, P + "time_embed.0.", "emb") + ")");
    g.line("emb = " + linear(g, P + "time_embed.2.", "emb"));
    std::int64_t pooledWidth = 0;
    if (shape.timeIds > 0) {
        // SDXL adds the embedding of the pooled text and of each size and crop value, the latter
        // with the same sinusoidal features (256 per value).
        const std::int64_t labelIn = weights.shape(P + "label_emb.0.0.weight").at(1);
        pooledWidth = labelIn - 256 * shape.timeIds;
        if (pooledWidth <= 0) unexpectedLayout("size conditioning");
        g.line("freqs = torch.exp(torch.arange(128.0).double() * (-" + floatLiteral(std::log(10000.0) / 128.0) + "))");
        g.line("args = time_ids.double().reshape(-1, 1) * freqs.view(1, -1)");
        g.line("ids = torch.cat([torch.cos(args), torch.sin(args)], 1).float().reshape(time_ids.size(0), -1)");
        g.line("y = torch.cat([text_embeds, ids], 1)");
        g.line("y = torch.silu(" + linear(g, P + "label_emb.0.0.", "y") + ")");
        g.line("emb = emb + " + linear(g, P + "label_emb.0.2.", "y"));
    }
    g.line("emb = torch.silu(emb)");
    g.line("context = encoder_hidden_states.squeeze(2).transpose(1, 2)");

    const int inputBlocks = weights.countIndexed(P + "input_blocks.");
    const int outputBlocks = weights.countIndexed(P + "output_blocks.");
    if (inputBlocks < 2 || outputBlocks != inputBlocks) unexpectedLayout("UNet");

    g.line("x = " + conv(g, P + "input_blocks.0.0.", "sample", 1, 1));
    g.line("skips = [x]");
    for (int i = 1; i < inputBlocks; ++i) {
        const std::string block = P + "input_blocks." + num(i) + ".";
        if (weights.has(block + "0.op.weight")) {
            g.line("x = " + conv(g, block + "0.op.", "x", 2, 1));
        } else {
            unetResBlock(g, weights, block + "0.");
            if (weights.has(block + "1.norm.weight")) unetTransformer(g, weights, block + "1.", shape);
        }
        g.line("skips.append(x)");
    }

    unetResBlock(g, weights, P + "middle_block.0.");
    if (weights.has(P + "middle_block.1.norm.weight")) {
        unetTransformer(g, weights, P + "middle_block.1.", shape);
        unetResBlock(g, weights, P + "middle_block.2.");
    } else {
        unetResBlock(g, weights, P + "middle_block.1.");
    }

    for (int i = 0; i < outputBlocks; ++i) {
        const std::string block = P + "output_blocks." + num(i) + ".";
        g.line("x = torch.cat([x, skips.pop()], 1)");
        unetResBlock(g, weights, block + "0.");
        int next = 1;
        if (weights.has(block + "1.norm.weight")) {
            unetTransformer(g, weights, block + "1.", shape);
            next = 2;
        }
        if (weights.has(block + num(next) + ".conv.weight")) unetUpsample(g, block + num(next) + ".");
    }

    g.line("x = torch.silu(" + groupNorm(g, P + "out.0.", "x", "1e-05") + ")");
    g.program().setResult(conv(g, P + "out.2.", "x", 1, 1));

    // An inpainting UNet takes more channels (mask, masked image) than it predicts.
    const std::int64_t sampleChannels = weights.shape(P + "input_blocks.0.0.weight").at(1);
    const std::int64_t latentChannels = weights.shape(P + "out.2.weight").at(0);
    const std::int64_t contextWidth = crossAttentionWidth(weights);
    const std::vector<std::int64_t> sample{2, sampleChannels, shape.latentSide, shape.latentSide};
    const std::vector<std::int64_t> latent{2, latentChannels, shape.latentSide, shape.latentSide};
    ModelFeatures features{{{"sample", sample}, {"timestep", {2}}, {"encoder_hidden_states", {2, contextWidth, 1, shape.tokens}}},
                           {{"noise_pred", latent}}};
    if (shape.timeIds > 0) {
        features.inputs.push_back({"text_embeds", {2, pooledWidth}});
        features.inputs.push_back({"time_ids", {2, shape.timeIds}});
    }
    return features;
}

ModelFeatures writeTextEncoder(GraphBuilder& g, const CheckpointWeights& weights, const TextEncoderShape& shape) {
    const std::string& P = shape.prefix;
    g.program().setInputs({"input_ids"});
    const std::int64_t width = weights.shape(P + "embeddings.token_embedding.weight").at(1);
    const std::int64_t heads = width / 64;
    if (heads <= 0 || width % 64 != 0) unexpectedLayout("text encoder width " + num(width));
    const std::string C = num(width);
    const int layers = shape.penultimateAndPooled ? weights.countIndexed(P + "encoder.layers.") : shape.layers;

    g.line("ids = input_ids.long()");
    if (shape.padWithExclamation) {
        // The model was trained with "!" (id 0) after the end token where the tokenizer pads with
        // the end token itself.
        g.line("end = torch.argmax((ids == 49407).int(), 1, True)");
        g.line("ids = torch.where(torch.arange(ids.size(1)).view(1, -1) > end, torch.zeros_like(ids), ids)");
    }
    g.line("b = ids.size(0)");
    g.line("n = ids.size(1)");
    g.line("h = torch.embedding(" + g.w(P + "embeddings.token_embedding.weight") + ", ids) + " +
           g.w(P + "embeddings.position_embedding.weight") + "[0:n]");
    g.line("mask = torch.full([n, n], float(\"-inf\")).triu(1)");
    g.line("penultimate = h");
    const std::string scale = floatLiteral(1.0 / 8.0);  // heads are 64 wide
    for (int layer = 0; layer < layers; ++layer) {
        const std::string L = P + "encoder.layers." + num(layer) + ".";
        if (layer + 1 == layers) g.line("penultimate = h");
        g.line("x = " + layerNorm(g, L + "layer_norm1.", "h", width));
        const bool fused = weights.has(L + "self_attn.in_proj_weight");
        const char* parts[] = {"q", "k", "v"};
        for (int i = 0; i < 3; ++i) {
            const std::string projection =
                fused ? "torch.linear(x, " + g.rows(L + "self_attn.in_proj_weight", i * width, width) + ", " +
                            g.rows(L + "self_attn.in_proj_bias", i * width, width) + ")"
                      : linear(g, L + "self_attn." + parts[i] + "_proj.", "x");
            g.line(std::string(parts[i]) + " = " + projection + ".view(b, n, " + num(heads) + ", 64).transpose(1, 2)");
        }
        g.line("p = torch.softmax(torch.matmul(q, k.transpose(2, 3)) * " + scale + " + mask, -1)");
        g.line("x = torch.matmul(p, v).transpose(1, 2).reshape(b, n, " + C + ")");
        g.line("h = h + " + linear(g, L + "self_attn.out_proj.", "x"));
        g.line("x = " + layerNorm(g, L + "layer_norm2.", "h", width));
        g.line("x = " + linear(g, L + "mlp.fc1.", "x"));
        g.line(shape.quickGelu ? "x = x * torch.sigmoid(1.702 * x)" : "x = torch.gelu(x)");
        g.line("h = h + " + linear(g, L + "mlp.fc2.", "x"));
    }
    const std::string normed = layerNorm(g, P + "final_layer_norm.", "h", width);
    if (!shape.penultimateAndPooled) {
        g.program().setResult(normed);
        return {{{"input_ids", {1, shape.tokens}}}, {{"last_hidden_state", {1, shape.tokens, width}}}};
    }
    // The end token has the largest id, so its position is where the ids peak.
    g.line("pooled = " + normed + "[torch.arange(b), torch.argmax(ids, 1)]");
    std::int64_t pooledWidth = width;
    if (!shape.projection.empty()) {
        const auto& projection = weights.shape(shape.projection);
        if (projection.size() != 2) unexpectedLayout("text projection");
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
    return {{{"input_ids", {1, shape.tokens}}},
            {{"hidden_embeds", {1, shape.tokens, width}}, {"pooled_outputs", {1, pooledWidth}}}};
}

int autoencoderScale(const CheckpointWeights& weights) {
    const int levels = weights.countIndexed("first_stage_model.decoder.up.");
    if (levels < 1 || levels > 6) unexpectedLayout("autoencoder");
    return 1 << (levels - 1);
}

ModelFeatures writeDecoder(GraphBuilder& g, const CheckpointWeights& weights, int latentSide) {
    const std::string P = "first_stage_model.";
    const std::string D = P + "decoder.";
    g.program().method(pixelAttentionMethod);
    g.program().setInputs({"z"});
    const std::int64_t latentChannels = weights.shape(D + "conv_in.weight").at(1);
    // SD3's autoencoder has no convolution between the latents and the decoder.
    if (weights.has(P + "post_quant_conv.weight")) {
        g.line("x = " + conv(g, P + "post_quant_conv.", "z", 1, 0));
    } else {
        g.line("x = z");
    }
    g.line("x = " + conv(g, D + "conv_in.", "x", 1, 1));
    vaeMiddle(g, weights, D);
    const int levels = weights.countIndexed(D + "up.");
    for (int level = levels - 1; level >= 0; --level) {
        const std::string up = D + "up." + num(level) + ".";
        const int blocks = weights.countIndexed(up + "block.");
        if (blocks == 0) unexpectedLayout("decoder level " + num(level));
        for (int i = 0; i < blocks; ++i) vaeResBlock(g, weights, up + "block." + num(i) + ".");
        if (level > 0) unetUpsample(g, up + "upsample.");
    }
    g.line("x = torch.silu(" + groupNorm(g, D + "norm_out.", "x", "1e-06") + ")");
    g.program().setResult(conv(g, D + "conv_out.", "x", 1, 1));
    const std::int64_t side = static_cast<std::int64_t>(latentSide) * autoencoderScale(weights);
    const std::int64_t channels = weights.shape(D + "conv_out.weight").at(0);
    return {{{"z", {1, latentChannels, latentSide, latentSide}}}, {{"image", {1, channels, side, side}}}};
}

ModelFeatures writeEncoder(GraphBuilder& g, const CheckpointWeights& weights, int imageSide) {
    const std::string P = "first_stage_model.";
    const std::string E = P + "encoder.";
    g.program().method(pixelAttentionMethod);
    g.program().setInputs({"image"});
    g.line("x = " + conv(g, E + "conv_in.", "image", 1, 1));
    const int levels = weights.countIndexed(E + "down.");
    if (levels < 1) unexpectedLayout("encoder");
    for (int level = 0; level < levels; ++level) {
        const std::string down = E + "down." + num(level) + ".";
        const int blocks = weights.countIndexed(down + "block.");
        if (blocks == 0) unexpectedLayout("encoder level " + num(level));
        for (int i = 0; i < blocks; ++i) vaeResBlock(g, weights, down + "block." + num(i) + ".");
        if (level + 1 < levels) {
            // Padded on the right and bottom only, then a stride-2 convolution.
            g.line("x = torch.constant_pad_nd(x, [0, 1, 0, 1], 0.0)");
            g.line("x = " + conv(g, down + "downsample.conv.", "x", 2, 0));
        }
    }
    vaeMiddle(g, weights, E);
    g.line("x = torch.silu(" + groupNorm(g, E + "norm_out.", "x", "1e-06") + ")");
    g.line("x = " + conv(g, E + "conv_out.", "x", 1, 1));
    g.program().setResult(conv(g, P + "quant_conv.", "x", 1, 0));
    const std::int64_t imageChannels = weights.shape(E + "conv_in.weight").at(1);
    const std::int64_t moments = weights.shape(P + "quant_conv.weight").at(0);
    const std::int64_t latentSide = imageSide / (1 << (levels - 1));
    return {{{"image", {1, imageChannels, imageSide, imageSide}}}, {{"latent_dist", {1, moments, latentSide, latentSide}}}};
}

namespace {

// Layer norm without its own scale and bias, then the block's shift and scale from the conditioning.
std::string modulated(const std::string& input, std::int64_t width, const std::string& shift, const std::string& scale) {
    return "torch.layer_norm(" + input + ", [" + num(width) + "], None, None, 1e-06) * (1.0 + " + scale +
           ".unsqueeze(1)) + " + shift + ".unsqueeze(1)";
}

std::string mlp(GraphBuilder& g, const std::string& p, const std::string& input) {
    return linear(g, p + "mlp.fc2.", "torch.gelu(" + linear(g, p + "mlp.fc1.", input) + ", approximate=\"tanh\")");
}

}  // namespace

ModelFeatures writeDiffusionTransformer(GraphBuilder& g, const CheckpointWeights& weights,
                                        const DiffusionTransformerShape& shape) {
    const std::string P = "model.diffusion_model.";
    const int latentSide = shape.latentSide;
    // Queries, keys and values of one side, [b, tokens, 3, heads, 64], from one fused projection or three.
    const auto projected = [&](const std::string& block, const std::string& input, std::int64_t heads) {
        const std::string view = ".view(b, -1, 3, " + num(heads) + ", 64)";
        if (weights.has(block + "attn.qkv.weight")) return linear(g, block + "attn.qkv.", input) + view;
        return "torch.stack([" + linear(g, block + "attn.q.", input) + ", " + linear(g, block + "attn.k.", input) + ", " +
               linear(g, block + "attn.v.", input) + "], 2)" + view;
    };
    // Shift and scale of a two-part modulation, in the order the layout keeps them.
    const char* shift = shape.scaleFirst ? "[1]" : "[0]";
    const char* scale = shape.scaleFirst ? "[0]" : "[1]";
    g.program().setInputs({"latent_image_embeddings", "timestep", "token_level_text_embeddings", "pooled_text_embeddings"});
    const auto& patch = weights.shape(P + "x_embedder.proj.weight");
    if (patch.size() != 4 || patch[2] != patch[3]) unexpectedLayout("patch embedding");
    const std::int64_t width = patch[0], channels = patch[1], side = patch[2];
    const std::int64_t heads = width / 64;
    if (heads <= 0 || width % 64 != 0 || latentSide % side != 0) unexpectedLayout("transformer width " + num(width));
    const auto& positions = weights.shape(P + "pos_embed");
    const auto grid = static_cast<std::int64_t>(std::llround(std::sqrt(static_cast<double>(positions.at(1)))));
    const std::int64_t patches = latentSide / side;
    if (positions.size() != 3 || grid * grid != positions[1] || positions[2] != width || grid < patches) {
        unexpectedLayout("position embedding");
    }
    const std::string W = num(width);

    g.line("b = latent_image_embeddings.size(0)");
    g.line("x = " + conv(g, P + "x_embedder.proj.", "latent_image_embeddings", static_cast<int>(side), 0));
    g.line("x = x.flatten(2).transpose(1, 2)");
    // The position embedding of the centre of the largest grid.
    const std::int64_t top = (grid - patches) / 2;
    g.line("x = x + " + g.w(P + "pos_embed") + ".view(1, " + num(grid) + ", " + num(grid) + ", " + W + ")[:, " + num(top) +
           ":" + num(top + patches) + ", " + num(top) + ":" + num(top + patches) + ", :].reshape(1, " +
           num(patches * patches) + ", " + W + ")");
    g.line("freqs = torch.exp(torch.arange(128.0).double() * (-" + floatLiteral(std::log(10000.0) / 128.0) + "))");
    g.line("args = timestep.double().view(-1, 1) * freqs.view(1, -1)");
    g.line("t = torch.cat([torch.cos(args), torch.sin(args)], 1).float()");
    g.line("c = " + linear(g, P + "t_embedder.mlp.2.", "torch.silu(" + linear(g, P + "t_embedder.mlp.0.", "t") + ")"));
    g.line("c = c + " + linear(g, P + "y_embedder.mlp.2.", "torch.silu(" + linear(g, P + "y_embedder.mlp.0.", "pooled_text_embeddings") + ")"));
    g.line("c = torch.silu(c)");
    g.line("ctx = " + linear(g, P + "context_embedder.", "token_level_text_embeddings.squeeze(2).transpose(1, 2)"));
    g.line("m = ctx.size(1)");

    const int blocks = weights.countIndexed(P + "joint_blocks.");
    if (blocks == 0) unexpectedLayout("transformer");
    for (int i = 0; i < blocks; ++i) {
        const std::string J = P + "joint_blocks." + num(i) + ".";
        const std::string X = J + "x_block.", C = J + "context_block.";
        // The last block's text half only feeds the attention: it has no output projection and
        // no feed-forward, and its modulation only a shift and a scale.
        const bool textGoesOn = weights.has(C + "attn.proj.weight") || weights.has(C + "mlp.fc1.weight");
        g.line("xm = " + linear(g, X + "adaLN_modulation.1.", "c") + ".chunk(6, 1)");
        g.line("cm = " + linear(g, C + "adaLN_modulation.1.", "c") + ".chunk(" + (textGoesOn ? "6" : "2") + ", 1)");
        g.line("xn = " + modulated("x", width, "xm[0]", "xm[1]"));
        g.line("xq = " + projected(X, "xn", heads));
        g.line("cn = " + (textGoesOn ? modulated("ctx", width, "cm[0]", "cm[1]")
                                     : modulated("ctx", width, std::string("cm") + shift, std::string("cm") + scale)));
        g.line("cq = " + projected(C, "cn", heads));
        g.line("qkv = torch.cat([cq, xq], 1)");
        g.line("q = qkv[:, :, 0].transpose(1, 2)");
        g.line("k = qkv[:, :, 1].transpose(1, 2)");
        g.line("v = qkv[:, :, 2].transpose(1, 2)");
        g.line("o = torch.matmul(torch.softmax(torch.matmul(q, k.transpose(2, 3)) * 0.125, -1), v)");
        g.line("o = o.transpose(1, 2).reshape(b, -1, " + W + ")");
        g.line("x = x + xm[2].unsqueeze(1) * " + linear(g, X + "attn.proj.", "o[:, m:]"));
        g.line("x = x + xm[5].unsqueeze(1) * " + mlp(g, X, modulated("x", width, "xm[3]", "xm[4]")));
        if (textGoesOn) {
            g.line("ctx = ctx + cm[2].unsqueeze(1) * " + linear(g, C + "attn.proj.", "o[:, 0:m]"));
            g.line("ctx = ctx + cm[5].unsqueeze(1) * " + mlp(g, C, modulated("ctx", width, "cm[3]", "cm[4]")));
        }
    }
    g.line("fm = " + linear(g, P + "final_layer.adaLN_modulation.1.", "c") + ".chunk(2, 1)");
    g.line("x = " + linear(g, P + "final_layer.linear.", modulated("x", width, std::string("fm") + shift, std::string("fm") + scale)));
    const std::int64_t outChannels = weights.shape(P + "final_layer.linear.weight").at(0) / (side * side);
    const std::string n = num(patches), p = num(side);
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
    const std::int64_t width = weights.shape(P + "shared.weight").at(1);
    const std::string bias = P + "encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight";
    const auto& buckets = weights.shape(bias);
    const std::int64_t heads = buckets.at(1);
    const std::int64_t inner = weights.shape(P + "encoder.block.0.layer.0.SelfAttention.q.weight").at(0);
    if (buckets.at(0) != 32 || heads <= 0 || inner % heads != 0) unexpectedLayout("T5 attention");
    const std::string H = num(heads), D = num(inner / heads);
    const auto rms = [&](const std::string& weight, const std::string& input) {
        return g.w(weight) + " * (" + input + " * torch.rsqrt(" + input + ".pow(2).mean(-1, True) + 1e-06))";
    };
    g.line("ids = input_ids.long()");
    g.line("n = ids.size(1)");
    g.line("h = torch.embedding(" + g.w(P + "shared.weight") + ", ids)");
    // Relative positions in 32 buckets, both directions, exact up to 8 apart and logarithmic to 128.
    g.line("rel = torch.arange(n).view(1, -1) - torch.arange(n).view(-1, 1)");
    g.line("far = rel.abs()");
    g.line("large = 8 + (torch.log(far.float().clamp(min=1.0) / 8.0) / 2.772588722239781 * 8.0).long()");
    g.line("bucket = (rel > 0).long() * 16 + torch.where(far < 8, far, large.clamp(max=15))");
    g.line("bias = torch.embedding(" + g.w(bias) + ", bucket).permute(2, 0, 1).unsqueeze(0)");
    g.line("bias = bias + (1.0 - attention_mask.float()).view(1, 1, 1, -1) * -1.0e9");
    const int blocks = weights.countIndexed(P + "encoder.block.");
    for (int i = 0; i < blocks; ++i) {
        const std::string B = P + "encoder.block." + num(i) + ".layer.";
        g.line("x = " + rms(B + "0.layer_norm.weight", "h"));
        for (const char* part : {"q", "k", "v"}) {
            g.line(std::string(part) + " = torch.linear(x, " + g.w(B + "0.SelfAttention." + part + ".weight") +
                   ").view(1, n, " + H + ", " + D + ").transpose(1, 2)");
        }
        g.line("o = torch.matmul(torch.softmax(torch.matmul(q, k.transpose(2, 3)) + bias, -1), v)");
        g.line("h = h + torch.linear(o.transpose(1, 2).reshape(1, n, " + num(inner) + "), " +
               g.w(B + "0.SelfAttention.o.weight") + ")");
        g.line("x = " + rms(B + "1.layer_norm.weight", "h"));
        g.line("h = h + torch.linear(torch.gelu(torch.linear(x, " + g.w(B + "1.DenseReluDense.wi_0.weight") +
               "), approximate=\"tanh\") * torch.linear(x, " + g.w(B + "1.DenseReluDense.wi_1.weight") + "), " +
               g.w(B + "1.DenseReluDense.wo.weight") + ")");
    }
    g.program().setResult("(" + rms(P + "encoder.final_layer_norm.weight", "h") + ").transpose(1, 2).unsqueeze(2)");
    return {{{"input_ids", {1, tokens}}, {"attention_mask", {1, tokens}}}, {{"encoder_hidden_states", {1, width, 1, tokens}}}};
}

}  // namespace StableDiffusion::import

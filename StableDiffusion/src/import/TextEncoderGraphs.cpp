#include "import/GraphParts.h"
#include "import/ModelGraphs.h"

namespace StableDiffusion::import {

ModelFeatures writeTextEncoder(GraphBuilder& g, const CheckpointWeights& weights, const TextEncoderShape& shape) {
    const std::string& P = shape.prefix;
    // Embeddings (textual inversion) come as rows of their own in "token_vectors", standing where
    // the ids hold -1. SD 1.x/2.x also take "clip_skip" (N, 1 for the last layer): the state
    // N - 1 layers before the last, through the final layer norm. Every layer still runs, so the
    // common path keeps its shape and only picks its result among the layers' states.
    const bool skips = !shape.penultimateAndPooled;
    if (skips) {
        g.program().setInputs({"input_ids", "token_vectors", "clip_skip"});
    } else {
        g.program().setInputs({"input_ids", "token_vectors"});
    }
    const std::int64_t width = expectShape(weights, P + "embeddings.token_embedding.weight", {anyExtent, anyExtent})[1];
    const std::int64_t heads = width / 64;
    if (heads <= 0 || width % 64 != 0) unexpectedLayout("text encoder width " + num(width));
    if (expectShape(weights, P + "embeddings.position_embedding.weight", {anyExtent, width})[0] < shape.tokens) {
        unexpectedLayout("position embedding (fewer than " + num(shape.tokens) + " positions)");
    }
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
    g.line("h = torch.embedding(" + g.w(P + "embeddings.token_embedding.weight") + ", ids.clamp(min=0))");
    g.line("h = torch.where((ids < 0).unsqueeze(2), token_vectors.to(h.dtype), h) + " +
           g.w(P + "embeddings.position_embedding.weight") + "[0:n]");
    g.line("mask = torch.full([n, n], float(\"-inf\")).triu(1)");
    g.line("penultimate = h");
    if (skips) {
        g.line("skip = int(clip_skip)");
        g.line("kept = h");
    }
    const std::string scale = floatLiteral(1.0 / 8.0);  // heads are 64 wide
    for (int layer = 0; layer < layers; ++layer) {
        const std::string L = P + "encoder.layers." + num(layer) + ".";
        if (layer + 1 == layers) g.line("penultimate = h");
        g.line("x = " + layerNorm(g, L + "layer_norm1.", "h", width));
        const bool fused = weights.has(L + "self_attn.in_proj_weight");
        if (fused) {
            expectShape(weights, L + "self_attn.in_proj_weight", {3 * width, width});
            expectShape(weights, L + "self_attn.in_proj_bias", {3 * width});
        }
        const char* parts[] = {"q", "k", "v"};
        for (int i = 0; i < 3; ++i) {
            const std::string projection =
                fused ? "torch.linear(x, " + g.rows(L + "self_attn.in_proj_weight", i * width, width) + ", " +
                            g.rows(L + "self_attn.in_proj_bias", i * width, width) + ")"
                      : linear(g, L + "self_attn." + parts[i] + "_proj.", "x", width, width);
            g.line(std::string(parts[i]) + " = " + projection + ".view(b, n, " + num(heads) + ", 64).transpose(1, 2)");
        }
        g.line("p = torch.softmax(torch.matmul(q, k.transpose(2, 3)) * " + scale + " + mask, -1)");
        g.line("x = torch.matmul(p, v).transpose(1, 2).reshape(b, n, " + C + ")");
        g.line("h = h + " + linear(g, L + "self_attn.out_proj.", "x", width, width));
        g.line("x = " + layerNorm(g, L + "layer_norm2.", "h", width));
        g.line("x = " + linear(g, L + "mlp.fc1.", "x", width));
        g.line(shape.quickGelu ? "x = x * torch.sigmoid(1.702 * x)" : "x = torch.gelu(x)");
        g.line("h = h + " + linear(g, L + "mlp.fc2.", "x", rowsOf(weights, L + "mlp.fc1.weight"), width));
        if (skips && layers > 1) {
            // Out of range, N stops at the nearest end: below 1 at the last layer, beyond the
            // layer count after the first.
            const std::string test = layer + 1 == layers ? "<= 1" : layer == 0 ? ">= " + num(layers) : "== " + num(layers - layer);
            g.line("if skip " + test + ":");
            g.line("    kept = h");
        } else if (skips) {
            g.line("kept = h");
        }
    }
    if (skips) {
        g.program().setResult(layerNorm(g, P + "final_layer_norm.", "kept", width));
        return {{{"input_ids", {1, shape.tokens}}, {"token_vectors", {1, shape.tokens, width}}, {"clip_skip", {1}}},
                {{"last_hidden_state", {1, shape.tokens, width}}}};
    }
    const std::string normed = layerNorm(g, P + "final_layer_norm.", "h", width);
    // The end token has the largest id, so its position is where the ids peak.
    g.line("pooled = " + normed + "[torch.arange(b), torch.argmax(ids, 1)]");
    std::int64_t pooledWidth = width;
    if (!shape.projection.empty()) {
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
    return {{{"input_ids", {1, shape.tokens}}, {"token_vectors", {1, shape.tokens, width}}},
            {{"hidden_embeds", {1, shape.tokens, width}}, {"pooled_outputs", {1, pooledWidth}}}};
}

ModelFeatures writeT5Encoder(GraphBuilder& g, const CheckpointWeights& weights, int tokens) {
    const std::string P = "text_encoders.t5xxl.transformer.";
    g.program().setInputs({"input_ids", "attention_mask"});
    const std::int64_t width = expectShape(weights, P + "shared.weight", {anyExtent, anyExtent})[1];
    const std::string bias = P + "encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight";
    const auto& buckets = expectShape(weights, bias, {32, anyExtent});
    const std::int64_t heads = buckets.at(1);
    const std::int64_t inner = expectShape(weights, P + "encoder.block.0.layer.0.SelfAttention.q.weight", {anyExtent, width})[0];
    if (buckets.at(0) != 32 || heads <= 0 || inner % heads != 0) unexpectedLayout("T5 attention");
    const std::string H = num(heads), D = num(inner / heads);
    const auto rms = [&](const std::string& weight, const std::string& input) {
        expectShape(weights, weight, {width});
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

#include "import/GraphParts.h"
#include "import/ModelGraphs.h"
#include "weights/WeightNames.h"

#include <cmath>

namespace StableDiffusion::import {

namespace {

// Layer norm without its own scale and bias, then the block's shift and scale from the conditioning.
std::string modulated(const std::string& input, std::int64_t width, const std::string& shift, const std::string& scale) {
    return "torch.layer_norm(" + input + ", [" + num(width) + "], None, None, 1e-06) * (1.0 + " + scale +
           ".unsqueeze(1)) + " + shift + ".unsqueeze(1)";
}

std::string mlp(GraphBuilder& g, const std::string& p, const std::string& input, std::int64_t width) {
    const std::string inner = linear(g, p + "mlp.fc1.", input, width);
    return linear(g, p + "mlp.fc2.", "torch.gelu(" + inner + ", approximate=\"tanh\")", rowsOf(g.weights(), p + "mlp.fc1.weight"), width);
}

}  // namespace

ModelFeatures writeDiffusionTransformer(GraphBuilder& g, const CheckpointWeights& weights,
                                        const DiffusionTransformerShape& shape) {
    const std::string& P = weights::unetPrefix;
    const int latentSide = shape.latentSide;
    // Queries, keys and values of one side, [b, tokens, 3, heads, 64], from one fused projection or three.
    const auto projected = [&](const std::string& block, const std::string& input, std::int64_t heads) {
        const std::string view = ".view(b, -1, 3, " + num(heads) + ", 64)";
        const std::int64_t width = heads * 64;
        if (weights.has(block + "attn.qkv.weight")) return linear(g, block + "attn.qkv.", input, width, 3 * width) + view;
        return "torch.stack([" + linear(g, block + "attn.q.", input, width, width) + ", " + linear(g, block + "attn.k.", input, width, width) +
               ", " + linear(g, block + "attn.v.", input, width, width) + "], 2)" + view;
    };
    // Shift and scale of a two-part modulation, in the order the layout keeps them.
    const char* shift = shape.scaleFirst ? "[1]" : "[0]";
    const char* scale = shape.scaleFirst ? "[0]" : "[1]";
    g.program().setInputs({"latent_image_embeddings", "timestep", "token_level_text_embeddings", "pooled_text_embeddings"});
    const auto& patch = expectShape(weights, P + "x_embedder.proj.weight", {anyExtent, anyExtent, anyExtent, anyExtent});
    if (patch[2] != patch[3]) unexpectedLayout("patch embedding");
    const std::int64_t width = patch[0], channels = patch[1], side = patch[2];
    const std::int64_t heads = width / 64;
    if (heads <= 0 || width % 64 != 0 || latentSide % side != 0) unexpectedLayout("transformer width " + num(width));
    const auto& positions = expectShape(weights, P + "pos_embed", {1, anyExtent, width});
    const auto grid = static_cast<std::int64_t>(std::llround(std::sqrt(static_cast<double>(positions.at(1)))));
    const std::int64_t patches = latentSide / side;
    if (positions.size() != 3 || grid * grid != positions[1] || positions[2] != width || grid < patches) {
        unexpectedLayout("position embedding");
    }
    const std::string W = num(width);

    g.line("b = latent_image_embeddings.size(0)");
    g.line("x = " + conv(g, P + "x_embedder.proj.", "latent_image_embeddings", static_cast<int>(side), 0, static_cast<int>(side), channels));
    g.line("x = x.flatten(2).transpose(1, 2)");
    // The position embedding of the centre of the largest grid.
    const std::int64_t top = (grid - patches) / 2;
    g.line("x = x + " + g.w(P + "pos_embed") + ".view(1, " + num(grid) + ", " + num(grid) + ", " + W + ")[:, " + num(top) +
           ":" + num(top + patches) + ", " + num(top) + ":" + num(top + patches) + ", :].reshape(1, " +
           num(patches * patches) + ", " + W + ")");
    g.line("freqs = torch.exp(torch.arange(128.0).double() * (-" + floatLiteral(std::log(10000.0) / 128.0) + "))");
    g.line("args = timestep.double().view(-1, 1) * freqs.view(1, -1)");
    g.line("t = torch.cat([torch.cos(args), torch.sin(args)], 1).float()");
    const std::string timeIn = linear(g, P + "t_embedder.mlp.0.", "t", 256);
    g.line("c = " + linear(g, P + "t_embedder.mlp.2.", "torch.silu(" + timeIn + ")", rowsOf(weights, P + "t_embedder.mlp.0.weight"), width));
    const std::string pooledIn = linear(g, P + "y_embedder.mlp.0.", "pooled_text_embeddings", anyExtent);
    g.line("c = c + " + linear(g, P + "y_embedder.mlp.2.", "torch.silu(" + pooledIn + ")", rowsOf(weights, P + "y_embedder.mlp.0.weight"), width));
    g.line("c = torch.silu(c)");
    g.line("ctx = " + linear(g, P + "context_embedder.", "token_level_text_embeddings.squeeze(2).transpose(1, 2)", anyExtent, width));
    g.line("m = ctx.size(1)");

    const int blocks = weights.countIndexed(P + "joint_blocks.");
    if (blocks == 0) unexpectedLayout("transformer");
    for (int i = 0; i < blocks; ++i) {
        const std::string J = P + "joint_blocks." + num(i) + ".";
        const std::string X = J + "x_block.", C = J + "context_block.";
        // The last block's text half only feeds the attention: it has no output projection and
        // no feed-forward, and its modulation only a shift and a scale.
        const bool textGoesOn = weights.has(C + "attn.proj.weight") || weights.has(C + "mlp.fc1.weight");
        g.line("xm = " + linear(g, X + "adaLN_modulation.1.", "c", width, 6 * width) + ".chunk(6, 1)");
        g.line("cm = " + linear(g, C + "adaLN_modulation.1.", "c", width, (textGoesOn ? 6 : 2) * width) + ".chunk(" +
               (textGoesOn ? "6" : "2") + ", 1)");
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
        g.line("x = x + xm[2].unsqueeze(1) * " + linear(g, X + "attn.proj.", "o[:, m:]", width, width));
        g.line("x = x + xm[5].unsqueeze(1) * " + mlp(g, X, modulated("x", width, "xm[3]", "xm[4]"), width));
        if (textGoesOn) {
            g.line("ctx = ctx + cm[2].unsqueeze(1) * " + linear(g, C + "attn.proj.", "o[:, 0:m]", width, width));
            g.line("ctx = ctx + cm[5].unsqueeze(1) * " + mlp(g, C, modulated("ctx", width, "cm[3]", "cm[4]"), width));
        }
    }
    g.line("fm = " + linear(g, P + "final_layer.adaLN_modulation.1.", "c", width, 2 * width) + ".chunk(2, 1)");
    g.line("x = " + linear(g, P + "final_layer.linear.", modulated("x", width, std::string("fm") + shift, std::string("fm") + scale), width));
    const std::int64_t outChannels = weights.shape(P + "final_layer.linear.weight").at(0) / (side * side);
    if (outChannels * side * side != weights.shape(P + "final_layer.linear.weight").at(0)) unexpectedLayout("final layer");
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

}  // namespace StableDiffusion::import

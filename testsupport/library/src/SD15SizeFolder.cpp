/*
 * Builds three networks layer by layer from a table of widths, filling them with random or
 * constant weights, and writes them to one folder beside a tokenizer. A builder makes a Source,
 * appends script lines to it and names weights as it goes, so one call creates both a parameter
 * and the text that refers to it. resnet and transformer append to the Source they are given and
 * meet the lines around them through script variables such as x, temb and context, which must
 * already hold the right tensors. Source::model ends a build by handing text and parameters over
 * as a TinyModel.
 */
#include "testsupport/SD15SizeFolder.h"

#include "testsupport/ModelFolder.h"
#include "testsupport/SDBenchFolder.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace testsupport {

const SD15Size sd15Size{{320, 640, 1280, 1280}, 8, 768, 12, 12, 49408, {512, 512, 256, 128}, 64, 77};
// The UNet and decoder widths stay multiples of 32 because their group norms split the channels
// into 32 groups. The 64 vocabulary rows still cover the 54 ids that the tokenizer in the same
// folder gives out.
const SD15Size sd15Miniature{{32, 64, 64}, 4, 32, 2, 4, 64, {64, 32, 32, 32}, 8, 8};

namespace {

std::string num(std::int64_t v) { return std::to_string(v); }

// One model's TorchScript source and parameters, written a line at a time.
class Source {
public:
    explicit Source(std::uint64_t firstSeed) : seed_(firstSeed) {}

    // The four spaces put the text inside forward, whose def stands at column 0. Pass one line at
    // a time, since a break within the text would leave its second line unindented.
    void line(const std::string& text) { body_ += "    " + text + "\n"; }
    // The text goes in as it is and must end its own last line, because the def of forward follows
    // directly.
    void method(const std::string& text) { methods_ += text; }

    // Weights uniform in +-1/sqrt(fan-in), as a framework's default initialisation draws them.
    std::string weight(const std::string& name, std::vector<std::int64_t> shape, std::int64_t fanIn) {
        parameters_.push_back({name, std::move(shape), 0, 1.0 / std::sqrt(static_cast<double>(fanIn)), seed_++});
        return "self." + name;
    }
    // With a spread of 0 the tensor is a plain fill. No seed is used up, so adding a norm leaves
    // the random weights after it unchanged.
    std::string constant(const std::string& name, std::vector<std::int64_t> shape, double value) {
        parameters_.push_back({name, std::move(shape), value, 0, 0});
        return "self." + name;
    }
    // Returns two arguments, kernel then bias, ready to splice into a conv2d call. The kernel has
    // its own statement because the operands of + have no fixed order of evaluation, and the seeds
    // depend on that order. From 4 channels with a 3x3 kernel the fan-in is 4 * 9 = 36, so both
    // tensors lie within 1/6 of zero.
    std::string conv(const std::string& name, std::int64_t in, std::int64_t out, std::int64_t kernel) {
        const std::string w = weight(name + "_w", {out, in, kernel, kernel}, in * kernel * kernel);
        return w + ", " + weight(name + "_b", {out}, in * kernel * kernel);
    }
    // Without a bias the result is a single argument, as attention takes for wq, wk and wv; with
    // one it fills both wo and bo.
    std::string linear(const std::string& name, std::int64_t in, std::int64_t out, bool bias = true) {
        const std::string w = weight(name + "_w", {out, in}, in);
        return bias ? w + ", " + weight(name + "_b", {out}, in) : w;
    }
    // Scale 1 and shift 0 make the learned step after the normalisation an identity.
    std::string norm(const std::string& name, std::int64_t channels) {
        return constant(name + "_w", {channels}, 1.0) + ", " + constant(name + "_b", {channels}, 0.0);
    }

    // Call this once, as the last step: the parameters are moved out and the Source no longer has
    // them.
    TinyModel model(const std::string& signature, std::vector<Feature> inputs, std::vector<Feature> outputs) {
        return {methods_ + "def forward(self, " + signature + "):\n" + body_, std::move(inputs), std::move(outputs),
                std::move(parameters_)};
    }

private:
    // Goes up by one for each random tensor, so no two of them in a model share a seed.
    std::uint64_t seed_;
    std::string methods_;
    std::string body_;
    std::vector<Parameter> parameters_;
};

// Multi-head attention without biases on the projections, as the UNet and the VAE have it: the
// product of queries and keys, scaled, a softmax, and the product with the values.
const char* attentionMethod =
    "def attention(self, x, context, wq, wk, wv, wo, bo, heads: int):\n"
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

// x = resnet(x): two normalised 3x3 convolutions, the projection of the timestep embedding (of
// `timestepWidth`, none when 0) added between them, and a 1x1 shortcut where the width changes.
void resnet(Source& s, const std::string& name, int in, int out, double eps, int timestepWidth) {
    // std::to_string prints six decimals, so 1e-5 becomes 0.000010 and 1e-6 becomes 0.000001. An
    // epsilon below half of that would be written as zero.
    const std::string e = ", " + std::to_string(eps) + ")";
    // The result goes to h and leaves x alone, because the shortcut at the end still needs the
    // block's input.
    s.line("h = torch.silu(torch.group_norm(x, 32, " + s.norm(name + "_n1", in) + e + ")");
    s.line("h = torch.conv2d(h, " + s.conv(name + "_c1", in, out, 3) + ", [1, 1], [1, 1])");
    if (timestepWidth > 0) {
        // The projection gives one value per row and channel; the two added dimensions of size 1
        // spread it over the pixels. The script must have set temb before this line.
        s.line("h = h + torch.linear(temb, " + s.linear(name + "_t", timestepWidth, out) + ").unsqueeze(2).unsqueeze(3)");
    }
    s.line("h = torch.silu(torch.group_norm(h, 32, " + s.norm(name + "_n2", out) + e + ")");
    s.line("h = torch.conv2d(h, " + s.conv(name + "_c2", out, out, 3) + ", [1, 1], [1, 1])");
    // Equal widths need no projection and add no parameter. Otherwise x must be brought to the new
    // width before the sum, for instance from 320 to 640 channels.
    if (in != out) {
        s.line("x = torch.conv2d(x, " + s.conv(name + "_s", in, out, 1) + ") + h");
    } else {
        s.line("x = x + h");
    }
}

// x = transformer(x, context): a 1x1 projection into rows of pixels, self-attention,
// cross-attention to the text and a gated feed-forward, each behind a layer norm, and back.
void transformer(Source& s, const std::string& name, int c, int heads, int contextWidth) {
    const std::string C = num(c);
    // r holds the input for the last residual sum. The lines below also overwrite b, hh, ww, h, n,
    // a and gate, so a caller can't keep values of its own under those names.
    s.line("r = x");
    s.line("b = x.size(0)");
    s.line("hh = x.size(2)");
    s.line("ww = x.size(3)");
    s.line("h = torch.group_norm(x, 32, " + s.norm(name + "_gn", c) + ", 1e-06)");
    s.line("h = torch.conv2d(h, " + s.conv(name + "_in", c, c, 1) + ")");
    // Channels move last and the two sides merge, so that each pixel becomes a token: 2x320x64x64
    // turns into 2x4096x320.
    s.line("h = h.permute(0, 2, 3, 1).reshape(b, hh * ww, " + C + ")");
    s.line("n = torch.layer_norm(h, [" + C + "], " + s.norm(name + "_ln1", c) + ", 1e-05)");
    s.line("h = h + self.attention(n, n, " + s.linear(name + "_q1", c, c, false) + ", " +
           s.linear(name + "_k1", c, c, false) + ", " + s.linear(name + "_v1", c, c, false) + ", " +
           s.linear(name + "_o1", c, c) + ", " + num(heads) + ")");
    s.line("n = torch.layer_norm(h, [" + C + "], " + s.norm(name + "_ln2", c) + ", 1e-05)");
    // Queries come from the image and keep width c, while keys and values are projected from the
    // text's width to c, for example 768 to 320. The output therefore has one row per pixel,
    // whatever the number of text tokens.
    s.line("h = h + self.attention(n, context, " + s.linear(name + "_q2", c, c, false) + ", " +
           s.linear(name + "_k2", contextWidth, c, false) + ", " + s.linear(name + "_v2", contextWidth, c, false) +
           ", " + s.linear(name + "_o2", c, c) + ", " + num(heads) + ")");
    s.line("n = torch.layer_norm(h, [" + C + "], " + s.norm(name + "_ln3", c) + ", 1e-05)");
    // The projection is twice as wide as the feed-forward needs because chunk halves it into a
    // value and its gate: 320 goes to 2560, then to two parts of 1280, and the second projection
    // takes 1280 back to 320.
    s.line("a, gate = torch.linear(n, " + s.linear(name + "_ff1", c, 8 * c) + ").chunk(2, -1)");
    s.line("h = h + torch.linear(a * torch.gelu(gate), " + s.linear(name + "_ff2", 4 * c, c) + ")");
    s.line("h = h.reshape(b, hh, ww, " + C + ").permute(0, 3, 1, 2)");
    s.line("x = torch.conv2d(h, " + s.conv(name + "_out", c, c, 1) + ") + r");
}

// Generates the down path, the middle and the up path in running order. Each level but the deepest
// halves the side on the way down, so the latent side must be divisible by 2 to the power of depth
// - 1; otherwise the upsampled tensors would not match the skips they are joined to.
TinyModel unet(const SD15Size& z) {
    Source s(1000);
    s.method(attentionMethod);
    const int depth = static_cast<int>(z.unetLevels.size());
    const int first = z.unetLevels.front();
    // The cosines and sines fill half of the features each, so the first width must be even: 320
    // gives 160 frequencies and an embedding 1280 wide.
    const int half = first / 2, temb = 4 * first;
    // Sinusoidal timestep features (cosines first), then the two-layer embedding.
    s.line("freqs = torch.exp(torch.arange(" + num(half) + ".0) * (-9.210340371976184 / " +
           num(half) + ".0))");
    s.line("args = timestep.view(-1, 1) * freqs.view(1, -1)");
    s.line("temb = torch.cat([torch.cos(args), torch.sin(args)], 1)");
    s.line("temb = torch.silu(torch.linear(temb, " + s.linear("time1", first, temb) + "))");
    // The activation after the second layer is applied here once, which is why resnet projects
    // temb without activating it first.
    s.line("temb = torch.silu(torch.linear(temb, " + s.linear("time2", temb, temb) + "))");
    // The text arrives as 2 x width x 1 x tokens and attention wants tokens as rows, so 2x768x1x77
    // becomes 2x77x768.
    s.line("context = encoder_hidden_states.squeeze(2).transpose(1, 2)");
    s.line("x = torch.conv2d(sample, " + s.conv("conv_in", 4, first, 3) + ", [1, 1], [1, 1])");
    s.line("skips = [x]");
    // Mirrors the script's skips list while the text is being generated, because the up path needs
    // the widths to size its weights. Each append in the script needs a push here and each pop a
    // pop. With four levels that is 1 + 8 + 3 = 12 entries, used up by 4 * 3 resnets.
    std::vector<int> skipWidths{first};
    int width = first;
    for (int level = 0; level < depth; ++level) {
        const int out = z.unetLevels[level];
        // The deepest level has resnets alone, on the way down and again on the way up.
        const bool attends = level + 1 < depth;
        for (int i = 0; i < 2; ++i) {
            const std::string name = "down" + num(level) + "_" + num(i);
            resnet(s, name + "_res", width, out, 1e-5, temb);
            width = out;
            if (attends) transformer(s, name + "_attn", width, z.heads, z.textWidth);
            s.line("skips.append(x)");
            skipWidths.push_back(width);
        }
        if (level + 1 < depth) {
            s.line("x = torch.conv2d(x, " + s.conv("down" + num(level) + "_ds", width, width, 3) + ", [2, 2], [1, 1])");
            s.line("skips.append(x)");
            skipWidths.push_back(width);
        }
    }
    resnet(s, "mid_res0", width, width, 1e-5, temb);
    transformer(s, "mid_attn", width, z.heads, z.textWidth);
    resnet(s, "mid_res1", width, width, 1e-5, temb);
    for (int level = depth - 1; level >= 0; --level) {
        const int out = z.unetLevels[level];
        const bool attends = level + 1 < depth;
        for (int i = 0; i < 3; ++i) {
            const std::string name = "up" + num(level) + "_" + num(i);
            // The third skip of a level comes from the downsampling that led into it. At level 2
            // of the full size the widths popped are 1280, 1280 and 640, so the last resnet there
            // takes 1280 + 640 = 1920 channels.
            const int skip = skipWidths.back();
            skipWidths.pop_back();
            s.line("x = torch.cat([x, skips.pop()], 1)");
            resnet(s, name + "_res", width + skip, out, 1e-5, temb);
            width = out;
            if (attends) transformer(s, name + "_attn", width, z.heads, z.textWidth);
        }
        if (level > 0) {
            s.line("x = torch.upsample_nearest2d(x, [x.size(2) * 2, x.size(3) * 2])");
            s.line("x = torch.conv2d(x, " + s.conv("up" + num(level) + "_us", width, width, 3) + ", [1, 1], [1, 1])");
        }
    }
    s.line("x = torch.silu(torch.group_norm(x, 32, " + s.norm("norm_out", width) + ", 1e-05))");
    s.line("return torch.conv2d(x, " + s.conv("conv_out", width, 4, 3) + ", [1, 1], [1, 1])");
    return s.model("sample, timestep, encoder_hidden_states",
                   {{"sample", {2, 4, z.latent, z.latent}},
                    {"timestep", {2}},
                    {"encoder_hidden_states", {2, z.textWidth, 1, z.tokens}}},
                   {{"noise_pred", {2, 4, z.latent, z.latent}}});
}

// Token and position embeddings, pre-norm layers of causal self-attention (biased projections)
// and a quick-GELU feed-forward, and a final layer norm.
TinyModel textEncoder(const SD15Size& z) {
    Source s(1);
    // The heads must divide the width evenly, since their outputs are reshaped back to c: 768 / 12
    // = 64 per head.
    const int c = z.textWidth, heads = z.textHeads, d = c / heads;
    const std::string C = num(c);
    // An embedding lookup needs integer indices, so the ids are converted first.
    s.line("ids = input_ids.long()");
    s.line("h = torch.embedding(" + s.weight("token_embedding", {z.vocabulary, c}, c) + ", ids) + " +
           s.weight("position_embedding", {z.tokens, c}, c));
    s.line("n = h.size(1)");
    // triu(1) keeps the large negative value above the diagonal and zeroes the rest. Added to the
    // scores, it drives the softmax weight of later tokens to zero; for three tokens the first row
    // is 0, -1e9, -1e9.
    s.line("mask = torch.full([n, n], -1.0e9).triu(1)");
    for (int layer = 0; layer < z.textLayers; ++layer) {
        const std::string name = "layer" + num(layer);
        s.line("x = torch.layer_norm(h, [" + C + "], " + s.norm(name + "_ln1", c) + ", 1e-05)");
        for (const char* p : {"q", "k", "v"}) {
            s.line(std::string(p) + " = torch.linear(x, " + s.linear(name + "_" + p, c, c) + ").view(1, n, " +
                   num(heads) + ", " + num(d) + ").transpose(1, 2)");
        }
        // The scale is worked out here and written as a number: 64 per head gives 0.125000.
        s.line("p = torch.softmax(torch.matmul(q, k.transpose(2, 3)) * " + std::to_string(1.0 / std::sqrt(d)) +
               " + mask, -1)");
        s.line("x = torch.matmul(p, v).transpose(1, 2).reshape(1, n, " + C + ")");
        s.line("h = h + torch.linear(x, " + s.linear(name + "_o", c, c) + ")");
        s.line("x = torch.layer_norm(h, [" + C + "], " + s.norm(name + "_ln2", c) + ", 1e-05)");
        s.line("x = torch.linear(x, " + s.linear(name + "_fc1", c, 4 * c) + ")");
        s.line("h = h + torch.linear(x * torch.sigmoid(1.702 * x), " + s.linear(name + "_fc2", 4 * c, c) + ")");
    }
    s.line("return torch.layer_norm(h, [" + C + "], " + s.norm("final_ln", c) + ", 1e-05)");
    return s.model("input_ids", {{"input_ids", {1, z.tokens}}}, {{"last_hidden_state", {1, z.tokens, c}}});
}

// The VAE's decoder: a middle of two resnets around single-head attention over every latent
// pixel, then blocks of three resnets, each but the last doubling the side.
TinyModel decoder(const SD15Size& z) {
    Source s(5000);
    s.method(attentionMethod);
    int width = z.decoderLevels.front();
    s.line("x = torch.conv2d(z, " + s.conv("post_quant", 4, 4, 1) + ")");
    s.line("x = torch.conv2d(x, " + s.conv("conv_in", 4, width, 3) + ", [1, 1], [1, 1])");
    // A width of 0 leaves out the timestep term; this script defines no temb, so another value
    // would refer to an unknown variable.
    resnet(s, "mid_res0", width, width, 1e-6, 0);
    s.line("r = x");
    s.line("h = torch.group_norm(x, 32, " + s.norm("mid_attn_gn", width) + ", 1e-06).flatten(2).transpose(1, 2)");
    // The final 1 is the head count, so the whole width forms one head and each latent pixel
    // attends to the full latent.
    s.line("h = self.attention(h, h, " + s.linear("mid_attn_q", width, width, false) + ", " +
           s.linear("mid_attn_k", width, width, false) + ", " + s.linear("mid_attn_v", width, width, false) + ", " +
           s.linear("mid_attn_o", width, width) + ", 1)");
    s.line("x = h.transpose(1, 2).reshape(r.shape) + r");
    resnet(s, "mid_res1", width, width, 1e-6, 0);
    const int levels = static_cast<int>(z.decoderLevels.size());
    for (int level = 0; level < levels; ++level) {
        const int out = z.decoderLevels[level];
        for (int i = 0; i < 3; ++i) {
            resnet(s, "up" + num(level) + "_" + num(i), width, out, 1e-6, 0);
            width = out;
        }
        if (level + 1 < levels) {
            s.line("x = torch.upsample_nearest2d(x, [x.size(2) * 2, x.size(3) * 2])");
            s.line("x = torch.conv2d(x, " + s.conv("up" + num(level) + "_us", width, width, 3) + ", [1, 1], [1, 1])");
        }
    }
    s.line("x = torch.silu(torch.group_norm(x, 32, " + s.norm("norm_out", width) + ", 1e-06))");
    s.line("return torch.tanh(torch.conv2d(x, " + s.conv("conv_out", width, 3, 3) + ", [1, 1], [1, 1]))");
    // One doubling follows each level but the last, so four levels turn a latent side of 64 into
    // 64 * 8 = 512.
    const int side = z.latent << (levels - 1);
    return s.model("z", {{"z", {1, 4, z.latent, z.latent}}}, {{"image", {1, 3, side, side}}});
}

}  // namespace

// The tokenizer comes first because writing it also creates the folder.
void writeSD15SizeFolder(const std::filesystem::path& path, const SD15Size& size) {
    writeSDBenchTokenizer(path);
    writeModelFolder(path / "TextEncoder.mlmodelc", textEncoder(size));
    writeModelFolder(path / "Unet.mlmodelc", unet(size));
    writeModelFolder(path / "VAEDecoder.mlmodelc", decoder(size));
}

}  // namespace testsupport

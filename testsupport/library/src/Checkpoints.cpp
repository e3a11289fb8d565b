#include "testsupport/Checkpoints.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;

const SDCheckpointSize tinySD1CheckpointSize{{32, 64}, {true, false}, 64, 2, 49408, {32, 32, 32, 32}};
const SDCheckpointSize quickSD1CheckpointSize{{32, 64}, {false, true}, 64, 2, 49408, {32, 32, 32, 32}};
const SDCheckpointSize winogradSD1CheckpointSize{{64, 64}, {false, true}, 64, 2, 49408, {32, 32, 64, 64}};
const SDCheckpointSize sd15CheckpointSize{{320, 640, 1280, 1280}, {true, true, true, false}, 768, 12, 49408,
                                          {128, 256, 512, 512}, false};
const SDCheckpointSize sdxlCheckpointSize{{320, 640, 1280}, {false, true, true}, 768, 12, 49408, {128, 256, 512, 512},
                                          false, 6, 1280, 32, {1, 2, 10}};

namespace {

const char* dtypeName(at::ScalarType type) {
    switch (type) {
        case at::kFloat: return "F32";
        case at::kHalf: return "F16";
        case at::kBFloat16: return "BF16";
        case at::kLong: return "I64";
        case at::kDouble: return "F64";
        case at::kInt: return "I32";
        default: throw std::invalid_argument("no safetensors name for this dtype");
    }
}

at::ScalarType dtypeOf(const std::string& name) {
    if (name == "F32") return at::kFloat;
    if (name == "F16") return at::kHalf;
    if (name == "BF16") return at::kBFloat16;
    if (name == "I64") return at::kLong;
    if (name == "F64") return at::kDouble;
    if (name == "I32") return at::kInt;
    throw std::invalid_argument("unexpected dtype " + name);
}

std::string headerFor(const std::vector<std::pair<std::string, std::pair<at::ScalarType, std::vector<std::int64_t>>>>& entries,
                      const std::map<std::string, std::string>& metadata) {
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    if (!metadata.empty()) header["__metadata__"] = metadata;
    std::uint64_t offset = 0;
    for (const auto& [name, typeAndShape] : entries) {
        std::uint64_t bytes = c10::elementSize(typeAndShape.first);
        for (const auto d : typeAndShape.second) bytes *= static_cast<std::uint64_t>(d);
        header[name] = {{"dtype", dtypeName(typeAndShape.first)}, {"shape", typeAndShape.second},
                        {"data_offsets", {offset, offset + bytes}}};
        offset += bytes;
    }
    std::string text = header.dump();
    text.append((8 - text.size() % 8) % 8, ' ');
    return text;
}

void writeHeader(std::ofstream& out, const std::string& header) {
    const std::uint64_t length = header.size();
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    out.write(bytes, 8);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
}

using Layout = std::vector<std::pair<std::string, std::vector<std::int64_t>>>;

void conv(Layout& l, const std::string& p, std::int64_t out, std::int64_t in, std::int64_t k) {
    l.push_back({p + "weight", {out, in, k, k}});
    l.push_back({p + "bias", {out}});
}
void linear(Layout& l, const std::string& p, std::int64_t out, std::int64_t in, bool bias = true) {
    l.push_back({p + "weight", {out, in}});
    if (bias) l.push_back({p + "bias", {out}});
}
void norm(Layout& l, const std::string& p, std::int64_t c) {
    l.push_back({p + "weight", {c}});
    l.push_back({p + "bias", {c}});
}

void unetRes(Layout& l, const std::string& p, int in, int out, int embedding) {
    norm(l, p + "in_layers.0.", in);
    conv(l, p + "in_layers.2.", out, in, 3);
    linear(l, p + "emb_layers.1.", out, embedding);
    norm(l, p + "out_layers.0.", out);
    conv(l, p + "out_layers.3.", out, out, 3);
    if (in != out) conv(l, p + "skip_connection.", out, in, 1);
}

void unetTransformer(Layout& l, const std::string& p, int c, int context, bool linearProjections, int depth = 1) {
    norm(l, p + "norm.", c);
    if (linearProjections) linear(l, p + "proj_in.", c, c); else conv(l, p + "proj_in.", c, c, 1);
    for (int block = 0; block < depth; ++block) {
        const std::string t = p + "transformer_blocks." + std::to_string(block) + ".";
        for (const char* a : {"attn1.", "attn2."}) {
            const int width = std::string(a) == "attn1." ? c : context;
            linear(l, t + a + "to_q.", c, c, false);
            linear(l, t + a + "to_k.", c, width, false);
            linear(l, t + a + "to_v.", c, width, false);
            linear(l, t + a + "to_out.0.", c, c);
        }
        linear(l, t + "ff.net.0.proj.", 8 * c, c);
        linear(l, t + "ff.net.2.", c, 4 * c);
        for (const char* n : {"norm1.", "norm2.", "norm3."}) norm(l, t + n, c);
    }
    if (linearProjections) linear(l, p + "proj_out.", c, c); else conv(l, p + "proj_out.", c, c, 1);
}

void vaeRes(Layout& l, const std::string& p, int in, int out) {
    norm(l, p + "norm1.", in);
    conv(l, p + "conv1.", out, in, 3);
    norm(l, p + "norm2.", out);
    conv(l, p + "conv2.", out, out, 3);
    if (in != out) conv(l, p + "nin_shortcut.", out, in, 1);
}

void vaeMiddle(Layout& l, const std::string& p, int c) {
    vaeRes(l, p + "mid.block_1.", c, c);
    norm(l, p + "mid.attn_1.norm.", c);
    for (const char* part : {"q.", "k.", "v.", "proj_out."}) conv(l, p + "mid.attn_1." + part, c, c, 1);
    vaeRes(l, p + "mid.block_2.", c, c);
}

// Normalisation scales near one, biases and weights small and scaled by their fan-in, so values
// keep their size through many layers.
at::Tensor valueFor(const std::string& name, const std::vector<std::int64_t>& shape, at::Generator& generator) {
    const at::Tensor normal = at::randn(shape, generator, at::kFloat);
    const bool isNorm = name.find("norm") != std::string::npos || name.find("ln_") != std::string::npos ||
                        name.find("in_layers.0.") != std::string::npos || name.find("out_layers.0.") != std::string::npos;
    if (name.ends_with("bias")) return normal * 0.02;
    if (isNorm) return 1.0 + normal * 0.1;
    if (shape.size() < 2) return normal * 0.02;
    std::int64_t fanIn = 1;
    for (std::size_t i = 1; i < shape.size(); ++i) fanIn *= shape[i];
    if (name.find("embedding") != std::string::npos) return normal * 0.02;
    return normal / std::sqrt(static_cast<double>(fanIn));
}

std::string replaceAll(std::string text, const std::regex& pattern, const std::string& replacement) {
    return std::regex_replace(text, pattern, replacement);
}

}  // namespace

void writeSafeTensors(const fs::path& file, const std::vector<NamedTensor>& tensors,
                      const std::map<std::string, std::string>& metadata) {
    std::vector<std::pair<std::string, std::pair<at::ScalarType, std::vector<std::int64_t>>>> entries;
    for (const auto& t : tensors) entries.push_back({t.name, {t.value.scalar_type(), t.value.sizes().vec()}});
    std::ofstream out(file, std::ios::binary);
    writeHeader(out, headerFor(entries, metadata));
    for (const auto& t : tensors) {
        const at::Tensor c = t.value.contiguous();
        out.write(static_cast<const char*>(c.data_ptr()), static_cast<std::streamsize>(c.nbytes()));
    }
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::vector<NamedTensor> readSafeTensors(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char lengthBytes[8];
    in.read(reinterpret_cast<char*>(lengthBytes), 8);
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = length << 8 | lengthBytes[i];
    std::string header(length, '\0');
    in.read(header.data(), static_cast<std::streamsize>(length));
    const auto parsed = nlohmann::json::parse(header);
    std::vector<std::pair<std::uint64_t, NamedTensor>> entries;
    const std::uint64_t start = 8 + length;
    for (const auto& [name, entry] : parsed.items()) {
        if (name == "__metadata__") continue;
        const auto shape = entry["shape"].get<std::vector<std::int64_t>>();
        const auto begin = entry["data_offsets"][0].get<std::uint64_t>();
        at::Tensor value = at::empty(shape, at::TensorOptions().dtype(dtypeOf(entry["dtype"])));
        in.seekg(static_cast<std::streamoff>(start + begin));
        in.read(static_cast<char*>(value.data_ptr()), static_cast<std::streamsize>(value.nbytes()));
        entries.push_back({begin, {name, value}});
    }
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<NamedTensor> tensors;
    for (auto& [offset, tensor] : entries) tensors.push_back(std::move(tensor));
    return tensors;
}

at::Tensor readNpy(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char magic[8];
    in.read(magic, 8);
    if (!in || std::memcmp(magic, "\x93NUMPY", 6) != 0) throw std::runtime_error(file.string() + " is not a .npy file");
    std::uint32_t length = 0;
    if (magic[6] == 1) {
        unsigned char b[2];
        in.read(reinterpret_cast<char*>(b), 2);
        length = b[0] | b[1] << 8;
    } else {
        unsigned char b[4];
        in.read(reinterpret_cast<char*>(b), 4);
        length = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    }
    std::string header(length, '\0');
    in.read(header.data(), length);
    std::smatch m;
    if (!std::regex_search(header, m, std::regex(R"('descr':\s*'<([fi][48])')"))) throw std::runtime_error("unsupported .npy type");
    const std::string descr = m[1];
    if (header.find("'fortran_order': False") == std::string::npos) throw std::runtime_error("Fortran-ordered .npy");
    if (!std::regex_search(header, m, std::regex(R"('shape':\s*\(([^)]*)\))"))) throw std::runtime_error("no .npy shape");
    std::vector<std::int64_t> shape;
    const std::string dims = m[1];
    static const std::regex number(R"(\d+)");
    for (std::sregex_iterator it(dims.begin(), dims.end(), number), end; it != end; ++it) {
        shape.push_back(std::stoll(it->str()));
    }
    const at::ScalarType type = descr == "f4" ? at::kFloat : descr == "f8" ? at::kDouble : descr == "i4" ? at::kInt : at::kLong;
    at::Tensor value = at::empty(shape, at::TensorOptions().dtype(type));
    in.read(static_cast<char*>(value.data_ptr()), static_cast<std::streamsize>(value.nbytes()));
    if (!in) throw std::runtime_error(file.string() + " is cut short");
    return value;
}

void autoencoder(Layout& l, const std::vector<int>& v, int latentChannels, bool quantConvolutions) {
    const std::string A = "first_stage_model.";
    const int vl = static_cast<int>(v.size());
    conv(l, A + "encoder.conv_in.", v[0], 3, 3);
    int width = v[0];
    for (int level = 0; level < vl; ++level) {
        for (int i = 0; i < 2; ++i) {
            vaeRes(l, A + "encoder.down." + std::to_string(level) + ".block." + std::to_string(i) + ".", width, v[level]);
            width = v[level];
        }
        if (level + 1 < vl) conv(l, A + "encoder.down." + std::to_string(level) + ".downsample.conv.", width, width, 3);
    }
    vaeMiddle(l, A + "encoder.", width);
    norm(l, A + "encoder.norm_out.", width);
    conv(l, A + "encoder.conv_out.", 2 * latentChannels, width, 3);
    if (quantConvolutions) {
        conv(l, A + "quant_conv.", 2 * latentChannels, 2 * latentChannels, 1);
        conv(l, A + "post_quant_conv.", latentChannels, latentChannels, 1);
    }
    width = v.back();
    conv(l, A + "decoder.conv_in.", width, latentChannels, 3);
    vaeMiddle(l, A + "decoder.", width);
    for (int level = vl - 1; level >= 0; --level) {
        for (int i = 0; i < 3; ++i) {
            vaeRes(l, A + "decoder.up." + std::to_string(level) + ".block." + std::to_string(i) + ".", width, v[level]);
            width = v[level];
        }
        if (level > 0) conv(l, A + "decoder.up." + std::to_string(level) + ".upsample.conv.", width, width, 3);
    }
    norm(l, A + "decoder.norm_out.", width);
    conv(l, A + "decoder.conv_out.", 3, width, 3);
}

void clipText(Layout& l, const std::string& T, int c, int layers, int vocabulary) {
    l.push_back({T + "embeddings.token_embedding.weight", {vocabulary, c}});
    l.push_back({T + "embeddings.position_embedding.weight", {77, c}});
    for (int layer = 0; layer < layers; ++layer) {
        const std::string p = T + "encoder.layers." + std::to_string(layer) + ".";
        norm(l, p + "layer_norm1.", c);
        for (const char* a : {"q_proj.", "k_proj.", "v_proj.", "out_proj."}) linear(l, p + "self_attn." + a, c, c);
        norm(l, p + "layer_norm2.", c);
        linear(l, p + "mlp.fc1.", 4 * c, c);
        linear(l, p + "mlp.fc2.", c, 4 * c);
    }
    norm(l, T + "final_layer_norm.", c);
}

void openClipText(Layout& l, const std::string& T, int c, int layers, int vocabulary) {
    l.push_back({T + "token_embedding.weight", {vocabulary, c}});
    l.push_back({T + "positional_embedding", {77, c}});
    for (int layer = 0; layer < layers; ++layer) {
        const std::string p = T + "transformer.resblocks." + std::to_string(layer) + ".";
        norm(l, p + "ln_1.", c);
        l.push_back({p + "attn.in_proj_weight", {3 * c, c}});
        l.push_back({p + "attn.in_proj_bias", {3 * c}});
        linear(l, p + "attn.out_proj.", c, c);
        norm(l, p + "ln_2.", c);
        linear(l, p + "mlp.c_fc.", 4 * c, c);
        linear(l, p + "mlp.c_proj.", c, 4 * c);
    }
    norm(l, T + "ln_final.", c);
    l.push_back({T + "text_projection", {c, c}});
}

std::vector<std::pair<std::string, std::vector<std::int64_t>>> sdCheckpointLayout(const SDCheckpointSize& z) {
    Layout l;
    const std::string U = "model.diffusion_model.";
    const int first = z.unetLevels.front(), embedding = 4 * first;
    const int levels = static_cast<int>(z.unetLevels.size());
    const bool xl = z.xlTimeIds > 0;
    const bool linearProjections = z.openClip || xl;
    const int context = xl ? (z.refiner ? 0 : z.textWidth) + z.textWidth2 : z.textWidth;
    const auto depth = [&](int level) { return z.depth.empty() ? 1 : z.depth[level]; };
    linear(l, U + "time_embed.0.", embedding, first);
    linear(l, U + "time_embed.2.", embedding, embedding);
    if (xl) {
        linear(l, U + "label_emb.0.0.", embedding, z.textWidth2 + 256 * z.xlTimeIds);
        linear(l, U + "label_emb.0.2.", embedding, embedding);
    }
    conv(l, U + "input_blocks.0.0.", first, 4, 3);
    std::vector<int> skips{first};
    int width = first, block = 1;
    for (int level = 0; level < levels; ++level) {
        for (int i = 0; i < 2; ++i, ++block) {
            const std::string p = U + "input_blocks." + std::to_string(block) + ".";
            unetRes(l, p + "0.", width, z.unetLevels[level], embedding);
            width = z.unetLevels[level];
            if (z.attention[level]) unetTransformer(l, p + "1.", width, context, linearProjections, depth(level));
            skips.push_back(width);
        }
        if (level + 1 < levels) {
            conv(l, U + "input_blocks." + std::to_string(block++) + ".0.op.", width, width, 3);
            skips.push_back(width);
        }
    }
    unetRes(l, U + "middle_block.0.", width, width, embedding);
    unetTransformer(l, U + "middle_block.1.", width, context, linearProjections, depth(levels - 1));
    unetRes(l, U + "middle_block.2.", width, width, embedding);
    block = 0;
    for (int level = levels - 1; level >= 0; --level) {
        for (int i = 0; i < 3; ++i, ++block) {
            const std::string p = U + "output_blocks." + std::to_string(block) + ".";
            unetRes(l, p + "0.", width + skips.back(), z.unetLevels[level], embedding);
            skips.pop_back();
            width = z.unetLevels[level];
            if (z.attention[level]) unetTransformer(l, p + "1.", width, context, linearProjections, depth(level));
            if (level > 0 && i == 2) conv(l, p + (z.attention[level] ? "2" : "1") + ".conv.", width, width, 3);
        }
    }
    norm(l, U + "out.0.", first);
    conv(l, U + "out.2.", 4, first, 3);

    autoencoder(l, z.autoencoderLevels, 4, /*quantConvolutions=*/true);

    if (xl) {
        if (!z.refiner) clipText(l, "conditioner.embedders.0.transformer.text_model.", z.textWidth, z.textLayers, z.vocabulary);
        openClipText(l, z.refiner ? "conditioner.embedders.0.model." : "conditioner.embedders.1.model.", z.textWidth2,
                     z.textLayers2, z.vocabulary);
    } else if (z.openClip) {
        openClipText(l, "cond_stage_model.model.", z.textWidth, z.textLayers, z.vocabulary);
    } else {
        clipText(l, "cond_stage_model.transformer.text_model.", z.textWidth, z.textLayers, z.vocabulary);
    }
    return l;
}

namespace {

void writeLayout(const fs::path& file, const Layout& layout, at::ScalarType dtype, std::uint64_t seed) {
    std::vector<std::pair<std::string, std::pair<at::ScalarType, std::vector<std::int64_t>>>> entries;
    for (const auto& [name, shape] : layout) entries.push_back({name, {dtype, shape}});
    std::ofstream out(file, std::ios::binary);
    writeHeader(out, headerFor(entries, {{"format", "pt"}}));
    auto generator = at::make_generator<at::CPUGeneratorImpl>(seed);
    for (const auto& [name, shape] : layout) {
        const at::Tensor value = valueFor(name, shape, generator).to(dtype).contiguous();
        out.write(static_cast<const char*>(value.data_ptr()), static_cast<std::streamsize>(value.nbytes()));
    }
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

std::vector<std::pair<std::string, std::vector<std::int64_t>>> sd3CheckpointLayout(const SD3CheckpointSize& z) {
    Layout l;
    const std::string M = "model.diffusion_model.";
    const int w = z.width;
    conv(l, M + "x_embedder.proj.", w, 16, 2);
    l.push_back({M + "pos_embed", {1, z.grid * z.grid, w}});
    linear(l, M + "t_embedder.mlp.0.", w, 256);
    linear(l, M + "t_embedder.mlp.2.", w, w);
    linear(l, M + "y_embedder.mlp.0.", w, 2048);
    linear(l, M + "y_embedder.mlp.2.", w, w);
    linear(l, M + "context_embedder.", w, 4096);
    for (int i = 0; i < z.depth; ++i) {
        for (const char* part : {"context_block.", "x_block."}) {
            const std::string p = M + "joint_blocks." + std::to_string(i) + "." + part;
            const bool last = i + 1 == z.depth && std::string(part) == "context_block.";
            linear(l, p + "adaLN_modulation.1.", (last ? 2 : 6) * w, w);
            linear(l, p + "attn.qkv.", 3 * w, w);
            if (last) continue;
            linear(l, p + "attn.proj.", w, w);
            linear(l, p + "mlp.fc1.", 4 * w, w);
            linear(l, p + "mlp.fc2.", w, 4 * w);
        }
    }
    linear(l, M + "final_layer.adaLN_modulation.1.", 2 * w, w);
    linear(l, M + "final_layer.linear.", 2 * 2 * 16, w);
    autoencoder(l, z.autoencoderLevels, 16, /*quantConvolutions=*/false);
    clipText(l, "text_encoders.clip_l.transformer.text_model.", 768, z.clipLayers, z.vocabulary);
    linear(l, "text_encoders.clip_l.transformer.text_projection.", 768, 768, false);
    clipText(l, "text_encoders.clip_g.transformer.text_model.", 1280, z.clipLayers, z.vocabulary);
    linear(l, "text_encoders.clip_g.transformer.text_projection.", 1280, 1280, false);
    if (z.t5Layers > 0) {
        const std::string T = "text_encoders.t5xxl.transformer.";
        l.push_back({T + "shared.weight", {z.vocabulary, 4096}});
        l.push_back({T + "encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight", {32, z.t5Heads}});
        for (int i = 0; i < z.t5Layers; ++i) {
            const std::string B = T + "encoder.block." + std::to_string(i) + ".layer.";
            l.push_back({B + "0.layer_norm.weight", {4096}});
            for (const char* part : {"q", "k", "v"}) linear(l, B + "0.SelfAttention." + part + ".", 64 * z.t5Heads, 4096, false);
            linear(l, B + "0.SelfAttention.o.", 4096, 64 * z.t5Heads, false);
            l.push_back({B + "1.layer_norm.weight", {4096}});
            linear(l, B + "1.DenseReluDense.wi_0.", z.t5FeedForward, 4096, false);
            linear(l, B + "1.DenseReluDense.wi_1.", z.t5FeedForward, 4096, false);
            linear(l, B + "1.DenseReluDense.wo.", 4096, z.t5FeedForward, false);
        }
        l.push_back({T + "encoder.final_layer_norm.weight", {4096}});
    }
    return l;
}

void writeSD3Checkpoint(const fs::path& file, const SD3CheckpointSize& size, at::ScalarType dtype, std::uint64_t seed) {
    writeLayout(file, sd3CheckpointLayout(size), dtype, seed);
}

void writeSDCheckpoint(const fs::path& file, const SDCheckpointSize& size, at::ScalarType dtype, std::uint64_t seed) {
    const auto layout = sdCheckpointLayout(size);
    std::vector<std::pair<std::string, std::pair<at::ScalarType, std::vector<std::int64_t>>>> entries;
    for (const auto& [name, shape] : layout) entries.push_back({name, {dtype, shape}});
    const std::string positions = size.openClip || size.xlTimeIds > 0 ? "" : "cond_stage_model.transformer.text_model.embeddings.position_ids";
    if (!positions.empty()) entries.push_back({positions, {at::kLong, {1, 77}}});
    std::ofstream out(file, std::ios::binary);
    writeHeader(out, headerFor(entries, {{"format", "pt"}}));
    auto generator = at::make_generator<at::CPUGeneratorImpl>(seed);
    for (const auto& [name, shape] : layout) {
        const at::Tensor value = valueFor(name, shape, generator).to(dtype).contiguous();
        out.write(static_cast<const char*>(value.data_ptr()), static_cast<std::streamsize>(value.nbytes()));
    }
    if (!positions.empty()) {
        const at::Tensor ids = at::arange(77, at::kLong).view({1, 77});
        out.write(static_cast<const char*>(ids.data_ptr()), static_cast<std::streamsize>(ids.nbytes()));
    }
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

void writeMultiFolderLayout(const std::vector<NamedTensor>& original, const fs::path& folder,
                            const fs::path& tokenizerFolder, const std::string& prediction, const fs::path& t5Tokenizer) {
    std::vector<NamedTensor> unet, vae, text, text2, text3;
    int autoencoderLevels = 0;
    for (const auto& t : original) {
        static const std::regex up(R"(^first_stage_model\.decoder\.up\.(\d+)\.)");
        std::smatch m;
        if (std::regex_search(t.name, m, up)) autoencoderLevels = std::max(autoencoderLevels, std::stoi(m[1]) + 1);
    }
    // Which output blocks hold an attention, so an upsampler's index can be told from it.
    const bool sd3 = std::any_of(original.begin(), original.end(),
                                 [](const NamedTensor& t) { return t.name.starts_with("model.diffusion_model.joint_blocks."); });
    int joints = 0;
    for (const auto& t : original) {
        static const std::regex joint(R"(^model\.diffusion_model\.joint_blocks\.(\d+)\.)");
        std::smatch m;
        if (std::regex_search(t.name, m, joint)) joints = std::max(joints, std::stoi(m[1]) + 1);
    }
    for (const auto& t : original) {
        std::string name = t.name;
        if (sd3 && name.starts_with("model.diffusion_model.")) {
            // The transformer's names in the multi-folder layout: fused projections apart, and the
            // two-part modulations (the final one, the last text block's) as scale then shift.
            name = name.substr(22);
            const auto swapped = [](const at::Tensor& v) { return at::cat({v.chunk(2, 0)[1], v.chunk(2, 0)[0]}).contiguous(); };
            std::smatch m;
            static const std::vector<std::pair<std::regex, std::string>> renames = {
                {std::regex(R"(^x_embedder\.proj\.)"), "pos_embed.proj."},
                {std::regex(R"(^pos_embed$)"), "pos_embed.pos_embed"},
                {std::regex(R"(^t_embedder\.mlp\.0\.)"), "time_text_embed.timestep_embedder.linear_1."},
                {std::regex(R"(^t_embedder\.mlp\.2\.)"), "time_text_embed.timestep_embedder.linear_2."},
                {std::regex(R"(^y_embedder\.mlp\.0\.)"), "time_text_embed.text_embedder.linear_1."},
                {std::regex(R"(^y_embedder\.mlp\.2\.)"), "time_text_embed.text_embedder.linear_2."},
                {std::regex(R"(^final_layer\.linear\.)"), "proj_out."},
                {std::regex(R"(^joint_blocks\.(\d+)\.x_block\.adaLN_modulation\.1\.)"), "transformer_blocks.$1.norm1.linear."},
                {std::regex(R"(^joint_blocks\.(\d+)\.x_block\.attn\.proj\.)"), "transformer_blocks.$1.attn.to_out.0."},
                {std::regex(R"(^joint_blocks\.(\d+)\.context_block\.attn\.proj\.)"), "transformer_blocks.$1.attn.to_add_out."},
                {std::regex(R"(^joint_blocks\.(\d+)\.x_block\.mlp\.fc1\.)"), "transformer_blocks.$1.ff.net.0.proj."},
                {std::regex(R"(^joint_blocks\.(\d+)\.x_block\.mlp\.fc2\.)"), "transformer_blocks.$1.ff.net.2."},
                {std::regex(R"(^joint_blocks\.(\d+)\.context_block\.mlp\.fc1\.)"), "transformer_blocks.$1.ff_context.net.0.proj."},
                {std::regex(R"(^joint_blocks\.(\d+)\.context_block\.mlp\.fc2\.)"), "transformer_blocks.$1.ff_context.net.2."}};
            if (std::regex_match(name, m, std::regex(R"(^final_layer\.adaLN_modulation\.1\.(\w+)$)"))) {
                unet.push_back({"norm_out.linear." + m[1].str(), swapped(t.value)});
            } else if (std::regex_match(name, m, std::regex(R"(^joint_blocks\.(\d+)\.context_block\.adaLN_modulation\.1\.(\w+)$)"))) {
                const bool last = std::stoi(m[1]) + 1 == joints;
                unet.push_back({"transformer_blocks." + m[1].str() + ".norm1_context.linear." + m[2].str(), last ? swapped(t.value) : t.value});
            } else if (std::regex_match(name, m, std::regex(R"(^joint_blocks\.(\d+)\.(x|context)_block\.attn\.qkv\.(\w+)$)"))) {
                const auto parts = t.value.chunk(3, 0);
                const bool image = m[2] == "x";
                const char* names[] = {"q", "k", "v"};
                for (int i = 0; i < 3; ++i) {
                    unet.push_back({"transformer_blocks." + m[1].str() + ".attn." +
                                        (image ? "to_" + std::string(names[i]) : "add_" + std::string(names[i]) + "_proj") + "." + m[3].str(),
                                    parts[i].contiguous()});
                }
            } else {
                for (const auto& [pattern, replacement] : renames) name = replaceAll(name, pattern, replacement);
                unet.push_back({name, t.value});
            }
        } else if (name.starts_with("text_encoders.clip_l.transformer.")) {
            text.push_back({name.substr(33), t.value});
        } else if (name.starts_with("text_encoders.clip_g.transformer.")) {
            text2.push_back({name.substr(33), t.value});
        } else if (name.starts_with("text_encoders.t5xxl.transformer.")) {
            text3.push_back({name.substr(32), t.value});
        } else if (name.starts_with("model.diffusion_model.")) {
            name = name.substr(22);
            static const std::vector<std::pair<std::regex, std::string>> resnet = {
                {std::regex(R"(\.in_layers\.0\.)"), ".norm1."},   {std::regex(R"(\.in_layers\.2\.)"), ".conv1."},
                {std::regex(R"(\.emb_layers\.1\.)"), ".time_emb_proj."}, {std::regex(R"(\.out_layers\.0\.)"), ".norm2."},
                {std::regex(R"(\.out_layers\.3\.)"), ".conv2."}, {std::regex(R"(\.skip_connection\.)"), ".conv_shortcut."}};
            for (const auto& [pattern, replacement] : resnet) name = replaceAll(name, pattern, replacement);
            std::smatch m;
            if (std::regex_match(name, m, std::regex(R"(^time_embed\.0\.(.+)$)"))) name = "time_embedding.linear_1." + m[1].str();
            else if (std::regex_match(name, m, std::regex(R"(^time_embed\.2\.(.+)$)"))) name = "time_embedding.linear_2." + m[1].str();
            else if (std::regex_match(name, m, std::regex(R"(^input_blocks\.0\.0\.(.+)$)"))) name = "conv_in." + m[1].str();
            else if (std::regex_match(name, m, std::regex(R"(^out\.0\.(.+)$)"))) name = "conv_norm_out." + m[1].str();
            else if (std::regex_match(name, m, std::regex(R"(^out\.2\.(.+)$)"))) name = "conv_out." + m[1].str();
            else if (std::regex_match(name, m, std::regex(R"(^input_blocks\.(\d+)\.(\d)\.(.+)$)"))) {
                const int block = std::stoi(m[1]) - 1, level = block / 3, j = block % 3;
                const std::string rest = m[3];
                if (j == 2) name = "down_blocks." + std::to_string(level) + ".downsamplers.0.conv." + rest.substr(3);
                else name = "down_blocks." + std::to_string(level) + (m[2] == "0" ? ".resnets." : ".attentions.") + std::to_string(j) + "." + rest;
            } else if (std::regex_match(name, m, std::regex(R"(^middle_block\.(\d)\.(.+)$)"))) {
                const std::string part = m[1] == "0" ? "resnets.0" : m[1] == "1" ? "attentions.0" : "resnets.1";
                name = "mid_block." + part + "." + m[2].str();
            } else if (std::regex_match(name, m, std::regex(R"(^output_blocks\.(\d+)\.(\d)\.(.+)$)"))) {
                const int block = std::stoi(m[1]), level = block / 3, j = block % 3;
                const std::string rest = m[3];
                if (rest.starts_with("conv.")) name = "up_blocks." + std::to_string(level) + ".upsamplers.0." + rest;
                else name = "up_blocks." + std::to_string(level) + (m[2] == "0" ? ".resnets." : ".attentions.") + std::to_string(j) + "." + rest;
            }
            unet.push_back({name, t.value});
        } else if (name.starts_with("first_stage_model.")) {
            name = name.substr(18);
            at::Tensor value = t.value;
            static const std::vector<std::pair<std::regex, std::string>> parts = {
                {std::regex(R"(\.nin_shortcut\.)"), ".conv_shortcut."},
                {std::regex(R"(\.mid\.block_1\.)"), ".mid_block.resnets.0."},
                {std::regex(R"(\.mid\.block_2\.)"), ".mid_block.resnets.1."},
                {std::regex(R"(\.mid\.attn_1\.norm\.)"), ".mid_block.attentions.0.group_norm."},
                {std::regex(R"(\.mid\.attn_1\.q\.)"), ".mid_block.attentions.0.to_q."},
                {std::regex(R"(\.mid\.attn_1\.k\.)"), ".mid_block.attentions.0.to_k."},
                {std::regex(R"(\.mid\.attn_1\.v\.)"), ".mid_block.attentions.0.to_v."},
                {std::regex(R"(\.mid\.attn_1\.proj_out\.)"), ".mid_block.attentions.0.to_out.0."},
                {std::regex(R"(\.norm_out\.)"), ".conv_norm_out."},
                {std::regex(R"(^encoder\.down\.(\d+)\.block\.)"), "encoder.down_blocks.$1.resnets."},
                {std::regex(R"(^encoder\.down\.(\d+)\.downsample\.)"), "encoder.down_blocks.$1.downsamplers.0."}};
            for (const auto& [pattern, replacement] : parts) name = replaceAll(name, pattern, replacement);
            std::smatch m;
            if (std::regex_match(name, m, std::regex(R"(^decoder\.up\.(\d+)\.(block|upsample)\.(.+)$)"))) {
                name = "decoder.up_blocks." + std::to_string(autoencoderLevels - 1 - std::stoi(m[1])) +
                       (m[2] == "block" ? ".resnets." : ".upsamplers.0.") + m[3].str();
            }
            if (name.find(".attentions.0.to_") != std::string::npos && value.dim() == 4) value = value.flatten(1);
            vae.push_back({name, value});
        } else if (name.starts_with("cond_stage_model.transformer.")) {
            if (t.value.scalar_type() == at::kLong) continue;
            text.push_back({name.substr(29), t.value});
        } else if (name.starts_with("conditioner.embedders.0.transformer.")) {
            text.push_back({name.substr(36), t.value});
        } else if (name.starts_with("conditioner.embedders.1.model.")) {
            // OpenCLIP's names as CLIP's, its fused projection cut in three, its projection matrix
            // as a linear map's weight.
            const std::string rest = name.substr(30);
            std::smatch m;
            const auto layer = [&](const std::string& part) {
                return "text_model.encoder.layers." + m[1].str() + "." + part;
            };
            if (rest == "token_embedding.weight") text2.push_back({"text_model.embeddings.token_embedding.weight", t.value});
            else if (rest == "positional_embedding") text2.push_back({"text_model.embeddings.position_embedding.weight", t.value});
            else if (rest == "text_projection") text2.push_back({"text_projection.weight", t.value.t().contiguous()});
            else if (std::regex_match(rest, m, std::regex(R"(^ln_final\.(\w+)$)"))) text2.push_back({"text_model.final_layer_norm." + m[1].str(), t.value});
            else if (std::regex_match(rest, m, std::regex(R"(^transformer\.resblocks\.(\d+)\.attn\.in_proj_(weight|bias)$)"))) {
                const auto parts = t.value.chunk(3, 0);
                const char* names[] = {"q_proj.", "k_proj.", "v_proj."};
                for (int i = 0; i < 3; ++i) text2.push_back({layer("self_attn." + std::string(names[i]) + m[2].str()), parts[i].contiguous()});
            } else if (std::regex_match(rest, m, std::regex(R"(^transformer\.resblocks\.(\d+)\.(ln_1|ln_2|attn\.out_proj|mlp\.c_fc|mlp\.c_proj)\.(\w+)$)"))) {
                static const std::map<std::string, std::string> parts = {{"ln_1", "layer_norm1"}, {"ln_2", "layer_norm2"},
                                                                         {"attn.out_proj", "self_attn.out_proj"},
                                                                         {"mlp.c_fc", "mlp.fc1"}, {"mlp.c_proj", "mlp.fc2"}};
                text2.push_back({layer(parts.at(m[2]) + "." + m[3].str()), t.value});
            }
        }
    }
    for (auto& t : unet) {
        static const std::regex added(R"(^label_emb\.0\.(0|2)\.(.+)$)");
        std::smatch m;
        if (std::regex_match(t.name, m, added)) t.name = std::string(m[1] == "0" ? "add_embedding.linear_1." : "add_embedding.linear_2.") + m[2].str();
    }
    const fs::path denoiser = folder / (sd3 ? "transformer" : "unet");
    fs::create_directories(denoiser);
    fs::create_directories(folder / "vae");
    fs::create_directories(folder / "text_encoder");
    fs::create_directories(folder / "scheduler");
    fs::create_directories(folder / "tokenizer");
    writeSafeTensors(denoiser / "diffusion_pytorch_model.fp16.safetensors", unet);
    writeSafeTensors(folder / "vae" / "diffusion_pytorch_model.fp16.safetensors", vae);
    writeSafeTensors(folder / "text_encoder" / "model.fp16.safetensors", text);
    const auto write = [](const fs::path& file, const nlohmann::json& json) { std::ofstream(file) << json.dump(2); };
    if (!text2.empty()) {
        fs::create_directories(folder / "text_encoder_2");
        writeSafeTensors(folder / "text_encoder_2" / "model.fp16.safetensors", text2);
    }
    if (!text3.empty()) {
        fs::create_directories(folder / "text_encoder_3");
        writeSafeTensors(folder / "text_encoder_3" / "model.fp16.safetensors", text3);
    }
    if (!t5Tokenizer.empty()) {
        fs::create_directories(folder / "tokenizer_3");
        for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) fs::copy_file(t5Tokenizer / name, folder / "tokenizer_3" / name);
    }
    write(folder / "model_index.json",
          {{"_class_name", sd3 ? "StableDiffusion3Pipeline" : text2.empty() ? "StableDiffusionPipeline" : "StableDiffusionXLPipeline"}});
    write(folder / "scheduler" / "scheduler_config.json", {{"prediction_type", prediction}});
    write(folder / "text_encoder" / "config.json", {{"hidden_act", "quick_gelu"}});
    if (!sd3) write(folder / "unet" / "config.json", {{"layers_per_block", 2}});
    for (const char* name : {"vocab.json", "merges.txt"}) fs::copy_file(tokenizerFolder / name, folder / "tokenizer" / name);
}

}  // namespace testsupport

/*
 * Builds random ControlNet weights for tests in three forms: a single-file tensor list, a
 * multi-folder layout with a config, and a low-rank control LoRA. The single-file list comes
 * first: it copies the encoder part of the checkpoint layout and adds the hint, zero and middle
 * output convolutions. The folder writer takes such a list and renames it, while the LoRA builder
 * makes its own list and factors the encoder weights. Shapes and config numbers follow from the
 * same tensors, so the naming rules here must change together.
 */
#include "testsupport/ControlNets.h"

#include <ATen/CPUGeneratorImpl.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <map>
#include <regex>

namespace testsupport {

namespace fs = std::filesystem;

// One generator runs through the layout in order, so equal arguments give equal values, and a new
// entry changes the values of those after it. Drawing is done in float; dtype applies only at the
// end.
std::vector<NamedTensor> controlNetTensors(const SDCheckpointSize& size, at::ScalarType dtype, std::uint64_t seed) {
    const std::string U = "model.diffusion_model.";
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> layout;
    std::map<int, std::int64_t> blockWidth;
    // Finds each input block's output width: dimension 0 of a resnet's last convolution or of a
    // downsampler. Block 0 is a plain convolution with neither name, so its width is set by hand
    // below.
    const std::regex blockOut(R"(^input_blocks\.(\d+)\.0\.(out_layers\.3|op)\.weight$)");
    for (const auto& [name, shape] : sdCheckpointLayout(size)) {
        if (!name.starts_with(U)) continue;
        const std::string rest = name.substr(U.size());
        if (!rest.starts_with("time_embed.") && !rest.starts_with("label_emb.") && !rest.starts_with("input_blocks.") &&
            !rest.starts_with("middle_block.")) {
            continue;
        }
        layout.emplace_back(rest, shape);
        std::smatch m;
        if (std::regex_match(rest, m, blockOut)) blockWidth[std::stoi(m[1])] = shape[0];
    }
    const std::int64_t first = size.unetLevels.front();
    blockWidth[0] = first;
    // Neighbours are the input and output channels of eight convolutions. For k = 1 the name is
    // input_hint_block.2 with shape {8, 8, 3, 3}; the odd indexes stay free for layers without
    // weights.
    const std::vector<std::int64_t> hint{3, 8, 8, 16, 16, 32, 32, 64, first};
    for (std::size_t k = 0; k + 1 < hint.size(); ++k) {
        const std::string p = "input_hint_block." + std::to_string(2 * k) + ".";
        layout.push_back({p + "weight", {hint[k + 1], hint[k], 3, 3}});
        layout.push_back({p + "bias", {hint[k + 1]}});
    }
    // Each input block gets one 1x1 convolution that keeps its width. Despite their name, these
    // receive nonzero random values below, so they pass a signal.
    for (const auto& [block, width] : blockWidth) {
        layout.push_back({"zero_convs." + std::to_string(block) + ".0.weight", {width, width, 1, 1}});
        layout.push_back({"zero_convs." + std::to_string(block) + ".0.bias", {width}});
    }
    const std::int64_t deepest = size.unetLevels.back();
    layout.push_back({"middle_block_out.0.weight", {deepest, deepest, 1, 1}});
    layout.push_back({"middle_block_out.0.bias", {deepest}});

    auto generator = at::make_generator<at::CPUGeneratorImpl>(seed);
    std::vector<NamedTensor> tensors;
    for (const auto& [name, shape] : layout) {
        at::Tensor value = at::randn(shape, generator, at::TensorOptions().dtype(at::kFloat));
        if (shape.size() == 1) {
            value = name.ends_with(".weight") ? 1.0 + 0.1 * value : 0.1 * value;  // norms near 1, biases small
        } else {
            // Inputs per output: a {16, 8, 3, 3} weight has 1152 / 16 = 72, so its values are
            // divided by about 8.5. This keeps activations from growing with layer width.
            const double fanIn = static_cast<double>(value.numel() / shape[0]);
            value = value / std::sqrt(fanIn);
        }
        tensors.push_back({"control_model." + name, value.to(dtype).contiguous()});
    }
    return tensors;
}

// Works in two passes: the first finds the last hint index, the second renames and gathers the
// config's numbers. Each name must begin with "control_model.", which is cut off by length. An
// unknown name throws before anything is written.
void writeControlNetFolder(const std::vector<NamedTensor>& original, const fs::path& folder, bool fp16Name) {
    // Every pattern is anchored at the start and no replacement begins like another pattern, so at
    // most one rule changes a part. Other parts pass unchanged.
    const std::vector<std::pair<std::regex, std::string>> resnet = {
        {std::regex(R"(^in_layers\.0\.)"), "norm1."},        {std::regex(R"(^in_layers\.2\.)"), "conv1."},
        {std::regex(R"(^emb_layers\.1\.)"), "time_emb_proj."}, {std::regex(R"(^out_layers\.0\.)"), "norm2."},
        {std::regex(R"(^out_layers\.3\.)"), "conv2."},       {std::regex(R"(^skip_connection\.)"), "conv_shortcut."}};
    const auto resnetName = [&](std::string part) {
        for (const auto& [pattern, replacement] : resnet) part = std::regex_replace(part, pattern, replacement);
        return part;
    };
    int hintLast = 0;
    for (const auto& t : original) {
        std::smatch m;
        static const std::regex hint(R"(^control_model\.input_hint_block\.(\d+)\.)");
        if (std::regex_search(t.name, m, hint)) hintLast = std::max(hintLast, std::stoi(m[1]));
    }
    // After block 0, input blocks come in groups of three: two with resnets, then a downsampler.
    constexpr int perLevel = 2;
    std::int64_t contextWidth = 0;
    std::int64_t labelWidth = 0;
    // Transformer blocks per level, as the weights hold them (the middle's last).
    std::map<int, int> layers;
    std::vector<NamedTensor> renamed;
    for (const auto& t : original) {
        const std::string name = t.name.substr(std::string("control_model.").size());
        std::smatch m;
        std::string to;
        // Order matters in this chain. Block 0 and the ".op." names also fit the general
        // input_blocks pattern further down, which would number block 0 as -1 and file
        // downsamplers under resnets.
        if (std::regex_match(name, m, std::regex(R"(time_embed\.0\.(.*))"))) to = "time_embedding.linear_1." + m[1].str();
        else if (std::regex_match(name, m, std::regex(R"(time_embed\.2\.(.*))"))) to = "time_embedding.linear_2." + m[1].str();
        else if (std::regex_match(name, m, std::regex(R"(label_emb\.0\.0\.(.*))"))) to = "add_embedding.linear_1." + m[1].str();
        else if (std::regex_match(name, m, std::regex(R"(label_emb\.0\.2\.(.*))"))) to = "add_embedding.linear_2." + m[1].str();
        else if (std::regex_match(name, m, std::regex(R"(input_blocks\.0\.0\.(.*))"))) to = "conv_in." + m[1].str();
        else if (std::regex_match(name, m, std::regex(R"(input_blocks\.(\d+)\.0\.op\.(.*))"))) {
            // Integer division gives the level: block 3 becomes 3 / 3 - 1 = 0, block 6 becomes 1.
            to = "down_blocks." + std::to_string(std::stoi(m[1]) / (perLevel + 1) - 1) + ".downsamplers.0.conv." + m[2].str();
        } else if (std::regex_match(name, m, std::regex(R"(input_blocks\.(\d+)\.(0|1)\.(.*))"))) {
            // Subtracting one skips conv_in. Block 5 becomes 4, which is level 1 and position 1.
            const int block = std::stoi(m[1]) - 1;
            const std::string level = std::to_string(block / (perLevel + 1)), j = std::to_string(block % (perLevel + 1));
            to = "down_blocks." + level + (m[2] == "0" ? ".resnets." + j + "." + resnetName(m[3]) : ".attentions." + j + "." + m[3].str());
        } else if (std::regex_match(name, m, std::regex(R"(middle_block\.(0|1|2)\.(.*))"))) {
            to = m[1] == "1" ? "mid_block.attentions.0." + m[2].str()
                             : "mid_block.resnets." + std::string(m[1] == "0" ? "0." : "1.") + resnetName(m[2]);
        } else if (std::regex_match(name, m, std::regex(R"(input_hint_block\.(\d+)\.(.*))"))) {
            const int index = std::stoi(m[1]);
            // The inner indexes 2, 4, ... 12 become blocks 0 to 5; the first and last have names
            // of their own.
            to = index == 0         ? "controlnet_cond_embedding.conv_in." + m[2].str()
                 : index == hintLast ? "controlnet_cond_embedding.conv_out." + m[2].str()
                                     : "controlnet_cond_embedding.blocks." + std::to_string(index / 2 - 1) + "." + m[2].str();
        } else if (std::regex_match(name, m, std::regex(R"(zero_convs\.(\d+)\.0\.(.*))"))) {
            to = "controlnet_down_blocks." + m[1].str() + "." + m[2].str();
        } else if (std::regex_match(name, m, std::regex(R"(middle_block_out\.0\.(.*))"))) {
            to = "controlnet_mid_block." + m[1].str();
        } else {
            throw std::runtime_error("no multi-folder name for " + t.name);
        }
        // A linear weight is stored as outputs by inputs, so dimension 1 is the width of the text
        // context.
        if (to.ends_with("attn2.to_k.weight")) contextWidth = t.value.size(1);
        if (to == "add_embedding.linear_1.weight") labelWidth = t.value.size(1);
        // The highest block index plus one is the count: indexes 0 and 1 give 2. The middle is
        // kept under -1, which the config loop leaves out.
        if (std::regex_search(to, m, std::regex(R"(^(down_blocks\.(\d+)|mid_block)\.attentions\.\d+\.transformer_blocks\.(\d+)\.)"))) {
            const int level = m[2].matched ? std::stoi(m[2]) : -1;
            layers[level] = std::max(layers[level], std::stoi(m[3]) + 1);
        }
        renamed.push_back({to, t.value});
    }
    fs::create_directories(folder);
    // The flag changes only the file name; the tensors keep the dtype they came with.
    writeSafeTensors(folder / (fp16Name ? "diffusion_pytorch_model.fp16.safetensors" : "diffusion_pytorch_model.safetensors"), renamed);
    // The four embedding channels are fixed here and repeat the widths in the hint list of
    // controlNetTensors.
    nlohmann::json config = {{"_class_name", "ControlNetModel"},
                             {"cross_attention_dim", contextWidth},
                             {"conditioning_embedding_out_channels", {8, 16, 32, 64}},
                             {"layers_per_block", perLevel}};
    // A label embedding exists only when label_emb tensors were present. With a pooled width of
    // 1280, its input is 1280 + 6 * 256 = 2816.
    if (labelWidth > 0) {
        // SDXL's: the pooled text and six size values of 256 features each.
        config["addition_embed_type"] = "text_time";
        config["addition_time_embed_dim"] = 256;
        config["projection_class_embeddings_input_dim"] = labelWidth;
        nlohmann::json perBlock = nlohmann::json::array();
        for (const auto& [level, count] : layers) {
            if (level >= 0) perBlock.push_back(count);
        }
        config["transformer_layers_per_block"] = perBlock;
    }
    std::ofstream(folder / "config.json") << config.dump(2);
}

// Encoder weights of two or more dimensions become ".up" and ".down" pairs, using only their
// shapes; biases, norms and the control-only layers are kept whole, without the prefix. The seed
// is shifted by one so the factors don't repeat the draws behind those weights. The rank must be
// positive.
std::vector<NamedTensor> controlLoRATensors(const SDCheckpointSize& size, at::ScalarType dtype, std::uint64_t seed, int rank) {
    auto generator = at::make_generator<at::CPUGeneratorImpl>(seed + 1);
    const auto normal = [&](at::IntArrayRef shape) { return at::randn(shape, generator, at::TensorOptions().dtype(at::kFloat)); };
    std::vector<NamedTensor> tensors;
    for (const auto& t : controlNetTensors(size, dtype, seed)) {
        const std::string name = t.name.substr(std::string("control_model.").size());
        const bool shared = name.starts_with("time_embed.") || name.starts_with("label_emb.") || name.starts_with("input_blocks.") ||
                            name.starts_with("middle_block.");
        if (!shared || t.value.dim() < 2) {
            tensors.push_back({name, t.value});
            continue;
        }
        const auto shape = t.value.sizes();
        const std::int64_t fanIn = t.value.numel() / shape[0];
        // For a {16, 8, 3, 3} weight at rank 4, up is {16, 4, 1, 1} and down is {4, 8, 3, 3}.
        // Flattened, their product is 16 by 72, the size of the full weight.
        std::vector<std::int64_t> up{shape[0], rank}, down{rank, shape[1]};
        for (std::size_t d = 2; d < shape.size(); ++d) {
            up.push_back(1);
            down.push_back(shape[d]);
        }
        // A change of about a third of the weight's own size.
        const std::string stem = name.substr(0, name.size() - std::string(".weight").size());
        // The product sums one term per rank, so dividing by the root of the rank keeps its spread
        // at 0.3 / sqrt(fanIn) for any rank. At rank 4 the factor is 0.15.
        tensors.push_back({stem + ".up", (normal(up) * (0.3 / std::sqrt(double(rank)))).to(dtype)});
        tensors.push_back({stem + ".down", (normal(down) / std::sqrt(double(fanIn))).to(dtype)});
    }
    // The marker has no elements; it is there for its name.
    tensors.push_back({"lora_controlnet", at::empty({0}, at::kFloat)});
    return tensors;
}

}  // namespace testsupport

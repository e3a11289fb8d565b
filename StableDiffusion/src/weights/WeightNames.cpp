/*
 * Translates weight names into the original single-file spelling, partly by tables of pattern
 * rules and partly by arithmetic on block numbers. Each public function works on the name alone
 * and keeps no state beyond tables that are built on its first call. The OpenCLIP, UNet and SD3
 * functions answer nullopt for a name that none of their patterns match, while the autoencoder's
 * rewrites what it recognizes and always returns a name.
 */
#include "weights/WeightNames.h"

#include "weights/NamePattern.h"

#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace StableDiffusion::weights {

namespace {

std::string index(int value) { return std::to_string(value); }

// Every occurrence of `from` in `text` as `to`.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the text just written, so a `to` that contains `from` is not
    // replaced again. `from` must not be empty: an empty string is found at each position and the
    // loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

// `$1` and `$2` stand for what the braces of a pattern captured, in order:
// "transformer.resblocks.3.ln_1.weight" becomes `clipPrefix` +
// "encoder.layers.3.layer_norm1.weight". A name without a rule, such as "text_projection", gives
// nullopt.
std::optional<std::string> openClipName(const std::string& name) {
    static const std::vector<NameRule> renames = {
        {NamePattern("token_embedding.weight"), "embeddings.token_embedding.weight"},
        {NamePattern("positional_embedding"), "embeddings.position_embedding.weight"},
        {NamePattern("transformer.resblocks.{n}.ln_1.{w}"), "encoder.layers.$1.layer_norm1.$2"},
        {NamePattern("transformer.resblocks.{n}.ln_2.{w}"), "encoder.layers.$1.layer_norm2.$2"},
        {NamePattern("transformer.resblocks.{n}.attn.in_proj_{weight|bias}"), "encoder.layers.$1.self_attn.in_proj_$2"},
        {NamePattern("transformer.resblocks.{n}.attn.out_proj.{w}"), "encoder.layers.$1.self_attn.out_proj.$2"},
        {NamePattern("transformer.resblocks.{n}.mlp.c_fc.{w}"), "encoder.layers.$1.mlp.fc1.$2"},
        {NamePattern("transformer.resblocks.{n}.mlp.c_proj.{w}"), "encoder.layers.$1.mlp.fc2.$2"},
        {NamePattern("ln_final.{w}"), "final_layer_norm.$1"},
    };
    if (auto renamed = renameByRules(renames, name)) return clipPrefix + *renamed;
    return std::nullopt;
}

std::optional<std::string> unetName(const std::string& name, int perLevel, const std::set<int>& upLevelsWithAttention) {
    static const std::vector<NameRule> resnetParts = {
        {NamePattern("norm1.{*}"), "in_layers.0.$1"},  {NamePattern("conv1.{*}"), "in_layers.2.$1"},
        {NamePattern("time_emb_proj.{*}"), "emb_layers.1.$1"}, {NamePattern("norm2.{*}"), "out_layers.0.$1"},
        {NamePattern("conv2.{*}"), "out_layers.3.$1"}, {NamePattern("conv_shortcut.{*}"), "skip_connection.$1"},
    };
    // A part without a rule keeps its spelling, so an unknown resnet tensor still gets a name in
    // the right block instead of being dropped.
    const auto resnet = [](std::string_view part) { return renameByRules(resnetParts, part).value_or(std::string(part)); };
    static const NamePattern fixed(
        "{time_embedding.linear_1|time_embedding.linear_2|add_embedding.linear_1|add_embedding.linear_2|conv_in|conv_norm_out|conv_out}.{*}");
    static const NamePattern down("down_blocks.{n}.{resnets|attentions}.{n}.{*}");
    static const NamePattern downsampler("down_blocks.{n}.downsamplers.0.conv.{*}");
    static const NamePattern middle("mid_block.{resnets|attentions}.{n}.{*}");
    static const NamePattern up("up_blocks.{n}.{resnets|attentions}.{n}.{*}");
    static const NamePattern upsampler("up_blocks.{n}.upsamplers.0.conv.{*}");
    if (const auto m = fixed.match(name)) {
        // The keys must stay the same as the alternatives in `fixed`: `at` throws for a captured
        // name that is missing here.
        static const std::map<std::string_view, std::string> names = {{"time_embedding.linear_1", "time_embed.0"},
                                                                      {"time_embedding.linear_2", "time_embed.2"},
                                                                      {"add_embedding.linear_1", "label_emb.0.0"},
                                                                      {"add_embedding.linear_2", "label_emb.0.2"},
                                                                      {"conv_in", "input_blocks.0.0"},
                                                                      {"conv_norm_out", "out.0"},
                                                                      {"conv_out", "out.2"}};
        return unetPrefix + names.at((*m)[0]) + "." + std::string((*m)[1]);
    }
    if (const auto m = down.match(name)) {
        // Each level takes `perLevel` + 1 blocks, the last one for its downsampler, and the final
        // + 1 skips `conv_in` at input_blocks.0. With `perLevel` 2, down_blocks.1.attentions.0 is
        // 1 * 3 + 0 + 1 = 4, hence input_blocks.4.1.
        const int block = indexValue((*m)[0]) * (perLevel + 1) + indexValue((*m)[2]) + 1;
        const bool isResnet = (*m)[1] == "resnets";
        return unetPrefix + "input_blocks." + index(block) + (isResnet ? ".0." + resnet((*m)[3]) : ".1." + std::string((*m)[3]));
    }
    if (const auto m = downsampler.match(name)) {
        // The downsampler follows its level's resnets: with `perLevel` 2, level 0 fills blocks 1
        // and 2 and its downsampler is (0 + 1) * 3 = 3.
        return unetPrefix + "input_blocks." + index((indexValue((*m)[0]) + 1) * (perLevel + 1)) + ".0.op." + std::string((*m)[1]);
    }
    if (const auto m = middle.match(name)) {
        const bool isResnet = (*m)[0] == "resnets";
        // The middle is a resnet, an attention and a resnet, so resnets 0 and 1 become 0 and 2 and
        // the attention takes 1.
        const int block = isResnet ? indexValue((*m)[1]) * 2 : 1;
        return unetPrefix + "middle_block." + index(block) + "." + (isResnet ? resnet((*m)[2]) : std::string((*m)[2]));
    }
    if (const auto m = up.match(name)) {
        // No + 1 here, since the output blocks have no `conv_in` before them: with `perLevel` 2,
        // up_blocks.1.resnets.2 is 1 * 3 + 2 = 5.
        const int block = indexValue((*m)[0]) * (perLevel + 1) + indexValue((*m)[2]);
        const bool isResnet = (*m)[1] == "resnets";
        return unetPrefix + "output_blocks." + index(block) + (isResnet ? ".0." + resnet((*m)[3]) : ".1." + std::string((*m)[3]));
    }
    if (const auto m = upsampler.match(name)) {
        const int level = indexValue((*m)[0]);
        // An upsampler has no block of its own but closes the level's last one. Its place there
        // comes after the resnet at 0 and, where the level has them, the attention at 1. With
        // `perLevel` 2, level 0 without attention gives output_blocks.2.1.conv.
        const int block = level * (perLevel + 1) + perLevel;
        return unetPrefix + "output_blocks." + index(block) + (upLevelsWithAttention.count(level) ? ".2" : ".1") +
               ".conv." + std::string((*m)[1]);
    }
    return std::nullopt;
}

std::optional<std::string> autoencoderName(const std::string& name, int decoderLevels) {
    // The dots on both sides keep a number whole (resnets.1 does not match resnets.10) and let one
    // entry serve both encoder and decoder. The attention's projections have two spellings, `to_q`
    // and `query` for instance, which end in the same name.
    static const std::pair<std::string_view, std::string_view> parts[] = {
        {".conv_shortcut.", ".nin_shortcut."},
        {".mid_block.resnets.0.", ".mid.block_1."},
        {".mid_block.resnets.1.", ".mid.block_2."},
        {".mid_block.attentions.0.group_norm.", ".mid.attn_1.norm."},
        {".mid_block.attentions.0.to_q.", ".mid.attn_1.q."},
        {".mid_block.attentions.0.query.", ".mid.attn_1.q."},
        {".mid_block.attentions.0.to_k.", ".mid.attn_1.k."},
        {".mid_block.attentions.0.key.", ".mid.attn_1.k."},
        {".mid_block.attentions.0.to_v.", ".mid.attn_1.v."},
        {".mid_block.attentions.0.value.", ".mid.attn_1.v."},
        {".mid_block.attentions.0.to_out.0.", ".mid.attn_1.proj_out."},
        {".mid_block.attentions.0.proj_attn.", ".mid.attn_1.proj_out."},
        {".conv_norm_out.", ".norm_out."},
    };
    std::string renamed = name;
    for (const auto& [from, to] : parts) replaceAll(renamed, from, to);
    static const std::vector<NameRule> encoderParts = {
        {NamePattern("encoder.down_blocks.{n}.resnets.{*}"), "encoder.down.$1.block.$2"},
        {NamePattern("encoder.down_blocks.{n}.downsamplers.0.{*}"), "encoder.down.$1.downsample.$2"},
    };
    if (auto encoder = renameByRules(encoderParts, renamed)) renamed = std::move(*encoder);
    static const NamePattern decoderUp("decoder.up_blocks.{n}.{resnets|upsamplers.0}.{*}");
    if (const auto m = decoderUp.match(renamed)) {
        // The two layouts count decoder levels from opposite ends: with `decoderLevels` 4,
        // up_blocks.0 becomes up.3 and up_blocks.3 becomes up.0. A wrong count would shift each
        // level.
        const int level = decoderLevels - 1 - indexValue((*m)[0]);
        renamed = "decoder.up." + index(level) + ((*m)[1] == "resnets" ? ".block." : ".upsample.") + std::string((*m)[2]);
    }
    return autoencoderPrefix + renamed;
}

// `x_block` and `context_block` are the two streams of a joint block, and the `add_` and
// `_context` spellings belong to the second. For example,
// "transformer_blocks.5.attn.add_k_proj.weight" becomes
// "joint_blocks.5.context_block.attn.k.weight" below `unetPrefix`.
std::optional<std::string> sd3TransformerName(const std::string& name) {
    static const std::vector<NameRule> renames = {
        {NamePattern("pos_embed.proj.{*}"), "x_embedder.proj.$1"},
        {NamePattern("pos_embed.pos_embed"), "pos_embed"},
        {NamePattern("time_text_embed.timestep_embedder.linear_1.{*}"), "t_embedder.mlp.0.$1"},
        {NamePattern("time_text_embed.timestep_embedder.linear_2.{*}"), "t_embedder.mlp.2.$1"},
        {NamePattern("time_text_embed.text_embedder.linear_1.{*}"), "y_embedder.mlp.0.$1"},
        {NamePattern("time_text_embed.text_embedder.linear_2.{*}"), "y_embedder.mlp.2.$1"},
        {NamePattern("context_embedder.{*}"), "context_embedder.$1"},
        {NamePattern("norm_out.linear.{*}"), "final_layer.adaLN_modulation.1.$1"},
        {NamePattern("proj_out.{*}"), "final_layer.linear.$1"},
        {NamePattern("transformer_blocks.{n}.norm1.linear.{*}"), "joint_blocks.$1.x_block.adaLN_modulation.1.$2"},
        {NamePattern("transformer_blocks.{n}.norm1_context.linear.{*}"), "joint_blocks.$1.context_block.adaLN_modulation.1.$2"},
        {NamePattern("transformer_blocks.{n}.attn.to_{q|k|v}.{*}"), "joint_blocks.$1.x_block.attn.$2.$3"},
        {NamePattern("transformer_blocks.{n}.attn.add_{q|k|v}_proj.{*}"), "joint_blocks.$1.context_block.attn.$2.$3"},
        {NamePattern("transformer_blocks.{n}.attn.to_out.0.{*}"), "joint_blocks.$1.x_block.attn.proj.$2"},
        {NamePattern("transformer_blocks.{n}.attn.to_add_out.{*}"), "joint_blocks.$1.context_block.attn.proj.$2"},
        {NamePattern("transformer_blocks.{n}.ff.net.0.proj.{*}"), "joint_blocks.$1.x_block.mlp.fc1.$2"},
        {NamePattern("transformer_blocks.{n}.ff.net.2.{*}"), "joint_blocks.$1.x_block.mlp.fc2.$2"},
        {NamePattern("transformer_blocks.{n}.ff_context.net.0.proj.{*}"), "joint_blocks.$1.context_block.mlp.fc1.$2"},
        {NamePattern("transformer_blocks.{n}.ff_context.net.2.{*}"), "joint_blocks.$1.context_block.mlp.fc2.$2"},
    };
    if (auto renamed = renameByRules(renames, name)) return unetPrefix + *renamed;
    return std::nullopt;
}

}  // namespace StableDiffusion::weights

#pragma once

// Weight names as the original single-file layout spells them, from the other spellings
// checkpoints use: OpenCLIP's inside a single file, and the multi-folder layout's for the UNet, the
// autoencoder and SD3's transformer. The readers rename through these, so the graph writers know
// one spelling.

#include <optional>
#include <set>
#include <string>

namespace StableDiffusion::weights {

// Where the original layout keeps the UNet's (or SD3's transformer's), the autoencoder's and CLIP's
// weights.
inline const std::string unetPrefix = "model.diffusion_model.";
inline const std::string autoencoderPrefix = "first_stage_model.";
inline const std::string clipPrefix = "cond_stage_model.transformer.text_model.";

// OpenCLIP's names (SD 2.x) as CLIP's, below `clipPrefix`; the fused query-key-value projection
// keeps its name and is cut into its three parts when the graph is written.
std::optional<std::string> openClipName(const std::string& name);

// A multi-folder UNet weight's name (`down_blocks.1.attentions.0.…`) as the original layout names
// it (`model.diffusion_model.input_blocks.4.1.…`): levels of `perLevel` resnets (and as many
// attentions), a downsampler closing each level but the last, the up path with one resnet more
// per level and an upsampler after its attentions; `upLevelsWithAttention` are the up levels that
// have attentions. nullopt for a name of no UNet weight. LoRA files name modules both ways.
std::optional<std::string> unetName(const std::string& name, int perLevel, const std::set<int>& upLevelsWithAttention);

// The multi-folder autoencoder's names as the original layout's; its decoder levels count from
// the deepest, the original's from the image.
std::optional<std::string> autoencoderName(const std::string& name, int decoderLevels);

// The multi-folder SD3 transformer's names as the single file's; its query, key and value
// projections stay apart (as "attn.q", "attn.k", "attn.v").
std::optional<std::string> sd3TransformerName(const std::string& name);

}  // namespace StableDiffusion::weights

#include "import/ControlNetLayout.h"

#include "import/ControlLoRA.h"

#include "weights/NamePattern.h"
#include "import/Sha256.h"
#include "runtime/StoredFile.h"

#include <StableDiffusion/MLModel.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <new>

namespace StableDiffusion::import {

namespace fs = std::filesystem;
using Kind = CheckpointImportError::Kind;

namespace {

const std::string mirroredPrefix = "model.diffusion_model.";

[[noreturn]] void refuseFile(Kind kind, const std::string& message) { throw CheckpointImportError(kind, message); }

// A name a file gives itself, as a message may show it: control characters (a NUL would cut the
// message where it is printed) as '?', and at most 80 bytes, cut between characters.
std::string shownName(std::string_view name) {
    constexpr std::size_t longest = 80;
    std::string shown;
    for (const char c : name.substr(0, longest)) shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    if (name.size() > longest) {
        while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xc0) == 0x80) shown.pop_back();
        if (!shown.empty() && static_cast<unsigned char>(shown.back()) >= 0xc0) shown.pop_back();
        shown += "…";
    }
    return shown;
}

// What a file of the ControlNet family is, told by its keys.
enum class ControlKind { none, controlNet, xlControlNet, transformerControlNet, t2iAdapter, controlLoRA };

bool anyWeightName(const weights::SafeTensorsFile& file, const std::function<bool(const std::string&)>& test) {
    for (const auto& [name, tensor] : file.weights()) {
        if (test(name)) return true;
    }
    return std::any_of(file.skipped().begin(), file.skipped().end(), test);
}

ControlKind classify(const weights::SafeTensorsFile& file) {
    const auto starts = [&](std::string_view prefix) {
        return anyWeightName(file, [&](const std::string& name) { return name.starts_with(prefix); });
    };
    // Control LoRAs carry the ControlNet's own parts whole and the UNet's as low-rank pairs.
    const bool lowRankPairs = anyWeightName(file, [](const std::string& name) { return name.ends_with(".up") || name.ends_with(".down"); });
    if (starts("lora_controlnet") || (starts("input_hint_block.") && lowRankPairs)) return ControlKind::controlLoRA;
    if (starts("controlnet_blocks.") || starts("controlnet_single_blocks.")) return ControlKind::transformerControlNet;
    if (starts("adapter.body.") || (starts("body.") && starts("conv_in.") && !starts(mirroredPrefix))) return ControlKind::t2iAdapter;
    if (starts("control_model.")) return starts("control_model.label_emb.") ? ControlKind::xlControlNet : ControlKind::controlNet;
    if (starts("controlnet_cond_embedding.")) return starts("add_embedding.") ? ControlKind::xlControlNet : ControlKind::controlNet;
    return ControlKind::none;
}

[[noreturn]] void refuseRelative(ControlKind kind, const std::string& where) {
    switch (kind) {
        case ControlKind::transformerControlNet:
            refuseFile(Kind::unsupported, where + " is a ControlNet for Stable Diffusion 3 or another transformer model; ControlNets run with Stable Diffusion 1.x, 2.x and XL models only");
        case ControlKind::t2iAdapter:
            refuseFile(Kind::unsupported, where + " is a T2I adapter, not a ControlNet; T2I adapters are not supported");
        case ControlKind::controlLoRA:
            refuseFile(Kind::unsupported, where + " holds a control LoRA, which is taken as a single file, not in a folder");
        case ControlKind::none:
        case ControlKind::controlNet:
        case ControlKind::xlControlNet:
            break;
    }
    refuseFile(Kind::notACheckpoint, where + " is not a ControlNet");
}

// The multi-folder naming of a ControlNet's own parts and of the UNet parts it mirrors, as the
// original layout names them.
CheckpointWeights::Renaming multiFolderNaming(const weights::SafeTensorsFile& file) {
    int perLevel = 0;
    int hintBlocks = 0;
    static const weights::NamePattern downResnet("down_blocks.0.resnets.{n}.{*}");
    static const weights::NamePattern hintBlock("controlnet_cond_embedding.blocks.{n}.{*}");
    for (const auto& [name, tensor] : file.weights()) {
        if (const auto m = downResnet.match(name)) perLevel = std::max(perLevel, weights::indexValue((*m)[0]) + 1);
        if (const auto m = hintBlock.match(name)) hintBlocks = std::max(hintBlocks, weights::indexValue((*m)[0]) + 1);
    }
    static const std::vector<weights::NameRule> ownParts = {
        {weights::NamePattern("controlnet_cond_embedding.conv_in.{*}"), "input_hint_block.0.$1"},
        {weights::NamePattern("controlnet_down_blocks.{n}.{*}"), "zero_convs.$1.0.$2"},
        {weights::NamePattern("controlnet_mid_block.{*}"), "middle_block_out.0.$1"},
    };
    return [perLevel, hintBlocks](const std::string& name) -> std::optional<std::string> {
        if (auto renamed = weights::renameByRules(ownParts, name)) return mirroredPrefix + *renamed;
        if (const auto m = hintBlock.match(name)) {
            return mirroredPrefix + "input_hint_block." + std::to_string(2 * (weights::indexValue((*m)[0]) + 1)) + "." + std::string((*m)[1]);
        }
        static const weights::NamePattern convOut("controlnet_cond_embedding.conv_out.{*}");
        if (const auto m = convOut.match(name)) {
            return mirroredPrefix + "input_hint_block." + std::to_string(2 * (hintBlocks + 1)) + "." + std::string((*m)[0]);
        }
        return weights::unetName(name, perLevel, {});
    };
}

CheckpointWeights::Renaming originalNaming() {
    return [](const std::string& name) -> std::optional<std::string> {
        if (!name.starts_with("control_model.")) return std::nullopt;
        return mirroredPrefix + name.substr(std::string_view("control_model.").size());
    };
}

// The family from the weights: SDXL's embed the pooled text and the size conditioning
// ("label_emb"); otherwise the width of the text the cross-attention reads (768 for CLIP ViT-L,
// SD 1.x; 1024 for OpenCLIP ViT-H, SD 2.x), or, at other widths, how the transformers project
// their input (a 1x1 convolution in SD 1.x, a linear map in SD 2.x).
void finishControlNet(CheckpointLayout& layout, const CheckpointImportOptions& options, const std::string& where) {
    const CheckpointWeights& w = layout.weights;
    for (const char* part : {"input_hint_block.0.weight", "input_blocks.0.0.weight", "zero_convs.0.0.weight", "middle_block_out.0.weight",
                             "time_embed.0.weight"}) {
        if (!w.has(mirroredPrefix + part)) refuseFile(Kind::partial, where + " is missing parts of a ControlNet (" + part + ")");
    }
    const bool xl = w.has(mirroredPrefix + "label_emb.0.0.weight");
    std::int64_t contextWidth = 0;
    std::optional<bool> linearProjections;
    for (const auto& name : w.namesStartingWith(mirroredPrefix)) {
        if (name.ends_with(".attn2.to_k.weight") && w.shape(name).size() == 2) contextWidth = w.shape(name)[1];
        if (name.ends_with(".proj_in.weight")) linearProjections = w.shape(name).size() == 2;
    }
    if (!xl && contextWidth == 2048) refuseFile(Kind::partial, where + " is missing parts of a ControlNet (label_emb.0.0.weight)");
    if (!linearProjections || contextWidth == 0) refuseFile(Kind::partial, where + " is missing the attention of a ControlNet");
    const bool sd2 = contextWidth == 1024 || (contextWidth != 768 && *linearProjections);
    layout.architecture = xl    ? CheckpointArchitecture::stableDiffusionXL
                          : sd2 ? CheckpointArchitecture::stableDiffusion2
                                : CheckpointArchitecture::stableDiffusion1;
    const auto& convIn = w.shape(mirroredPrefix + "input_blocks.0.0.weight");
    if (convIn.size() != 4 || convIn[1] != 4) refuseFile(Kind::unsupported, where + " is a ControlNet for latents of another kind than Stable Diffusion's");
    layout.controlNet = true;
    // SD 1.x uses 8 heads whatever the width; SD 2.x and SDXL heads 64 wide.
    layout.unet.heads = 8;
    layout.unet.headWidth = layout.architecture == CheckpointArchitecture::stableDiffusion1 ? 0 : 64;
    // An SDXL ControlNet takes the base model's six size and crop values.
    layout.unet.timeIds = xl ? 6 : 0;
    layout.defaultImageSize = xl ? 1024 : layout.architecture == CheckpointArchitecture::stableDiffusion1 ? 512 : 768;
    layout.imageSize = options.imageSize.value_or(layout.defaultImageSize);
    layout.unet.latentSide = layout.imageSize / 8;
}

std::unique_ptr<weights::SafeTensorsFile> openControlNetWeights(const fs::path& file) {
    try {
        return std::make_unique<weights::SafeTensorsFile>(file);
    } catch (const weights::RefusedPickleError& e) {
        refuseFile(Kind::pickled, file.filename().string() + ": " + e.reason());
    } catch (const weights::SafeTensorsError& e) {
        refuseFile(Kind::damaged, e.what());
    }
}

}  // namespace

bool isControlNetFile(const weights::SafeTensorsFile& file) { return classify(file) != ControlKind::none; }

bool isControlNetFolder(const fs::path& folder) {
    std::error_code error;
    if (fs::exists(folder / "model_index.json", error)) return false;
    try {
        const auto config = readJsonFile(folder / "config.json", 4 * 1024 * 1024, 16);
        if (!config.is_object()) return false;
        const std::string kind = config.value("_class_name", std::string());
        return kind.find("ControlNet") != std::string::npos || kind.find("Adapter") != std::string::npos;
    } catch (const StoredFileError&) {
        return false;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

CheckpointLayout readControlNetFile(std::unique_ptr<weights::SafeTensorsFile> file, const fs::path& where,
                                    const CheckpointImportOptions& options) {
    const std::string name = where.filename().string();
    const ControlKind kind = classify(*file);
    if (kind == ControlKind::controlLoRA) return readControlLoRA(std::move(file), name, options);
    if (kind != ControlKind::controlNet && kind != ControlKind::xlControlNet) refuseRelative(kind, name);
    CheckpointLayout layout;
    const bool original = anyWeightName(*file, [](const std::string& n) { return n.starts_with("control_model."); });
    // The first ControlNets were published as whole checkpoints with the ControlNet beside the
    // model: such a file is a ControlNet, as other tools take it, and the model in it is left out.
    const bool carriesModel = original && anyWeightName(*file, [](const std::string& n) {
        return n.starts_with("model.diffusion_model.") || n.starts_with("first_stage_model.") || n.starts_with("cond_stage_model.");
    });
    const auto rename = original ? originalNaming() : multiFolderNaming(*file);
    layout.weights.add(std::move(file), rename);
    finishControlNet(layout, options, name);
    if (carriesModel) {
        layout.note = name + " also holds a whole Stable Diffusion model beside its ControlNet; only the ControlNet is imported, "
                             "the model is left out";
    }
    return layout;
}

CheckpointLayout readControlNetFolder(const fs::path& folder, const CheckpointImportOptions& options) {
    const std::string where = folder.filename().string();
    nlohmann::json config;
    try {
        config = readJsonFile(folder / "config.json", 4 * 1024 * 1024, 16);
    } catch (const StoredFileError& e) {
        refuseFile(Kind::damaged, (folder / "config.json").string() + " cannot be read: " + e.what());
    }
    const std::string kind = config.value("_class_name", std::string());
    if (kind.find("Adapter") != std::string::npos && kind.find("ControlNet") == std::string::npos) {
        refuseRelative(ControlKind::t2iAdapter, where);
    }
    if (kind != "ControlNetModel") {
        if (kind.find("SD3") != std::string::npos || kind.find("Flux") != std::string::npos) {
            refuseRelative(ControlKind::transformerControlNet, where);
        }
        refuseFile(Kind::unsupported, where + " is a " + shownName(kind) + ", which this build cannot run");
    }
    // SDXL's ("text_time") is read from the weights; other additions belong to other models.
    if (config.contains("addition_embed_type") && !config["addition_embed_type"].is_null() &&
        config["addition_embed_type"] != "text_time") {
        refuseFile(Kind::unsupported, where + " is a ControlNet for a model of another kind (its addition_embed_type is " +
                                          shownName(config["addition_embed_type"].dump()) + "), which this build cannot run");
    }
    // Half-precision weights when both are there (the smaller file to read); safetensors before pickles.
    fs::path weights;
    std::error_code error;
    for (const char* candidate : {"diffusion_pytorch_model.fp16.safetensors", "diffusion_pytorch_model.safetensors",
                                  "diffusion_pytorch_model.fp16.bin", "diffusion_pytorch_model.bin"}) {
        if (fs::is_regular_file(folder / candidate, error)) {
            weights = folder / candidate;
            break;
        }
    }
    if (weights.empty()) refuseFile(Kind::partial, where + " has no diffusion_pytorch_model.safetensors");
    auto file = openControlNetWeights(weights);
    const ControlKind found = classify(*file);
    if (found != ControlKind::controlNet && found != ControlKind::xlControlNet) refuseRelative(found, where);
    CheckpointLayout layout;
    const auto rename = multiFolderNaming(*file);
    layout.weights.add(std::move(file), rename);
    finishControlNet(layout, options, where);
    return layout;
}

std::string controlNetFileHash(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::string bytes(0x10000, '\0');
    in.seekg(0x100000);
    if (!in) return sha256OfBytes({}).substr(0, 8);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return sha256OfBytes(bytes).substr(0, 8);
}

}  // namespace StableDiffusion::import

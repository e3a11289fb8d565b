#include "adapters/LoRAMerge.h"

#include "adapters/ModuleDelta.h"
#include "weights/WeightNames.h"

#include <StableDiffusion/CheckpointImporter.h>

#include <c10/util/BFloat16.h>

#include <limits>
#include <regex>
#include <sstream>

namespace StableDiffusion::adapters {

namespace {

struct ComponentPrefix {
    Component component;
    const char* prefix;
};
// Where each model's weights live among the original layout's names.
const ComponentPrefix componentPrefixes[] = {
    {Component::unet, "model.diffusion_model."},
    {Component::textEncoder, "cond_stage_model.transformer."},
    {Component::textEncoder2, "text_encoder_2."},
};

std::string flattened(std::string path) {
    std::replace(path.begin(), path.end(), '.', '_');
    return path;
}

// kohya's `_`-joined multi-folder path back to the dotted one: the parts of the layout's module
// names that hold a `_` of their own are taken whole, every other `_` is a `.`.
std::string dottedMultiFolderPath(const std::string& flat) {
    static const std::set<std::string> joined = {
        "down_blocks", "up_blocks", "mid_block", "transformer_blocks", "to_q", "to_k", "to_v", "to_out",
        "proj_in", "proj_out", "time_emb_proj", "conv_shortcut", "conv_in", "conv_out", "conv_norm_out",
        "time_embedding", "linear_1", "linear_2", "add_embedding",
    };
    std::vector<std::string> words;
    for (std::size_t start = 0;;) {
        const std::size_t end = flat.find('_', start);
        words.push_back(flat.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::string dotted;
    for (std::size_t i = 0; i < words.size();) {
        std::size_t take = 1;
        std::string piece = words[i];
        for (std::size_t n = 3; n >= 2; --n) {
            if (i + n > words.size()) continue;
            std::string candidate = words[i];
            for (std::size_t k = 1; k < n; ++k) candidate += "_" + words[i + k];
            if (joined.count(candidate)) {
                take = n;
                piece = candidate;
                break;
            }
        }
        dotted += (dotted.empty() ? "" : ".") + piece;
        i += take;
    }
    return dotted;
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text;
    for (const auto d : shape) text += (text.empty() ? "" : " x ") + std::to_string(d);
    return text;
}

}  // namespace

std::optional<Family> familyNamed(const std::string& architecture) {
    if (architecture == displayName(CheckpointArchitecture::stableDiffusion1)) return Family::stableDiffusion1;
    if (architecture == displayName(CheckpointArchitecture::stableDiffusion2)) return Family::stableDiffusion2;
    if (architecture == displayName(CheckpointArchitecture::stableDiffusionXL)) return Family::stableDiffusionXL;
    if (architecture == displayName(CheckpointArchitecture::stableDiffusion3)) return Family::transformer;
    return std::nullopt;
}

TargetNames::TargetNames(Family family, const std::map<std::string, std::vector<std::int64_t>>& shapes) : family_(family) {
    static const std::regex downsampler(R"(^model\.diffusion_model\.input_blocks\.(\d+)\.0\.op\.weight$)");
    static const std::regex upAttention(R"(^model\.diffusion_model\.output_blocks\.(\d+)\.1\.(proj_in|transformer_blocks)\.)");
    int firstDownsampler = -1;
    for (const auto& [name, shape] : shapes) {
        std::smatch m;
        if (std::regex_match(name, m, downsampler)) {
            const int block = std::stoi(m[1]);
            if (firstDownsampler < 0 || block < firstDownsampler) firstDownsampler = block;
        }
    }
    if (firstDownsampler > 1) perLevel_ = firstDownsampler - 1;
    for (const auto& [name, shape] : shapes) {
        std::smatch m;
        if (std::regex_search(name, m, upAttention)) upLevelsWithAttention_.insert(std::stoi(m[1]) / (perLevel_ + 1));
    }

    for (const auto& [name, shape] : shapes) {
        for (const auto& [component, prefix] : componentPrefixes) {
            if (!name.starts_with(prefix)) continue;
            const std::string rest = name.substr(std::strlen(prefix));
            const auto add = [&](const std::string& path, WeightTarget target) {
                flat_[component][flattened(path)] = path;
                dotted_[component][path] = std::move(target);
            };
            static const std::regex layer(R"(^text_model\.encoder\.layers\.(\d+)\.)");
            if (std::smatch m; component != Component::unet && std::regex_search(rest, m, layer) && m[1].length() < 5) {
                textLayers_[component] = std::max(textLayers_[component], std::stoi(m[1]) + 1);
            }
            if (rest.ends_with(".weight")) {
                add(rest.substr(0, rest.size() - 7), WeightTarget{name, 0, shape});
            } else if (rest.ends_with(".self_attn.in_proj_weight") && !shape.empty() && shape[0] % 3 == 0) {
                // OpenCLIP's fused projection: LoRAs name its thirds as CLIP's separate ones.
                const std::string attention = rest.substr(0, rest.size() - std::strlen(".in_proj_weight"));
                std::vector<std::int64_t> third = shape;
                third[0] /= 3;
                const char* parts[] = {"q_proj", "k_proj", "v_proj"};
                for (int i = 0; i < 3; ++i) add(attention + "." + parts[i], WeightTarget{name, i * third[0], third});
            }
        }
    }
}

std::optional<WeightTarget> TargetNames::find(const AdapterModule& module) const {
    const auto found = [&](const std::string& path) -> std::optional<WeightTarget> {
        const auto byComponent = dotted_.find(module.component);
        if (byComponent == dotted_.end()) return std::nullopt;
        const auto target = byComponent->second.find(path);
        if (target == byComponent->second.end()) return std::nullopt;
        return target->second;
    };
    const auto multiFolderUnet = [&](const std::string& path) -> std::optional<WeightTarget> {
        const auto original = weights::unetName(path + ".weight", perLevel_, upLevelsWithAttention_);
        if (!original || !original->starts_with(weights::unetPrefix) || !original->ends_with(".weight")) return std::nullopt;
        return found(original->substr(weights::unetPrefix.size(), original->size() - weights::unetPrefix.size() - 7));
    };
    if (module.naming == Naming::dotted) {
        if (module.component == Component::unet) return multiFolderUnet(module.module);
        return found(module.module);
    }
    // Flat names: the original layout's (SDXL's UNet, the text encoders), else the multi-folder
    // layout's (SD 1.x/2.x's UNet).
    if (const auto byComponent = flat_.find(module.component); byComponent != flat_.end()) {
        if (const auto path = byComponent->second.find(module.module); path != byComponent->second.end()) return found(path->second);
    }
    if (module.component == Component::unet) return multiFolderUnet(dottedMultiFolderPath(module.module));
    return std::nullopt;
}

bool TargetNames::beyondLastTextLayer(const AdapterModule& module) const {
    if (module.component == Component::unet) return false;
    static const std::regex layer(R"(^text_model[._]encoder[._]layers[._](\d+)[._])");
    std::smatch m;
    if (!std::regex_search(module.module, m, layer) || m[1].length() > 4) return false;
    const auto layers = textLayers_.find(module.component);
    return layers != textLayers_.end() && std::stoi(m[1]) >= layers->second;
}

MergePlan::MergePlan(const std::vector<LoRA>& loras, const TargetNames& targets) : loras_(loras) {
    const std::string modelName = familyName(targets.family());
    for (std::size_t index = 0; index < loras.size(); ++index) {
        const LoRA& lora = loras[index];
        auto file = std::make_unique<LoRAFile>(lora.file);
        const std::string shown = lora.file.filename().string();
        if (file->family() && *file->family() != targets.family()) {
            throw LoRAError(LoRAError::Kind::otherArchitecture,
                            "This LoRA (" + shown + ") is for " + familyName(*file->family()) + "; the model is " + modelName);
        }
        for (const auto& module : file->modules()) {
            auto target = targets.find(module);
            if (!target && targets.beyondLastTextLayer(module)) continue;
            if (!target) {
                throw LoRAError(LoRAError::Kind::missingModule, "This LoRA (" + shown + ") changes \"" + module.displayName() +
                                                                    "\", which this " + modelName + " model does not have");
            }
            try {
                checkDeltaShape(module, target->shape);
            } catch (const LoRAError&) {
                throw LoRAError(LoRAError::Kind::shapeMismatch, "This LoRA (" + shown + ") does not fit the model: its \"" +
                                                                    module.displayName() + "\" does not change a weight of " +
                                                                    shapeText(target->shape));
            }
            byName_[target->name].push_back(Change{&module, index, lora.weight, std::move(*target)});
        }
        files_.push_back(std::move(file));
    }
}

namespace {

double largestOf(at::ScalarType type) {
    switch (type) {
        case at::kHalf: return 65504.0;
        case at::kBFloat16: return static_cast<double>(std::numeric_limits<c10::BFloat16>::max());
        default: return static_cast<double>(std::numeric_limits<float>::max());
    }
}

std::string typeName(at::ScalarType type) {
    switch (type) {
        case at::kHalf: return "16-bit floating point";
        case at::kBFloat16: return "bfloat16";
        default: return "32-bit floating point";
    }
}

}  // namespace

void MergePlan::addTo(const std::string& name, std::int64_t firstRow, at::Tensor& value, at::ScalarType storedAs) const {
    const auto found = byName_.find(name);
    if (found == byName_.end()) return;
    const std::int64_t rows = value.size(0);
    std::vector<const Change*> applied;
    for (const auto& change : found->second) {
        const std::int64_t from = std::max(firstRow, change.target.firstRow);
        const std::int64_t to = std::min(firstRow + rows, change.target.firstRow + change.target.shape.front());
        if (from >= to) continue;
        const std::string shown = loras_[change.lora].file.filename().string();
        at::Tensor delta;
        try {
            delta = moduleDelta(*change.module, change.target.shape, change.weight);
            files_[change.lora]->checkWhole();
        } catch (const LoRAError& e) {
            throw LoRAError(e.kind(), "This LoRA (" + shown + ") cannot be applied: " + e.what());
        }
        value.narrow(0, from - firstRow, to - from).add_(delta.narrow(0, from - change.target.firstRow, to - from));
        applied.push_back(&change);
    }
    if (applied.empty()) return;
    const double largest = largestOf(storedAs);
    if (at::isfinite(value).all().item<bool>() && value.abs().max().item<double>() <= largest) return;
    std::string modules;
    for (const Change* change : applied) {
        modules += (modules.empty() ? "" : ", ") + ("\"" + change->module->displayName() + "\" of " +
                                                   loras_[change->lora].file.filename().string());
    }
    throw LoRAError(LoRAError::Kind::damaged, "The LoRA changes the weight \"" + name + "\" past what " + typeName(storedAs) +
                                                  " numbers hold, where it is changed by " + modules + "; lower its weight");
}

std::string MergePlan::identity(const std::set<std::size_t>& indices) const {
    std::ostringstream text;
    for (const auto index : indices) {
        text << loras_[index].file.string() << '\n' << loras_[index].weight << '\n' << files_[index]->contentStamp() << '\n';
    }
    return text.str();
}

}  // namespace StableDiffusion::adapters

namespace StableDiffusion::adapters {

std::set<std::size_t> MergePlan::lorasChanging(const std::string& name) const {
    std::set<std::size_t> changing;
    if (const auto found = byName_.find(name); found != byName_.end()) {
        for (const auto& change : found->second) changing.insert(change.lora);
    }
    return changing;
}

}  // namespace StableDiffusion::adapters

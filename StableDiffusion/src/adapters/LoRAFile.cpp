#include "adapters/LoRAFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <regex>
#include <set>

namespace StableDiffusion::adapters {

namespace fs = std::filesystem;
using Kind = LoRAError::Kind;

namespace {

[[noreturn]] void refuse(Kind kind, const std::string& message) { throw LoRAError(kind, message); }

struct Prefix {
    const char* text;
    Component component;
    Naming naming;
};

// The file's name for the model a module belongs to. Longer spellings first.
const Prefix prefixes[] = {
    {"lora_unet_", Component::unet, Naming::flat},
    {"lora_te1_", Component::textEncoder, Naming::flat},
    {"lora_te2_", Component::textEncoder2, Naming::flat},
    {"lora_te_", Component::textEncoder, Naming::flat},
    {"lycoris_", Component::unet, Naming::flat},
    {"unet.", Component::unet, Naming::dotted},
    {"text_encoder_2.", Component::textEncoder2, Naming::dotted},
    {"text_encoder.", Component::textEncoder, Naming::dotted},
};

// Prefixes of LoRAs for transformer models (SD3, Flux and the like).
const char* transformerPrefixes[] = {"transformer.", "lora_transformer_", "lora_te3_", "diffusion_model.", "lora_unet_double_blocks",
                                     "lora_unet_single_blocks"};

struct Suffix {
    const char* text;
    Part part;
    Form form;
};

// The tensor's role in its module. `.alpha` is handled on its own.
const Suffix suffixes[] = {
    {".lora_down.weight", Part::down, Form::lowRank},
    {".lora_up.weight", Part::up, Form::lowRank},
    {".lora_mid.weight", Part::mid, Form::lowRank},
    {".lora_A.weight", Part::down, Form::lowRank},
    {".lora_B.weight", Part::up, Form::lowRank},
    {".lora.down.weight", Part::down, Form::lowRank},
    {".lora.up.weight", Part::up, Form::lowRank},
    {".lora_linear_layer.down.weight", Part::down, Form::lowRank},
    {".lora_linear_layer.up.weight", Part::up, Form::lowRank},
    {".hada_w1_a", Part::w1a, Form::hadamard},
    {".hada_w1_b", Part::w1b, Form::hadamard},
    {".hada_w2_a", Part::w2a, Form::hadamard},
    {".hada_w2_b", Part::w2b, Form::hadamard},
    {".hada_t1", Part::t1, Form::hadamard},
    {".hada_t2", Part::t2, Form::hadamard},
    {".lokr_w1_a", Part::w1a, Form::kronecker},
    {".lokr_w1_b", Part::w1b, Form::kronecker},
    {".lokr_w2_a", Part::w2a, Form::kronecker},
    {".lokr_w2_b", Part::w2b, Form::kronecker},
    {".lokr_w1", Part::w1, Form::kronecker},
    {".lokr_w2", Part::w2, Form::kronecker},
    {".lokr_t2", Part::t2, Form::kronecker},
};

// Forms of other adapters, refused by name rather than misread.
const std::pair<const char*, const char*> otherForms[] = {
    {".dora_scale", "DoRA"},
    {".lora_magnitude_vector", "DoRA"},
    {".lokr_t1", "LoKr with a decomposed first factor"},
    {".oft_blocks", "OFT"},
    {".oft_diag", "OFT"},
    {".oft_R.weight", "OFT"},
    {".diff", "a full weight difference"},
    {".diff_b", "a full weight difference"},
    {".w_norm", "a normalisation change"},
    {".b_norm", "a normalisation change"},
    {".a1.weight", "GLoRA"},
    {".a2.weight", "GLoRA"},
    {".b1.weight", "GLoRA"},
    {".b2.weight", "GLoRA"},
    {".lora_up.bias", "LoRA with biases"},
    {".lora_B.bias", "LoRA with biases"},
};

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The checkpoint a kohya LoRA was trained from, by its file or repository name
// ("v1-5-pruned-emaonly.safetensors", "sd_xl_base_1.0", "stabilityai/stable-diffusion-2-1"). Too
// weak a sign to refuse a LoRA by, it only names the family where nothing else does.
std::optional<Family> familyOfTrainingModelName(const std::string& modelName) {
    const std::string name = lowercase(modelName);
    const auto holds = [&](std::initializer_list<const char*> signs) {
        return std::any_of(signs.begin(), signs.end(), [&](const char* sign) { return name.find(sign) != std::string::npos; });
    };
    if (holds({"xl"})) return Family::stableDiffusionXL;
    if (holds({"sd3", "stable-diffusion-3", "flux"})) return std::nullopt;
    if (holds({"v2", "sd2", "sd_2", "sd-2", "stable-diffusion-2", "768-v"})) return Family::stableDiffusion2;
    if (holds({"v1", "sd1", "sd_1", "sd-1", "stable-diffusion-1", "stable-diffusion-v1"})) return Family::stableDiffusion1;
    return std::nullopt;
}

bool hasExtension(const fs::path& file, std::initializer_list<const char*> extensions) {
    const std::string extension = lowercase(file.extension().string());
    return std::any_of(extensions.begin(), extensions.end(), [&](const char* e) { return extension == e; });
}

template <typename T>
double stored(const weights::SafeTensor& tensor) {
    T value;
    std::memcpy(&value, tensor.bytes.data(), sizeof value);
    return static_cast<double>(value);
}

// An alpha in any numeric type a file may hold it in.
double scalarValue(const weights::SafeTensor& tensor, const std::string& module) {
    if (tensor.elementCount() != 1) refuse(Kind::damaged, "The LoRA's alpha \"" + tensor.name + "\" is not a single number");
    std::optional<double> value;
    const std::string& type = tensor.dtype;
    if (type == "F32") value = stored<float>(tensor);
    if (type == "F64") value = stored<double>(tensor);
    if (type == "F16") value = static_cast<float>(at::Half(stored<std::uint16_t>(tensor), at::Half::from_bits()));
    if (type == "BF16") value = static_cast<float>(at::BFloat16(stored<std::uint16_t>(tensor), at::BFloat16::from_bits()));
    if (type == "I64") value = stored<std::int64_t>(tensor);
    if (type == "I32") value = stored<std::int32_t>(tensor);
    if (type == "I16") value = stored<std::int16_t>(tensor);
    if (type == "I8") value = stored<std::int8_t>(tensor);
    if (type == "U64") value = stored<std::uint64_t>(tensor);
    if (type == "U32") value = stored<std::uint32_t>(tensor);
    if (type == "U16") value = stored<std::uint16_t>(tensor);
    if (type == "U8") value = stored<std::uint8_t>(tensor);
    if (!value) refuse(Kind::damaged, "The LoRA's alpha \"" + tensor.name + "\" is not a number (it is " + type + ")");
    if (!std::isfinite(*value) || std::abs(*value) > std::numeric_limits<float>::max()) {
        refuse(Kind::damaged, "The LoRA's module \"" + module + "\" has an alpha that is not a finite number");
    }
    return *value;
}

// Factors are matrices or convolution kernels; the cores of the Tucker forms are kernels. A
// factor of another rank or with an empty side is no factor (and would make torch fail with a
// message of its own further on).
void checkFactorShape(const AdapterModule& module, const weights::SafeTensor& tensor, Part role) {
    const bool core = role == Part::mid || role == Part::t1 || role == Part::t2;
    const std::size_t rank = tensor.shape.size();
    const bool fits = core ? rank == 4 : role == Part::w1 ? rank == 2 : (rank == 2 || rank == 4);
    const bool empty = std::any_of(tensor.shape.begin(), tensor.shape.end(), [](std::int64_t d) { return d < 1; });
    if (!fits || empty) {
        std::string dims;
        for (const auto d : tensor.shape) dims += (dims.empty() ? "" : " x ") + std::to_string(d);
        refuse(Kind::damaged, "The LoRA's module \"" + module.displayName() + "\" has a factor \"" + tensor.name + "\" of shape [" +
                                  dims + "], which is not " + (core ? "a 4-dimensional kernel" : "a matrix or a kernel"));
    }
}

const char* formName(Form form) {
    switch (form) {
        case Form::lowRank: return "LoRA";
        case Form::hadamard: return "LoHa";
        case Form::kronecker: return "LoKr";
    }
    return "LoRA";
}

}  // namespace

std::string familyName(Family family) {
    switch (family) {
        case Family::stableDiffusion1: return "Stable Diffusion 1.x";
        case Family::stableDiffusion2: return "Stable Diffusion 2.x";
        case Family::stableDiffusionXL: return "Stable Diffusion XL";
        case Family::transformer: return "a transformer model (such as Stable Diffusion 3 or Flux)";
    }
    return "Stable Diffusion";
}

std::int64_t AdapterModule::rank() const {
    const auto first = [](const weights::SafeTensor* t) { return t && !t->shape.empty() ? t->shape.front() : 0; };
    switch (form) {
        case Form::lowRank: return first(part(Part::down));
        case Form::hadamard: return first(part(Part::w1b));
        case Form::kronecker:
            // The rank of the decomposed factor, the second one's where both are.
            if (part(Part::w2b)) return first(part(Part::w2b));
            if (part(Part::w1b)) return first(part(Part::w1b));
            return 0;
    }
    return 0;
}

std::string AdapterModule::displayName() const { return prefix + module; }

LoRAFile::LoRAFile(const fs::path& file) : path_(file) {
    const std::string shown = file.filename().string();
    std::error_code error;
    if (!fs::is_regular_file(file, error)) refuse(Kind::notALoRA, file.string() + " is not a file");
    if (!weights::looksLikeSafeTensors(file) && !weights::looksPickled(file) &&
        !hasExtension(file, {".safetensors", ".ckpt", ".pt", ".pth", ".bin"})) {
        refuse(Kind::notALoRA, shown + " is not a .safetensors or pickled LoRA");
    }
    try {
        file_ = std::make_unique<weights::SafeTensorsFile>(file);
    } catch (const weights::RefusedPickleError& e) {
        refuse(Kind::pickled, e.what());
    } catch (const weights::SafeTensorsError& e) {
        refuse(Kind::damaged, e.what());
    }

    std::map<std::tuple<Component, Naming, std::string>, AdapterModule> byModule;
    std::vector<std::string> unplaced;
    static const std::regex processor(R"(^(.+)\.processor\.(to_q|to_k|to_v|to_out)_lora\.(up|down)\.weight$)");
    // Every entry, floating or not: an alpha may be stored as any number, and a factor stored as
    // integers is refused by name rather than taken as missing.
    std::vector<const weights::SafeTensor*> entries;
    for (const auto& [name, tensor] : file_->weights()) entries.push_back(&tensor);
    for (const auto& [name, tensor] : file_->others()) {
        if (std::any_of(std::begin(prefixes), std::end(prefixes), [&](const Prefix& p) { return name.starts_with(p.text); })) {
            entries.push_back(&tensor);
        }
    }
    for (const weights::SafeTensor* entry : entries) {
        const std::string& name = entry->name;
        const weights::SafeTensor& tensor = *entry;
        for (const char* prefix : transformerPrefixes) {
            if (name.starts_with(prefix)) {
                refuse(Kind::otherArchitecture, "This LoRA is for " + familyName(Family::transformer) +
                                                    "; only LoRAs for Stable Diffusion 1.x, 2.x and XL can be applied");
            }
        }
        for (const auto& [suffix, form] : otherForms) {
            if (name.ends_with(suffix)) {
                refuse(Kind::unsupportedForm, shown + " holds " + form + " weights (\"" + name +
                                                  "\"), which this version cannot apply");
            }
        }
        const Prefix* prefix = nullptr;
        for (const auto& candidate : prefixes) {
            if (name.starts_with(candidate.text)) {
                prefix = &candidate;
                break;
            }
        }
        if (!prefix) {
            unplaced.push_back(name);
            continue;
        }
        const std::string rest = name.substr(std::strlen(prefix->text));
        std::string module;
        std::optional<Part> part;
        Form form = Form::lowRank;
        bool alpha = false;
        std::smatch m;
        if (prefix->naming == Naming::dotted && std::regex_match(rest, m, processor)) {
            // The older multi-folder form: the attention processor holds one LoRA per projection.
            module = m[1].str() + "." + (m[2] == "to_out" ? std::string("to_out.0") : m[2].str());
            part = m[3] == "up" ? Part::up : Part::down;
        } else if (rest.ends_with(".alpha")) {
            module = rest.substr(0, rest.size() - 6);
            alpha = true;
        } else {
            for (const auto& suffix : suffixes) {
                if (rest.ends_with(suffix.text)) {
                    module = rest.substr(0, rest.size() - std::strlen(suffix.text));
                    part = suffix.part;
                    form = suffix.form;
                    break;
                }
            }
        }
        if (module.empty() || (!part && !alpha)) {
            unplaced.push_back(name);
            continue;
        }
        auto [found, added] = byModule.try_emplace({prefix->component, prefix->naming, module},
                                                   AdapterModule{prefix->component, prefix->naming, module, prefix->text});
        AdapterModule& adapter = found->second;
        if (alpha) {
            adapter.alpha = scalarValue(tensor, adapter.displayName());
            continue;
        }
        if (tensor.type == weights::SafeTensorsDType::other) {
            refuse(Kind::damaged, "The LoRA's weight \"" + name + "\" is stored as " + tensor.dtype +
                                      ", not as 16- or 32-bit floating point numbers");
        }
        if (!adapter.parts.empty() && adapter.form != form) {
            refuse(Kind::damaged, "The LoRA's module \"" + adapter.displayName() + "\" mixes LoRA, LoHa and LoKr weights");
        }
        adapter.form = form;
        adapter.parts[*part] = &tensor;
    }

    if (byModule.empty()) {
        const bool checkpoint = std::any_of(unplaced.begin(), unplaced.end(), [](const std::string& name) {
            return name.starts_with("model.diffusion_model.") || name.starts_with("first_stage_model.");
        });
        refuse(Kind::notALoRA, checkpoint ? shown + " is a whole model checkpoint, not a LoRA; import it as a model"
                                          : shown + " is not a LoRA: it holds no LoRA weights");
    }
    if (!unplaced.empty()) {
        refuse(Kind::unsupportedForm, "The LoRA has a weight this version cannot place: \"" + unplaced.front() + "\"");
    }
    for (auto& [key, adapter] : byModule) {
        const auto missing = [&](const char* what) {
            refuse(Kind::damaged, "The LoRA's module \"" + adapter.displayName() + "\" has no " + what);
        };
        const auto has = [&](Part p) { return adapter.part(p) != nullptr; };
        if (adapter.parts.empty()) missing("weights, only an alpha");
        switch (adapter.form) {
            case Form::lowRank:
                if (!has(Part::up)) missing("up weight");
                if (!has(Part::down)) missing("down weight");
                break;
            case Form::hadamard:
                for (Part p : {Part::w1a, Part::w1b, Part::w2a, Part::w2b}) {
                    if (!has(p)) missing("hada_w1_a, hada_w1_b, hada_w2_a and hada_w2_b weights");
                }
                break;
            case Form::kronecker:
                if (!has(Part::w1) && !(has(Part::w1a) && has(Part::w1b))) missing("lokr_w1 (or lokr_w1_a and lokr_w1_b)");
                if (!has(Part::w2) && !(has(Part::w2a) && has(Part::w2b))) missing("lokr_w2 (or lokr_w2_a and lokr_w2_b)");
                break;
        }
        for (const auto& [role, tensor] : adapter.parts) checkFactorShape(adapter, *tensor, role);
        modules_.push_back(std::move(adapter));
    }
    family_ = statedFamily();
    if (!family_) family_ = familyFromNamesAndShapes();
}

std::optional<Family> LoRAFile::statedFamily() const {
    const auto& metadata = file_->metadata();
    const auto value = [&](const char* key) -> std::string {
        const auto found = metadata.find(key);
        return found == metadata.end() ? std::string() : lowercase(found->second);
    };
    for (const std::string& stated : {value("modelspec.architecture"), value("ss_base_model_version")}) {
        if (stated.empty()) continue;
        if (stated.find("xl") != std::string::npos) return Family::stableDiffusionXL;
        if (stated.find("v3") != std::string::npos || stated.find("sd3") != std::string::npos ||
            stated.find("flux") != std::string::npos || stated.find("stable-diffusion-3") != std::string::npos) {
            return Family::transformer;
        }
        if (stated.find("v2") != std::string::npos) return Family::stableDiffusion2;
        if (stated.find("v1") != std::string::npos) return Family::stableDiffusion1;
    }
    if (value("ss_v2") == "true") return Family::stableDiffusion2;
    return std::nullopt;
}

std::optional<Family> LoRAFile::familyFromNamesAndShapes() const {
    static const std::regex originalUnet(R"(^(input_blocks|middle_block|output_blocks)_)");
    static const std::regex crossKey(R"((attn2[._]to_k|attn2[._]to_v)$)");
    static const std::regex textQuery(R"(self_attn[._]q_proj$)");
    for (const auto& module : modules_) {
        if (module.component == Component::textEncoder2) return Family::stableDiffusionXL;
        if (module.component == Component::unet && module.naming == Naming::flat && std::regex_search(module.module, originalUnet)) {
            return Family::stableDiffusionXL;
        }
    }
    // The width of the text the UNet attends to, or of the text encoder: 768 for 1.x, 1024 for 2.x, 2048 for XL.
    const auto inputWidth = [](const AdapterModule& module) -> std::int64_t {
        const weights::SafeTensor* down = module.form == Form::lowRank ? module.part(Part::down) : nullptr;
        return down && down->shape.size() >= 2 ? down->shape[1] : 0;
    };
    for (const auto& module : modules_) {
        const std::int64_t width = inputWidth(module);
        if (module.component == Component::unet && std::regex_search(module.module, crossKey)) {
            if (width == 768) return Family::stableDiffusion1;
            if (width == 1024) return Family::stableDiffusion2;
            if (width == 2048) return Family::stableDiffusionXL;
        }
    }
    for (const auto& module : modules_) {
        const std::int64_t width = inputWidth(module);
        if (module.component == Component::textEncoder && std::regex_search(module.module, textQuery)) {
            if (width == 1024) return Family::stableDiffusion2;
        }
    }
    return std::nullopt;
}

void LoRAFile::checkWhole() const {
    try {
        file_->checkWhole();
    } catch (const weights::SafeTensorsError& e) {
        refuse(Kind::damaged, e.what());
    }
}

std::string LoRAFile::contentStamp() const { return file_->contentStamp(); }

LoRASummary LoRAFile::summary() const {
    LoRASummary summary;
    if (family_ && *family_ != Family::transformer) {
        summary.architecture = familyName(*family_);
    } else if (!family_) {
        const auto found = file_->metadata().find("ss_sd_model_name");
        if (found != file_->metadata().end())
            if (const auto named = familyOfTrainingModelName(found->second)) summary.architecture = familyName(*named);
    }
    std::set<std::string> forms;
    for (const auto& module : modules_) {
        std::string form = formName(module.form);
        if (module.form == Form::lowRank && module.part(Part::down) && module.part(Part::down)->shape.size() == 4 &&
            (module.part(Part::mid) || module.part(Part::down)->shape[2] > 1 || module.part(Part::down)->shape[3] > 1)) {
            form = "LoCon";
        }
        forms.insert(form);
        summary.rank = std::max<int>(summary.rank, static_cast<int>(std::min<std::int64_t>(module.rank(), 1 << 20)));
        summary.changesTextEncoder = summary.changesTextEncoder || module.component != Component::unet;
    }
    // LoCon includes LoRA's linear modules.
    if (forms.count("LoCon")) forms.erase("LoRA");
    for (const auto& form : forms) summary.form += (summary.form.empty() ? "" : " + ") + form;
    summary.modules = modules_.size();

    // kohya keeps how often each tag appeared per dataset folder.
    const auto found = file_->metadata().find("ss_tag_frequency");
    if (found != file_->metadata().end()) {
        const auto folders = nlohmann::json::parse(found->second, nullptr, /*allow_exceptions=*/false);
        std::map<std::string, double> counts;
        if (folders.is_object()) {
            for (const auto& [folder, tags] : folders.items()) {
                if (!tags.is_object()) continue;
                for (const auto& [tag, count] : tags.items()) {
                    std::string trimmed = tag;
                    trimmed.erase(0, trimmed.find_first_not_of(' '));
                    trimmed.erase(trimmed.find_last_not_of(' ') + 1);
                    if (count.is_number() && !trimmed.empty()) counts[trimmed] += count.get<double>();
                }
            }
        }
        std::vector<std::pair<std::string, double>> ranked(counts.begin(), counts.end());
        std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        for (std::size_t i = 0; i < ranked.size() && i < 10; ++i) summary.triggerWords.push_back(ranked[i].first);
    }
    return summary;
}

}  // namespace StableDiffusion::adapters

#pragma once

// A LoRA file read into one internal form. Files spell the same thing many ways (kohya's
// `lora_unet_…_to_q.lora_down.weight`, the multi-folder layout's `unet.….to_q.lora_A.weight`,
// LyCORIS's `hada_w1_a` and `lokr_w1` …); each key goes through one table of spellings into a
// module (which part of which model, named as the file names it) and the role of the tensor in it.
// A key the tables cannot place is an error that names it.

#include <StableDiffusion/LoRA.h>

#include "weights/SafeTensors.h"

#include <ATen/ATen.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace StableDiffusion::adapters {

// The model families a LoRA is made for.
enum class Family { stableDiffusion1, stableDiffusion2, stableDiffusionXL, transformer };
std::string familyName(Family family);

enum class Component { unet, textEncoder, textEncoder2 };

// kohya's names are module paths with `_` for `.`; the multi-folder layout's keep the dots.
enum class Naming { flat, dotted };

enum class Form { lowRank, hadamard, kronecker };

// The tensors of a module, by their role in its change.
enum class Part { up, down, mid, w1a, w1b, w2a, w2b, t1, t2, w1, w2 };

struct AdapterModule {
    Component component;
    Naming naming;
    std::string module;  // as the file names it, without prefix and suffix
    std::string prefix;  // as the file spells it ("lora_te_" and "lora_te1_" name one encoder)
    Form form = Form::lowRank;
    std::map<Part, const weights::SafeTensor*> parts;
    std::optional<double> alpha;

    const weights::SafeTensor* part(Part role) const {
        const auto found = parts.find(role);
        return found == parts.end() ? nullptr : found->second;
    }
    // The rank the alpha is divided by; 0 when the scale is 1 whatever the alpha (LoKr with both
    // factors whole).
    std::int64_t rank() const;
    // "lora_unet_…" as a user can find it in the file.
    std::string displayName() const;
};

class LoRAFile {
public:
    // Reads and checks the file: every key placed, every module complete. Throws LoRAError.
    explicit LoRAFile(const std::filesystem::path& file);

    const std::filesystem::path& path() const { return path_; }
    // Throws LoRAError (damaged) when the file shrank or lost pages since it was opened: what was
    // read of it past its new end read as zeros.
    void checkWhole() const;
    // Its size and modification time as opened: a file replaced under the same name differs.
    std::string contentStamp() const;
    const std::vector<AdapterModule>& modules() const { return modules_; }
    // The family the metadata, the names or the shapes say it is for; nullopt when they do not say.
    std::optional<Family> family() const { return family_; }
    LoRASummary summary() const;

private:
    std::optional<Family> statedFamily() const;
    std::optional<Family> familyFromNamesAndShapes() const;

    std::filesystem::path path_;
    std::unique_ptr<weights::SafeTensorsFile> file_;
    std::vector<AdapterModule> modules_;
    std::optional<Family> family_;
};

}  // namespace StableDiffusion::adapters

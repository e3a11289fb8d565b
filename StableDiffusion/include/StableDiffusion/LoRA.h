#pragma once

// LoRA files: small sets of low-rank (and LyCORIS LoHa / LoKr) changes to a model's weights, in
// the spellings found in the wild (kohya, LyCORIS, the multi-folder layout's), as `.safetensors` or
// pickled files (read without running them). They are baked into
// the weights at import, or merged as the weights load, with the model folder left as it is.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace StableDiffusion {

class MLWeightChanges;

// One LoRA file and the weight it is applied with (1: as trained; negative weights take it away).
struct LoRA {
    std::filesystem::path file;
    double weight = 1.0;
};

// A LoRA that cannot be read or does not fit, with one line that says which.
class LoRAError : public std::runtime_error {
public:
    enum class Kind {
        notALoRA,           // no LoRA weights in the file
        pickled,            // a pickled file that asks to run code: refused unrun
        damaged,            // truncated or malformed
        unsupportedForm,    // DoRA and other forms this version does not apply
        otherArchitecture,  // made for another model family
        missingModule,      // it changes a part the model does not have
        shapeMismatch,      // a part of another size than the model's
        needsImport,        // the model folder was imported before LoRAs could be applied at load
    };
    LoRAError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// What a LoRA file holds, as far as its names, shapes and metadata tell.
struct LoRASummary {
    // The model family it was made for ("Stable Diffusion 1.x", "Stable Diffusion XL" ...); empty
    // when the file does not tell.
    std::string architecture;
    std::string form;  // "LoRA", "LoCon", "LoHa", "LoKr" or a mix such as "LoRA + LoHa"
    int rank = 0;      // the largest rank among its modules
    std::size_t modules = 0;
    bool changesTextEncoder = false;
    // Its most frequent training tags, most frequent first (at most ten): the words that call up
    // what it was trained on.
    std::vector<std::string> triggerWords;
};

// Reads and checks a LoRA file on its own. Throws LoRAError.
LoRASummary inspectLoRA(const std::filesystem::path& file);

// The changes `loras` make to the models of an imported model folder, checked against it: every
// LoRA must be for the folder's architecture, and every module it changes must be a weight of the
// model of the same shape. The result is given to the pipeline's models through their
// configuration and merges each change as the weight loads. Throws LoRAError.
std::shared_ptr<const MLWeightChanges> loraWeightChanges(const std::filesystem::path& modelFolder,
                                                         const std::vector<LoRA>& loras);

// The name of the file an import writes beside the models, mapping the programs' weights to the
// checkpoint's names; a folder without it was imported before LoRAs could be applied at load.
inline constexpr const char* checkpointWeightsFileName = "CheckpointWeights.json";

}  // namespace StableDiffusion

// LoRAs applied as an imported model folder loads: the folder's CheckpointWeights.json says which
// checkpoint weight each program parameter holds, so each change is merged into its parameter as
// that model loads, and the folder itself never changes.

#include <StableDiffusion/LoRA.h>
#include <StableDiffusion/MLModel.h>

#include "adapters/LoRAMerge.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace StableDiffusion {

namespace fs = std::filesystem;

namespace {

// The description of a real SDXL folder is a few hundred kilobytes.
constexpr std::uintmax_t largestDescription = 64ULL << 20;

// A size that cannot be read throws with `missing` alone, while text that does not parse puts the
// file's path before it. The size is tested before the stream is opened, so a file over the limit
// is never parsed into memory.
nlohmann::json readDescription(const fs::path& file, const std::string& missing) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error) throw LoRAError(LoRAError::Kind::needsImport, missing);
    if (size > largestDescription) throw LoRAError(LoRAError::Kind::needsImport, file.string() + " is too large to be read");
    std::ifstream in(file);
    // With exceptions off, broken JSON comes back as a discarded value, which is not an object, so
    // the one test below refuses it together with a valid array or number.
    auto description = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (!description.is_object()) throw LoRAError(LoRAError::Kind::needsImport, file.string() + " cannot be read; " + missing);
    return description;
}

// One bad extent empties the whole shape rather than leaving a shorter one that might seem to
// match. The constructor passes over weights whose shape is empty.
std::vector<std::int64_t> shapeOf(const nlohmann::json& value) {
    std::vector<std::int64_t> shape;
    if (!value.is_array()) return shape;
    for (const auto& d : value) {
        if (!d.is_number_integer() || d.get<std::int64_t>() < 0) return {};
        shape.push_back(d.get<std::int64_t>());
    }
    return shape;
}

class LoRAWeightChanges final : public MLWeightChanges {
public:
    // The architecture is settled first because the target names depend on the family, then the
    // modules are matched, and only then are the program parameters looked up. A refusal at any
    // step throws, so no object exists with half a plan.
    LoRAWeightChanges(const fs::path& folder, const std::vector<LoRA>& loras) : folder_(normalFolder(folder)) {
        const std::string reimport = "This model was imported before LoRAs could be applied to it: import the model again to use LoRAs";
        const auto imported = readDescription(folder / "ImportedModel.json", "LoRAs can be applied only to models imported from checkpoints");
        const std::string architecture = imported.value("architecture", std::string());
        const auto family = adapters::familyNamed(architecture);
        if (!family || *family == adapters::Family::transformer) {
            throw LoRAError(LoRAError::Kind::otherArchitecture, "LoRAs can be applied to Stable Diffusion 1.x, 2.x and XL models only, not to " +
                                                         (architecture.empty() ? std::string("this model") : architecture));
        }
        const auto description = readDescription(folder / checkpointWeightsFileName, reimport);
        std::map<std::string, std::vector<std::int64_t>> shapes;
        if (const auto weights = description.find("weights"); weights != description.end() && weights->is_object()) {
            for (const auto& [name, shape] : weights->items()) shapes.emplace(name, shapeOf(shape));
        }
        plan_ = adapters::MergePlan(loras, adapters::TargetNames(*family, shapes));

        const auto models = description.find("models");
        if (models == description.end() || !models->is_object()) throw LoRAError(LoRAError::Kind::needsImport, reimport);
        for (const auto& [model, parameters] : models->items()) {
            if (!parameters.is_object()) continue;
            std::set<std::size_t> changing;
            // Each source is [weight name, first row, row count]. For a weight of [960, 768], a
            // source with first row 320 and count 320 gives `rowsShape` [320, 768].
            for (const auto& [parameter, source] : parameters.items()) {
                if (!source.is_array() || source.size() != 3 || !source[0].is_string() || !source[1].is_number_integer() ||
                    !source[2].is_number_integer()) {
                    continue;
                }
                const std::string weight = source[0].get<std::string>();
                if (!plan_.changes(weight)) continue;
                // A name that `shapes` lacks yields an empty shape here, which must be passed over
                // before `front()` is called on it.
                auto rowsShape = shapes[weight];
                if (rowsShape.empty()) continue;
                rowsShape.front() = source[2].get<std::int64_t>();
                parameters_[model][parameter] = Source{weight, source[1].get<std::int64_t>(), rowsShape};
                // One LoRA may touch many parameters of a model; the set keeps its position once,
                // so the identity depends on which LoRAs matter to this model and not on how
                // often.
                const auto touching = plan_.lorasChanging(weight);
                changing.insert(touching.begin(), touching.end());
            }
            // The files' sizes and times too: another file added under a LoRA's name reloads.
            if (!changing.empty()) identities_[model] = plan_.identity(changing);
        }
        // The controlled UNet runs the UNet's program over the UNet's weights.
        if (const auto unet = parameters_.find("Unet.mlmodelc"); unet != parameters_.end()) parameters_["ControlledUnet.mlmodelc"] = unet->second;
        // Adding to a std::map leaves its iterators valid, so `unet` can still be read while the
        // new entry is made.
        if (const auto unet = identities_.find("Unet.mlmodelc"); unet != identities_.end()) identities_["ControlledUnet.mlmodelc"] = unet->second;
    }

    // Empty for a model of another folder and for one that no LoRA changes, so a LoRA that touches
    // only a text encoder leaves the UNet's identity empty.
    std::string identity(const fs::path& model) const override {
        const auto found = ownModel(model) ? identities_.find(model.filename().string()) : identities_.end();
        return found == identities_.end() ? std::string() : found->second;
    }

    std::vector<std::string> changedParameters(const fs::path& model) const override {
        std::vector<std::string> names;
        if (!ownModel(model)) return names;
        if (const auto found = parameters_.find(model.filename().string()); found != parameters_.end()) {
            for (const auto& [parameter, source] : found->second) names.push_back(parameter);
        }
        return names;
    }

    // Changes `values` in place. A model or parameter without an entry returns early with its
    // values untouched, so this can be called for parameters that `changedParameters` does not
    // list.
    void change(const fs::path& model, const std::string& parameter, float* values, const std::vector<std::int64_t>& shape,
                MLWeightStorage storedAs) const override {
        if (!ownModel(model)) return;
        const auto found = parameters_.find(model.filename().string());
        if (found == parameters_.end()) return;
        const auto source = found->second.find(parameter);
        if (source == found->second.end()) return;
        // The tensor borrows the caller's buffer and does not copy it, which is how the merged
        // numbers reach the caller.
        at::Tensor value = at::from_blob(values, shape, at::kFloat);
        std::int64_t count = 1;
        // Only the element count is compared, because a program may shape a parameter differently
        // from the checkpoint: [320, 768, 1, 1] and [320, 768] both hold 245760 values.
        for (const auto d : source->second.rowsShape) count *= d;
        if (count != value.numel()) {
            throw LoRAError(LoRAError::Kind::needsImport, "The weight " + parameter + " of " + model.string() +
                                                   " is not the checkpoint's; import the model again to use LoRAs");
        }
        // `view` shares the memory of `value`, so what is added to `rows` lands in `values`; a
        // copy here would lose the change.
        at::Tensor rows = value.view(source->second.rowsShape);
        // The buffer stays in 32-bit floats whatever this type is; it tells the plan which type
        // the result has to fit.
        const at::ScalarType type = storedAs == MLWeightStorage::float16    ? at::kHalf
                                    : storedAs == MLWeightStorage::bfloat16 ? at::kBFloat16
                                                                            : at::kFloat;
        plan_.addTo(source->second.weight, source->second.firstRow, rows, type);
    }

private:
    // The rows of a checkpoint weight that one program parameter holds; `rowsShape` is the
    // weight's shape with its first extent replaced by the row count.
    struct Source {
        std::string weight;
        std::int64_t firstRow;
        std::vector<std::int64_t> rowsShape;
    };

    // Drops a trailing separator, since "models/sd/" has no filename and would not equal the
    // parent path "models/sd" that `ownModel` compares. The work is on the text alone: a relative
    // and an absolute path to one folder stay different.
    static fs::path normalFolder(const fs::path& folder) {
        const fs::path normal = folder.lexically_normal();
        return normal.has_filename() ? normal : normal.parent_path();
    }
    bool ownModel(const fs::path& model) const { return normalFolder(model).parent_path() == folder_; }

    fs::path folder_;
    adapters::MergePlan plan_;
    // By the model's folder name, then the parameter's name; it holds just the parameters whose
    // weight the plan changes.
    std::map<std::string, std::map<std::string, Source>> parameters_;
    std::map<std::string, std::string> identities_;
};

}  // namespace

// Returns null when there are no LoRAs, so the result must be tested before use. Otherwise the
// descriptions and LoRAs are read here, and their errors are thrown from this call.
std::shared_ptr<const MLWeightChanges> loraWeightChanges(const fs::path& modelFolder, const std::vector<LoRA>& loras) {
    if (loras.empty()) return nullptr;
    return std::make_shared<const LoRAWeightChanges>(modelFolder, loras);
}

LoRASummary inspectLoRA(const fs::path& file) { return adapters::LoRAFile(file).summary(); }

}  // namespace StableDiffusion

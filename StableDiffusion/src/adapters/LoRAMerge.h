#pragma once

// LoRAs matched to a model's weights, and their changes merged into them. The model's weights are
// named as the original single-file layout names them (the importer's names for every layout);
// LoRA modules name them in the multi-folder layout's paths or the original's, dotted or with `_`
// for `.`, and this resolves both. The same plan serves an import (baking the changes into the
// written weights) and a load (merging them as each weight loads).

#include "adapters/LoRAFile.h"

#include <ATen/ATen.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace StableDiffusion::adapters {

// The weight a module changes: a checkpoint weight, or rows of one (a query, key or value
// projection that the checkpoint keeps fused with the others).
struct WeightTarget {
    std::string name;
    std::int64_t firstRow = 0;
    std::vector<std::int64_t> shape;  // of the rows changed
};

// The weights of one model LoRA modules can name.
class TargetNames {
public:
    // `shapes`: every weight of the checkpoint, by its original-layout name.
    TargetNames(Family family, const std::map<std::string, std::vector<std::int64_t>>& shapes);

    Family family() const { return family_; }
    std::optional<WeightTarget> find(const AdapterModule& module) const;
    // Whether the module changes a text encoder layer past the model's last: SD 2.x's encoder
    // runs all but OpenCLIP's last layer, which LoRAs trained on the whole encoder still name.
    bool beyondLastTextLayer(const AdapterModule& module) const;

private:
    Family family_;
    int perLevel_ = 2;
    std::set<int> upLevelsWithAttention_;
    // By component: the dotted module path (without the model's prefix) and the same with `_`.
    std::map<Component, std::map<std::string, WeightTarget>> dotted_;
    std::map<Component, std::map<std::string, std::string>> flat_;
    std::map<Component, int> textLayers_;
};

class MergePlan {
public:
    MergePlan() = default;
    // Reads each LoRA and matches every module of it; a LoRA for another family, a module the
    // model lacks or of another shape is refused (LoRAError). `modelName` is what messages call
    // the model ("Stable Diffusion 1.x").
    MergePlan(const std::vector<LoRA>& loras, const TargetNames& targets);

    bool empty() const { return byName_.empty(); }
    bool changes(const std::string& name) const { return byName_.count(name) != 0; }
    const std::vector<LoRA>& loras() const { return loras_; }
    // The positions in `loras()` of those that change the weight `name`.
    std::set<std::size_t> lorasChanging(const std::string& name) const;

    // Adds, in 32-bit floats, every change to rows [firstRow, firstRow + value.size(0)) of the
    // weight `name`; `value` has the shape the checkpoint gives those rows. The merged weight is
    // stored as the weight is without LoRAs (`storedAs`), baked in at import and merged at load
    // alike, so both give the same weights: a result that does not hold in that type (past its
    // range, or not finite) throws LoRAError naming the LoRA and its module. So does a LoRA file
    // that shrank since it was opened (what was read past its end read as zeros).
    void addTo(const std::string& name, std::int64_t firstRow, at::Tensor& value, at::ScalarType storedAs) const;
    // The same text for the same LoRAs as files hold them now: their paths, weights, sizes and
    // modification times, of those at `indices` in `loras()`.
    std::string identity(const std::set<std::size_t>& indices) const;

private:
    struct Change {
        const AdapterModule* module;
        std::size_t lora;
        double weight;
        WeightTarget target;
    };
    std::vector<LoRA> loras_;
    std::vector<std::unique_ptr<LoRAFile>> files_;
    std::map<std::string, std::vector<Change>> byName_;
};

// The family of an imported model, from the architecture its ImportedModel.json names.
std::optional<Family> familyNamed(const std::string& architecture);

}  // namespace StableDiffusion::adapters

#pragma once

// The weights of one checkpoint, under the names of the original single-file key layout
// ("model.diffusion_model.…", "first_stage_model.…", "cond_stage_model.…") wherever they are
// stored: a multi-folder layout's files are read under the same names, so one graph writer per
// model serves both layouts.

#include "weights/SafeTensors.h"
#include "import/ScriptProgram.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace StableDiffusion::adapters {
class MergePlan;
}

namespace StableDiffusion::import {

class CheckpointWeights {
public:
    // Maps a file's own name of a weight to its name in the original layout; nullopt drops it.
    using Renaming = std::function<std::optional<std::string>(const std::string&)>;

    // Takes the file's floating-point weights under the names `rename` gives them.
    void add(std::unique_ptr<weights::SafeTensorsFile> file, const Renaming& rename);

    // Whether the checkpoint holds the weight; one it holds in a type the import cannot read
    // (F64, integers, booleans, 8-bit floats) is refused with its name and type, never taken as absent.
    bool has(const std::string& name) const;
    // The weight `name`; a missing one is a partial checkpoint, said with the name.
    const weights::SafeTensor& entry(const std::string& name) const;
    const weights::SafeTensorsFile& fileOf(const std::string& name) const;
    // Refuses a weight holding NaN or infinity, naming it; every weight a graph takes passes here.
    void requireFinite(const std::string& name) const;
    const std::vector<std::int64_t>& shape(const std::string& name) const { return entry(name).shape; }
    // Every name that starts with `prefix`.
    std::vector<std::string> namesStartingWith(std::string_view prefix) const;
    // One more than the largest N of "<prefix>N." among the names; 0 when there is none.
    int countIndexed(std::string_view prefix) const;
    std::size_t size() const { return byName_.size(); }
    // Throws SafeTensorsError when a file changed (shrank) since it was opened.
    void checkWhole() const;
    const std::vector<std::unique_ptr<weights::SafeTensorsFile>>& files() const { return files_; }

private:
    struct Located {
        const weights::SafeTensorsFile* file;
        const weights::SafeTensor* tensor;
    };
    std::vector<std::unique_ptr<weights::SafeTensorsFile>> files_;
    std::map<std::string, Located, std::less<>> byName_;
    std::map<std::string, std::string, std::less<>> unreadableTypes_;  // name -> dtype
    mutable std::set<std::string, std::less<>> checkedFinite_;
};

// A model's TorchScript program over checkpoint weights. Weights are registered as they are
// stored, over the mapped file (16-bit ones are not copied); 32-bit ones become 16-bit unless they
// are to stay 32-bit or do not fit. In a dry run nothing is made: the keys and shapes are checked
// and the bytes counted, which is what an inspection needs.
class GraphBuilder {
public:
    GraphBuilder(const CheckpointWeights& weights, bool keepFloat32, bool dryRun);

    // The expression reading the weight `name`, optionally viewed with another shape of the same
    // element count (a 1x1 convolution's kernel as a matrix).
    std::string w(const std::string& name, std::optional<std::vector<std::int64_t>> viewAs = std::nullopt);
    // Rows [first, first + count) of the weight `name` (the parts of a fused projection).
    std::string rows(const std::string& name, std::int64_t first, std::int64_t count);

    void line(const std::string& code) { program_.statement(code); }
    const CheckpointWeights& weights() const { return weights_; }
    // Called before each weight is taken: a cancel point while a large graph is stated.
    void onEachWeight(std::function<void()> call) { onEachWeight_ = std::move(call); }
    ScriptProgram& program() { return program_; }
    std::uint64_t storedBytes() const { return storedBytes_; }
    std::string storedPrecision() const;

    // Called with each block of bytes written: gives the file pages of a weight back once its
    // bytes are on their way to the disk.
    void releaseWritten(const void* data, std::size_t size) const;

    // LoRAs to bake into the weights they change: merged in 32-bit floats and stored in the type
    // the weight would be stored in without them.
    void bake(const adapters::MergePlan* merges) { merges_ = merges; }

    // Which checkpoint weight each parameter of the program holds: rows [firstRow, firstRow +
    // rows) of `weight`, whatever view of them the program keeps.
    struct ParameterSource {
        std::string parameter;
        std::string weight;
        std::int64_t firstRow;
        std::int64_t rows;
    };
    const std::vector<ParameterSource>& parameterSources() const { return sources_; }

private:
    at::Tensor mapped(const std::string& name) const;
    // The type a weight is stored in: 32-bit floats become 16-bit unless kept or too large for it.
    at::ScalarType storedType(const at::Tensor& value) const;
    std::string store(const std::string& hint, const at::Tensor& value);
    // Rows [first, first + count) of `name` with the LoRAs' changes, stored.
    std::string storeMerged(const std::string& name, const std::string& hint, std::int64_t first, std::int64_t count,
                            std::optional<std::vector<std::int64_t>> viewAs = std::nullopt);
    void count(const weights::SafeTensor& tensor, std::int64_t elements);
    void record(const std::string& expression, const std::string& name, std::int64_t first, std::int64_t count);

    const CheckpointWeights& weights_;
    std::function<void()> onEachWeight_;
    bool keepFloat32_;
    bool dryRun_;
    ScriptProgram program_;
    std::uint64_t storedBytes_ = 0;
    std::map<weights::SafeTensorsDType, std::uint64_t> storedByType_;
    mutable std::unordered_map<std::string, at::Tensor> mappedByName_;
    std::unordered_map<const void*, std::pair<const weights::SafeTensorsFile*, const weights::SafeTensor*>> mappedStorage_;
    const adapters::MergePlan* merges_ = nullptr;
    std::vector<ParameterSource> sources_;
};

// The element count of `shape`, checked against overflow.
std::int64_t elementCount(const std::vector<std::int64_t>& shape);

}  // namespace StableDiffusion::import

#pragma once

// What a loaded model holds, shared by the files that load it, run it and decide its precision.

#include <StableDiffusion/MLModel.h>

#include "EightBitProducts.h"
#include "HeldProducts.h"
#include "MixedPrecision.h"
#include "ModelBackend.h"

#include <c10/core/InferenceMode.h>
#include <nlohmann/json.hpp>
#include <torch/csrc/jit/api/function_impl.h>
#include <torch/csrc/jit/runtime/graph_executor.h>
#include <torch/script.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace StableDiffusion {

// A loaded model, and the CPU path's backend: where another backend computes (`device`), only
// its location, configuration and description are used here.
struct MLModel::Impl final : runtime::ModelBackend {
    std::filesystem::path location;
    MLModelConfiguration configuration;
    MLModelDescription description;
    // The backend computing in this model's place (a GPU); none on the CPU path.
    std::unique_ptr<runtime::ModelBackend> device;

    std::string deviceName() const override { return "CPU"; }
    MLModelPrecision predictionPrecision() const override { return precision; }
    MLFeatureProvider predict(const MLFeatureProvider& input, bool decidingOwnSize,
                              const MLPredictionOptions& options) const override;
    mutable torch::jit::Module module;
    // The program writes into tensors in place: each call hands it copies of its inputs.
    bool writesInPlace = false;
    mutable MLModelPrecision precision = MLModelPrecision::float32;
    // Mixed precision still has to show on a first call that it stays within the error bound.
    // While it does, the weights stay as stored; the first decision, at whatever shape, sets the
    // precision they are held in from then on (`precision`).
    mutable bool precisionOnTrial = false;
    // Whether the compute units allow mixed precision at all.
    bool mixedAllowed = false;
    // The byte products a model in 32-bit floats may run its large layers on (none where the
    // configuration or the CPU does not allow 8 bits, or the model may run in mixed precision).
    runtime::eightbit::ByteProducts eightBitProducts = runtime::eightbit::ByteProducts::none;
    // Which layers run in 8 bits is still to be decided, at the first exercising call.
    mutable bool eightBitOnTrial = false;
    // What the model's last call added to the large buffers at its peak (unknown: the most).
    mutable std::atomic<std::size_t> lastCallGrowth{std::numeric_limits<std::size_t>::max()};
    // The precision each shape of work runs in, as decided (see shapeOfCall; "" is the declared
    // shape). A shape not here is checked at its first exercising call.
    mutable std::map<std::string, MLModelPrecision> shapePrecisions;
    // The model's files as the precision record knows them; none when they could not be read.
    std::optional<nlohmann::json> identity;
    std::string verdictKey;
    // The kernel shapes this model can compute with, against which a record's are checked; none
    // where mixed precision is not allowed.
    std::shared_ptr<const runtime::ModelKernelShapes> kernelShapes;

    // While mixed precision is on trial over weights kept at 16 bits: the forward graph widening
    // them where they are read, for the float32 reference call.
    mutable std::unique_ptr<torch::jit::GraphFunction> widenedForward;
    // Once weights are held in bfloat16: the forward graph widening those not held for the
    // kernels where they are read, for the float32 reference of a new shape's check.
    mutable std::unique_ptr<torch::jit::GraphFunction> widenedHeldForward;

    void prepareForward();
    void prepareExecutionPlan() const;
    // `stoppable`: at load, where a cancel may stop it between weights.
    void holdWeights(bool stoppable = false) const;
    // At load, after packing: the layers the record names in 8 bits given their 8-bit form (their
    // panels let go one by one), or, without a usable record, the decision left to the first
    // exercising call. Returns how many weights changed.
    std::size_t holdEightBitLayers(const std::function<void()>& betweenWeights) const;
    // A call of a model in 32-bit floats whose 8-bit layers are still to be decided: the call
    // that decides them, once it exercises the model.
    MLFeatureProvider runDecidingEightBit(const std::vector<c10::IValue>& arguments) const;
    // Returns the precision the model runs in from now on at `shape`.
    // `kernels`: the shapes of the kernels the mixed-precision call computed with.
    MLModelPrecision settle(const std::string& shape, MLModelPrecision decided, const std::string& reason,
                            bool lasting, std::vector<std::string> kernels = {}) const;
    // What is known of `shape`'s precision: decided in this model, in this process or on disk.
    std::optional<MLModelPrecision> knownPrecision(const std::string& shape) const;
    // The call in 32-bit floats, however the weights are held now.
    MLFeatureProvider runInFloat32(const std::vector<c10::IValue>& arguments) const;
    // A call where mixed precision is allowed: in the precision decided for its shape, or as the
    // check that decides it (see MLModel::predictionDecidingOwnSize for `decidingOwnSize`).
    MLFeatureProvider runDecidingPrecision(const std::vector<c10::IValue>& arguments, bool decidingOwnSize) const;

    // Runs the module's forward, or `through` (a graph over the same module) when given.
    MLFeatureProvider run(const std::vector<c10::IValue>& arguments, MLModelPrecision in,
                          torch::jit::GraphFunction* through = nullptr) const;
    MLFeatureProvider features(const c10::IValue& result) const;
    std::optional<std::string> mixedPrecisionFault(const MLFeatureProvider& mixed, const MLFeatureProvider& reference) const;
};

// What a model's call runs under, in precision `in`; the execution plan made at load is made
// under the same, as the executor keeps one per state. The graph runs as loaded (inlined,
// attention sliced): the executor's profiling run and the optimisation after it would otherwise
// fall on the first two calls of every process, and on CPU they fuse nothing that pays for them.
struct CallSettings {
    explicit CallSettings(MLModelPrecision in) {
        if (in == MLModelPrecision::bfloat16Mixed) mixed.emplace();
    }
    c10::InferenceMode inference;
    torch::jit::GraphOptimizerEnabledGuard plainGraph{false};
    std::optional<runtime::MixedPrecisionScope> mixed;
};

// Once, before the first model loads: the process's thread pool, allocator and autocast mode.
void ensureRuntimeSetUp();

// Gives back the team of worker threads the calling thread's parallel work kept: a thread that
// only loads models does not leave its team to outnumber the processors.
void releaseThreadWorkers() noexcept;

namespace runtime {

// Lends the multi-array's storage to a tensor; the tensor keeps the storage alive.
at::Tensor tensorSharing(const MLMultiArray& array);

// A call's inputs as tensors of their declared types, in declared order; MLModelError where one
// is missing or of another shape.
std::vector<c10::IValue> callArguments(const MLModelDescription& description, const std::filesystem::path& model,
                                       const MLFeatureProvider& input, const MLPredictionOptions& options);
// A program's result as the declared outputs.
MLFeatureProvider outputFeatures(const MLModelDescription& description, const std::filesystem::path& model,
                                 const c10::IValue& result);

// Merges the changes into the module's weights, each at the precision it is stored in.
void changeWeights(torch::jit::Module& module, const std::filesystem::path& folder, const MLWeightChanges& changes);

}  // namespace runtime

}  // namespace StableDiffusion

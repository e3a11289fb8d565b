// Compiled model folders run as TorchScript programs. This file and its siblings in this folder
// are the only code of the library that sees the tensor runtime.

#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/PrecisionCheck.h>

#include "AttentionSlicing.h"
#include "BandedConvolution.h"
#include "CancelPoints.h"
#include "ControlResiduals.h"
#include "ErrorCause.h"
#include "GatedActivation.h"
#include "HeldProducts.h"
#include "LargeBufferAllocator.h"
#include "MixedPrecision.h"
#include "NormalisedActivation.h"
#include "PrecisionRecord.h"
#include "ProgramChecks.h"
#include "ProgramOperations.h"
#include "StoredFile.h"

#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <nlohmann/json.hpp>
#include <torch/csrc/jit/api/function_impl.h>
#include <torch/csrc/jit/passes/autocast.h>
#include <torch/csrc/jit/passes/inliner.h>
#include <torch/csrc/jit/runtime/graph_executor.h>
#include <torch/script.h>

#include <caffe2/serialize/read_adapter_interface.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <omp.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace StableDiffusion {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Runtime set-up, once per process

namespace {

// Physical cores among the CPUs this process may run on, counted from distinct (package, core)
// pairs; logical CPUs of one core share its arithmetic units, so more threads than cores only
// adds contention.
int physicalCoreCount() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const bool haveMask = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    const int logical = haveMask ? CPU_COUNT(&allowed) : static_cast<int>(std::thread::hardware_concurrency());

    std::ifstream cpuinfo("/proc/cpuinfo");
    std::set<std::pair<std::string, std::string>> cores;
    std::string line, package = "0";
    int processor = -1;
    auto usable = [&] { return !haveMask || (processor >= 0 && processor < CPU_SETSIZE && CPU_ISSET(processor, &allowed)); };
    while (std::getline(cpuinfo, line)) {
        auto value = [&] { auto colon = line.find(':'); return colon == std::string::npos ? std::string() : line.substr(colon + 1); };
        if (line.rfind("processor", 0) == 0) processor = std::atoi(value().c_str());
        else if (line.rfind("physical id", 0) == 0) package = value();
        else if (line.rfind("core id", 0) == 0 && usable()) cores.emplace(package, value());
    }
    const int count = cores.empty() ? logical : std::min(logical, static_cast<int>(cores.size()));
    return std::max(1, count);
}

int explicitThreadCount() {
    const char* value = std::getenv("OMP_NUM_THREADS");
    if (!value) return 0;
    const int n = std::atoi(value);
    return n > 0 ? n : 0;
}

}  // namespace

int runtimeThreadCount() {
    static const int count = explicitThreadCount() ? explicitThreadCount() : physicalCoreCount();
    return count;
}

// Once, before the first model loads: one thread pool size for the process (physical cores
// unless OMP_NUM_THREADS says otherwise, which the runtime then reads itself), the large-buffer
// allocator, and casting to reduced precision at dispatch only (the script executor would
// otherwise bake the autocast state it first sees into the optimised graph it keeps).
void ensureRuntimeSetUp() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!explicitThreadCount()) at::set_num_threads(runtimeThreadCount());
#if !defined(__SANITIZE_ADDRESS__)
        // (An address-sanitised build keeps every tensor on the checked heap.)
        runtime::useLargeBufferAllocator(true);
#endif
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
        // What stays under the large-buffer size comes from glibc's heap. Left to itself, glibc
        // maps such buffers afresh while its threshold is still learning and gives the top of the
        // heap back as soon as a few megabytes are free there, so every call faulted in some
        // 60 MB of pages again (16 000 to 30 000 faults, 5 to 10 % of an SD 1.5 step). A fixed
        // threshold and a trim that waits for more keep the calls' small buffers resident
        // between calls; releaseUnusedRuntimeMemory still hands everything back when a model goes
        // or another model's stage begins.
        mallopt(M_MMAP_THRESHOLD, static_cast<int>(runtime::largeBufferThreshold));
        mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
        torch::jit::setAutocastMode(false);
    });
}

// Each thread that has run parallel work keeps a team of worker threads for the next. Once the
// threads of the process's teams outnumber its processors, the runtime's workers stop spinning
// between parallel regions and sleep at once, so every region waits for them to wake: a model's
// calls on the thread that runs them took a sixth longer, a small classifier's four times as
// long. A thread that only loaded models (often one that lives on, such as an application's
// main thread) therefore gives its team back; should it call a model later, it makes a new one
// then, in about a millisecond.
namespace {
void releaseThreadWorkers() noexcept { (void)omp_pause_resource_all(omp_pause_soft); }
}  // namespace

void allowModelOperation(std::string_view qualifiedName) { runtime::allowOperation(qualifiedName); }

void releaseUnusedRuntimeMemory() noexcept {
    runtime::releaseCachedLargeBuffers();
    // glibc keeps freed memory in its heap; hand it back so the next model loaded under reduced
    // memory does not stack on top of it.
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// ---------------------------------------------------------------------------------------------
// Descriptions

namespace {

[[noreturn]] void invalidDescription(const fs::path& file, const std::string& why) {
    throw MLModelError(MLModelError::Kind::descriptionInvalid, file.string(),
                       "Model description " + file.string() + " is invalid: " + why);
}

std::vector<MLFeatureDescription> readFeatures(const nlohmann::json& root, const char* key, const fs::path& file) {
    if (!root.contains(key) || !root[key].is_array()) invalidDescription(file, std::string("\"") + key + "\" must be a list");
    std::vector<MLFeatureDescription> features;
    std::set<std::string> names;
    for (const auto& entry : root[key]) {
        if (!entry.is_object()) invalidDescription(file, std::string("an entry of \"") + key + "\" is not an object");
        const auto name = entry.find("name");
        const auto type = entry.find("dataType");
        const auto shape = entry.find("shape");
        if (name == entry.end() || !name->is_string() || name->get<std::string>().empty()) {
            invalidDescription(file, std::string("an entry of \"") + key + "\" has no name");
        }
        MLFeatureDescription feature;
        feature.name = name->get<std::string>();
        if (!names.insert(feature.name).second) invalidDescription(file, "feature \"" + feature.name + "\" is declared twice");
        if (type == entry.end() || !type->is_string() || !dataTypeNamed(type->get<std::string>())) {
            invalidDescription(file, "feature \"" + feature.name + "\" has no known dataType");
        }
        feature.dataType = *dataTypeNamed(type->get<std::string>());
        if (shape == entry.end() || !shape->is_array()) invalidDescription(file, "feature \"" + feature.name + "\" has no shape");
        for (const auto& d : *shape) {
            if (!d.is_number_integer() || d.get<std::int64_t>() < 0 || d.get<std::int64_t>() > INT32_MAX) {
                invalidDescription(file, "feature \"" + feature.name + "\" has a dimension that is not a non-negative integer");
            }
            feature.shape.push_back(d.get<int>());
        }
        if (const auto axis = entry.find("repeatingAxis"); axis != entry.end()) {
            if (!axis->is_number_integer() || axis->get<std::int64_t>() < 0 ||
                axis->get<std::int64_t>() >= static_cast<std::int64_t>(feature.shape.size()) ||
                feature.shape[axis->get<std::size_t>()] == 0) {
                invalidDescription(file, "feature \"" + feature.name + "\" has a repeating axis outside its shape");
            }
            feature.repeatingAxis = axis->get<int>();
        }
        features.push_back(std::move(feature));
    }
    return features;
}

}  // namespace

MLModelDescription readModelDescription(const fs::path& file) {
    // Descriptions list a few features; anything near this size is not one.
    constexpr std::uint64_t maximumDescriptionSize = 4 * 1024 * 1024;
    std::string text;
    try {
        text = readRegularFile(file, maximumDescriptionSize);
    } catch (const StoredFileError& e) {
        invalidDescription(file, std::string("the file cannot be read: ") + e.what());
    }
    if (jsonNestedDeeperThan(text)) {
        invalidDescription(file, "nested deeper than " + std::to_string(maximumStoredJsonDepth) + " levels");
    }
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        invalidDescription(file, e.what());
    }
    if (!root.is_object()) invalidDescription(file, "the top level is not an object");
    MLModelDescription description;
    description.inputs = readFeatures(root, "inputs", file);
    description.outputs = readFeatures(root, "outputs", file);
    if (const auto residuals = root.find("residuals"); residuals != root.end()) {
        const auto skips = residuals->is_object() ? residuals->find("skips") : residuals->end();
        const auto middle = residuals->is_object() ? residuals->find("middle") : residuals->end();
        if (skips == residuals->end() || !skips->is_array() || middle == residuals->end() || !middle->is_string()) {
            invalidDescription(file, "\"residuals\" must name the skips' and the middle's inputs");
        }
        std::vector<std::string> names;
        for (const auto& skip : *skips) {
            if (!skip.is_string()) invalidDescription(file, "\"residuals\" must name the skips' and the middle's inputs");
            names.push_back(skip.get<std::string>());
        }
        names.push_back(middle->get<std::string>());
        // The program's own inputs come first; the residuals follow in the order they are added.
        if (names.size() > description.inputs.size()) invalidDescription(file, "\"residuals\" names more inputs than it declares");
        const std::size_t first = description.inputs.size() - names.size();
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (description.inputs[first + i].name != names[i]) {
                invalidDescription(file, "the residual \"" + names[i] + "\" is not declared in its place among the last inputs");
            }
        }
        description.middleResidual = names.back();
        names.pop_back();
        description.skipResiduals = std::move(names);
    }
    return description;
}

// ---------------------------------------------------------------------------------------------
// Tensors <-> multi-arrays

namespace {

c10::ScalarType scalarTypeOf(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16: return c10::kHalf;
        case MLMultiArrayDataType::float32: return c10::kFloat;
        case MLMultiArrayDataType::float64: return c10::kDouble;
        case MLMultiArrayDataType::int32: return c10::kInt;
    }
    return c10::kFloat;
}

std::vector<std::int64_t> sizesOf(const Shape& shape) { return {shape.begin(), shape.end()}; }

// Lends the multi-array's storage to a tensor; the tensor keeps the storage alive.
at::Tensor tensorSharing(const MLMultiArray& array) {
    auto owner = array.storageOwner();
    return torch::from_blob(const_cast<void*>(array.data()), sizesOf(array.shape()),
                            [owner](void*) mutable { owner.reset(); },
                            torch::TensorOptions().dtype(scalarTypeOf(array.dataType())));
}

// An input as the declared type: shared when it already is, converted otherwise.
at::Tensor inputTensor(const MLMultiArray& array, const MLFeatureDescription& declared, const fs::path& model) {
    if (!declared.accepts(array.shape())) {
        throw MLModelError(MLModelError::Kind::inputShape, declared.name,
                           "Input \"" + declared.name + "\" of " + model.filename().string() + " has shape " +
                               describeShape(array.shape()) + ", expected " + describeShape(declared.shape) +
                               (declared.hasImagePlane() ? " with any height and width" : ""));
    }
    if (array.dataType() == declared.dataType) return tensorSharing(array);
    return tensorSharing(MLMultiArray::concatenating({array}, 0, declared.dataType));
}

MLMultiArray outputArray(at::Tensor tensor, const MLFeatureDescription& declared, const fs::path& model) {
    if (tensor.is_complex() || tensor.is_quantized()) {
        throw MLModelError(MLModelError::Kind::outputInvalid, declared.name,
                           "Output \"" + declared.name + "\" of " + model.filename().string() + " is not a real tensor");
    }
    // Booleans and any other numeric type become the declared type.
    tensor = tensor.to(scalarTypeOf(declared.dataType)).contiguous();
    Shape shape;
    for (auto d : tensor.sizes()) {
        if (d > INT32_MAX) {
            throw MLModelError(MLModelError::Kind::outputInvalid, declared.name,
                               "Output \"" + declared.name + "\" of " + model.filename().string() + " is too large");
        }
        shape.push_back(static_cast<int>(d));
    }
    auto holder = std::make_shared<at::Tensor>(tensor);
    return MLMultiArray(std::shared_ptr<void>(holder, holder->data_ptr()), holder->data_ptr(), std::move(shape),
                        declared.dataType);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Models

// What this process has learnt about running each model in mixed precision (by folder and the
// identity of its files), so that a model dropped and loaded again under reduced memory is judged
// once and reported once, and which folders could not keep the decision.
class PrecisionVerdicts {
public:
    std::optional<MLModelPrecision> find(const std::string& model) {
        std::lock_guard lock(mutex_);
        auto it = verdicts_.find(model);
        if (it == verdicts_.end()) return std::nullopt;
        return it->second;
    }

    // Records the verdict; true for the first verdict on this model.
    bool record(const std::string& model, MLModelPrecision precision) {
        std::lock_guard lock(mutex_);
        return verdicts_.emplace(model, precision).second;
    }

    // True the first time a folder is found unable to keep its record.
    bool recordUnwritable(const fs::path& folder) {
        std::lock_guard lock(mutex_);
        return unwritable_.insert(folder.string()).second;
    }

    void forget() {
        std::lock_guard lock(mutex_);
        verdicts_.clear();
        unwritable_.clear();
    }

    static PrecisionVerdicts& shared() {
        static PrecisionVerdicts verdicts;
        return verdicts;
    }

private:
    std::mutex mutex_;
    std::map<std::string, MLModelPrecision> verdicts_;
    std::set<std::string> unwritable_;
};

void runtime::forgetPrecisionVerdicts() { PrecisionVerdicts::shared().forget(); }

// A call that adds less than this to the large buffers needs too little to start a stage.
constexpr std::size_t lightCallGrowth = std::size_t(64) << 20;

// Keeps what a call added to the large buffers at its peak, once it has returned.
class CallGrowthMeasure {
public:
    explicit CallGrowthMeasure(std::atomic<std::size_t>& growth) : growth_(growth), mark_(runtime::markCallGrowth()) {}
    ~CallGrowthMeasure() {
        if (std::uncaught_exceptions() > exceptions_) return;
        growth_.store(runtime::callGrowth(mark_).value_or(std::numeric_limits<std::size_t>::max()));
    }
    CallGrowthMeasure(const CallGrowthMeasure&) = delete;
    CallGrowthMeasure& operator=(const CallGrowthMeasure&) = delete;

private:
    std::atomic<std::size_t>& growth_;
    runtime::CallGrowthMark mark_;
    int exceptions_ = std::uncaught_exceptions();
};

// The large buffers kept after a call serve the next calls of the same models, and a generation
// alternates at most two (a UNet and the ControlNet feeding it). A call of any other model starts
// a new stage, which reuses none of them: the cache is handed back first, so a stage never
// carries the buffers of the one before it.
class RecentModels {
public:
    // True when `model` is neither of the last two models called.
    bool enter(const void* model) {
        std::lock_guard lock(mutex_);
        if (model == recent_[0]) return false;
        const bool known = model == recent_[1];
        recent_[1] = recent_[0];
        recent_[0] = model;
        return !known;
    }

    static RecentModels& shared() {
        static RecentModels models;
        return models;
    }

private:
    std::mutex mutex_;
    const void* recent_[2] = {nullptr, nullptr};
};

struct MLModel::Impl {
    fs::path location;
    MLModelConfiguration configuration;
    MLModelDescription description;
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
    // Returns the precision the model runs in from now on at `shape`.
    // `kernels`: the shapes of the kernels the mixed-precision call computed with.
    MLModelPrecision settle(const std::string& shape, MLModelPrecision decided, const std::string& reason,
                            bool lasting, std::vector<std::string> kernels = {}) const;
    // What is known of `shape`'s precision: decided in this model, in this process or on disk.
    std::optional<MLModelPrecision> knownPrecision(const std::string& shape) const;
    // The call in 32-bit floats, however the weights are held now.
    MLFeatureProvider runInFloat32(const std::vector<c10::IValue>& arguments) const;

    // Runs the module's forward, or `through` (a graph over the same module) when given.
    MLFeatureProvider run(const std::vector<c10::IValue>& arguments, MLModelPrecision in,
                          torch::jit::GraphFunction* through = nullptr) const;
    MLFeatureProvider features(const c10::IValue& result) const;
    std::optional<std::string> mixedPrecisionFault(const MLFeatureProvider& mixed, const MLFeatureProvider& reference) const;
};

MLModel::MLModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MLModel::~MLModel() {
    // A model dropped by its holder or released with its pipeline gives its memory back at once,
    // rather than leaving its weights in the buffer cache.
    impl_.reset();
    releaseUnusedRuntimeMemory();
}

std::unique_ptr<MLModel> MLModel::load(const fs::path& folder, const MLModelConfiguration& configuration) {
    return load(folder, configuration, configuration.weightChanges ? configuration.weightChanges->get() : nullptr);
}

namespace {

// Each changed weight is widened alone, changed, and written back over itself at the precision
// it is stored in, so no second copy of the model is ever made; one held in 32 bits is changed
// in place.
void changeWeights(torch::jit::Module& module, const fs::path& folder, const MLWeightChanges& changes) {
    at::NoGradGuard noGradients;
    for (const auto& name : changes.changedParameters(folder)) {
        if (!module.hasattr(name)) continue;
        const c10::IValue attribute = module.attr(name);
        if (!attribute.isTensor()) continue;
        at::Tensor stored = attribute.toTensor();
        if (!stored.is_floating_point()) continue;
        const std::vector<std::int64_t> shape(stored.sizes().begin(), stored.sizes().end());
        // A weight held in 32 bits already is changed where it lies.
        if (stored.scalar_type() == at::kFloat && stored.is_contiguous()) {
            changes.change(folder, name, stored.data_ptr<float>(), shape, MLWeightStorage::float32);
            continue;
        }
        const MLWeightStorage storedAs = stored.scalar_type() == at::kHalf       ? MLWeightStorage::float16
                                         : stored.scalar_type() == at::kBFloat16 ? MLWeightStorage::bfloat16
                                                                                 : MLWeightStorage::float32;
        at::Tensor widened = stored.to(at::TensorOptions().dtype(at::kFloat), false, /*copy=*/true).contiguous();
        changes.change(folder, name, widened.data_ptr<float>(), shape, storedAs);
        stored.copy_(widened);
    }
}

}  // namespace

std::unique_ptr<MLModel> MLModel::load(const fs::path& folder, const MLModelConfiguration& configuration,
                                       const std::shared_ptr<const MLWeightChanges>& changes) {
    ensureRuntimeSetUp();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        throw MLModelError(MLModelError::Kind::folderMissing, folder.string(),
                           "Compiled model " + folder.string() + " does not exist");
    }
    const fs::path program = folder / "model.pt";
    if (!fs::exists(program, ec)) {
        throw MLModelError(MLModelError::Kind::programMissing, program.string(),
                           "Compiled model " + folder.string() + " has no model.pt; it was built for another runtime");
    }
    // A FIFO or device in its place would block the program reader for ever.
    if (isSpecialFile(program)) {
        throw MLModelError(MLModelError::Kind::programUnreadable, program.string(),
                           "Compiled model " + program.string() + " cannot be read: not a regular file");
    }
    auto impl = std::make_unique<Impl>();
    impl->location = folder;
    impl->configuration = configuration;
    impl->description = readModelDescription(folder / "model.json");
    runtime::takeStopAtCancelPoint();
    if (runtime::threadCancelled()) throw runtime::cancelledLoad(folder);
    auto checked = runtime::readCheckedProgram(folder);
    impl->module = std::move(checked.module);
    impl->writesInPlace = checked.writesInPlace;
    impl->precision = precisionFor(configuration.computeUnits, cpuHasNativeBFloat16());
    impl->mixedAllowed = impl->precision == MLModelPrecision::bfloat16Mixed;
    if (changes) changeWeights(impl->module, folder, *changes);
    // The graph as it runs, before the record is read: what the record names is checked against it.
    impl->prepareForward();
    if (impl->mixedAllowed) {
        std::vector<std::vector<std::int64_t>> inputShapes;
        for (const auto& input : impl->description.inputs) inputShapes.emplace_back(input.shape.begin(), input.shape.end());
        if (auto forward = impl->module.find_method("forward")) {
            impl->kernelShapes = std::make_shared<const runtime::ModelKernelShapes>(impl->module, *forward->graph(), inputShapes);
        }
    }
    if (impl->precision == MLModelPrecision::bfloat16Mixed) {
        impl->identity = runtime::modelIdentity(folder);
        impl->verdictKey = folder.string() + (impl->identity ? "\n" + impl->identity->dump() : std::string());
        const auto verdict = impl->knownPrecision("");
        if (verdict) {
            impl->precision = *verdict;
        } else {
            impl->precisionOnTrial = true;
        }
    }
    // The kernels of the shapes the check computed with are created alongside the weights' load
    // (on one thread, with little memory), so the first call finds them ready.
    std::future<void> kernels;
    if (impl->precision == MLModelPrecision::bfloat16Mixed && !impl->precisionOnTrial && impl->identity &&
        runtime::reordersProductWeights()) {
        try {
            kernels = std::async(std::launch::async, [folder, identity = *impl->identity, shapes = impl->kernelShapes] {
                try {
                    if (const auto recorded = runtime::readPrecisionRecord(folder, identity)) {
                        std::vector<std::string> admitted;
                        for (const auto& line : recorded->kernels) {
                            if (shapes && shapes->admits(line)) admitted.push_back(line);
                        }
                        runtime::prepareKernels(admitted);
                    }
                } catch (const std::exception&) {
                    // The first call creates them.
                }
            });
        } catch (const std::system_error&) {
            // No thread to spare: the first call creates them.
        }
    }
    try {
        impl->holdWeights(/*stoppable=*/true);
    } catch (const std::runtime_error&) {
        if (runtime::takeStopAtCancelPoint()) throw runtime::cancelledLoad(folder);
        throw;
    }
    impl->prepareExecutionPlan();
    releaseThreadWorkers();
    return std::unique_ptr<MLModel>(new MLModel(std::move(impl)));
}

// The interpreter's plan of the forward graph, made as the model loads rather than in its first
// call: for a UNet's graph it takes long enough to show in a first generation. Made for the
// precision calls run in, as the executor keeps one per autocast state; a model on trial makes
// its mixed-precision one when the trial's call runs.
void MLModel::Impl::prepareExecutionPlan() const {
    auto forward = module.find_method("forward");
    if (!forward || precisionOnTrial) return;
    try {
        c10::InferenceMode inference;
        torch::jit::GraphOptimizerEnabledGuard plainGraph(false);
        std::optional<runtime::MixedPrecisionScope> mixed;
        if (precision == MLModelPrecision::bfloat16Mixed) mixed.emplace();
        torch::jit::Stack none;
        torch::jit::toGraphFunction(forward->function()).get_executor().getPlanFor(none);
    } catch (const std::exception&) {
        // The first call makes it then, and says what is wrong.
    }
}

// The forward graph as it runs: called methods inlined (the executor would inline them anyway),
// rows looked up in a table widened as they are (so a 16-bit table stays so), traced
// convolutions as plain ones, attention computed in slices of query rows, each group
// normalisation with the SiLU after it computed a few groups at a time (at image resolution,
// with the convolution after it, in bands of rows), layer and group normalisations that only
// products read written for them, each gated GELU as one operation, 2-D convolutions and linear
// layers of module weights ready for those weights in the kernels' layout (a sum after one made
// as its result is written, the products of one input joined into one, an input several of them
// read rounded once), and a cancel point
// after every convolution and matrix product (last, so that the rewrites before it see the graph
// as traced).
void MLModel::Impl::prepareForward() {
    auto forward = module.find_method("forward");
    if (!forward) return;
    auto graph = forward->graph();
    torch::jit::Inline(*graph);
    if (!description.middleResidual.empty()) {
        try {
            runtime::addControlResiduals(forward->function(), *graph, description.skipResiduals, description.middleResidual);
        } catch (const std::runtime_error& e) {
            throw MLModelError(MLModelError::Kind::programRefused, location.string(),
                               location.filename().string() + " cannot take ControlNet residuals: " + e.what());
        }
    }
    runtime::typeModuleTensors(module, *graph);
    runtime::foldModuleTensorSizes(*graph);
    runtime::widenEmbeddingRows(*graph);
    runtime::rewriteTracedConvolutions(*graph);
    runtime::contiguousRowInputs(*graph);
    runtime::sliceAttention(graph);
    runtime::mergeAttentionHeads(*graph);
    runtime::fuseGroupNormSiLU(*graph);
    // Programs of one input (the autoencoder's halves, upscalers) compute at image resolution.
    if (graph->inputs().size() == 2) runtime::bandImageConvolutions(*graph);
    runtime::lowerLayerNormsForProducts(*graph);
    runtime::lowerGroupNormsForProducts(*graph);
    runtime::fuseGatedGelu(*graph);
    runtime::holdConvolutions(*graph);
    runtime::holdLinearLayers(*graph);
    runtime::fuseResidualSums(*graph);
    runtime::fuseGatedProducts(*graph);
    runtime::joinProductsOfOneInput(module, *graph);
    runtime::keepChannelsLastForRows(*graph);
    runtime::castProductInputsOnce(*graph);
    runtime::insertCancelPoints(*graph);
}

// Weights go from their stored precision to the one they are held in, one tensor at a time, so
// that a 16-bit model never exists at 32 bits: mixed precision computes products and
// convolutions in bfloat16, so their weights are converted once here instead of on every call;
// on trial they stay as stored until the first call has decided; everything else runs in 32-bit
// floats. Convolution weights held in bfloat16 are then reordered into the kernels' layout.
void MLModel::Impl::holdWeights(bool stoppable) const {
    auto forward = module.find_method("forward");
    runtime::ProductWeights products = runtime::ProductWeights::float32;
    if (precisionOnTrial) products = runtime::ProductWeights::asStored;
    else if (precision == MLModelPrecision::bfloat16Mixed) products = runtime::ProductWeights::bfloat16;
    std::size_t changed = 0;
    if (forward) {
        const auto betweenWeights = [stoppable] {
            if (stoppable && runtime::threadCancelled()) runtime::stopAtCancellation();
        };
        changed = runtime::holdWeights(module, *forward->graph(), products, betweenWeights);
        if (products == runtime::ProductWeights::bfloat16) {
            changed += runtime::reorderProductWeights(module, *forward->graph(), betweenWeights);
        }
        widenedForward.reset();
        if (precisionOnTrial) {
            if (auto graph = runtime::widenedWhereRead(module, *forward->graph())) {
                widenedForward = std::make_unique<torch::jit::GraphFunction>("forward", graph, nullptr);
            }
        }
    } else {
        changed = runtime::widenSixteenBitWeights(module);
    }
    if (changed > 0) releaseUnusedRuntimeMemory();
}

// The outcome of the first mixed-precision call: remembered for this process, kept beside the
// model for the next ones unless it came from a passing condition (or said once, when the folder
// cannot keep it), and acted upon.
MLModelPrecision MLModel::Impl::settle(const std::string& shape, MLModelPrecision decided, const std::string& reason,
                                       bool lasting, std::vector<std::string> kernels) const {
    const std::string name = location.filename().string();
    const std::string named = shape.empty() ? name : name + " at " + shape;
    // A refusal another process recorded for this model meanwhile outweighs this acceptance.
    runtime::PrecisionDecision decision{decided, reason, std::move(kernels)};
    if (identity && lasting) {
        if (auto failure = runtime::writePrecisionRecord(location, *identity, decision, shape);
            failure && PrecisionVerdicts::shared().recordUnwritable(location)) {
            std::printf("%s cannot keep its precision decision (%s); it is checked again in every process\n",
                        name.c_str(), failure->c_str());
            std::fflush(stdout);
        }
    }
    shapePrecisions[shape] = decision.precision;
    if (PrecisionVerdicts::shared().record(verdictKey + "\n" + shape, decision.precision) &&
        decision.precision == MLModelPrecision::float32) {
        std::printf("%s runs in float32: %s\n", named.c_str(), decision.reason.c_str());
        std::fflush(stdout);
    }
    // The first decision sets how the weights are held; later shapes run with them as they are.
    if (precisionOnTrial) {
        precisionOnTrial = false;
        precision = decision.precision;
        holdWeights();
    }
    return decision.precision;
}

std::optional<MLModelPrecision> MLModel::Impl::knownPrecision(const std::string& shape) const {
    if (const auto it = shapePrecisions.find(shape); it != shapePrecisions.end()) return it->second;
    auto verdict = PrecisionVerdicts::shared().find(verdictKey + "\n" + shape);
    if (!verdict && identity) {
        auto recorded = runtime::readPrecisionRecord(location, *identity, shape);
        if (recorded && recorded->precision == MLModelPrecision::bfloat16Mixed) {
            // A record naming kernel shapes the model cannot have was not made by a check of it:
            // it is dropped, and the next call checks the model again and writes it anew.
            const auto stray = std::find_if(recorded->kernels.begin(), recorded->kernels.end(), [&](const std::string& line) {
                return !kernelShapes || !kernelShapes->admits(line);
            });
            if (stray != recorded->kernels.end() || recorded->kernelsUnreadable) {
                const std::string line = stray != recorded->kernels.end() ? "\"" + stray->substr(0, 120) + "\"" : "unreadable lines";
                std::printf("%s: the precision record names a kernel shape the model cannot have (%s); the model is checked "
                            "again\n",
                            location.filename().string().c_str(), line.c_str());
                std::fflush(stdout);
                recorded.reset();
            }
        }
        if (recorded) {
            verdict = recorded->precision;
            if (PrecisionVerdicts::shared().record(verdictKey + "\n" + shape, recorded->precision) &&
                recorded->precision == MLModelPrecision::float32) {
                const std::string name = location.filename().string();
                const std::string named = shape.empty() ? name : name + " at " + shape;
                std::printf("%s runs in float32: %s\n", named.c_str(), recorded->reason.c_str());
                std::fflush(stdout);
            }
        }
    }
    if (verdict) shapePrecisions.emplace(shape, *verdict);
    return verdict;
}

MLFeatureProvider MLModel::Impl::runInFloat32(const std::vector<c10::IValue>& arguments) const {
    if (precisionOnTrial || precision == MLModelPrecision::float32) {
        return run(arguments, MLModelPrecision::float32, precisionOnTrial ? widenedForward.get() : nullptr);
    }
    // Weights held in bfloat16 for the kernels are widened call by call; the others where read.
    auto forward = module.find_method("forward");
    if (!widenedHeldForward && forward) {
        if (auto graph = runtime::widenedWhereRead(module, *forward->graph())) {
            widenedHeldForward = std::make_unique<torch::jit::GraphFunction>("forward", graph, nullptr);
        }
    }
    const runtime::WidenedHeldWeights widened;
    return run(arguments, MLModelPrecision::float32, widenedHeldForward.get());
}

const MLModelDescription& MLModel::modelDescription() const { return impl_->description; }
const MLModelConfiguration& MLModel::configuration() const { return impl_->configuration; }
const fs::path& MLModel::location() const { return impl_->location; }
MLModelPrecision MLModel::precision() const { return impl_->precision; }

MLCancellationScope::MLCancellationScope(CancellationToken token)
    : token_(std::move(token)), outer_(runtime::threadCancellation()) {
    runtime::setThreadCancellation(&token_);
}

MLCancellationScope::~MLCancellationScope() { runtime::setThreadCancellation(outer_); }

bool isCancellation(const std::exception& error) {
    const auto* modelError = dynamic_cast<const MLModelError*>(&error);
    return modelError && modelError->kind() == MLModelError::Kind::cancelled;
}

namespace {

std::mutex precisionCheckObserverMutex;
std::shared_ptr<const PrecisionCheckObserver> precisionCheckObserver;

void tellPrecisionCheck(const fs::path& model, PrecisionCheckEvent event) {
    std::shared_ptr<const PrecisionCheckObserver> observer;
    {
        std::lock_guard lock(precisionCheckObserverMutex);
        observer = precisionCheckObserver;
    }
    if (observer && *observer) (*observer)(model, event);
}

// Tells the check's end however the call leaves.
struct PrecisionCheckAnnouncement {
    explicit PrecisionCheckAnnouncement(const fs::path& model) : model(model) {
        tellPrecisionCheck(model, PrecisionCheckEvent::started);
    }
    ~PrecisionCheckAnnouncement() { tellPrecisionCheck(model, PrecisionCheckEvent::ended); }
    const fs::path& model;
};

// The shape of a call's work as precision decisions are kept: the height and width of its first
// image plane ("96x64"), or "" when they are the declared ones (or the model takes no plane).
std::string shapeOfCall(const MLModelDescription& description, const std::vector<c10::IValue>& arguments) {
    for (std::size_t i = 0; i < description.inputs.size() && i < arguments.size(); ++i) {
        const auto& declared = description.inputs[i];
        if (!declared.hasImagePlane()) continue;
        const auto sizes = arguments[i].toTensor().sizes();
        if (sizes[2] == declared.shape[2] && sizes[3] == declared.shape[3]) return {};
        return std::to_string(sizes[2]) + "x" + std::to_string(sizes[3]);
    }
    return {};
}

MLModelError cancelledPrediction(const fs::path& model) {
    return MLModelError(MLModelError::Kind::cancelled, model.string(),
                        "Prediction of " + model.filename().string() + " was cancelled");
}

}  // namespace

void setPrecisionCheckObserver(PrecisionCheckObserver observer) {
    auto shared = observer ? std::make_shared<const PrecisionCheckObserver>(std::move(observer)) : nullptr;
    std::lock_guard lock(precisionCheckObserverMutex);
    precisionCheckObserver = std::move(shared);
}

MLFeatureProvider MLModel::prediction(const MLFeatureProvider& input) const { return predict(input, false); }

MLFeatureProvider MLModel::predictionDecidingOwnSize(const MLFeatureProvider& input) const { return predict(input, true); }

MLFeatureProvider MLModel::predict(const MLFeatureProvider& input, bool decidingOwnSize) const {
    const auto& description = impl_->description;
    const auto& model = impl_->location;
    if (const auto* token = runtime::threadCancellation(); token && token->isCancelled()) {
        throw cancelledPrediction(model);
    }
    std::vector<c10::IValue> arguments;
    arguments.reserve(description.inputs.size());
    for (const auto& declared : description.inputs) {
        const MLMultiArray* value = input.featureValue(declared.name);
        if (!value) {
            throw MLModelError(MLModelError::Kind::inputMissing, declared.name,
                               "Input \"" + declared.name + "\" of " + model.filename().string() + " is missing");
        }
        arguments.emplace_back(inputTensor(*value, declared, model));
    }
    // A call that starts a new stage (the decoder after the UNet) starts without the buffers the
    // models before it kept, large or small. A model whose calls need little (a text encoder, the
    // app's safety classifier between two UNet calls) keeps them: emptying the cache for it made
    // the next UNet call fault its buffers in again. It still counts as the latest model, so the
    // stage after it starts as it did.
    if (RecentModels::shared().enter(impl_.get()) && impl_->lastCallGrowth.load() >= lightCallGrowth) {
        releaseUnusedRuntimeMemory();
    }
    const CallGrowthMeasure measure(impl_->lastCallGrowth);
    if (!impl_->mixedAllowed) return impl_->run(arguments, impl_->precision);
    const std::string ownShape = shapeOfCall(description, arguments);
    // A check at another size standing for the model's own keeps no kernel shapes: they are
    // that size's.
    const bool standingIn = decidingOwnSize && !ownShape.empty() && !impl_->knownPrecision("");
    const std::string shape = standingIn ? std::string() : ownShape;
    if (const auto known = impl_->knownPrecision(shape)) {
        // Decided at this shape before the model's own: the weights are held by that decision.
        if (impl_->precisionOnTrial) {
            impl_->precisionOnTrial = false;
            impl_->precision = *known;
            impl_->holdWeights();
        }
        if (*known == MLModelPrecision::bfloat16Mixed) return impl_->run(arguments, *known);
        return impl_->runInFloat32(arguments);
    }
    // A check on a main input with nothing in it (all zeros) says little of what the model does
    // with real ones: the call runs in float32 and the check waits for a call that exercises it.
    // Only the first input counts: others may be zero by design (no embedding rows in a prompt).
    const at::Tensor& mainInput = arguments.front().toTensor();
    const bool exercising = mainInput.numel() > 0 && mainInput.ne(0).any().item<bool>();
    if (!exercising) return impl_->runInFloat32(arguments);

    // First call at this shape in mixed precision: the same call in 32-bit floats is the
    // reference it must stay close to. Whatever the outcome, this model is not tried again at
    // this shape in this process.
    const PrecisionCheckAnnouncement announcement(model);
    MLFeatureProvider reference = impl_->runInFloat32(arguments);
    std::optional<std::string> fault;
    bool lasting = true;
    MLFeatureProvider mixed;
    std::vector<std::string> kernels;
    try {
        {
            const runtime::KernelShapeRecording recording;
            mixed = impl_->run(arguments, MLModelPrecision::bfloat16Mixed);
            kernels = recording.shapes();
        }
        fault = impl_->mixedPrecisionFault(mixed, reference);
    } catch (const MLModelError& e) {
        // A cancelled call says nothing about the precision: the trial runs again next time.
        if (e.kind() == MLModelError::Kind::cancelled) throw;
        fault = std::string("it fails in bfloat16: ") + e.what();
        // Memory that was short this time says nothing about the model.
        lasting = e.kind() != MLModelError::Kind::allocationFailed;
    }
    const MLModelPrecision settled = impl_->settle(shape, fault ? MLModelPrecision::float32 : MLModelPrecision::bfloat16Mixed,
                                                   fault.value_or(""), lasting,
                                                   standingIn ? std::vector<std::string>{} : std::move(kernels));
    return settled == MLModelPrecision::float32 ? reference : mixed;
}

MLFeatureProvider MLModel::Impl::run(const std::vector<c10::IValue>& given, MLModelPrecision in,
                                     torch::jit::GraphFunction* through) const {
    // The thread pool's size is kept per calling thread: size it once on each thread that calls.
    // (Sizing it again on every call would rebuild the library's second thread pool, whose new
    // threads then spin beside the call's own, and empty its convolution cache.)
    at::internal::lazy_init_num_threads();
    // A program that writes in place never writes into the caller's arrays, nor into what the
    // trial's second call is given.
    std::vector<c10::IValue> copies;
    if (writesInPlace) {
        for (const auto& argument : given) copies.emplace_back(argument.isTensor() ? c10::IValue(argument.toTensor().clone()) : argument);
    }
    const std::vector<c10::IValue>& arguments = writesInPlace ? copies : given;
    c10::IValue result;
    runtime::takeStopAtCancelPoint();
    try {
        c10::InferenceMode inference;
        // The graph runs as loaded (inlined, attention sliced): the executor's profiling run and
        // the optimisation after it would otherwise fall on the first two calls of every process,
        // and on CPU they fuse nothing that pays for them.
        torch::jit::GraphOptimizerEnabledGuard plainGraph(false);
        std::optional<runtime::MixedPrecisionScope> mixed;
        if (in == MLModelPrecision::bfloat16Mixed) mixed.emplace();
        if (through) {
            torch::jit::Stack stack{module._ivalue()};
            stack.insert(stack.end(), arguments.begin(), arguments.end());
            through->run(stack);
            result = stack.back();
        } else {
            result = module.forward(arguments);
        }
    } catch (const std::bad_alloc&) {
        throw MLModelError(MLModelError::Kind::allocationFailed, location.string(),
                           "Prediction of " + location.filename().string() + " failed: out of memory");
    } catch (const std::exception& e) {
        if (runtime::takeStopAtCancelPoint()) throw cancelledPrediction(location);
        std::string why = e.what();
        // The CPU allocator reports a failed allocation as an ordinary error with this text, which
        // the interpreter's message carries further down.
        const bool outOfMemory = dynamic_cast<const c10::OutOfMemoryError*>(&e) != nullptr ||
                                 why.find("can't allocate memory") != std::string::npos;
        throw MLModelError(outOfMemory ? MLModelError::Kind::allocationFailed : MLModelError::Kind::predictionFailed,
                           location.string(),
                           "Prediction of " + location.filename().string() + " failed: " + runtime::errorCause(e));
    }
    return features(result);
}

MLFeatureProvider MLModel::Impl::features(const c10::IValue& result) const {
    const auto& model = location;
    auto fail = [&](const std::string& why) -> MLModelError {
        return MLModelError(MLModelError::Kind::outputInvalid, model.string(),
                            "Outputs of " + model.filename().string() + " do not match model.json: " + why);
    };
    const auto& outputs = description.outputs;
    MLFeatureProvider features;
    if (result.isTensor()) {
        if (outputs.size() != 1) throw fail("one tensor for " + std::to_string(outputs.size()) + " outputs");
        features.set(outputs[0].name, outputArray(result.toTensor(), outputs[0], model));
    } else if (result.isTuple()) {
        const auto& elements = result.toTupleRef().elements();
        if (elements.size() != outputs.size()) {
            throw fail(std::to_string(elements.size()) + " tensors for " + std::to_string(outputs.size()) + " outputs");
        }
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            if (!elements[i].isTensor()) throw fail("element " + std::to_string(i) + " is not a tensor");
            features.set(outputs[i].name, outputArray(elements[i].toTensor(), outputs[i], model));
        }
    } else if (result.isGenericDict()) {
        const auto dict = result.toGenericDict();
        for (const auto& declared : outputs) {
            auto it = dict.find(declared.name);
            if (it == dict.end() || !it->value().isTensor()) throw fail("no tensor named \"" + declared.name + "\"");
            features.set(declared.name, outputArray(it->value().toTensor(), declared, model));
        }
    } else {
        throw fail("forward returned " + result.tagKind());
    }
    return features;
}

// Why the mixed-precision outputs cannot stand in for the reference, if they cannot.
std::optional<std::string> MLModel::Impl::mixedPrecisionFault(const MLFeatureProvider& mixed,
                                                              const MLFeatureProvider& reference) const {
    for (const auto& declared : description.outputs) {
        const double error = runtime::relativeL2Error(tensorSharing(*mixed.featureValue(declared.name)),
                                                      tensorSharing(*reference.featureValue(declared.name)));
        if (!(error <= bfloat16ErrorBound)) {
            char text[160];
            std::snprintf(text, sizeof text, "its bfloat16 output \"%s\" is %.2g%% off (the limit is %.0f%%)",
                          declared.name.c_str(), 100 * error, 100 * bfloat16ErrorBound);
            return std::string(text);
        }
    }
    return std::nullopt;
}

MLBatchProvider MLModel::predictions(const MLBatchProvider& inputs) const {
    std::vector<MLFeatureProvider> results;
    results.reserve(inputs.count());
    for (const auto& provider : inputs.array()) results.push_back(prediction(provider));
    return MLBatchProvider(std::move(results));
}

}  // namespace StableDiffusion

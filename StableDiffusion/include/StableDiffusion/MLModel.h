#pragma once

// The model runtime as the library sees it: compiled model folders, their descriptions, feature
// providers, predictions and multi-arrays. Everything here is free of the tensor runtime's own
// headers; those stay inside src/runtime.

#include <StableDiffusion/CancellationToken.h>
#include <StableDiffusion/MLShapedArray.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace StableDiffusion {

// ---------------------------------------------------------------------------------------------
// Errors

class MLModelError : public std::runtime_error {
public:
    enum class Kind {
        folderMissing,       // the compiled model folder does not exist
        programMissing,      // no model.pt: a package built for another runtime
        programUnreadable,   // model.pt cannot be read or is corrupt
        programRefused,      // model.pt uses an operation model programs may not run (a program is code)
        descriptionInvalid,  // model.json missing or malformed
        inputMissing,        // a declared input was not provided
        inputShape,          // an input does not have its declared shape
        inputType,           // an input holds a type the runtime cannot convert
        predictionFailed,    // the program itself failed
        allocationFailed,    // the program could not get the memory it needed
        outputInvalid,       // the program's result does not match the declared outputs
        cancelled,           // the token of the thread's cancellation scope stopped it
    };

    MLModelError(Kind kind, std::string subject, const std::string& message)
        : std::runtime_error(message), kind_(kind), subject_(std::move(subject)) {}

    Kind kind() const { return kind_; }
    // The file or feature the error is about.
    const std::string& subject() const { return subject_; }

private:
    Kind kind_;
    std::string subject_;
};

// ---------------------------------------------------------------------------------------------
// Configuration

// Every model runs on the CPU; the compute units choose its precision. `cpuOnly` runs in 32-bit
// floats. The other three are the units that compute in half precision on the original platform:
// they run in mixed bfloat16 where the CPU has native bfloat16 arithmetic, in 32-bit floats
// elsewhere.
enum class MLComputeUnits { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

// The type a changed weight is stored in, which it keeps.
enum class MLWeightStorage { float32, float16, bfloat16 };

// Changes merged into models' weights as they load (LoRAs); the model folders stay as they are.
class MLWeightChanges {
public:
    virtual ~MLWeightChanges() = default;
    // The same text for the same changes to the compiled model at `model`; empty when it loads as
    // stored.
    virtual std::string identity(const std::filesystem::path& model) const = 0;
    // The parameters of that model's program that change.
    virtual std::vector<std::string> changedParameters(const std::filesystem::path& model) const = 0;
    // Adds the change to `values`: the parameter `parameter` of that program in 32-bit floats,
    // row-major, of `shape`, stored as `storedAs`; throws when the result does not hold in it.
    virtual void change(const std::filesystem::path& model, const std::string& parameter, float* values,
                        const std::vector<std::int64_t>& shape, MLWeightStorage storedAs) const = 0;
};

// The weight changes a pipeline's models load with. Its models share one slot: a new set put in
// it reloads, each at its next use, only the models whose changes differ from those they hold.
class MLWeightChangesSlot {
public:
    void set(std::shared_ptr<const MLWeightChanges> changes) {
        std::lock_guard lock(mutex_);
        changes_ = std::move(changes);
    }
    std::shared_ptr<const MLWeightChanges> get() const {
        std::lock_guard lock(mutex_);
        return changes_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const MLWeightChanges> changes_;
};

struct MLModelConfiguration {
    MLComputeUnits computeUnits = MLComputeUnits::all;
    // None: every model loads as stored.
    std::shared_ptr<MLWeightChangesSlot> weightChanges;
    // Whether a model running in 32-bit floats may run its large convolutions and linear layers in
    // 8 bits where this CPU has byte products and its precision check keeps them close to float32.
    bool eightBitProducts = true;
    // Where the model computes: `automaticDevice`, `cpuDevice`, or a device's name (see
    // ComputeDevices.h).
    std::string device = "auto";
};

// How a model's arithmetic runs. In `bfloat16Mixed` matrix products and convolutions run in
// bfloat16 while normalisations and softmax run in 32-bit floats; inputs and outputs stay as the
// model declares them either way.
enum class MLModelPrecision { float32, bfloat16Mixed };

std::string_view nameOf(MLModelPrecision precision);

// The precision the compute units ask for on a CPU with or without native bfloat16.
MLModelPrecision precisionFor(MLComputeUnits units, bool nativeBFloat16);

// Whether a model running in 32-bit floats keeps the weights its products read at the 16 bits
// they are stored in (widened as the products read them) rather than widened whole at load.
bool float32KeepsSixteenBitWeights();

// Whether this CPU runs products of bytes (AVX2, or AVX512-VNNI) for the models that may use them.
bool cpuRunsEightBitProducts();

// Whether this CPU has native bfloat16 arithmetic (AVX512-BF16 or AMX-BF16), by the check in force.
bool cpuHasNativeBFloat16();
// Replaces the capability check, for tests; an empty function restores the CPU's own.
void setBFloat16CapabilityCheck(std::function<bool()> check);

// A mixed-precision model whose first result is further than this (relative L2) from the same
// call in 32-bit floats runs in 32-bit floats from then on.
inline constexpr double bfloat16ErrorBound = 0.02;
// A model in 32-bit floats keeps its layers in 8 bits only where its first result with them stays
// within this (relative L2) of the same call with none.
inline constexpr double eightBitErrorBound = 0.02;
// A GPU "auto" chooses keeps a model only where its first result stays within this (relative L2)
// of the CPU's float32.
inline constexpr double gpuErrorBound = 0.02;

// ---------------------------------------------------------------------------------------------
// Multi-arrays

enum class MLMultiArrayDataType { float16, float32, float64, int32 };

std::string_view nameOf(MLMultiArrayDataType type);
std::optional<MLMultiArrayDataType> dataTypeNamed(std::string_view name);
std::size_t byteSizeOf(MLMultiArrayDataType type);

// IEEE 754 half precision, round to nearest even.
std::uint16_t floatToHalf(float value);
float halfToFloat(std::uint16_t bits);

// A typed, row-major buffer handed to and received from models. Storage may be shared with a
// shaped array or a runtime tensor; a multi-array never writes into storage it was lent.
class MLMultiArray {
public:
    MLMultiArray() = default;
    // Zero-filled.
    MLMultiArray(Shape shape, MLMultiArrayDataType dataType);
    // Shares the shaped array's storage.
    explicit MLMultiArray(const MLShapedArray<float>& array);
    explicit MLMultiArray(const MLShapedArray<double>& array);
    explicit MLMultiArray(const MLShapedArray<std::int32_t>& array);
    // Adopts storage owned by `owner`.
    MLMultiArray(std::shared_ptr<void> owner, void* data, Shape shape, MLMultiArrayDataType dataType);

    // Joins along `axis` and converts to `dataType`; with one array and axis 0 this is a plain
    // type conversion.
    static MLMultiArray concatenating(const std::vector<MLMultiArray>& arrays, int axis,
                                      MLMultiArrayDataType dataType);

    MLMultiArrayDataType dataType() const { return dataType_; }
    const Shape& shape() const { return shape_; }
    Shape strides() const { return rowMajorStrides(shape_); }
    std::size_t count() const { return count_; }
    const void* data() const { return data_; }
    void* mutableData() { return data_; }
    const std::shared_ptr<void>& storageOwner() const { return owner_; }

    // Scalar `i` converted to double, whatever the element type.
    double scalarAsDouble(std::size_t i) const;

    // A shaped array of the given element type; shares storage when the type matches.
    template <typename Scalar>
    MLShapedArray<Scalar> shapedArray() const;

private:
    std::shared_ptr<void> owner_;
    void* data_ = nullptr;
    Shape shape_;
    std::size_t count_ = 0;
    MLMultiArrayDataType dataType_ = MLMultiArrayDataType::float32;
};

template <>
MLShapedArray<float> MLMultiArray::shapedArray<float>() const;
template <>
MLShapedArray<double> MLMultiArray::shapedArray<double>() const;
template <>
MLShapedArray<std::int32_t> MLMultiArray::shapedArray<std::int32_t>() const;

// ---------------------------------------------------------------------------------------------
// Features and providers

struct MLFeatureDescription {
    std::string name;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    Shape shape;  // the multi-array constraint's shape, concrete
    // An axis whose length may be any whole multiple of the declared one (a text conditioning
    // of several 77-token chunks); none when every axis is fixed.
    std::optional<int> repeatingAxis;

    // A plane of pixels or latents: four axes, the last two (height and width) both above 1. Its
    // declared height and width are the model's own size; the graphs take any.
    bool hasImagePlane() const;

    // Whether an array of `actual` shape fits this feature: any height and width of an image
    // plane, every other axis as declared.
    bool accepts(const Shape& actual) const;
};

struct MLModelDescription {
    std::vector<MLFeatureDescription> inputs;   // declared order
    std::vector<MLFeatureDescription> outputs;  // declared order
    // A UNet program run with ControlNet residuals (the controlled UNet shares the UNet's program):
    // the inputs added to the skips its down path keeps, in order, and to its middle block's
    // output. Declared as the last inputs, after the program's own. Empty for other models.
    std::vector<std::string> skipResiduals;
    std::string middleResidual;

    const MLFeatureDescription* input(std::string_view name) const;
    const MLFeatureDescription* output(std::string_view name) const;
};

// Named multi-arrays going into or coming out of one prediction.
class MLFeatureProvider {
public:
    MLFeatureProvider() = default;
    MLFeatureProvider(std::map<std::string, MLMultiArray> features) : features_(std::move(features)) {}

    std::vector<std::string> featureNames() const;
    const MLMultiArray* featureValue(std::string_view name) const;
    void set(const std::string& name, MLMultiArray value) { features_[name] = std::move(value); }
    const std::map<std::string, MLMultiArray>& features() const { return features_; }

private:
    std::map<std::string, MLMultiArray> features_;
};

// An ordered list of providers; batch results keep the order of their inputs.
class MLBatchProvider {
public:
    MLBatchProvider() = default;
    explicit MLBatchProvider(std::vector<MLFeatureProvider> array) : array_(std::move(array)) {}

    std::size_t count() const { return array_.size(); }
    const MLFeatureProvider& features(std::size_t index) const { return array_.at(index); }
    const std::vector<MLFeatureProvider>& array() const { return array_; }

private:
    std::vector<MLFeatureProvider> array_;
};

// How one prediction reads its inputs.
struct MLPredictionOptions {
    // The rows of a call to a model declared for a batch of guidance rows (its inputs' leading
    // axis) that runs fewer of them: every input whose leading axis is declared longer than this
    // carries this many rows, every other axis as declared. 0: every input as declared.
    int rows = 0;
};

// ---------------------------------------------------------------------------------------------
// Models

// A loaded compiled model. Not safe for concurrent use: the model holder serialises access.
class MLModel {
public:
    // Loads "<folder>/model.pt" described by "<folder>/model.json", with the changes in the
    // configuration's slot.
    static std::unique_ptr<MLModel> load(const std::filesystem::path& compiledModel,
                                         const MLModelConfiguration& configuration);
    // The same with these changes (none: as stored), each merged in 32-bit floats as its weight
    // loads and kept at the weight's stored precision.
    static std::unique_ptr<MLModel> load(const std::filesystem::path& compiledModel,
                                         const MLModelConfiguration& configuration,
                                         const std::shared_ptr<const MLWeightChanges>& changes);
    ~MLModel();
    MLModel(const MLModel&) = delete;
    MLModel& operator=(const MLModel&) = delete;

    const MLModelDescription& modelDescription() const;
    const MLModelConfiguration& configuration() const;
    const std::filesystem::path& location() const;
    // The precision predictions run in now: what the configuration asks for on this CPU, until a
    // first mixed-precision result misses the error bound or fails.
    MLModelPrecision precision() const;
    // Where predictions compute now: "CPU", or the name of the Vulkan device (as computeDevices()
    // lists it). A model on a GPU that faults or fails its first-call check goes on on the CPU.
    std::string deviceName() const;

    MLFeatureProvider prediction(const MLFeatureProvider& input, const MLPredictionOptions& options = {}) const;
    MLBatchProvider predictions(const MLBatchProvider& inputs, const MLPredictionOptions& options = {}) const;

    // The prediction, where it is the first of the model's own (declared) size in mixed
    // precision, checked as such whatever the size of `input`: the decision stands for the
    // model's own size. For models whose rounding does not grow with the image (the
    // autoencoders), so that the check runs at a fraction of that size. Otherwise as prediction.
    MLFeatureProvider predictionDecidingOwnSize(const MLFeatureProvider& input) const;

    struct Impl;

private:
    explicit MLModel(std::unique_ptr<Impl> impl);
    MLFeatureProvider predict(const MLFeatureProvider& input, bool decidingOwnSize, const MLPredictionOptions& options) const;
    std::unique_ptr<Impl> impl_;
};

// While it lives, the predictions this thread makes can be stopped by `token`: a call in progress
// stops at its next convolution or matrix product once the token is cancelled, and a call made
// after that does not start, each with an MLModelError of kind `cancelled`. The model stays as it
// was, ready for the next call. Scopes nest; the innermost one counts.
class MLCancellationScope {
public:
    explicit MLCancellationScope(CancellationToken token);
    ~MLCancellationScope();
    MLCancellationScope(const MLCancellationScope&) = delete;
    MLCancellationScope& operator=(const MLCancellationScope&) = delete;

private:
    CancellationToken token_;
    const CancellationToken* outer_;
};

// Whether the error is a prediction stopped by its cancellation scope.
bool isCancellation(const std::exception& error);

// Hands memory that no model uses back to the system: cached tensor buffers and the free part of
// the heap. Every model calls it when it is destroyed.
void releaseUnusedRuntimeMemory() noexcept;

// Model programs run only operations of tensor arithmetic; an operator the host registers itself
// (a test's hook) joins them by its qualified name ("namespace::name").
void allowModelOperation(std::string_view qualifiedName);

// The size of the runtime's thread pool: the physical cores this process may run on, unless
// OMP_NUM_THREADS says otherwise.
int runtimeThreadCount();

// Reads and checks a model.json; exposed so tools and tests can validate descriptions alone.
MLModelDescription readModelDescription(const std::filesystem::path& descriptionFile);

}  // namespace StableDiffusion

// A model's predictions: the inputs handed to its program as tensors, its outputs taken back as
// multi-arrays, and what a call leaves of the memory it used.

#include <StableDiffusion/MLModel.h>

#include "CancelPoints.h"
#include "ErrorCause.h"
#include "LargeBufferAllocator.h"
#include "MLModelImpl.h"

#include <ATen/Parallel.h>
#include <torch/script.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace StableDiffusion {

namespace fs = std::filesystem;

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

}  // namespace

// Lends the multi-array's storage to a tensor; the tensor keeps the storage alive.
at::Tensor runtime::tensorSharing(const MLMultiArray& array) {
    auto owner = array.storageOwner();
    return torch::from_blob(const_cast<void*>(array.data()), sizesOf(array.shape()),
                            [owner](void*) mutable { owner.reset(); },
                            torch::TensorOptions().dtype(scalarTypeOf(array.dataType())));
}

namespace {

// An input as the declared type: shared when it already is, converted otherwise.
at::Tensor inputTensor(const MLMultiArray& array, const MLFeatureDescription& given, const fs::path& model, int rows) {
    // A call of fewer rows than the model's batch takes each batched input at that many rows.
    MLFeatureDescription fewerRows;
    const bool batched = rows > 0 && !given.shape.empty() && given.shape.front() > rows;
    if (batched) {
        fewerRows = given;
        fewerRows.shape.front() = rows;
    }
    const MLFeatureDescription& declared = batched ? fewerRows : given;
    if (!declared.accepts(array.shape())) {
        throw MLModelError(MLModelError::Kind::inputShape, declared.name,
                           "Input \"" + declared.name + "\" of " + model.filename().string() + " has shape " +
                               describeShape(array.shape()) + ", expected " + describeShape(declared.shape) +
                               (declared.hasImagePlane() ? " with any height and width" : ""));
    }
    if (array.dataType() == declared.dataType) return runtime::tensorSharing(array);
    return runtime::tensorSharing(MLMultiArray::concatenating({array}, 0, declared.dataType));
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

MLModelError cancelledPrediction(const fs::path& model) {
    return MLModelError(MLModelError::Kind::cancelled, model.string(),
                        "Prediction of " + model.filename().string() + " was cancelled");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Calls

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

MLCancellationScope::MLCancellationScope(CancellationToken token)
    : token_(std::move(token)), outer_(runtime::threadCancellation()) {
    runtime::setThreadCancellation(&token_);
}

MLCancellationScope::~MLCancellationScope() { runtime::setThreadCancellation(outer_); }

bool isCancellation(const std::exception& error) {
    const auto* modelError = dynamic_cast<const MLModelError*>(&error);
    return modelError && modelError->kind() == MLModelError::Kind::cancelled;
}

MLFeatureProvider MLModel::prediction(const MLFeatureProvider& input, const MLPredictionOptions& options) const {
    return predict(input, false, options);
}

MLFeatureProvider MLModel::predictionDecidingOwnSize(const MLFeatureProvider& input) const { return predict(input, true, {}); }

std::vector<c10::IValue> runtime::callArguments(const MLModelDescription& description, const fs::path& model,
                                                const MLFeatureProvider& input, const MLPredictionOptions& options) {
    std::vector<c10::IValue> arguments;
    arguments.reserve(description.inputs.size());
    for (const auto& declared : description.inputs) {
        const MLMultiArray* value = input.featureValue(declared.name);
        if (!value) {
            throw MLModelError(MLModelError::Kind::inputMissing, declared.name,
                               "Input \"" + declared.name + "\" of " + model.filename().string() + " is missing");
        }
        arguments.emplace_back(inputTensor(*value, declared, model, options.rows));
    }
    return arguments;
}

MLFeatureProvider MLModel::predict(const MLFeatureProvider& input, bool decidingOwnSize, const MLPredictionOptions& options) const {
    if (const auto* token = runtime::threadCancellation(); token && token->isCancelled()) {
        throw cancelledPrediction(impl_->location);
    }
    const runtime::ModelBackend& backend = impl_->device ? *impl_->device : static_cast<const runtime::ModelBackend&>(*impl_);
    return backend.predict(input, decidingOwnSize, options);
}

MLFeatureProvider MLModel::Impl::predict(const MLFeatureProvider& input, bool decidingOwnSize,
                                         const MLPredictionOptions& options) const {
    const std::vector<c10::IValue> arguments = runtime::callArguments(description, location, input, options);
    // A call that starts a new stage (the decoder after the UNet) starts without the buffers the
    // models before it kept, large or small. A model whose calls need little (a text encoder, the
    // app's safety classifier between two UNet calls) keeps them: emptying the cache for it made
    // the next UNet call fault its buffers in again. It still counts as the latest model, so the
    // stage after it starts as it did.
    if (RecentModels::shared().enter(this) && lastCallGrowth.load() >= lightCallGrowth) {
        releaseUnusedRuntimeMemory();
    }
    const CallGrowthMeasure measure(lastCallGrowth);
    if (!mixedAllowed) {
        if (eightBitOnTrial) return runDecidingEightBit(arguments);
        return run(arguments, precision);
    }
    return runDecidingPrecision(arguments, decidingOwnSize);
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
        const CallSettings settings(in);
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
    return runtime::outputFeatures(description, location, result);
}

MLFeatureProvider runtime::outputFeatures(const MLModelDescription& description, const fs::path& model,
                                          const c10::IValue& result) {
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

MLBatchProvider MLModel::predictions(const MLBatchProvider& inputs, const MLPredictionOptions& options) const {
    std::vector<MLFeatureProvider> results;
    results.reserve(inputs.count());
    for (const auto& provider : inputs.array()) results.push_back(prediction(provider, options));
    return MLBatchProvider(std::move(results));
}

}  // namespace StableDiffusion

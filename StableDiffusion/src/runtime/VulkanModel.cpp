// Models on a Vulkan device: the device a configuration names (or "auto" finds), the graph
// executor over the model's program, the first-call check of "auto" against the CPU's float32,
// and what happens when the device faults: the job ends with the fault's message and the next
// call runs, on the device made again after a loss, on the CPU after anything else.

#include "ModelBackend.h"

#include <StableDiffusion/ComputeDevices.h>

#include "CancelPoints.h"
#include "MLModelImpl.h"
#include "MixedPrecision.h"
#include "ProgramChecks.h"

#if KAVRO_HAS_VULKAN
#include "ControlResiduals.h"
#include "GraphRewrites.h"
#include "SkipSizedUpsampling.h"
#include "VulkanGraph.h"

#include <torch/csrc/jit/passes/inliner.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

namespace StableDiffusion::runtime {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> automaticTakesSoftware{false};

bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Says a notice once per model folder and text.
void tellOnce(const fs::path& folder, const std::string& text) {
    static std::mutex mutex;
    static std::set<std::string> told;
    {
        std::lock_guard lock(mutex);
        if (!told.insert(folder.string() + "\n" + text).second) return;
    }
    std::printf("%s %s\n", folder.filename().string().c_str(), text.c_str());
    std::fflush(stdout);
}

}  // namespace

void setAutomaticDeviceTakesSoftware(bool takes) { automaticTakesSoftware = takes; }

#if KAVRO_HAS_VULKAN

namespace {

using vulkan::VulkanError;
using vulkan::VulkanFault;

bool sixteenOrThirtyTwo(MLMultiArrayDataType type) {
    return type == MLMultiArrayDataType::float32 || type == MLMultiArrayDataType::float16 || type == MLMultiArrayDataType::float64;
}

// The model's program on one device: read, its weights changed, its graph inlined and rewritten
// where the program's meaning asks for it (sizes of skips, ControlNet residuals, traced
// convolutions), then its weights uploaded.
class VulkanModel final : public ModelBackend {
public:
    VulkanModel(const fs::path& folder, const MLModelDescription& description, const std::shared_ptr<const MLWeightChanges>& changes,
                std::uint32_t index)
        : folder_(folder), description_(description) {
        auto checked = readCheckedProgram(folder);
        torch::jit::Module module = std::move(checked.module);
        if (changes) changeWeights(module, folder, *changes);
        auto forward = module.find_method("forward");
        if (!forward) throw VulkanError(VulkanFault::missingFeature, "a program without forward");
        auto graph = forward->graph();
        torch::jit::Inline(*graph);
        upsampleToSkipSizes(*graph);
        if (!description.middleResidual.empty()) {
            try {
                addControlResiduals(forward->function(), *graph, description.skipResiduals, description.middleResidual);
            } catch (const std::runtime_error& e) {
                throw MLModelError(MLModelError::Kind::programRefused, folder.string(),
                                   folder.filename().string() + " cannot take ControlNet residuals: " + e.what());
            }
        }
        rewriteTracedConvolutions(*graph);
        // Pictures, latents and text conditionings live on the device; token ids, timesteps and
        // other small vectors stay on the host until a device tensor meets them.
        std::vector<bool> onDevice;
        for (const auto& input : description.inputs) onDevice.push_back(sixteenOrThirtyTwo(input.dataType) && input.shape.size() >= 3);
        executor_ = std::make_unique<vulkan::GraphExecutor>(vulkan::sharedDevice(index), module, graph->copy(), onDevice);
    }

    std::string deviceName() const override { return executor_->device().device->info().name; }
    MLModelPrecision predictionPrecision() const override { return MLModelPrecision::float32; }

    MLFeatureProvider predict(const MLFeatureProvider& input, bool, const MLPredictionOptions& options) const override {
        const auto arguments = callArguments(description_, folder_, input, options);
        std::vector<at::Tensor> tensors;
        for (const auto& argument : arguments) tensors.push_back(argument.toTensor());
        c10::IValue result;
        {
            c10::InferenceMode inference;
            result = executor_->run(tensors);
        }
        return outputFeatures(description_, folder_, result);
    }

    void releaseActivations() { executor_->releaseActivations(); }

private:
    fs::path folder_;
    MLModelDescription description_;
    std::unique_ptr<vulkan::GraphExecutor> executor_;
};

MLModelConfiguration onTheCpu(MLModelConfiguration configuration) {
    configuration.device = std::string(cpuDevice);
    return configuration;
}

// A model on a GPU, and what it falls back on: the check of "auto"'s first call against the
// CPU's float32, and faults.
class DeviceModel final : public ModelBackend {
public:
    DeviceModel(std::unique_ptr<VulkanModel> gpu, fs::path folder, MLModelConfiguration configuration,
                std::shared_ptr<const MLWeightChanges> changes, std::uint32_t index, bool checkFirstCall)
        : gpu_(std::move(gpu)), folder_(std::move(folder)), configuration_(std::move(configuration)), changes_(std::move(changes)),
          index_(index), onTrial_(checkFirstCall), name_(gpu_->deviceName()) {}

    std::string deviceName() const override { return gpu_ ? gpu_->deviceName() : "CPU"; }
    MLModelPrecision predictionPrecision() const override {
        return gpu_ ? gpu_->predictionPrecision() : cpu_ ? cpu_->precision() : MLModelPrecision::float32;
    }

    MLFeatureProvider predict(const MLFeatureProvider& input, bool decidingOwnSize, const MLPredictionOptions& options) const override {
        if (!gpu_ && recover_) {
            recover_ = false;
            try {
                gpu_ = std::make_unique<VulkanModel>(folder_, description(), changes_, index_);
                tellOnce(folder_, "computes on " + name_ + " again");
            } catch (const std::exception& e) {
                tellOnce(folder_, std::string("runs on the CPU: ") + name_ + " could not be made again (" + e.what() + ")");
            }
        }
        if (!gpu_) return cpu(decidingOwnSize, input, options);
        MLFeatureProvider result;
        takeStopAtCancelPoint();
        try {
            result = gpu_->predict(input, decidingOwnSize, options);
        } catch (const VulkanError& e) {
            throw failed(e);
        } catch (const MLModelError&) {
            throw;
        } catch (const std::exception& e) {
            if (takeStopAtCancelPoint()) {
                throw MLModelError(MLModelError::Kind::cancelled, folder_.string(),
                                   "Prediction of " + folder_.filename().string() + " was cancelled");
            }
            throw MLModelError(MLModelError::Kind::predictionFailed, folder_.string(),
                               "Prediction of " + folder_.filename().string() + " failed on " + name_ + ": " + e.what());
        }
        if (!onTrial_) return result;
        // The first call of a device "auto" chose: it stays there only where it agrees with the
        // CPU's float32.
        onTrial_ = false;
        MLModelConfiguration reference = onTheCpu(configuration_);
        reference.computeUnits = MLComputeUnits::cpuOnly;
        reference.eightBitProducts = false;
        auto referenceModel = MLModel::load(folder_, reference, changes_);
        const MLFeatureProvider expected = referenceModel->prediction(input, options);
        for (const auto& declared : referenceModel->modelDescription().outputs) {
            const double error = relativeL2Error(tensorSharing(*result.featureValue(declared.name)),
                                                 tensorSharing(*expected.featureValue(declared.name)));
            if (!(error <= gpuErrorBound)) {
                char text[320];
                std::snprintf(text, sizeof text, "runs on the CPU: its output \"%s\" on %s is %.2g%% off the CPU's (the limit is %.0f%%)",
                              declared.name.c_str(), name_.c_str(), 100 * error, 100 * gpuErrorBound);
                tellOnce(folder_, text);
                gpu_.reset();
                // The reference is the CPU model from now on where it is the one asked for.
                if (configuration_.computeUnits == MLComputeUnits::cpuOnly && !configuration_.eightBitProducts) cpu_ = std::move(referenceModel);
                return expected;
            }
        }
        return result;
    }

private:
    const MLModelDescription& description() const {
        if (!description_) description_ = readModelDescription(folder_ / "model.json");
        return *description_;
    }

    MLFeatureProvider cpu(bool decidingOwnSize, const MLFeatureProvider& input, const MLPredictionOptions& options) const {
        if (!cpu_) cpu_ = MLModel::load(folder_, onTheCpu(configuration_), changes_);
        return decidingOwnSize ? cpu_->predictionDecidingOwnSize(input) : cpu_->prediction(input, options);
    }

    // The job ends with the fault; the model is left ready for the next call.
    MLModelError failed(const VulkanError& e) const {
        const std::string model = folder_.filename().string();
        switch (e.fault()) {
        case VulkanFault::deviceLost:
            gpu_.reset();
            recover_ = true;
            break;
        case VulkanFault::outOfMemory:
            gpu_->releaseActivations();
            break;
        case VulkanFault::tooLarge:
            break;
        default:
            gpu_.reset();
            tellOnce(folder_, "runs on the CPU from now on: " + name_ + " failed (" + e.what() + ")");
            break;
        }
        const bool memory = e.fault() == VulkanFault::outOfMemory || e.fault() == VulkanFault::tooLarge;
        return MLModelError(memory ? MLModelError::Kind::allocationFailed : MLModelError::Kind::predictionFailed, folder_.string(),
                            "Prediction of " + model + " failed on " + name_ + ": " + e.what());
    }

    mutable std::unique_ptr<VulkanModel> gpu_;
    mutable std::unique_ptr<MLModel> cpu_;
    fs::path folder_;
    MLModelConfiguration configuration_;
    std::shared_ptr<const MLWeightChanges> changes_;
    std::uint32_t index_;
    mutable bool onTrial_;
    mutable bool recover_ = false;
    std::string name_;
    mutable std::optional<MLModelDescription> description_;
};

}  // namespace

std::unique_ptr<ModelBackend> deviceBackendFor(const fs::path& folder, const MLModelDescription& description,
                                               const MLModelConfiguration& configuration,
                                               const std::shared_ptr<const MLWeightChanges>& changes) {
    const std::string& asked = configuration.device;
    if (sameText(asked, cpuDevice)) return nullptr;
    const bool automatic = asked.empty() || sameText(asked, automaticDevice);
    const auto instance = vulkan::sharedInstance();
    if (!instance) {
        if (!automatic) tellOnce(folder, "runs on the CPU: no Vulkan driver is installed for \"" + asked + "\"");
        return nullptr;
    }
    std::optional<std::uint32_t> index;
    try {
        index = vulkan::chooseDevice(instance->devices(), automatic ? std::string_view() : std::string_view(asked));
    } catch (const VulkanError& e) {
        tellOnce(folder, std::string("runs on the CPU: ") + e.what());
        return nullptr;
    }
    if (!index && automatic && automaticTakesSoftware) {
        for (const auto& device : instance->devices())
            if (!index && device.kind == vulkan::DeviceKind::cpu) index = device.index;
    }
    if (!index) return nullptr;
    const std::string name = instance->devices().at(*index).name;
    try {
        auto gpu = std::make_unique<VulkanModel>(folder, description, changes, *index);
        return std::make_unique<DeviceModel>(std::move(gpu), folder, configuration, changes, *index, automatic);
    } catch (const VulkanError& e) {
        if (automatic) {
            tellOnce(folder, "runs on the CPU: " + name + " cannot run it (" + e.what() + ")");
            return nullptr;
        }
        const bool memory = e.fault() == VulkanFault::outOfMemory || e.fault() == VulkanFault::tooLarge;
        throw MLModelError(memory ? MLModelError::Kind::allocationFailed : MLModelError::Kind::programRefused, folder.string(),
                           folder.filename().string() + " cannot run on " + name + ": " + e.what());
    }
}

#else

std::unique_ptr<ModelBackend> deviceBackendFor(const fs::path& folder, const MLModelDescription&, const MLModelConfiguration& configuration,
                                               const std::shared_ptr<const MLWeightChanges>&) {
    const std::string& asked = configuration.device;
    if (!asked.empty() && !sameText(asked, automaticDevice) && !sameText(asked, cpuDevice))
        tellOnce(folder, "runs on the CPU: this build has no Vulkan path for \"" + asked + "\"");
    return nullptr;
}

#endif

}  // namespace StableDiffusion::runtime

#pragma once

// Where a loaded model computes. The CPU path (the TorchScript interpreter with Kavro's own
// kernels) and the Vulkan path (the graph executor on a GPU) implement one interface; MLModel
// picks one at load by its configuration's device, and nothing above the runtime names either.

#include <StableDiffusion/MLModel.h>

#include <filesystem>
#include <memory>
#include <string>

namespace StableDiffusion::runtime {

class ModelBackend {
public:
    virtual ~ModelBackend() = default;
    // "CPU", or the Vulkan device's name.
    virtual std::string deviceName() const = 0;
    virtual MLModelPrecision predictionPrecision() const = 0;
    // A call with the model's declared inputs (see MLModel::prediction and
    // predictionDecidingOwnSize).
    virtual MLFeatureProvider predict(const MLFeatureProvider& input, bool decidingOwnSize,
                                      const MLPredictionOptions& options) const = 0;
};

// The backend of a model that computes on a Vulkan device as `configuration.device` asks, or
// none where it computes on the CPU: "cpu", "auto" without a GPU (or one whose first call does
// not agree with the CPU), a named device that is absent (said once), or a model "auto" cannot
// run there. A named device that cannot run the model is an MLModelError naming what it lacks.
std::unique_ptr<ModelBackend> deviceBackendFor(const std::filesystem::path& folder, const MLModelDescription& description,
                                               const MLModelConfiguration& configuration,
                                               const std::shared_ptr<const MLWeightChanges>& changes);

// For tests: "auto" also considers CPU-type Vulkan devices (lavapipe), which it otherwise never
// chooses.
void setAutomaticDeviceTakesSoftware(bool takes);

}  // namespace StableDiffusion::runtime

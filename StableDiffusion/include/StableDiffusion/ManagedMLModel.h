#pragma once

#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/ResourceManaging.h>
#include <StableDiffusion/SerialQueue.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace StableDiffusion {

// The lazy holder of one compiled model: it loads on first use or on request, drops the model on
// request, and runs every load, drop and use on its own serial queue, so one model can be used
// from several threads. Wrappers share holders by reference.
class ManagedMLModel final : public ResourceManaging {
public:
    // Touches no file and cannot fail.
    ManagedMLModel(std::filesystem::path modelAt, std::shared_ptr<const MLModelConfiguration> configuration);

    const std::filesystem::path& modelURL() const { return modelURL_; }
    const std::shared_ptr<const MLModelConfiguration>& configuration() const { return configuration_; }
    // "managed." followed by the model folder's name.
    const std::string& queueLabel() const { return queue_.label(); }

    void loadResources() override;
    void unloadResources() noexcept override;

    // Runs `body` with the resident model, loading it first if needed (again where the
    // configuration's weight changes for it differ from those it was loaded with). A load error is
    // passed on and `body` is not called. The model stays resident afterwards.
    template <typename Body>
    std::invoke_result_t<Body, const MLModel&> perform(Body&& body) {
        return queue_.sync([&]() -> std::invoke_result_t<Body, const MLModel&> {
            loadIfAbsent();
            // A call that fails on a device may move the model to the CPU: noted however it ends.
            const DeviceNote note{*this};
            return std::forward<Body>(body)(static_cast<const MLModel&>(*loadedModel_));
        });
    }

    // What the model takes and gives: the resident model's description, else its model.json read
    // without loading the model, so a stage can learn another's shapes without holding its
    // weights. A description that cannot be read so loads the model, which names what is wrong.
    MLModelDescription description();

    // Whether a model is resident now; for diagnostics and tests.
    bool isResident();

    // Where the resident model computes (MLModel::deviceName); none while no model is resident.
    // Answers at once, also while a prediction holds the queue: as noted when the last load,
    // drop or use ended.
    std::optional<std::string> deviceName() const;

private:
    struct DeviceNote {
        ManagedMLModel& holder;
        ~DeviceNote() { holder.noteDevice(); }
    };
    void loadIfAbsent();
    // On the queue: keeps where the resident model computes now, for deviceName.
    void noteDevice();

    std::filesystem::path modelURL_;
    std::shared_ptr<const MLModelConfiguration> configuration_;
    std::unique_ptr<MLModel> loadedModel_;
    // The identity of the weight changes the resident model was loaded with.
    std::string loadedChanges_;
    SerialQueue queue_;
    mutable std::mutex deviceMutex_;
    std::optional<std::string> deviceName_;
};

using ManagedMLModelRef = std::shared_ptr<ManagedMLModel>;

// Every load and drop a holder makes, as it happens, for diagnostics and tests: the model's
// location and whether it became resident (true) or was dropped (false). Called on the holder's
// queue; one observer for the process, none to stop observing.
using ModelResidencyObserver = std::function<void(const std::filesystem::path& model, bool resident)>;
void setModelResidencyObserver(ModelResidencyObserver observer);

// The list rules of wrappers that hold several models (chunked UNet, ControlNets, transformer
// chunks): loads in order and stops at the first error, prewarms one holder at a time.
void loadResources(const std::vector<ManagedMLModelRef>& models);
void unloadResources(const std::vector<ManagedMLModelRef>& models) noexcept;
void prewarmResources(const std::vector<ManagedMLModelRef>& models);
// Where the first resident model of the list computes; none while none is resident.
std::optional<std::string> deviceNameOf(const std::vector<ManagedMLModelRef>& models);

}  // namespace StableDiffusion

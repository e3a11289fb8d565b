#include <StableDiffusion/ManagedMLModel.h>

#include <mutex>

namespace StableDiffusion {

namespace {

std::mutex observerMutex;
std::shared_ptr<const ModelResidencyObserver> residencyObserver;

void reportResidency(const std::filesystem::path& model, bool resident) {
    std::shared_ptr<const ModelResidencyObserver> observer;
    {
        std::lock_guard lock(observerMutex);
        observer = residencyObserver;
    }
    if (observer) (*observer)(model, resident);
}

}  // namespace

void setModelResidencyObserver(ModelResidencyObserver observer) {
    std::lock_guard lock(observerMutex);
    residencyObserver = observer ? std::make_shared<const ModelResidencyObserver>(std::move(observer)) : nullptr;
}

ManagedMLModel::ManagedMLModel(std::filesystem::path modelAt,
                               std::shared_ptr<const MLModelConfiguration> configuration)
    : modelURL_(std::move(modelAt)),
      configuration_(configuration ? std::move(configuration) : std::make_shared<MLModelConfiguration>()),
      queue_("managed." + modelURL_.filename().string()) {}

void ManagedMLModel::loadIfAbsent() {
    const auto changes = configuration_->weightChanges ? configuration_->weightChanges->get() : nullptr;
    std::string identity = changes ? changes->identity(modelURL_) : std::string();
    if (loadedModel_ && identity == loadedChanges_) return;
    if (loadedModel_) {
        loadedModel_.reset();
        noteDevice();
        reportResidency(modelURL_, false);
    }
    loadedModel_ = MLModel::load(modelURL_, *configuration_, changes);
    loadedChanges_ = std::move(identity);
    noteDevice();
    reportResidency(modelURL_, true);
}

void ManagedMLModel::noteDevice() {
    std::optional<std::string> name;
    if (loadedModel_) name = loadedModel_->deviceName();
    std::lock_guard lock(deviceMutex_);
    deviceName_ = std::move(name);
}

void ManagedMLModel::loadResources() {
    queue_.sync([this] { loadIfAbsent(); });
}

void ManagedMLModel::unloadResources() noexcept {
    // Dropping cannot fail; the only refusal the queue knows is a nested call, which the wrappers
    // never make.
    try {
        queue_.sync([this] {
            if (!loadedModel_) return;
            // Dropping the model hands its memory back to the system, so the next model loaded
            // under reduced memory does not stack on top of it.
            loadedModel_.reset();
            noteDevice();
            reportResidency(modelURL_, false);
        });
    } catch (...) {
    }
}

MLModelDescription ManagedMLModel::description() {
    return queue_.sync([this] {
        if (!loadedModel_) {
            try {
                return readModelDescription(modelURL_ / "model.json");
            } catch (const MLModelError&) {
                // The load's own error says what is missing.
            }
        }
        loadIfAbsent();
        return loadedModel_->modelDescription();
    });
}

bool ManagedMLModel::isResident() {
    return queue_.sync([this] { return loadedModel_ != nullptr; });
}

std::optional<std::string> ManagedMLModel::deviceName() const {
    std::lock_guard lock(deviceMutex_);
    return deviceName_;
}

std::optional<std::string> deviceNameOf(const std::vector<ManagedMLModelRef>& models) {
    for (const auto& model : models) {
        if (auto name = model->deviceName()) return name;
    }
    return std::nullopt;
}

void loadResources(const std::vector<ManagedMLModelRef>& models) {
    for (const auto& model : models) model->loadResources();
}

void unloadResources(const std::vector<ManagedMLModelRef>& models) noexcept {
    for (const auto& model : models) model->unloadResources();
}

void prewarmResources(const std::vector<ManagedMLModelRef>& models) {
    for (const auto& model : models) {
        model->loadResources();
        model->unloadResources();
    }
}

}  // namespace StableDiffusion

#pragma once

// The start-up controller's targets in the running app: the generation settings hub, the
// installed-model list (whose rescan also empties the installed-answer cache) and the filtered
// catalogue.

#include "ui/startup/StartupController.h"

#include <StableDiffusion/ComputeDevices.h>

#include <functional>
#include <vector>

namespace Kavro {

class GenerationContext;
class WorkerModelManager;

class AppStartupTargets final : public StartupTargets {
public:
    // `updateModels` recomputes the filtered catalogue. Every object must outlive the targets.
    // `devices` lists the devices a stored choice is found among; empty: the choice loads as stored.
    AppStartupTargets(GenerationContext& generation, WorkerModelManager& workerModelManager,
                      std::function<void()> updateModels,
                      std::function<std::vector<StableDiffusion::ComputeDevice>()> devices = {});

    float steps() const override;
    void setSteps(float steps) override;
    float guidanceScale() const override;
    void setGuidanceScale(float guidanceScale) override;
    StableDiffusionScheduler scheduler() const override;
    void setScheduler(StableDiffusionScheduler scheduler) override;
    void setTimeStepSpacing(TimeStepSpacing spacing) override;
    bool lcmLoRAAttached() const override;
    void setSamplerNotice(const QString& notice) override;
    MLComputeUnits computeUnits() const override;
    bool eightBitProducts() const override;
    std::string computeDevice() const override;
    std::shared_ptr<Pipeline> pipeline() const override;
    void setPipeline(std::shared_ptr<Pipeline> pipeline) override;
    void observePipelineProgress() override;
    void updateAvailableModels() override;
    void updateModels() override;

private:
    GenerationContext& generation_;
    WorkerModelManager& workerModelManager_;
    std::function<void()> updateModels_;
    std::function<std::vector<StableDiffusion::ComputeDevice>()> devices_;
};

}  // namespace Kavro

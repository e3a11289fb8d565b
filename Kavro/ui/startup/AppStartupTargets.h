#pragma once

// The start-up controller's targets in the running app: the generation settings hub, the
// installed-model list (whose rescan also empties the installed-answer cache) and the filtered
// catalogue.

#include "ui/startup/StartupController.h"

#include <functional>

namespace Kavro {

class GenerationContext;
class WorkerModelManager;

class AppStartupTargets final : public StartupTargets {
public:
    // `updateModels` recomputes the filtered catalogue. Every object must outlive the targets.
    AppStartupTargets(GenerationContext& generation, WorkerModelManager& workerModelManager,
                      std::function<void()> updateModels);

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
    std::shared_ptr<Pipeline> pipeline() const override;
    void setPipeline(std::shared_ptr<Pipeline> pipeline) override;
    void observePipelineProgress() override;
    void updateAvailableModels() override;
    void updateModels() override;

private:
    GenerationContext& generation_;
    WorkerModelManager& workerModelManager_;
    std::function<void()> updateModels_;
};

}  // namespace Kavro

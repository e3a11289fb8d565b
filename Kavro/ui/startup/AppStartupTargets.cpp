#include "ui/startup/AppStartupTargets.h"

#include "core/engine/GenerationContext.h"
#include "core/preparation/WorkerModelManager.h"

namespace Kavro {

AppStartupTargets::AppStartupTargets(GenerationContext& generation, WorkerModelManager& workerModelManager,
                                     std::function<void()> updateModels)
    : generation_(generation), workerModelManager_(workerModelManager), updateModels_(std::move(updateModels))
{
}

float AppStartupTargets::steps() const { return generation_.steps(); }
void AppStartupTargets::setSteps(float steps) { generation_.setSteps(steps); }
float AppStartupTargets::guidanceScale() const { return generation_.guidanceScale(); }
void AppStartupTargets::setGuidanceScale(float guidanceScale) { generation_.setGuidanceScale(guidanceScale); }
StableDiffusionScheduler AppStartupTargets::scheduler() const { return generation_.scheduler(); }
void AppStartupTargets::setScheduler(StableDiffusionScheduler scheduler) { generation_.setScheduler(scheduler); }
void AppStartupTargets::setTimeStepSpacing(TimeStepSpacing spacing) { generation_.setTimeStepSpacing(spacing); }
bool AppStartupTargets::lcmLoRAAttached() const { return generation_.lcmLoRAAttached(); }
void AppStartupTargets::setSamplerNotice(const QString& notice) { generation_.setSamplerNotice(notice); }
MLComputeUnits AppStartupTargets::computeUnits() const { return generation_.computeUnits(); }
bool AppStartupTargets::eightBitProducts() const { return generation_.eightBitProducts(); }
std::shared_ptr<Pipeline> AppStartupTargets::pipeline() const { return generation_.pipeline(); }
void AppStartupTargets::setPipeline(std::shared_ptr<Pipeline> pipeline) { generation_.setPipeline(pipeline); }
void AppStartupTargets::observePipelineProgress() { generation_.observePipelineProgress(); }
void AppStartupTargets::updateAvailableModels() { workerModelManager_.updateAvailableModels(); }

void AppStartupTargets::updateModels()
{
    if (updateModels_)
        updateModels_();
}

}  // namespace Kavro

#include "ui/startup/AppStartupTargets.h"

#include "core/engine/GenerationContext.h"
#include "core/preparation/DeviceChoice.h"
#include "core/preparation/WorkerModelManager.h"
#include "platform/ConsoleLog.h"

namespace Kavro {

AppStartupTargets::AppStartupTargets(GenerationContext& generation, WorkerModelManager& workerModelManager,
                                     std::function<void()> updateModels,
                                     std::function<std::vector<StableDiffusion::ComputeDevice>()> devices)
    : generation_(generation), workerModelManager_(workerModelManager), updateModels_(std::move(updateModels))
    , devices_(std::move(devices))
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
std::string AppStartupTargets::computeDevice() const
{
    const std::string& chosen = generation_.computeDevice();
    if (!devices_)
        return chosen;
    // A GPU chosen before and gone now (unplugged, its driver removed) leaves the choice stored
    // for its return; the models load with the automatic choice meanwhile.
    const DeviceLookup found = lookUpDevice(chosen, devices_());
    if (found.found())
        return found.device;
    consoleLog(found.error + " The automatic choice loads instead.");
    return std::string(StableDiffusion::automaticDevice);
}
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

#include "testsupport/FakePipelines.h"

#include <stdexcept>

namespace testsupport {

void FakePipeline::loadResources()
{
    ++loads;
    if (duringLoad)
        duringLoad();
    if (failLoad)
        throw std::runtime_error("Model file not found: Unet.mlmodelc/model.pt");
}

StableDiffusion::PipelineImages FakePipeline::generateImages(const StableDiffusion::PipelineConfiguration&,
                                                             const StableDiffusion::PipelineProgressHandler&) const
{
    return {};
}

StableDiffusion::PipelineImages FakePipeline::decodeToImages(const std::vector<StableDiffusion::MLShapedArray<float>>&,
                                                             const StableDiffusion::PipelineConfiguration&) const
{
    return {};
}

std::vector<RecordingPipelineFactory::Call> RecordingPipelineFactory::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

std::shared_ptr<FakePipeline> RecordingPipelineFactory::lastPipeline() const
{
    std::lock_guard lock(mutex_);
    return last_;
}

Kavro::PipelineFactory::DiffusionPipeline RecordingPipelineFactory::makeXLPipeline(
    const std::filesystem::path& resourcesAt, const StableDiffusion::MLModelConfiguration& configuration,
    bool reduceMemory, const std::vector<std::string>& controlNet) const
{
    return record({"XL", resourcesAt, configuration.computeUnits, configuration.eightBitProducts, reduceMemory, controlNet, false,
                   configuration.device});
}

Kavro::PipelineFactory::DiffusionPipeline RecordingPipelineFactory::makeSD3Pipeline(
    const std::filesystem::path& resourcesAt, const StableDiffusion::MLModelConfiguration& configuration,
    bool reduceMemory) const
{
    return record({"SD3", resourcesAt, configuration.computeUnits, configuration.eightBitProducts, reduceMemory, {}, false,
                   configuration.device});
}

Kavro::PipelineFactory::DiffusionPipeline RecordingPipelineFactory::makeSDPipeline(
    const std::filesystem::path& resourcesAt, const std::vector<std::string>& controlNet,
    const StableDiffusion::MLModelConfiguration& configuration, bool disableSafety, bool reduceMemory, bool,
    std::optional<StableDiffusion::Script>) const
{
    return record({"SD", resourcesAt, configuration.computeUnits, configuration.eightBitProducts, reduceMemory, controlNet,
                   disableSafety, configuration.device});
}

Kavro::PipelineFactory::DiffusionPipeline RecordingPipelineFactory::record(Call call) const
{
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    if (failInit)
        throw std::runtime_error("Could not read vocab.json");
    last_ = std::make_shared<FakePipeline>();
    last_->failLoad = failLoad;
    last_->duringLoad = duringLoad;
    return last_;
}

}  // namespace testsupport

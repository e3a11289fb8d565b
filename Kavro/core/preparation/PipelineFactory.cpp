#include "core/preparation/PipelineFactory.h"

#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/StableDiffusion3Pipeline.h>
#include <StableDiffusion/StableDiffusionPipeline.h>
#include <StableDiffusion/StableDiffusionXLPipeline.h>

namespace Kavro {

using namespace StableDiffusion;

PipelineFactory::DiffusionPipeline LibraryPipelineFactory::makeXLPipeline(const std::filesystem::path& resourcesAt,
                                                                          const MLModelConfiguration& configuration,
                                                                          bool reduceMemory,
                                                                          const std::vector<std::string>& controlNet) const
{
    // A control LoRA's ControlNet is made from this model's UNet the first time they run together.
    provideControlLoRAs(resourcesAt, controlNet);
    return std::make_shared<StableDiffusionXLPipeline>(resourcesAt, configuration, reduceMemory, controlNet);
}

PipelineFactory::DiffusionPipeline LibraryPipelineFactory::makeSD3Pipeline(const std::filesystem::path& resourcesAt,
                                                                           const MLModelConfiguration& configuration,
                                                                           bool reduceMemory) const
{
    return std::make_shared<StableDiffusion3Pipeline>(resourcesAt, configuration, reduceMemory);
}

PipelineFactory::DiffusionPipeline LibraryPipelineFactory::makeSDPipeline(
    const std::filesystem::path& resourcesAt, const std::vector<std::string>& controlNet,
    const MLModelConfiguration& configuration, bool disableSafety, bool reduceMemory, bool useMultilingualTextEncoder,
    std::optional<Script> script) const
{
    return std::make_shared<StableDiffusionPipeline>(resourcesAt, controlNet, configuration, disableSafety,
                                                     reduceMemory, useMultilingualTextEncoder, script);
}

}  // namespace Kavro

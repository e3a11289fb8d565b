#pragma once

// What the SD 1.x/2.x and SDXL pipelines share of running ControlNets: the models a run names,
// found in the model folder's "controlnet" folder and checked to fit the pipeline's family, each
// control image prepared and embedded once per run, and each model's scale at a step.

#include <StableDiffusion/ControlNet.h>
#include <StableDiffusion/PipelineConfiguration.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace StableDiffusion {

// The compiled model named `name` in `controlNetFolder`. Names come from settings and become
// paths, so only plain names are taken: no separator, no "..", not empty; anything else is a
// PipelineArgumentError.
std::filesystem::path controlNetModelURL(const std::filesystem::path& controlNetFolder, const std::string& name);

// Refuses (PipelineArgumentError, naming the ControlNet and its family) a ControlNet made for the
// other family: an SDXL one takes the pooled text and the size conditioning ("text_embeds"), the
// others do not. A model whose description cannot be read is let through: its load says why.
void requireControlNetFamily(const std::filesystem::path& model, const std::string& name, bool xl);

// The compiled ControlNet the model folder `resourcesAt` runs for `controlNetModel`: itself, or the
// one the model made from it when it is a control LoRA. A control LoRA not made for the model yet
// is an MLModelError naming it.
std::filesystem::path controlNetModelFor(const std::filesystem::path& resourcesAt, const std::filesystem::path& controlNetModel,
                                         const std::string& name);

// Each control image of the run prepared as its ControlNet asks (at the size it takes for latents
// of `sampleShape`), embedded once, in the guidance rows every step takes: both, or the
// conditioned one alone when `bothRows` is false.
std::vector<MLShapedArray<float>> controlNetConditions(const ControlNet* controlNet, const PipelineConfiguration& configuration,
                                                       const Shape& sampleShape, bool bothRows);

// Each ControlNet's scale at this step, in model order.
std::vector<float> controlNetScales(const PipelineConfiguration& configuration, std::size_t models, int step, int stepCount);

}  // namespace StableDiffusion

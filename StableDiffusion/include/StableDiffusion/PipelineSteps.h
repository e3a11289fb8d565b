#pragma once

// Building blocks the pipelines share: the scheduler factory, the initial latents, classifier-free
// guidance, the text-conditioning layout of the UNet and the report after each step.

#include <StableDiffusion/Encoder.h>
#include <StableDiffusion/MLShapedArray.h>
#include <StableDiffusion/PipelineConfiguration.h>
#include <StableDiffusion/PipelineError.h>
#include <StableDiffusion/RandomSource.h>
#include <StableDiffusion/Scheduler.h>
#include <StableDiffusion/StableDiffusionPipelineProtocol.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace StableDiffusion {

// The LCM scheduler's original step count for `stepCount` inference steps: 12.5 training steps
// per inference step, kept within 50...150.
std::int64_t lcmOriginalStepCount(int stepCount);

// Refuses, before any model runs, a request the SD and SDXL pipelines cannot serve: fewer than one
// image, image-to-image or inpainting with the flow scheduler, which keeps no alpha products to
// noise the starting image with, or a mask that does not fit the starting image.
void requireServableRequest(const PipelineConfiguration& configuration);

// `count` new schedulers of the configured kind, all alike. Refuses a count below 1, and reports
// a step count the scheduler refuses as stepCountRefused does.
std::vector<std::unique_ptr<Scheduler>> makeSchedulers(int count, const PipelineConfiguration& configuration);

// A scheduler's refusal of `stepCount` as the pipelines report it: PipelineArgumentError of kind
// stepCount carrying the scheduler's message.
PipelineArgumentError stepCountRefused(int stepCount, const SchedulerError& refusal);

// The configured noise source, seeded with the configuration's seed.
std::unique_ptr<RandomSource> makeRandomSource(const PipelineConfiguration& configuration);

// The initial latents of every image of the run, each of `sampleShape` (batch dimension 1):
// consecutive blocks of one seeded noise stream, or, for image-to-image, the encoded starting
// image noised to the first timestep with each image's own noise.
std::vector<MLShapedArray<float>> generateLatentSamples(const PipelineConfiguration& configuration,
                                                        const Scheduler& scheduler, Shape sampleShape,
                                                        const std::optional<Encoder>& encoder);

// Which row of a guided batch holds the negative prompt: SD and SDXL put it first, SD3 second.
enum class GuidanceRows { negativeFirst, promptFirst };

// u + (c - u) × guidanceScale for the unconditioned row u and the conditioned row c of one
// prediction [2, ...]; the result is [1, ...].
MLShapedArray<float> applyGuidance(const MLShapedArray<float>& prediction, float guidanceScale,
                                   GuidanceRows rows = GuidanceRows::negativeFirst);

// Text encoder output [B, T, C] laid out as the UNet takes it, [B, C, 1, T].
MLShapedArray<float> hiddenStatesForUnet(const MLShapedArray<float>& hiddenStates);

// Reports a finished step to `handler` and tells whether the run goes on; an empty handler never
// stops it. Every report carries one copy of `pipeline`, made at the first report into `copy`.
template <typename Pipeline>
bool reportStep(const Pipeline& pipeline, std::shared_ptr<StableDiffusionPipelineProtocol>& copy,
                const PipelineProgressHandler& handler, const PipelineConfiguration& configuration, int step,
                int stepCount, const std::vector<MLShapedArray<float>>& latents) {
    if (!handler) return true;
    if (!copy) copy = std::make_shared<Pipeline>(pipeline);
    return handler(PipelineProgress{copy, configuration.prompt, step, stepCount, latents, configuration});
}

}  // namespace StableDiffusion

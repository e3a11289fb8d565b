#pragma once

// The samplers the pipelines run, one row each, which builds the sampler's scheduler for a run.
// Adding a sampler adds its scheduler, a case to `StableDiffusionScheduler` and a row here; the
// pipelines find it by its case.

#include <StableDiffusion/PipelineOptions.h>
#include <StableDiffusion/Scheduler.h>

#include <memory>
#include <span>

namespace StableDiffusion {

// What a run asks of its scheduler.
struct SamplerRun {
    int stepCount = 0;
    TimeStepSpacing spacing = TimeStepSpacing::linspace;
    // The flow scheduler's timestep shift.
    float shift = 3.0f;
    SchedulerOptions options;
};

struct SamplerDefinition {
    StableDiffusionScheduler scheduler;
    std::unique_ptr<Scheduler> (*make)(const SamplerRun& run);
};

// Every sampler, one row each.
std::span<const SamplerDefinition> samplerDefinitions();

// The row of `scheduler`; throws std::invalid_argument for a case without one.
const SamplerDefinition& samplerDefinition(StableDiffusionScheduler scheduler);

}  // namespace StableDiffusion

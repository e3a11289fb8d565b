#include <StableDiffusion/Samplers.h>

#include <StableDiffusion/DEISScheduler.h>
#include <StableDiffusion/CFGPPSamplers.h>
#include <StableDiffusion/DPMAdaptiveSampler.h>
#include <StableDiffusion/DPMSolverMultistepScheduler.h>
#include <StableDiffusion/DiscreteFlowScheduler.h>
#include <StableDiffusion/EulerDiscreteScheduler.h>
#include <StableDiffusion/KDiffusionSamplers.h>
#include <StableDiffusion/LCMScheduler.h>
#include <StableDiffusion/PNDMScheduler.h>
#include <StableDiffusion/PipelineSteps.h>
#include <StableDiffusion/TCDScheduler.h>
#include <StableDiffusion/UniPCScheduler.h>
#include <StableDiffusion/PlannedSamplers.h>

#include <array>
#include <stdexcept>

namespace StableDiffusion {

namespace {

// The SD and SDXL models' training noise schedule.
constexpr int sdTrainStepCount = 1000;
constexpr float sdBetaStart = 0.00085f;
constexpr float sdBetaEnd = 0.012f;
constexpr BetaSchedule sdBetaSchedule = BetaSchedule::scaledLinear;

// A scheduler built from the model's training schedule and the run's spacing.
template <class S>
std::unique_ptr<Scheduler> makeSpaced(const SamplerRun& run) {
    return std::make_unique<S>(run.stepCount, sdTrainStepCount, sdBetaSchedule, run.spacing, sdBetaStart, sdBetaEnd, run.options);
}

std::unique_ptr<Scheduler> makePNDM(const SamplerRun& run) {
    return std::make_unique<PNDMScheduler>(run.stepCount, sdTrainStepCount, sdBetaSchedule, sdBetaStart, sdBetaEnd, run.options);
}

std::unique_ptr<Scheduler> makeLCM(const SamplerRun& run) {
    return std::make_unique<LCMScheduler>(std::nullopt, run.stepCount,
                                          static_cast<int>(lcmOriginalStepCount(run.stepCount)), sdTrainStepCount,
                                          sdBetaSchedule, sdBetaStart, sdBetaEnd, run.options);
}

std::unique_ptr<Scheduler> makeFlow(const SamplerRun& run) {
    return std::make_unique<DiscreteFlowScheduler>(run.stepCount, sdTrainStepCount, run.shift);
}

template <bool ancestral>
std::unique_ptr<Scheduler> makeDPM2(const SamplerRun& run) {
    return std::make_unique<DPM2Scheduler>(ancestral, run.stepCount, sdTrainStepCount, sdBetaSchedule, run.spacing, sdBetaStart,
                                           sdBetaEnd, run.options);
}

// The web UI's DDIM runs its own timesteps whatever the schedule type.
std::unique_ptr<Scheduler> makeDDIM(const SamplerRun& run) {
    return std::make_unique<EulerDiscreteScheduler>(run.stepCount, sdTrainStepCount, sdBetaSchedule,
                                                    TimeStepSpacing::webUIDDIMTimeSteps, sdBetaStart, sdBetaEnd, run.options);
}

template <UniPCScheduler::Variant variant, UniPCScheduler::Grid grid>
std::unique_ptr<Scheduler> makeUniPC(const SamplerRun& run) {
    return std::make_unique<UniPCScheduler>(variant, grid, run.stepCount, sdTrainStepCount, sdBetaSchedule, run.spacing,
                                            sdBetaStart, sdBetaEnd, run.options);
}

template <bool ancestral>
std::unique_ptr<Scheduler> makeEulerCFGPP(const SamplerRun& run) {
    return std::make_unique<EulerCFGPPScheduler>(ancestral, run.stepCount, sdTrainStepCount, sdBetaSchedule, run.spacing,
                                                 sdBetaStart, sdBetaEnd, run.options);
}

// The web UI's DDIM CFG++: Euler CFG++ over its DDIM timesteps, reading the guidance scale
// divided by 12.5 as the web UI does.
std::unique_ptr<Scheduler> makeDDIMCFGPP(const SamplerRun& run) {
    return std::make_unique<EulerCFGPPScheduler>(false, run.stepCount, sdTrainStepCount, sdBetaSchedule,
                                                 TimeStepSpacing::webUIDDIMTimeSteps, sdBetaStart, sdBetaEnd, run.options,
                                                 1.0f / 12.5f);
}

std::unique_ptr<Scheduler> makeDPMPP2MSDEHeun(const SamplerRun& run) {
    return std::make_unique<DPMPP2MSDEScheduler>(run.stepCount, sdTrainStepCount, sdBetaSchedule, run.spacing, sdBetaStart,
                                                 sdBetaEnd, run.options, true);
}

// DPM fast runs from the model's highest level to its lowest whatever the schedule type, as in the web UI.
std::unique_ptr<Scheduler> makeDPMFast(const SamplerRun& run) {
    return std::make_unique<DPMFastSampler>(run.stepCount, sdTrainStepCount, sdBetaSchedule, sdBetaStart, sdBetaEnd, run.options);
}

std::unique_ptr<Scheduler> makeDPMAdaptive(const SamplerRun& run) {
    return std::make_unique<DPMAdaptiveSampler>(run.stepCount, sdTrainStepCount, sdBetaSchedule, sdBetaStart, sdBetaEnd, run.options);
}

using Sampler = StableDiffusionScheduler;

constexpr std::array samplerRows{
    SamplerDefinition{Sampler::pndmScheduler, makePNDM},
    SamplerDefinition{Sampler::dpmSolverMultistepScheduler, makeSpaced<DPMSolverMultistepScheduler>},
    SamplerDefinition{Sampler::lcmScheduler, makeLCM},
    SamplerDefinition{Sampler::discreteFlowScheduler, makeFlow},
    SamplerDefinition{Sampler::eulerDiscreteScheduler, makeSpaced<EulerDiscreteScheduler>},
    SamplerDefinition{Sampler::eulerAncestralDiscreteScheduler, makeSpaced<EulerAncestralDiscreteScheduler>},
    SamplerDefinition{Sampler::dpmpp2MScheduler, makeSpaced<DPMPP2MScheduler>},
    SamplerDefinition{Sampler::lmsScheduler, makeSpaced<LMSScheduler>},
    SamplerDefinition{Sampler::dpmpp2MSDEScheduler, makeSpaced<DPMPP2MSDEScheduler>},
    SamplerDefinition{Sampler::dpmpp3MSDEScheduler, makeSpaced<DPMPP3MSDEScheduler>},
    SamplerDefinition{Sampler::heunScheduler, makeSpaced<HeunScheduler>},
    SamplerDefinition{Sampler::dpm2Scheduler, makeDPM2<false>},
    SamplerDefinition{Sampler::dpm2AncestralScheduler, makeDPM2<true>},
    SamplerDefinition{Sampler::dpmpp2SAncestralScheduler, makeSpaced<DPMPP2SAncestralScheduler>},
    SamplerDefinition{Sampler::dpmppSDEScheduler, makeSpaced<DPMPPSDEScheduler>},
    SamplerDefinition{Sampler::ddimScheduler, makeDDIM},
    SamplerDefinition{Sampler::uniPCScheduler, makeUniPC<UniPCScheduler::Variant::bh1, UniPCScheduler::Grid::runLevels>},
    SamplerDefinition{Sampler::uniPCBH2Scheduler, makeUniPC<UniPCScheduler::Variant::bh2, UniPCScheduler::Grid::runLevels>},
    // The web UI's UniPC keeps its own grid whatever the schedule type.
    SamplerDefinition{Sampler::webUIUniPCScheduler, makeUniPC<UniPCScheduler::Variant::bh1, UniPCScheduler::Grid::webUI>},
    SamplerDefinition{Sampler::deisScheduler, makeSpaced<DEISScheduler>},
    SamplerDefinition{Sampler::tcdScheduler, makeSpaced<TCDScheduler>},
    SamplerDefinition{Sampler::eulerCFGPPScheduler, makeEulerCFGPP<false>},
    SamplerDefinition{Sampler::eulerAncestralCFGPPScheduler, makeEulerCFGPP<true>},
    SamplerDefinition{Sampler::dpmpp2MCFGPPScheduler, makeSpaced<DPMPP2MCFGPPScheduler>},
    SamplerDefinition{Sampler::dpmpp2SAncestralCFGPPScheduler, makeSpaced<DPMPP2SAncestralCFGPPScheduler>},
    SamplerDefinition{Sampler::ddimCFGPPScheduler, makeDDIMCFGPP},
    SamplerDefinition{Sampler::dpmpp2MSDEHeunScheduler, makeDPMPP2MSDEHeun},
    SamplerDefinition{Sampler::dpmFastScheduler, makeDPMFast},
    SamplerDefinition{Sampler::restartScheduler, makeSpaced<RestartSampler>},
    SamplerDefinition{Sampler::dpmAdaptiveScheduler, makeDPMAdaptive},
};

}  // namespace

std::span<const SamplerDefinition> samplerDefinitions() { return samplerRows; }

const SamplerDefinition& samplerDefinition(StableDiffusionScheduler scheduler) {
    for (const auto& definition : samplerRows) {
        if (definition.scheduler == scheduler) return definition;
    }
    throw std::invalid_argument("unknown scheduler type");
}

}  // namespace StableDiffusion

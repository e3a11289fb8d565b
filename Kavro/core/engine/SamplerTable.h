#pragma once

// The samplers and schedule types Kavro offers, one row each: every door (the window, recipes,
// the command line, the servers' lists and names) and the step rules read these rows. Adding a
// sampler the library runs adds a case to the enum below and a row to the table; everything else
// follows from the row (docs/models-and-precision.md, "Adding a sampler").

#include <StableDiffusion/PipelineOptions.h>

#include <array>
#include <string_view>

namespace Kavro {

// Declared in the app's own order, which its stored settings never rely on (they store names).
enum class StableDiffusionScheduler {
    dpmSolverMultistepScheduler,
    pndmScheduler,
    lcmScheduler,
    discreteFlowScheduler,
    eulerDiscreteScheduler,
    eulerAncestralDiscreteScheduler,
    // k-diffusion's samplers, as the web UI and ComfyUI run them.
    kDiffusionDPMPP2M,
    lms,
    dpmpp2MSDE,
    dpmpp3MSDE,
    heun,
    dpm2,
    dpm2Ancestral,
    dpmpp2SAncestral,
    dpmppSDE,
    ddim,
    webUIUniPC,
    uniPC,
    uniPCBH2,
    deis,
    tcd,
    // CFG++: step along the unconditioned prediction.
    eulerCFGPP,
    eulerAncestralCFGPP,
    dpmpp2MCFGPP,
    dpmpp2SAncestralCFGPP,
    ddimCFGPP,
    dpmpp2MSDEHeun,
    // The web UI's samplers whose model calls are planned from the step count.
    dpmFast,
    restart,
    dpmAdaptive,
};

// The sections of the window's sampler list, in the order shown.
enum class SamplerSection {
    kavro,        // the timestep samplers: the app's own, and the web UI's DDIM
    kDiffusion,   // k-diffusion's first-order and multistep samplers, as the web UI and ComfyUI run them
    secondOrder,  // two model calls a step
    stochastic,   // fresh noise at every step (SDE)
    cfgPP,        // CFG++: guided towards the prompt, renoised along the unconditioned prediction
};

enum class TimeStepSpacing {
    linspace,
    leading,
    karras,
    // ComfyUI's noise-level schedules, which its API and recipes name; the picker does not offer them.
    normal,
    simple,
    sgmUniform,
    exponential,
    ddimUniform,
    beta,
    // The web UI's further schedule types (ComfyUI's KSampler names KL Optimal too).
    polyexponential,
    klOptimal,
    alignYourSteps,
    // The web UI's meaning of the schedule types it shares with ComfyUI, where its words arrive
    // (its recipes, /sdapi/v1).
    webUINormal,
    webUISimple,
    webUISgmUniform,
    webUIExponential,
    webUIBeta,
    webUIKLOptimal,
};

struct SamplerRow {
    StableDiffusionScheduler scheduler;
    StableDiffusion::StableDiffusionScheduler library;
    // The app's display name, which is also its stored form (settings, history, JSON).
    std::string_view stored;
    // The name Kavro's recipes write.
    std::string_view recipe;
    // The web UI's name, which its recipes and API use; empty where the web UI has no such sampler.
    // Where the web UI's words arrive (its recipes, /sdapi/v1) this name means this row.
    std::string_view webUI;
    // The name the window's controls and notices show.
    std::string_view label;
    // ComfyUI's name for it; empty where ComfyUI has none.
    std::string_view comfy;
    // Further spellings read (recipes written by older versions and other tools), case aside.
    std::array<std::string_view, 2> alsoRead;
    // The fewest steps it runs with an evenly spaced schedule.
    int fewestSteps;
    // Whether a schedule type shapes its steps (recipes then write it, the window offers it).
    bool readsSchedule;
    // Whether the window's sampler list offers it (LCM only where the model allows); one a recipe
    // chose is shown while chosen.
    bool inWindow;
    // The section of the window's list it is shown in.
    SamplerSection section;
    // Model calls a step (the last step, to σ = 0, takes one): the step count a recipe names is
    // the steps, as in the web UI, and progress counts them.
    int callsPerStep;
};

// In the order the web UI's API lists them; the window shows them by section, in this order within each.
inline constexpr auto samplerTable = std::to_array<SamplerRow>({
    // The app's own multistep DPM-Solver++ (whole timesteps, lower order at the end): recipes of
    // the app name it "DPM++ 2M"; the web UI's and ComfyUI's "DPM++ 2M" is k-diffusion's, below.
    {StableDiffusionScheduler::dpmSolverMultistepScheduler, StableDiffusion::StableDiffusionScheduler::dpmSolverMultistepScheduler,
     "DPM Solver Multistep (DPM-Solver++)", "DPM++ 2M", "", "DPM++ 2M (Kavro)", "", {"DPM++ 2M Karras", "DPM-Solver++"}, 1, true, true,
     SamplerSection::kavro, 1},
    {StableDiffusionScheduler::eulerDiscreteScheduler, StableDiffusion::StableDiffusionScheduler::eulerDiscreteScheduler,
     "Euler", "Euler", "Euler", "Euler", "euler", {}, 1, true, true, SamplerSection::kDiffusion, 1},
    {StableDiffusionScheduler::eulerAncestralDiscreteScheduler, StableDiffusion::StableDiffusionScheduler::eulerAncestralDiscreteScheduler,
     "Euler a", "Euler a", "Euler a", "Euler a", "euler_ancestral", {"Euler Ancestral"}, 1, true, true, SamplerSection::kDiffusion, 1},
    {StableDiffusionScheduler::pndmScheduler, StableDiffusion::StableDiffusionScheduler::pndmScheduler,
     "PNDM (Pseudo-linear multi-step)", "PLMS", "PLMS", "PNDM", "", {}, 2, false, true, SamplerSection::kavro, 1},
    {StableDiffusionScheduler::lcmScheduler, StableDiffusion::StableDiffusionScheduler::lcmScheduler,
     "LCM (Latent Consistency Model)", "LCM", "LCM", "LCM", "lcm", {}, 1, false, true, SamplerSection::kavro, 1},
    // The web UI's DDIM (η = 0) over its own timesteps, whatever the schedule type; n steps run n − 1
    // model calls, as there. ComfyUI's "ddim" is its Euler sampler and is not read as this.
    {StableDiffusionScheduler::ddim, StableDiffusion::StableDiffusionScheduler::ddimScheduler,
     "DDIM", "DDIM", "DDIM", "DDIM", "", {}, 2, false, true, SamplerSection::kavro, 1},
    // The web UI's UniPC (B(h) = h, order 3) over its own time grid, whatever the schedule type;
    // order 3 needs three steps.
    {StableDiffusionScheduler::webUIUniPC, StableDiffusion::StableDiffusionScheduler::webUIUniPCScheduler,
     "UniPC", "UniPC", "UniPC", "UniPC", "", {}, 3, false, true, SamplerSection::kavro, 1},
    {StableDiffusionScheduler::kDiffusionDPMPP2M, StableDiffusion::StableDiffusionScheduler::dpmpp2MScheduler,
     "DPM++ 2M (k-diffusion)", "DPM++ 2M (k-diffusion)", "DPM++ 2M", "DPM++ 2M (k-diffusion)", "dpmpp_2m", {}, 1, true, true,
     SamplerSection::kDiffusion, 1},
    {StableDiffusionScheduler::lms, StableDiffusion::StableDiffusionScheduler::lmsScheduler,
     "LMS", "LMS", "LMS", "LMS", "lms", {}, 1, true, true, SamplerSection::kDiffusion, 1},
    // ComfyUI's uni_pc and uni_pc_bh2 over the schedule's levels; one step has no order there.
    {StableDiffusionScheduler::uniPC, StableDiffusion::StableDiffusionScheduler::uniPCScheduler,
     "UniPC (ComfyUI)", "UniPC (ComfyUI)", "", "UniPC (ComfyUI)", "uni_pc", {}, 2, true, true, SamplerSection::kDiffusion, 1},
    {StableDiffusionScheduler::uniPCBH2, StableDiffusion::StableDiffusionScheduler::uniPCBH2Scheduler,
     "UniPC BH2", "UniPC BH2", "", "UniPC BH2", "uni_pc_bh2", {}, 2, true, true, SamplerSection::kDiffusion, 1},
    {StableDiffusionScheduler::deis, StableDiffusion::StableDiffusionScheduler::deisScheduler,
     "DEIS", "DEIS", "", "DEIS", "deis", {}, 1, true, true, SamplerSection::kDiffusion, 1},
    // The SDE samplers' noise is the Brownian tree of the run's seed, as the web UI's and
    // ComfyUI's (see the library).
    {StableDiffusionScheduler::dpmppSDE, StableDiffusion::StableDiffusionScheduler::dpmppSDEScheduler,
     "DPM++ SDE", "DPM++ SDE", "DPM++ SDE", "DPM++ SDE", "dpmpp_sde", {"dpmpp_sde_gpu"}, 1, true, true,
     SamplerSection::stochastic, 2},
    {StableDiffusionScheduler::dpmpp2MSDE, StableDiffusion::StableDiffusionScheduler::dpmpp2MSDEScheduler,
     "DPM++ 2M SDE", "DPM++ 2M SDE", "DPM++ 2M SDE", "DPM++ 2M SDE", "dpmpp_2m_sde", {"dpmpp_2m_sde_gpu"}, 1, true, true,
     SamplerSection::stochastic, 1},
    {StableDiffusionScheduler::dpmpp3MSDE, StableDiffusion::StableDiffusionScheduler::dpmpp3MSDEScheduler,
     "DPM++ 3M SDE", "DPM++ 3M SDE", "DPM++ 3M SDE", "DPM++ 3M SDE", "dpmpp_3m_sde", {"dpmpp_3m_sde_gpu"}, 1, true, true,
     SamplerSection::stochastic, 1},
    // For TCD LoRAs (γ = 0.3); its fresh noise continues the run's seeded stream, not ComfyUI's
    // global generator.
    {StableDiffusionScheduler::tcd, StableDiffusion::StableDiffusionScheduler::tcdScheduler,
     "TCD", "TCD", "", "TCD", "tcd", {}, 1, true, true, SamplerSection::stochastic, 1},
    {StableDiffusionScheduler::heun, StableDiffusion::StableDiffusionScheduler::heunScheduler,
     "Heun", "Heun", "Heun", "Heun", "heun", {}, 1, true, true, SamplerSection::secondOrder, 2},
    {StableDiffusionScheduler::dpm2, StableDiffusion::StableDiffusionScheduler::dpm2Scheduler,
     "DPM2", "DPM2", "DPM2", "DPM2", "dpm_2", {}, 1, true, true, SamplerSection::secondOrder, 2},
    {StableDiffusionScheduler::dpm2Ancestral, StableDiffusion::StableDiffusionScheduler::dpm2AncestralScheduler,
     "DPM2 a", "DPM2 a", "DPM2 a", "DPM2 a", "dpm_2_ancestral", {"DPM2 Ancestral"}, 1, true, true, SamplerSection::secondOrder, 2},
    {StableDiffusionScheduler::dpmpp2SAncestral, StableDiffusion::StableDiffusionScheduler::dpmpp2SAncestralScheduler,
     "DPM++ 2S a", "DPM++ 2S a", "DPM++ 2S a", "DPM++ 2S a", "dpmpp_2s_ancestral", {"DPM++ 2S Ancestral"}, 1, true, true,
     SamplerSection::secondOrder, 2},
    {StableDiffusionScheduler::discreteFlowScheduler, StableDiffusion::StableDiffusionScheduler::discreteFlowScheduler,
     "Discrete Flow Scheduler (SD3)", "Discrete Flow", "Discrete Flow", "Discrete Flow", "", {}, 2, false, false,
     SamplerSection::kavro, 1},
    {StableDiffusionScheduler::dpmpp2MSDEHeun, StableDiffusion::StableDiffusionScheduler::dpmpp2MSDEHeunScheduler,
     "DPM++ 2M SDE Heun", "DPM++ 2M SDE Heun", "DPM++ 2M SDE Heun", "DPM++ 2M SDE Heun", "dpmpp_2m_sde_heun",
     {"dpmpp_2m_sde_heun_gpu"}, 1, true, true, SamplerSection::stochastic, 1},
    // ComfyUI's CFG++ samplers read the guidance scale as it stands (about 0.5 to 2 suits them);
    // the web UI has none of them.
    {StableDiffusionScheduler::eulerCFGPP, StableDiffusion::StableDiffusionScheduler::eulerCFGPPScheduler,
     "Euler CFG++", "Euler CFG++", "", "Euler CFG++", "euler_cfg_pp", {}, 1, true, true, SamplerSection::cfgPP, 1},
    {StableDiffusionScheduler::eulerAncestralCFGPP, StableDiffusion::StableDiffusionScheduler::eulerAncestralCFGPPScheduler,
     "Euler a CFG++", "Euler a CFG++", "", "Euler a CFG++", "euler_ancestral_cfg_pp", {}, 1, true, true, SamplerSection::cfgPP, 1},
    {StableDiffusionScheduler::dpmpp2MCFGPP, StableDiffusion::StableDiffusionScheduler::dpmpp2MCFGPPScheduler,
     "DPM++ 2M CFG++", "DPM++ 2M CFG++", "", "DPM++ 2M CFG++", "dpmpp_2m_cfg_pp", {}, 1, true, true, SamplerSection::cfgPP, 1},
    {StableDiffusionScheduler::dpmpp2SAncestralCFGPP, StableDiffusion::StableDiffusionScheduler::dpmpp2SAncestralCFGPPScheduler,
     "DPM++ 2S a CFG++", "DPM++ 2S a CFG++", "", "DPM++ 2S a CFG++", "dpmpp_2s_ancestral_cfg_pp", {}, 1, true, true,
     SamplerSection::cfgPP, 2},
    // The web UI's DDIM CFG++ over its DDIM timesteps, reading the guidance scale divided by 12.5
    // as the web UI does (7.5 guides as 0.6); n steps run n − 1 model calls, as its DDIM.
    {StableDiffusionScheduler::ddimCFGPP, StableDiffusion::StableDiffusionScheduler::ddimCFGPPScheduler,
     "DDIM CFG++", "DDIM CFG++", "DDIM CFG++", "DDIM CFG++", "", {}, 2, false, true, SamplerSection::cfgPP, 1},
    // The web UI's DPM fast: from the model's highest level to its lowest whatever the schedule
    // type, with its ancestral noise (η = 1); a step is one model call. ComfyUI's dpm_fast (η = 0,
    // the schedule's ends) is another sampler and is not read as this.
    {StableDiffusionScheduler::dpmFast, StableDiffusion::StableDiffusionScheduler::dpmFastScheduler,
     "DPM fast", "DPM fast", "DPM fast", "DPM fast", "", {}, 1, false, true, SamplerSection::kDiffusion, 1},
    // The web UI's Restart: Heun steps, from 20 steps on with a stretch walked again after noise.
    {StableDiffusionScheduler::restart, StableDiffusion::StableDiffusionScheduler::restartScheduler,
     "Restart", "Restart", "Restart", "Restart", "", {}, 1, true, true, SamplerSection::secondOrder, 2},
    // The web UI's DPM adaptive: as DPM fast, but its error control decides how many model calls
    // a run takes, whatever the steps asked; progress counts the noise range covered in those steps.
    {StableDiffusionScheduler::dpmAdaptive, StableDiffusion::StableDiffusionScheduler::dpmAdaptiveScheduler,
     "DPM adaptive", "DPM adaptive", "DPM adaptive", "DPM adaptive", "", {}, 1, false, true, SamplerSection::kDiffusion, 1},
});

struct ScheduleRow {
    TimeStepSpacing spacing;
    StableDiffusion::TimeStepSpacing library;
    // The app's display name and stored form.
    std::string_view stored;
    // The "Schedule type" the app's recipes write.
    std::string_view recipe;
    // ComfyUI's scheduler name; empty where ComfyUI has none.
    std::string_view comfy;
    // A further spelling read, case aside.
    std::string_view alsoRead;
    // The fewest steps a sampler that reads the schedule runs with it.
    int fewestSteps;
    // Whether the window's schedule picker offers it.
    bool inWindow;
    // The web UI's "Schedule type" that means this row where the web UI's words arrive (its
    // recipes, /sdapi/v1, which lists these); empty where its word means another row.
    std::string_view webUI;
};

// "Uniform" steps evenly from the last training step, "Leading" (the app's "DDIM") from the first;
// a Karras ramp needs its two ends, so two steps. The rows without a ComfyUI name past "Beta" are
// the web UI's: its initial noise scaled by the first level, fractional timesteps.
inline constexpr std::array<ScheduleRow, 18> scheduleTable{{
    {TimeStepSpacing::linspace, StableDiffusion::TimeStepSpacing::linspace, "Linear", "Uniform", "", "", 1, true, "Uniform"},
    {TimeStepSpacing::leading, StableDiffusion::TimeStepSpacing::leading, "Leading", "DDIM", "", "", 1, true, ""},
    {TimeStepSpacing::karras, StableDiffusion::TimeStepSpacing::karras, "Karras", "Karras", "karras", "", 2, true, "Karras"},
    {TimeStepSpacing::normal, StableDiffusion::TimeStepSpacing::normal, "Normal", "Normal", "normal", "", 1, false, ""},
    {TimeStepSpacing::simple, StableDiffusion::TimeStepSpacing::simple, "Simple", "Simple", "simple", "", 1, false, ""},
    {TimeStepSpacing::sgmUniform, StableDiffusion::TimeStepSpacing::sgmUniform, "SGM Uniform", "SGM Uniform", "sgm_uniform", "", 1, false, ""},
    {TimeStepSpacing::exponential, StableDiffusion::TimeStepSpacing::exponential, "Exponential", "Exponential", "exponential", "", 1, false, ""},
    // The web UI's "DDIM" takes the same levels.
    {TimeStepSpacing::ddimUniform, StableDiffusion::TimeStepSpacing::ddimUniform, "DDIM Uniform", "DDIM Uniform", "ddim_uniform", "", 1, false, "DDIM"},
    {TimeStepSpacing::beta, StableDiffusion::TimeStepSpacing::beta, "Beta", "Beta", "beta", "", 1, false, ""},
    {TimeStepSpacing::klOptimal, StableDiffusion::TimeStepSpacing::klOptimal, "KL Optimal", "KL Optimal", "kl_optimal", "", 1, false, ""},
    {TimeStepSpacing::polyexponential, StableDiffusion::TimeStepSpacing::polyexponential, "Polyexponential", "Polyexponential", "", "", 1, false,
     "Polyexponential"},
    // SD 1.5's published levels; an SDXL model runs SDXL's.
    {TimeStepSpacing::alignYourSteps, StableDiffusion::TimeStepSpacing::alignYourSteps, "Align Your Steps", "Align Your Steps", "", "AYS", 1,
     false, "Align Your Steps"},
    {TimeStepSpacing::webUINormal, StableDiffusion::TimeStepSpacing::webUINormal, "Normal (web UI)", "Normal (web UI)", "", "", 1, false, "Normal"},
    {TimeStepSpacing::webUISimple, StableDiffusion::TimeStepSpacing::webUISimple, "Simple (web UI)", "Simple (web UI)", "", "", 1, false, "Simple"},
    {TimeStepSpacing::webUISgmUniform, StableDiffusion::TimeStepSpacing::webUISgmUniform, "SGM Uniform (web UI)", "SGM Uniform (web UI)", "",
     "SGMUniform", 1, false, "SGM Uniform"},
    {TimeStepSpacing::webUIExponential, StableDiffusion::TimeStepSpacing::webUIExponential, "Exponential (web UI)", "Exponential (web UI)", "", "",
     1, false, "Exponential"},
    {TimeStepSpacing::webUIBeta, StableDiffusion::TimeStepSpacing::webUIBeta, "Beta (web UI)", "Beta (web UI)", "", "", 1, false, "Beta"},
    {TimeStepSpacing::webUIKLOptimal, StableDiffusion::TimeStepSpacing::webUIKLOptimal, "KL Optimal (web UI)", "KL Optimal (web UI)", "", "", 1,
     false, "KL Optimal"},
}};

// The schedule the web UI's "Automatic" schedule type means for a sampler: the sampler's own
// default there (Karras for DPM++ 2M, DPM++ SDE, DPM++ 2S a and Restart; the web UI's exponential
// for the multistep SDE samplers), else Uniform.
constexpr TimeStepSpacing webUIAutomaticSpacing(StableDiffusionScheduler sampler)
{
    switch (sampler) {
    case StableDiffusionScheduler::kDiffusionDPMPP2M:
    case StableDiffusionScheduler::dpmppSDE:
    case StableDiffusionScheduler::dpmpp2SAncestral:
    case StableDiffusionScheduler::restart:
        return TimeStepSpacing::karras;
    case StableDiffusionScheduler::dpmpp2MSDE:
    case StableDiffusionScheduler::dpmpp2MSDEHeun:
    case StableDiffusionScheduler::dpmpp3MSDE:
        return TimeStepSpacing::webUIExponential;
    default:
        return TimeStepSpacing::linspace;
    }
}

// The web UI's schedule types in the order its API lists them (after "Automatic").
inline constexpr std::array<std::string_view, 11> webUIScheduleOrder{
    "Uniform", "Karras", "Exponential", "Polyexponential", "SGM Uniform", "KL Optimal", "Align Your Steps", "Simple", "Normal", "DDIM", "Beta"};

// ComfyUI's sampler and scheduler names in the order its KSampler offers them; its node lists the
// ones a row above claims, in this order.
// "tcd" is the name its TCD sampler takes where it is added to the list.
inline constexpr auto comfySamplerOrder = std::to_array<std::string_view>({
    "euler", "euler_cfg_pp", "euler_ancestral", "euler_ancestral_cfg_pp", "heun", "dpm_2", "dpm_2_ancestral", "lms",
    "dpmpp_2s_ancestral", "dpmpp_2s_ancestral_cfg_pp", "dpmpp_sde", "dpmpp_2m", "dpmpp_2m_cfg_pp", "dpmpp_2m_sde",
    "dpmpp_2m_sde_heun", "dpmpp_3m_sde", "ddpm", "lcm", "deis", "ddim", "uni_pc", "uni_pc_bh2", "tcd"});
inline constexpr std::array<std::string_view, 9> comfySchedulerOrder{
    "normal", "karras", "exponential", "sgm_uniform", "simple", "ddim_uniform", "beta", "linear_quadratic", "kl_optimal"};

constexpr const SamplerRow& samplerRow(StableDiffusionScheduler scheduler)
{
    for (const auto& row : samplerTable)
        if (row.scheduler == scheduler)
            return row;
    return samplerTable.front();
}

constexpr const ScheduleRow& scheduleRow(TimeStepSpacing spacing)
{
    for (const auto& row : scheduleTable)
        if (row.spacing == spacing)
            return row;
    return scheduleTable.front();
}

// The fewest steps a sampler runs with a schedule: its own, or the schedule's where it reads one
// and asks more.
constexpr int fewestStepsFor(StableDiffusionScheduler scheduler, TimeStepSpacing spacing)
{
    const SamplerRow& sampler = samplerRow(scheduler);
    const int schedule = sampler.readsSchedule ? scheduleRow(spacing).fewestSteps : 1;
    return sampler.fewestSteps > schedule ? sampler.fewestSteps : schedule;
}

}  // namespace Kavro

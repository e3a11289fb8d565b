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
    // Whether the window's sampler list offers it (LCM only where the model allows). k-diffusion's
    // samplers wait for the list's groups; one a recipe chose is shown while chosen.
    bool inWindow;
};

// In the order the window and the web UI's API list them.
inline constexpr std::array<SamplerRow, 9> samplerTable{{
    // The app's own multistep DPM-Solver++ (whole timesteps, lower order at the end): recipes of
    // the app name it "DPM++ 2M"; the web UI's and ComfyUI's "DPM++ 2M" is k-diffusion's, below.
    {StableDiffusionScheduler::dpmSolverMultistepScheduler, StableDiffusion::StableDiffusionScheduler::dpmSolverMultistepScheduler,
     "DPM Solver Multistep (DPM-Solver++)", "DPM++ 2M", "", "DPM++ 2M", "", {"DPM++ 2M Karras", "DPM-Solver++"}, 1, true, true},
    {StableDiffusionScheduler::eulerDiscreteScheduler, StableDiffusion::StableDiffusionScheduler::eulerDiscreteScheduler,
     "Euler", "Euler", "Euler", "Euler", "euler", {}, 1, true, true},
    {StableDiffusionScheduler::eulerAncestralDiscreteScheduler, StableDiffusion::StableDiffusionScheduler::eulerAncestralDiscreteScheduler,
     "Euler a", "Euler a", "Euler a", "Euler a", "euler_ancestral", {"Euler Ancestral"}, 1, true, true},
    {StableDiffusionScheduler::pndmScheduler, StableDiffusion::StableDiffusionScheduler::pndmScheduler,
     "PNDM (Pseudo-linear multi-step)", "PLMS", "PLMS", "PNDM", "", {}, 2, false, true},
    {StableDiffusionScheduler::lcmScheduler, StableDiffusion::StableDiffusionScheduler::lcmScheduler,
     "LCM (Latent Consistency Model)", "LCM", "LCM", "LCM", "lcm", {}, 1, false, true},
    {StableDiffusionScheduler::kDiffusionDPMPP2M, StableDiffusion::StableDiffusionScheduler::dpmpp2MScheduler,
     "DPM++ 2M (k-diffusion)", "DPM++ 2M (k-diffusion)", "DPM++ 2M", "DPM++ 2M (k-diffusion)", "dpmpp_2m", {}, 1, true, false},
    {StableDiffusionScheduler::lms, StableDiffusion::StableDiffusionScheduler::lmsScheduler,
     "LMS", "LMS", "LMS", "LMS", "lms", {}, 1, true, false},
    // Its noise continues the run's seeded stream, not the web UI's Brownian tree (see the library).
    {StableDiffusionScheduler::dpmpp2MSDE, StableDiffusion::StableDiffusionScheduler::dpmpp2MSDEScheduler,
     "DPM++ 2M SDE", "DPM++ 2M SDE", "DPM++ 2M SDE", "DPM++ 2M SDE", "dpmpp_2m_sde", {"dpmpp_2m_sde_gpu"}, 1, true, false},
    {StableDiffusionScheduler::discreteFlowScheduler, StableDiffusion::StableDiffusionScheduler::discreteFlowScheduler,
     "Discrete Flow Scheduler (SD3)", "Discrete Flow", "Discrete Flow", "Discrete Flow", "", {}, 2, false, false},
}};

struct ScheduleRow {
    TimeStepSpacing spacing;
    StableDiffusion::TimeStepSpacing library;
    // The app's display name and stored form.
    std::string_view stored;
    // The web UI's "Schedule type", which recipes write and its API lists.
    std::string_view recipe;
    // ComfyUI's scheduler name; empty where ComfyUI has none.
    std::string_view comfy;
    // A further spelling read, case aside.
    std::string_view alsoRead;
    // The fewest steps a sampler that reads the schedule runs with it.
    int fewestSteps;
    // Whether the window's schedule picker offers it.
    bool inWindow;
};

// In the order the web UI's API lists them. "Uniform" steps evenly from the last training step,
// "DDIM" from the first; a Karras ramp needs its two ends, so two steps.
inline constexpr std::array<ScheduleRow, 9> scheduleTable{{
    {TimeStepSpacing::linspace, StableDiffusion::TimeStepSpacing::linspace, "Linear", "Uniform", "", "", 1, true},
    {TimeStepSpacing::leading, StableDiffusion::TimeStepSpacing::leading, "Leading", "DDIM", "", "", 1, true},
    {TimeStepSpacing::karras, StableDiffusion::TimeStepSpacing::karras, "Karras", "Karras", "karras", "", 2, true},
    {TimeStepSpacing::normal, StableDiffusion::TimeStepSpacing::normal, "Normal", "Normal", "normal", "", 1, false},
    {TimeStepSpacing::simple, StableDiffusion::TimeStepSpacing::simple, "Simple", "Simple", "simple", "", 1, false},
    {TimeStepSpacing::sgmUniform, StableDiffusion::TimeStepSpacing::sgmUniform, "SGM Uniform", "SGM Uniform", "sgm_uniform", "", 1, false},
    {TimeStepSpacing::exponential, StableDiffusion::TimeStepSpacing::exponential, "Exponential", "Exponential", "exponential", "", 1, false},
    {TimeStepSpacing::ddimUniform, StableDiffusion::TimeStepSpacing::ddimUniform, "DDIM Uniform", "DDIM Uniform", "ddim_uniform", "", 1, false},
    {TimeStepSpacing::beta, StableDiffusion::TimeStepSpacing::beta, "Beta", "Beta", "beta", "", 1, false},
}};

// ComfyUI's sampler and scheduler names in the order its KSampler offers them; its node lists the
// ones a row above claims, in this order.
inline constexpr std::array<std::string_view, 16> comfySamplerOrder{
    "euler", "euler_ancestral", "heun", "dpm_2", "dpm_2_ancestral", "lms", "dpmpp_2s_ancestral", "dpmpp_sde",
    "dpmpp_2m", "dpmpp_2m_sde", "dpmpp_3m_sde", "ddpm", "lcm", "ddim", "uni_pc", "uni_pc_bh2"};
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

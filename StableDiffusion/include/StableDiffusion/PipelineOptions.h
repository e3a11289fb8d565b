#pragma once

// The small choices a generation request makes: which scheduler denoises, which noise source
// draws the initial latents, how the scheduler spaces its timesteps, and whether the run starts
// from noise or from an image. Kept apart from the request itself so that schedulers and random
// sources can name them without depending on images or pipelines.

namespace StableDiffusion {

enum class StableDiffusionScheduler {
    pndmScheduler,
    dpmSolverMultistepScheduler,
    lcmScheduler,
    discreteFlowScheduler,
    eulerDiscreteScheduler,
    eulerAncestralDiscreteScheduler,
    // k-diffusion's samplers, as the web UI and ComfyUI run them (KDiffusionSamplers.h).
    dpmpp2MScheduler,
    lmsScheduler,
    dpmpp2MSDEScheduler,
    dpmpp3MSDEScheduler,
    // Second-order: two model calls a step (KDiffusionSamplers.h).
    heunScheduler,
    dpm2Scheduler,
    dpm2AncestralScheduler,
    dpmpp2SAncestralScheduler,
    dpmppSDEScheduler,
    // The web UI's DDIM (η = 0): its timesteps, stepped as Euler steps in σ.
    ddimScheduler,
    // UniPC (UniPCScheduler.h): ComfyUI's uni_pc (B(h) = h) and uni_pc_bh2 over the run's levels,
    // and the web UI's UniPC over its own time grid.
    uniPCScheduler,
    uniPCBH2Scheduler,
    webUIUniPCScheduler,
    // DEIS and TCD as ComfyUI runs them (DEISScheduler.h, TCDScheduler.h).
    deisScheduler,
    tcdScheduler,
    // CFG++: steps along the unconditioned prediction (CFGPPSamplers.h).
    eulerCFGPPScheduler,
    eulerAncestralCFGPPScheduler,
    dpmpp2MCFGPPScheduler,
    dpmpp2SAncestralCFGPPScheduler,
    ddimCFGPPScheduler,
    // DPM++ 2M SDE with Heun's correction (KDiffusionSamplers.h).
    dpmpp2MSDEHeunScheduler,
    // The web UI's further samplers: calls planned from the step count (PlannedSamplers.h).
    dpmFastScheduler,
    restartScheduler,
    // The web UI's DPM adaptive: its calls decided as it goes (DPMAdaptiveSampler.h).
    dpmAdaptiveScheduler,
};

enum class StableDiffusionRNG {
    numpyRNG,
    torchRNG,
    nvidiaRNG,
};

enum class TimeStepSpacing {
    linspace,
    leading,
    karras,
    // Evenly spaced down from the last training timestep, so a zero-terminal-SNR schedule starts
    // from pure noise.
    trailing,
    // Noise-level schedules over the model's own table of training levels (SigmaSchedules.h):
    // evenly spaced timesteps from the highest level to the lowest ("normal"), the same without
    // the lowest ("sgm_uniform"), every (T / n)-th level counted from the top ("simple") or from
    // the bottom ("ddim_uniform"), levels evenly spaced in log σ ("exponential"), and timesteps at
    // the quantiles of a Beta(0.6, 0.6) distribution ("beta").
    normal,
    simple,
    sgmUniform,
    exponential,
    ddimUniform,
    beta,
    // Levels polynomial in log σ (k-diffusion's "polyexponential", ρ = 1), evenly spaced in
    // arctan σ ("kl_optimal"), and the published Align Your Steps levels for SD 1.5 and SDXL,
    // interpolated log-linearly to other step counts.
    polyexponential,
    klOptimal,
    alignYourSteps,
    alignYourStepsXL,
    // The web UI's schedule types where they differ from ComfyUI's: the same levels for Normal,
    // Simple, SGM Uniform and Exponential, its Beta linear in σ between the lowest and highest
    // level at the quantiles, and its KL Optimal ending at the lowest level rather than 0. These,
    // Polyexponential and Align Your Steps (the web UI's alone) are run as the web UI runs a
    // schedule: initial noise scaled by the first level, fractional timesteps.
    webUINormal,
    webUISimple,
    webUISgmUniform,
    webUIExponential,
    webUIBeta,
    webUIKLOptimal,
    // The web UI's DDIM sampler's timesteps, 1 + every (T div n)-th, run from the highest to the
    // second lowest and ending at the lowest's level; the initial noise has unit variance in the
    // network's input.
    webUIDDIMTimeSteps,
};

// What the denoising network predicts: the noise (epsilon), or v = alpha × noise - sigma × sample
// (v-prediction, SD 2.x 768 models and some SDXL finetunes).
enum class PredictionType {
    epsilon,
    v,
};

enum class PipelineMode {
    textToImage,
    imageToImage,
};

}  // namespace StableDiffusion

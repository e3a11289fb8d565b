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

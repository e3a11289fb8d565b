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
};

enum class PipelineMode {
    textToImage,
    imageToImage,
};

}  // namespace StableDiffusion

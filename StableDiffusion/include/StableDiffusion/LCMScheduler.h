#pragma once

// Latent-consistency scheduler: an evenly skipped subset of a coarse grid of training steps; each
// step turns the noise prediction into a denoised sample with the consistency boundary-condition
// scalings, then noises it again towards the next timestep with a draw from the step's generator.

#include <StableDiffusion/Scheduler.h>

#include <optional>
#include <utility>

namespace StableDiffusion {

class LCMScheduler final : public Scheduler {
public:
    // Refuses a step count the grid of `originalStepCount` entries (cut to its first
    // strength × size entries) cannot serve: the grid must hold more entries than steps.
    LCMScheduler(std::optional<float> strength, int stepCount, int originalStepCount,
                 int trainStepCount = 1000, BetaSchedule betaSchedule = BetaSchedule::scaledLinear,
                 float betaStart = 0.00085f, float betaEnd = 0.012f, const SchedulerOptions& options = {});

    // Draws the noise of every step that has a next timestep (the last one too) from `generator`,
    // which must then be given.
    MLShapedArray<float> step(const MLShapedArray<float>& output, int timeStep,
                              const MLShapedArray<float>& sample, RandomGenerator* generator) override;

    struct BoundaryScalings {
        double cSkip;
        double cOut;
    };
    // Consistency-model scalings at a training timestep (data deviation 0.5, timestep scale 10).
    static BoundaryScalings boundaryScalings(int timeStep);
};

}  // namespace StableDiffusion

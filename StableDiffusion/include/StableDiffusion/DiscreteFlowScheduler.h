#pragma once

// Flow-matching scheduler: the noise level sigma runs from 1 towards 0 over a shifted grid, the
// model predicts a velocity, and each step is an Euler step in sigma.

#include <StableDiffusion/Scheduler.h>

#include <vector>

namespace StableDiffusion {

class DiscreteFlowScheduler final : public Scheduler {
public:
    // Refuses fewer than 2 steps (the sigma grid needs two ends), fewer than 2 training steps and
    // a shift that is not a positive finite number.
    explicit DiscreteFlowScheduler(int stepCount, int trainStepCount = 1000, float shift = 3.0f);

    // The timesteps to feed the model, as floats (sigma × training steps); a strength keeps the
    // last Int(strength × steps) of them. The integer list of the contract stays available
    // through calculateTimesteps.
    std::vector<float> calculateFloatTimesteps(std::optional<float> strength) const;

    MLShapedArray<float> step(const MLShapedArray<float>& output, int timeStep,
                              const MLShapedArray<float>& sample, RandomGenerator* generator) override;

    float trainSteps() const { return trainSteps_; }
    float shift() const { return shift_; }
    int counter() const { return counter_; }
    // The sigma of each timestep, descending, without a trailing zero.
    const std::vector<float>& sigmas() const { return sigmas_; }

private:
    float shifted(float s) const;

    float trainSteps_ = 0;
    float shift_ = 1;
    int counter_ = 0;
    std::vector<float> sigmas_;
};

}  // namespace StableDiffusion

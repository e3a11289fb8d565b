#pragma once

// CFG++ samplers: each step lands on the guided prediction D but moves on from it along the
// unconditioned prediction D_u, x' = D + σ' (x − D_u) / σ for Euler, where plain guidance moves
// along D itself. The run hands them the unconditioned prediction beside the guided one (Scheduler::
// usesUnconditionedPrediction), so they run both rows at every guidance scale. Their guidance
// scales are small (about 0.5 to 2); the web UI's DDIM CFG++ reads its scale divided by 12.5.
// Formulas as ComfyUI's `euler_cfg_pp`, `euler_ancestral_cfg_pp`, `dpmpp_2m_cfg_pp` and
// `dpmpp_2s_ancestral_cfg_pp` and the web UI's "DDIM CFG++" take them for ε and v models.

#include <StableDiffusion/EulerDiscreteScheduler.h>
#include <StableDiffusion/KDiffusionSamplers.h>

#include <optional>

namespace StableDiffusion {

// Euler CFG++ (`ancestral` false) and Euler a CFG++: x' = D + σ_down (x − D_u) / σ, plus noise of
// σ_up drawn from the run's noise stream for the ancestral one; the step to σ = 0 lands on D.
// `guidanceScaleFactor` scales the run's guidance (1/12.5 for the web UI's DDIM CFG++, which is
// this step over the web UI's DDIM timesteps).
class EulerCFGPPScheduler final : public EulerSchedulerBase {
public:
    explicit EulerCFGPPScheduler(bool ancestral, int stepCount, int trainStepCount = 1000,
                                 BetaSchedule betaSchedule = BetaSchedule::scaledLinear,
                                 TimeStepSpacing timeStepSpacing = TimeStepSpacing::linspace, float betaStart = 0.00085f,
                                 float betaEnd = 0.012f, const SchedulerOptions& options = {},
                                 float guidanceScaleFactor = 1.0f);

    bool usesUnconditionedPrediction() const override { return true; }
    bool drawsFromRunNoise() const override { return ancestral_; }
    float guidanceScaleFactor() const override { return guidanceScaleFactor_; }

    // Needs the step's unconditioned prediction (setUnconditionedOutput); the ancestral one draws
    // one standard normal array from `generator` at every step that does not end at σ = 0.
    MLShapedArray<float> step(const MLShapedArray<float>& output, int timeStep, const MLShapedArray<float>& sample,
                              RandomGenerator* generator) override;

private:
    bool ancestral_;
    float guidanceScaleFactor_;
};

// DPM++ 2M CFG++: x' = D + e^(−h) (x − D_u) − (e^(−h) − 1) / 2r (D − D_u,prev) from the second
// step on, h the step's length in log σ and r the previous step's over it; the first step and the
// step to σ = 0 take no correction.
class DPMPP2MCFGPPScheduler final : public EulerSchedulerBase {
public:
    explicit DPMPP2MCFGPPScheduler(int stepCount, int trainStepCount = 1000,
                                   BetaSchedule betaSchedule = BetaSchedule::scaledLinear,
                                   TimeStepSpacing timeStepSpacing = TimeStepSpacing::linspace, float betaStart = 0.00085f,
                                   float betaEnd = 0.012f, const SchedulerOptions& options = {});

    bool usesUnconditionedPrediction() const override { return true; }

    MLShapedArray<float> step(const MLShapedArray<float>& output, int timeStep, const MLShapedArray<float>& sample,
                              RandomGenerator* generator) override;

private:
    std::optional<MLShapedArray<float>> previousUnconditioned_;
};

// DPM++ 2S a CFG++: DPM++ 2S a's two calls with the unconditioned predictions in place of the
// guided ones (the second call's guided prediction is not used), then noise of σ_up, then the
// first call's guidance D − D_u added back.
class DPMPP2SAncestralCFGPPScheduler final : public TwoCallSampler {
public:
    explicit DPMPP2SAncestralCFGPPScheduler(int stepCount, int trainStepCount = 1000,
                                            BetaSchedule betaSchedule = BetaSchedule::scaledLinear,
                                            TimeStepSpacing timeStepSpacing = TimeStepSpacing::linspace,
                                            float betaStart = 0.00085f, float betaEnd = 0.012f,
                                            const SchedulerOptions& options = {});

    bool usesUnconditionedPrediction() const override { return true; }
    bool drawsFromRunNoise() const override { return true; }

protected:
    MLShapedArray<float> firstUpdate(std::size_t, const MLShapedArray<float>&, const MLShapedArray<float>&,
                                     RandomGenerator*) override;
    MLShapedArray<float> secondUpdate(std::size_t, const MLShapedArray<float>&, const MLShapedArray<float>&,
                                      const MLShapedArray<float>&, const MLShapedArray<float>&, RandomGenerator*) override;

private:
    std::optional<MLShapedArray<float>> guidance_;
};

}  // namespace StableDiffusion

#pragma once

// Samplers as the web UI and ComfyUI run them (k-diffusion's formulas), over the noise levels of
// the Euler schedulers (EulerDiscreteScheduler.h): the same spacings, input scaling, timesteps and
// initial noise, so a run differs from an Euler run only in how each step moves the sample.

#include <StableDiffusion/BrownianTree.h>
#include <StableDiffusion/EulerDiscreteScheduler.h>

#include <memory>
#include <optional>

namespace StableDiffusion {

// The ancestral samplers continue the run's own noise stream after the initial latents, one
// standard normal array per draw in k-diffusion's order, as the web UI's and ComfyUI's do. The SDE
// samplers (DPM++ SDE, DPM++ 2M SDE, DPM++ 3M SDE) take the run's Brownian-tree noise
// (BrownianTree.h), as theirs do, so the same recipe gives the same picture.

// An SDE sampler's noise between two levels comes from the run's Brownian noise, which the
// pipelines give every such scheduler they make (makeSchedulers). A scheduler used on its own,
// without it, draws one standard normal array from the generator each step is given instead.
class BrownianNoiseSampler {
public:
    virtual ~BrownianNoiseSampler() = default;
    // The run's noise, of which this scheduler's image is the `image`-th.
    void useBrownianNoise(std::shared_ptr<BrownianNoise> noise, std::size_t image);
    bool hasBrownianNoise() const { return noise_ != nullptr; }

protected:
    // The noise between the levels `from` and `to` for a sample of `shape`; without the run's
    // noise, drawn from `generator`, which must then be given.
    MLShapedArray<double> levelNoise(float from, float to, const Shape& shape, RandomGenerator* generator,
                                     const char* name);

private:
    std::shared_ptr<BrownianNoise> noise_;
    std::size_t image_ = 0;
};

// DPM++ 2M: the second-order multistep DPM-Solver++ in log σ. Each step moves the sample
// exponentially towards the denoised prediction, which from the second step on is extrapolated
// from the previous step's over the ratio of the two steps' lengths in log σ; a step that ends at
// σ = 0 lands on the prediction itself.
class DPMPP2MScheduler final : public EulerSchedulerBase {
public:
    explicit DPMPP2MScheduler(int stepCount, int trainStepCount = 1000,
                              BetaSchedule betaSchedule = BetaSchedule::scaledLinear,
                              TimeStepSpacing timeStepSpacing = TimeStepSpacing::linspace, float betaStart = 0.00085f,
                              float betaEnd = 0.012f, const SchedulerOptions& options = {});

    MLShapedArray<float> step(const MLShapedArray<float>& output, int timeStep,
                              const MLShapedArray<float>& sample, RandomGenerator* generator) override;

private:
    std::optional<MLShapedArray<float>> previousDenoised_;
};

// DPM++ 2M SDE (midpoint, η = 1): DPM++ 2M's multistep update damped by e^(−h), plus fresh noise
// of σ' √(1 − e^(−2h)) at every step that does not end at σ = 0, the Brownian noise from σ to σ'.
// With `heun` the second-order correction is Heun's, (1 + (1 − e^(−2h)) / (−2h)) / r (D − D_prev),
// as the web UI's "DPM++ 2M SDE Heun" takes it.
class DPMPP2MSDEScheduler final : public EulerSchedulerBase, public BrownianNoiseSampler {
public:
    explicit DPMPP2MSDEScheduler(int stepCount, int trainStepCount = 1000,
                                 BetaSchedule betaSchedule = BetaSchedule::scaledLinear,
                                 TimeStepSpacing timeStepSpacing = TimeStepSpacing::linspace, float betaStart = 0.00085f,
                                 float betaEnd = 0.012f, const SchedulerOptions& options = {}, bool heun = false);

    bool drawsFromRunNoise() const override { return true; }

    // Without the run's Brownian noise, draws one standard normal array of the output's shape from
    // `generator` at every step but the last; the generator must then be given.
    MLShapedArray<float> step(const MLShapedArray<float>& output, int timeStep,
                              const MLShapedArray<float>& sample, RandomGenerator* generator) override;

private:
    std::optional<MLShapedArray<float>> previousDenoised_;
    double previousLength_ = 0.0;
    bool heun_ = false;
};

// LMS: the linear multistep method of order 4 on dx/dσ = (x − D) / σ. Each step adds the last
// (up to) four derivatives, each weighted by the integral over the step of its Lagrange basis
// polynomial in σ; the first steps use as many as they have.
class LMSScheduler final : public EulerSchedulerBase {
public:
    explicit LMSScheduler(int stepCount, int trainStepCount = 1000, BetaSchedule betaSchedule = BetaSchedule::scaledLinear,
                          TimeStepSpacing timeStepSpacing = TimeStepSpacing::linspace, float betaStart = 0.00085f,
                          float betaEnd = 0.012f, const SchedulerOptions& options = {});

    MLShapedArray<float> step(const MLShapedArray<float>& output, int timeStep,
                              const MLShapedArray<float>& sample, RandomGenerator* generator) override;

    static constexpr int order = 4;
    // ∫ from σ_i to σ_(i+1) of the Lagrange basis polynomial of σ_(i−j) over the nodes σ_i … σ_(i−order+1).
    static double coefficient(const std::vector<float>& sigmas, std::size_t i, int order, int j);

private:
    // The latest derivative first.
    std::vector<MLShapedArray<float>> derivatives_;
};

// DPM++ 3M SDE (η = 1): the third-order multistep update in log σ over the last three denoised
// predictions, damped by e^(−2h), plus fresh noise of σ' √(1 − e^(−2h)) at every step that does
// not end at σ = 0 (the Brownian noise from σ to σ'); a step that ends at σ = 0 lands on the
// prediction.
class DPMPP3MSDEScheduler final : public EulerSchedulerBase, public BrownianNoiseSampler {
public:
    explicit DPMPP3MSDEScheduler(int stepCount, int trainStepCount = 1000,
                                 BetaSchedule betaSchedule = BetaSchedule::scaledLinear,
                                 TimeStepSpacing timeStepSpacing = TimeStepSpacing::linspace, float betaStart = 0.00085f,
                                 float betaEnd = 0.012f, const SchedulerOptions& options = {});

    bool drawsFromRunNoise() const override { return true; }

    MLShapedArray<float> step(const MLShapedArray<float>& output, int timeStep,
                              const MLShapedArray<float>& sample, RandomGenerator* generator) override;

private:
    // The latest first, with the lengths in log σ of the steps that made them.
    std::vector<MLShapedArray<float>> previousDenoised_;
    std::vector<double> previousLengths_;
};

// Samplers that call the model twice a step, as k-diffusion's do: first at the step's own level,
// then at a level the first call's update reached, except on a step that ends at σ = 0, which
// takes one Euler call. timeSteps() holds one entry per call (the inner calls' timesteps taken at
// their own levels as the schedule takes its own), and a strength skips whole steps.
class TwoCallSampler : public EulerSchedulerBase {
public:
    MLShapedArray<float> scaleModelInput(const MLShapedArray<float>& sample, int timeStep) const override;
    float modelTimeStep(int timeStep) const override;
    std::vector<int> calculateTimesteps(std::optional<float> strength) const override;
    bool completesStep(std::size_t call) const override;
    float levelOfCall(std::size_t call) const override;

    MLShapedArray<float> step(const MLShapedArray<float>& output, int timeStep,
                              const MLShapedArray<float>& sample, RandomGenerator* generator) final;

protected:
    // `innerLevel(σ, σ')` is the level of a step's second call, σ' > 0. `discardPenultimate`: the
    // schedule is built for one step more, then run without its next-to-last level.
    TwoCallSampler(const char* name, int stepCount, int trainStepCount, BetaSchedule betaSchedule,
                   TimeStepSpacing timeStepSpacing, float betaStart, float betaEnd, const SchedulerOptions& options,
                   double (*innerLevel)(double sigma, double sigmaNext), bool discardPenultimate = false);

    // The first call's update of `x` from its prediction `denoised`: the sample for the second call.
    virtual MLShapedArray<float> firstUpdate(std::size_t step, const MLShapedArray<float>& x,
                                             const MLShapedArray<float>& denoised, RandomGenerator* generator) = 0;
    // The step's end from its start `x` and first prediction `denoised`, the inner sample `inner`
    // and its prediction `innerDenoised`.
    virtual MLShapedArray<float> secondUpdate(std::size_t step, const MLShapedArray<float>& x,
                                              const MLShapedArray<float>& denoised, const MLShapedArray<float>& inner,
                                              const MLShapedArray<float>& innerDenoised, RandomGenerator* generator) = 0;
    // The inner call's level of `step`.
    double innerLevelOf(std::size_t step) const { return calls_[firstCalls_[step] + 1].level; }
    // Draws from `generator`, which must be given.
    MLShapedArray<double> drawNoise(const Shape& shape, RandomGenerator* generator) const;

private:
    struct Call {
        std::size_t step;
        bool inner;
        float level;
        float modelTimeStep;
    };
    std::size_t callIndexFor(int timeStep) const;

    std::vector<Call> calls_;
    std::vector<std::size_t> firstCalls_;
    std::optional<std::size_t> nextCall_;
    std::optional<MLShapedArray<float>> stepStart_;
    std::optional<MLShapedArray<float>> stepDenoised_;
};

// Heun: Euler's step to σ', corrected by the mean of the derivatives at both ends.
class HeunScheduler final : public TwoCallSampler {
public:
    explicit HeunScheduler(int stepCount, int trainStepCount = 1000, BetaSchedule betaSchedule = BetaSchedule::scaledLinear,
                           TimeStepSpacing timeStepSpacing = TimeStepSpacing::linspace, float betaStart = 0.00085f,
                           float betaEnd = 0.012f, const SchedulerOptions& options = {});

protected:
    MLShapedArray<float> firstUpdate(std::size_t, const MLShapedArray<float>&, const MLShapedArray<float>&,
                                     RandomGenerator*) override;
    MLShapedArray<float> secondUpdate(std::size_t, const MLShapedArray<float>&, const MLShapedArray<float>&,
                                      const MLShapedArray<float>&, const MLShapedArray<float>&, RandomGenerator*) override;
};

// DPM2 (`ancestral` false) and DPM2 a: an Euler half-step to the geometric mean of σ and the
// step's target, then the whole step with the derivative there. DPM2 a's target is σ_down and
// it adds noise of σ_up, as Euler a does. As the web UI and ComfyUI run them, their schedule is
// built for one step more and its next-to-last level dropped.
class DPM2Scheduler final : public TwoCallSampler {
public:
    explicit DPM2Scheduler(bool ancestral, int stepCount, int trainStepCount = 1000,
                           BetaSchedule betaSchedule = BetaSchedule::scaledLinear,
                           TimeStepSpacing timeStepSpacing = TimeStepSpacing::linspace, float betaStart = 0.00085f,
                           float betaEnd = 0.012f, const SchedulerOptions& options = {});

    bool drawsFromRunNoise() const override { return ancestral_; }

protected:
    MLShapedArray<float> firstUpdate(std::size_t, const MLShapedArray<float>&, const MLShapedArray<float>&,
                                     RandomGenerator*) override;
    MLShapedArray<float> secondUpdate(std::size_t, const MLShapedArray<float>&, const MLShapedArray<float>&,
                                      const MLShapedArray<float>&, const MLShapedArray<float>&, RandomGenerator*) override;

private:
    bool ancestral_;
};

// DPM++ 2S a: DPM-Solver++(2S) in log σ to σ_down through its midpoint, then noise of σ_up.
class DPMPP2SAncestralScheduler final : public TwoCallSampler {
public:
    explicit DPMPP2SAncestralScheduler(int stepCount, int trainStepCount = 1000,
                                       BetaSchedule betaSchedule = BetaSchedule::scaledLinear,
                                       TimeStepSpacing timeStepSpacing = TimeStepSpacing::linspace,
                                       float betaStart = 0.00085f, float betaEnd = 0.012f,
                                       const SchedulerOptions& options = {});

    bool drawsFromRunNoise() const override { return true; }

protected:
    MLShapedArray<float> firstUpdate(std::size_t, const MLShapedArray<float>&, const MLShapedArray<float>&,
                                     RandomGenerator*) override;
    MLShapedArray<float> secondUpdate(std::size_t, const MLShapedArray<float>&, const MLShapedArray<float>&,
                                      const MLShapedArray<float>&, const MLShapedArray<float>&, RandomGenerator*) override;
};

// DPM++ SDE (η = 1, r = ½): a stochastic DPM-Solver++ half-step to the midpoint in log σ, then
// the whole step from the midpoint's prediction; each stage adds fresh noise (two draws a step):
// the Brownian noise from σ to the midpoint, then from σ to σ'. As in the web UI's k-diffusion,
// those levels are taken as e^(−λ) of λ = −log σ and of the midpoint in λ, in single precision.
class DPMPPSDEScheduler final : public TwoCallSampler, public BrownianNoiseSampler {
public:
    explicit DPMPPSDEScheduler(int stepCount, int trainStepCount = 1000,
                               BetaSchedule betaSchedule = BetaSchedule::scaledLinear,
                               TimeStepSpacing timeStepSpacing = TimeStepSpacing::linspace, float betaStart = 0.00085f,
                               float betaEnd = 0.012f, const SchedulerOptions& options = {});

    bool drawsFromRunNoise() const override { return true; }

protected:
    MLShapedArray<float> firstUpdate(std::size_t, const MLShapedArray<float>&, const MLShapedArray<float>&,
                                     RandomGenerator*) override;
    MLShapedArray<float> secondUpdate(std::size_t, const MLShapedArray<float>&, const MLShapedArray<float>&,
                                      const MLShapedArray<float>&, const MLShapedArray<float>&, RandomGenerator*) override;

private:
    // The noise of step `step`'s first stage (to the midpoint) or its second (to σ').
    MLShapedArray<double> stageNoise(std::size_t step, bool toMidpoint, const Shape& shape, RandomGenerator* generator);
};

}  // namespace StableDiffusion

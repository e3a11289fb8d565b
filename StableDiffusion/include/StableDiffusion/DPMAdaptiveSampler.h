#pragma once

// The web UI's "DPM adaptive": k-diffusion's DPM-Solver-23 with step-size control, at the web
// UI's ancestral η = 1, from the model's highest noise level to its lowest whatever the schedule
// type and step count. Each attempt takes three model calls (log σ steps of order 2 and 3 from
// the same calls); an attempt whose two answers differ by more than the tolerances (relative
// 0.05, absolute 0.0078, as a root mean square) is taken again with a shorter step, an accepted
// one adds noise of σ_up from the run's noise stream. How many calls a run takes is decided as
// it goes; progress counts the share of the noise range (in log σ) covered, in the steps asked.

#include <StableDiffusion/EulerDiscreteScheduler.h>

#include <optional>
#include <vector>

namespace StableDiffusion {

class DPMAdaptiveSampler final : public EulerSchedulerBase {
public:
    explicit DPMAdaptiveSampler(int stepCount, int trainStepCount = 1000, BetaSchedule betaSchedule = BetaSchedule::scaledLinear,
                                float betaStart = 0.00085f, float betaEnd = 0.012f, const SchedulerOptions& options = {});

    // A run gives up after this many attempts rather than run on: a step size driven to nothing.
    static constexpr int maximumAttempts = 2000;

    bool drawsFromRunNoise() const override { return true; }
    bool plansCallsAsItGoes() const override { return true; }
    void followLeader(const Scheduler& leader) override;
    float initNoiseSigma() const override { return sigmaMax_; }

    MLShapedArray<float> scaleModelInput(const MLShapedArray<float>& sample, int timeStep) const override;
    float modelTimeStep(int timeStep) const override;
    // The first attempt's calls; a strength starts at the schedule's level for it.
    std::vector<int> calculateTimesteps(std::optional<float> strength) const override;
    std::vector<MLShapedArray<float>> addNoise(const MLShapedArray<float>& originalSample,
                                               std::span<const MLShapedArray<float>> noise, float strength) const override;
    bool completesStep(std::size_t call) const override { return stepsCompletedBy(call) > 0; }
    int stepsCompletedBy(std::size_t call) const override;
    // The steps asked for, whatever the tail: progress runs by the range covered.
    int stepsIn(const std::vector<int>& runTimeSteps) const override;
    float levelOfCall(std::size_t call) const override;

    MLShapedArray<float> step(const MLShapedArray<float>& output, int timeStep, const MLShapedArray<float>& sample,
                              RandomGenerator* generator) override;

    struct Attempt {
        double s, t, tTarget;  // t = −log σ: from s, proposed to t, the solver reaches tTarget
        bool decided = false;
        bool accepted = false;
        int stepsCompleted = 0;  // the steps of progress its acceptance completes
    };
    const std::vector<Attempt>& attempts() const { return leader_ ? leader_->attempts_ : attempts_; }

private:
    struct Call {
        float level;
        float modelTimeStep;
        std::size_t attempt;
        int position;  // 0, 1 or 2 within its attempt
    };
    const std::vector<Call>& calls() const { return leader_ ? leader_->calls_ : calls_; }
    std::size_t callIndexFor(int timeStep) const;
    // The attempt from `s` with a step of `h`, and its three calls.
    Attempt attemptFrom(double s, double h) const;
    std::vector<Call> callsOf(const Attempt& attempt, std::size_t index) const;
    void planAttempt(double s);
    double levelOfFirstCall() const;
    // Decides the attempt on its error; true where it is accepted.
    bool decide(double error);
    int progressAt(double s) const;

    const DPMAdaptiveSampler* leader_ = nullptr;
    float sigmaMax_ = 0.0f;
    double tStart_ = 0.0, tEnd_ = 0.0;
    mutable std::optional<double> runStart_;
    std::vector<Call> calls_;
    std::vector<Attempt> attempts_;
    // The PID controller (integral only at η > 0): the step and the last inverse errors.
    double h_ = 0.05;
    std::vector<double> inverseErrors_;
    int progress_ = 0;
    // The sample the attempt starts from, the order-2 result last accepted, and the attempt's ε.
    std::optional<MLShapedArray<float>> x_;
    std::optional<MLShapedArray<float>> previousLow_;
    std::vector<MLShapedArray<float>> eps_;
    std::optional<std::size_t> nextCall_;
};

}  // namespace StableDiffusion

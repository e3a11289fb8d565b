#pragma once

// The interface every denoising scheduler offers, and the schedule arithmetic they share.
//
// Numbers follow the reference schedulers bit for bit: schedule tables in 32-bit floats, update
// coefficients in 64-bit floats narrowed where they meet the latents, every multiply and add
// rounded on its own, and integer rounding to nearest with halves away from zero.

#include <StableDiffusion/MLShapedArray.h>
#include <StableDiffusion/PipelineOptions.h>

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace StableDiffusion {

class RandomGenerator;

enum class BetaSchedule { linear, scaledLinear };

// How a model was trained, beyond its beta schedule: what it predicts, and whether its betas were
// rescaled so that the last timestep carries no signal at all (zero terminal SNR).
struct SchedulerOptions {
    PredictionType predictionType = PredictionType::epsilon;
    bool zeroTerminalSNR = false;
    // An SDXL model, whose Align Your Steps levels are SDXL's own.
    bool sdxl = false;

    bool operator==(const SchedulerOptions&) const = default;
};

// The most inference steps any scheduler runs: as many as the models were trained with.
inline constexpr int maximumStepCount = 1000;

// Thrown for requests a scheduler or the shared arithmetic cannot serve.
class SchedulerError : public std::invalid_argument {
public:
    enum class Kind {
        unsupportedStepCount,  // the schedule cannot be built for this many steps
        invalidArgument,       // a strength, shift or training-step count out of range
        timeStepOutOfRange,    // a timestep outside the scheduler's tables
        stepOutOfOrder,        // a step that needs state an earlier step leaves
        missingGenerator,      // the step draws noise and no generator was given
        mismatchedArrays,      // arrays whose element counts do not agree, or too few weights
    };

    SchedulerError(Kind kind, const std::string& message)
        : std::invalid_argument(message), kind_(kind) {}

    // "PNDMScheduler cannot run 1 step"
    static SchedulerError unsupportedStepCount(const std::string& scheduler, long long stepCount);

    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Betas rescaled so that the square root of their cumulative alpha product keeps its first value
// and ends at exactly 0 (the published zero-terminal-SNR rescaling, in single precision).
std::vector<float> rescaleZeroTerminalSNR(const std::vector<float>& betas);

// `count` evenly spaced values from `start` to `end`: step × i + start, the step computed once.
std::vector<float> linspace(float start, float end, int count);

// Training betas: linear in beta, or linear in √beta and squared (`scaledLinear`).
std::vector<float> makeBetas(BetaSchedule schedule, int count, float betaStart, float betaEnd);

// Σ weights[k] × values[k], accumulated in order as single-precision a·x + y updates on a zeroed
// result shaped like values[0]. Every value must have values[0]'s element count; surplus weights
// are ignored.
MLShapedArray<float> weightedSum(std::span<const double> weights,
                                 std::span<const MLShapedArray<float>> values);
MLShapedArray<float> weightedSum(std::initializer_list<double> weights,
                                 std::initializer_list<MLShapedArray<float>> values);

// One scheduler serves one image of one generation: it is built for a step count, stepped once
// per timestep it runs, and then dropped.
class Scheduler {
public:
    virtual ~Scheduler() = default;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    int trainStepCount() const { return trainStepCount_; }
    int inferenceStepCount() const { return inferenceStepCount_; }
    // Training timesteps in the order they are visited (descending).
    const std::vector<int>& timeSteps() const { return timeSteps_; }
    const std::vector<float>& betas() const { return betas_; }
    const std::vector<float>& alphas() const { return alphas_; }
    const std::vector<float>& alphasCumProd() const { return alphasCumProd_; }
    // Recent predictions of the denoised sample; the last one belongs to the step just taken.
    const std::vector<MLShapedArray<float>>& modelOutputs() const { return modelOutputs_; }

    virtual float initNoiseSigma() const { return 1.0f; }

    const SchedulerOptions& options() const { return options_; }

    // What the network is given for `sample` at `timeStep`: the sample scaled into the network's
    // input range, and the (possibly fractional) timestep. Schedulers that work on the noised
    // sample itself pass both through.
    virtual MLShapedArray<float> scaleModelInput(const MLShapedArray<float>& sample, int timeStep) const;
    virtual float modelTimeStep(int timeStep) const { return static_cast<float>(timeStep); }

    // Ancestral schedulers continue the run's own noise stream after the initial latents; the
    // others are given a generator seeded afresh at every step.
    virtual bool drawsFromRunNoise() const { return false; }

    // The timesteps actually run. A strength skips the first n − Int(strength × n) entries of the
    // schedule (n inference steps); what remains runs, so a schedule with more entries than steps
    // runs its last entries even when the strength is too small for one step.
    virtual std::vector<int> calculateTimesteps(std::optional<float> strength) const;

    // CFG++ samplers step along the unconditioned prediction beside the guided one: a run gives
    // them both rows at every guidance scale and hands the unconditioned prediction over with
    // setUnconditionedOutput before each step() call.
    virtual bool usesUnconditionedPrediction() const { return false; }
    void setUnconditionedOutput(MLShapedArray<float> output) { unconditionedOutput_ = std::move(output); }
    // What the run's guidance scale is multiplied by for this sampler: 1, except where a sampler
    // reads the scale on a range of its own (the web UI's DDIM CFG++ divides it by 12.5).
    virtual float guidanceScaleFactor() const { return 1.0f; }

    // Samplers that call the model twice a step list one timestep per call: whether entry `call`
    // of timeSteps() is the one that completes its step. Progress counts completed steps.
    virtual bool completesStep(std::size_t call) const { return call < timeSteps_.size(); }
    // The steps a run over `runTimeSteps`, a tail of timeSteps(), completes.
    virtual int stepsIn(const std::vector<int>& runTimeSteps) const;
    // The steps entry `call` completes: one or none, except for a sampler whose progress runs
    // by the noise range covered (DPM adaptive), whose accepted step may cover several.
    virtual int stepsCompletedBy(std::size_t call) const { return completesStep(call) ? 1 : 0; }

    // A sampler whose calls depend on what the model answers (DPM adaptive) lists its next calls
    // only once the call before is taken: timeSteps() grows as step() decides, and every image of
    // a run follows the first image's scheduler, `leader`, so that their calls stay together.
    virtual bool plansCallsAsItGoes() const { return false; }
    virtual void followLeader(const Scheduler& /*leader*/) {}

    // The sample for the next timestep, given the model's prediction `output` for `sample` at
    // `timeStep`. Only schedulers that add noise draw from `generator`.
    virtual MLShapedArray<float> step(const MLShapedArray<float>& output, int timeStep,
                                      const MLShapedArray<float>& sample,
                                      RandomGenerator* generator) = 0;

    // Noises one clean sample to the first timestep a run with `strength` visits, once per noise
    // array, in order.
    virtual std::vector<MLShapedArray<float>> addNoise(const MLShapedArray<float>& originalSample,
                                                       std::span<const MLShapedArray<float>> noise,
                                                       float strength) const;

protected:
    Scheduler() = default;

    // The unconditioned prediction handed over for this step, taken so that no later step reuses
    // it; refuses a step given none, or one of another size than `output`.
    MLShapedArray<float> takeUnconditionedOutput(const char* name, const MLShapedArray<float>& output);

    // Fills betas, alphas and their running product for `trainStepCount` training steps, rescaled
    // to zero terminal SNR when the options ask for it.
    void makeTrainingTables(BetaSchedule schedule, int trainStepCount, float betaStart, float betaEnd,
                            const SchedulerOptions& options = {});

    int trainStepCount_ = 0;
    int inferenceStepCount_ = 0;
    std::vector<int> timeSteps_;
    std::vector<float> betas_;
    std::vector<float> alphas_;
    std::vector<float> alphasCumProd_;
    std::vector<MLShapedArray<float>> modelOutputs_;
    SchedulerOptions options_;
    // The unconditioned prediction for the step() call being taken (CFG++ samplers only).
    std::optional<MLShapedArray<float>> unconditionedOutput_;
};

}  // namespace StableDiffusion

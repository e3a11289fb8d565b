#pragma once

// UniPC, the unified predictor-corrector multistep solver in log σ, over data predictions (the
// B(h) form): each model call first corrects the step that led to it with the call's own
// prediction, then predicts the next level from the last (up to) three predictions. The last step
// is predicted only, and steps near the end drop to lower orders.
//
// Two tools run it differently, and each tool's words mean its own:
// - ComfyUI's `uni_pc` (B(h) = h) and `uni_pc_bh2` (B(h) = e^h − 1) walk the run's noise levels,
//   the final 0 taken as σ = 0.001, of order min(3, steps − 1): a run needs two steps.
// - The web UI's "UniPC" (its defaults: B(h) = h, order 3, lower order at the end, time-uniform
//   steps) keeps its own grid whatever the schedule type: as many steps as its timestep samplers
//   take for n (one per multiple of T div n below T, so 7 steps run 8), t evenly spaced from 1 to
//   1/T, log α interpolated linearly between the training timesteps at t = (i + 1) / T, and the
//   network given the fractional timestep; it ends at the lowest training level without removing
//   that level's noise, and needs three steps.

#include <StableDiffusion/EulerDiscreteScheduler.h>

#include <optional>
#include <vector>

namespace StableDiffusion {

class UniPCScheduler final : public EulerSchedulerBase {
public:
    enum class Variant { bh1, bh2 };
    enum class Grid { runLevels, webUI };

    // `timeStepSpacing` shapes the run's levels for `Grid::runLevels`; the web UI's grid ignores it.
    UniPCScheduler(Variant variant, Grid grid, int stepCount, int trainStepCount = 1000,
                   BetaSchedule betaSchedule = BetaSchedule::scaledLinear,
                   TimeStepSpacing timeStepSpacing = TimeStepSpacing::linspace, float betaStart = 0.00085f,
                   float betaEnd = 0.012f, const SchedulerOptions& options = {});

    MLShapedArray<float> step(const MLShapedArray<float>& output, int timeStep,
                              const MLShapedArray<float>& sample, RandomGenerator* generator) override;

    static constexpr int maximumOrder = 3;

private:
    struct Prediction {
        double lambda;  // −log σ of the level it was made at
        MLShapedArray<float> denoised;
    };
    // The update from `from` (the last prediction's level) to the level of log-SNR `lambda`, of
    // `order`; with `corrected` the corrector of that update, else its predictor.
    MLShapedArray<float> update(const MLShapedArray<float>& from, double lambda, int order,
                                const MLShapedArray<float>* corrected) const;
    // The noise level the maths takes for entry `index` of sigmas().
    double levelAt(std::size_t index) const;

    Variant variant_;
    Grid grid_;
    std::optional<std::size_t> firstStep_;
    int order_ = maximumOrder;
    // The latest last.
    std::vector<Prediction> history_;
    // The corrected sample of the last level and the order of the update that left it.
    std::optional<MLShapedArray<float>> corrected_;
    int pendingOrder_ = 1;
};

}  // namespace StableDiffusion

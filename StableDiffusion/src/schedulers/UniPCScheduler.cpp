#include <StableDiffusion/UniPCScheduler.h>

#include <StableDiffusion/SigmaSchedules.h>

#include "schedulers/ScheduleArithmetic.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace StableDiffusion {

namespace {

using Vector = std::array<double, UniPCScheduler::maximumOrder>;
using Matrix = std::array<Vector, UniPCScheduler::maximumOrder>;

// Solves the n × n system a · x = b by elimination with partial pivoting.
Vector solve(Matrix a, Vector b, int n) {
    for (int column = 0; column < n; ++column) {
        int pivot = column;
        for (int row = column + 1; row < n; ++row) {
            if (std::fabs(a[row][column]) > std::fabs(a[pivot][column])) pivot = row;
        }
        std::swap(a[column], a[pivot]);
        std::swap(b[column], b[pivot]);
        for (int row = column + 1; row < n; ++row) {
            const double factor = a[row][column] / a[column][column];
            for (int k = column; k < n; ++k) a[row][k] -= factor * a[column][k];
            b[row] -= factor * b[column];
        }
    }
    Vector x{};
    for (int row = n - 1; row >= 0; --row) {
        double sum = b[row];
        for (int k = row + 1; k < n; ++k) sum -= a[row][k] * x[k];
        x[row] = sum / a[row][row];
    }
    return x;
}

// ComfyUI's uni_pc runs its last step to this level in place of 0.
constexpr double comfyFinalLevel = 0.001;

}  // namespace

UniPCScheduler::UniPCScheduler(Variant variant, Grid grid, int stepCount, int trainStepCount, BetaSchedule betaSchedule,
                               TimeStepSpacing timeStepSpacing, float betaStart, float betaEnd,
                               const SchedulerOptions& options)
    : EulerSchedulerBase(variant == Variant::bh1 ? "UniPCScheduler" : "UniPCBH2Scheduler", stepCount, trainStepCount,
                         betaSchedule, grid == Grid::webUI ? TimeStepSpacing::linspace : timeStepSpacing, betaStart,
                         betaEnd, options),
      variant_(variant),
      grid_(grid) {
    if (grid == Grid::runLevels) {
        // Its order is min(3, steps − 1): one step has none.
        if (inferenceStepCount_ < 2) throw SchedulerError::unsupportedStepCount(name_, stepCount);
        return;
    }
    const DiscreteModelSigmas model(betaSchedule, trainStepCount, betaStart, betaEnd, options.zeroTerminalSNR);
    const std::vector<float>& table = model.sigmas();
    const int count = static_cast<int>(table.size());
    const int stride = count / std::max(stepCount, 1);
    const int steps = stride > 0 ? (count + stride - 1) / stride : 0;
    // Order 3 needs three steps.
    if (steps < maximumOrder) throw SchedulerError::unsupportedStepCount(name_, stepCount);
    const auto logAlpha = [&](std::size_t i) {
        const double sigma = table[i];
        return -0.5 * std::log1p(sigma * sigma);
    };
    std::vector<float> levels;
    std::vector<float> timeSteps;
    for (int k = 0; k <= steps; ++k) {
        // t = 1 + k (1/T − 1) / M, at position t T − 1 between the training timesteps.
        const double t = 1.0 + k * (1.0 / count - 1.0) / steps;
        const double position = std::clamp(t * count - 1.0, 0.0, static_cast<double>(count - 1));
        const auto low = std::min(static_cast<std::size_t>(position), static_cast<std::size_t>(count - 2));
        const double w = position - static_cast<double>(low);
        const double la = (1.0 - w) * logAlpha(low) + w * logAlpha(low + 1);
        levels.push_back(static_cast<float>(std::sqrt(std::expm1(-2.0 * la))));
        if (k < steps) timeSteps.push_back(static_cast<float>(position));
    }
    // The initial noise has unit variance in the network's input.
    const float first = levels.front();
    useLevels(std::move(levels), std::move(timeSteps), std::sqrt(first * first + 1.0f));
}

double UniPCScheduler::levelAt(std::size_t index) const {
    const double sigma = sigmas()[index];
    return grid_ == Grid::runLevels && !(sigma > 0.0) ? comfyFinalLevel : sigma;
}

MLShapedArray<float> UniPCScheduler::update(const MLShapedArray<float>& from, double lambda, int order,
                                            const MLShapedArray<float>* newPrediction) const {
    const std::size_t latest = history_.size() - 1;
    const Prediction& last = history_[latest];
    const double h = lambda - last.lambda;
    const double hh = -h;
    const double hPhi1 = std::expm1(hh);
    const double bh = variant_ == Variant::bh1 ? hh : std::expm1(hh);

    // The earlier predictions' distances in log-SNR over h, then 1 for the new one.
    Vector r{};
    for (int i = 1; i < order; ++i) r[i - 1] = (history_[latest - static_cast<std::size_t>(i)].lambda - last.lambda) / h;
    r[order - 1] = 1.0;
    Matrix powers{};
    Vector b{};
    double hPhiK = hPhi1 / hh - 1.0;
    double factorial = 1.0;
    for (int i = 0; i < order; ++i) {
        for (int j = 0; j < order; ++j) powers[i][j] = std::pow(r[j], i);
        b[i] = hPhiK * factorial / bh;
        factorial *= i + 2;
        hPhiK = hPhiK / hh - 1.0 / factorial;
    }
    // The predictor weighs the earlier predictions' differences (½ for one), the corrector the
    // new prediction's too (½ alone).
    Vector rho{};
    if (newPrediction == nullptr) {
        if (order == 2) rho[0] = 0.5;
        else if (order == 3) rho = solve(powers, b, 2);
    } else {
        if (order == 1) rho[0] = 0.5;
        else rho = solve(powers, b, order);
    }

    // x' = e^(−h) x − (e^(−h) − 1) D₀ − B(h) Σ ρ_i (D_i − D₀) / r_i [− B(h) ρ (D_new − D₀)].
    std::array<double, maximumOrder> onHistory{};
    double onLatest = -hPhi1;
    for (int i = 1; i < order; ++i) {
        const double c = -bh * rho[i - 1] / r[i - 1];
        onHistory[i] = c;
        onLatest -= c;
    }
    double onNew = 0.0;
    if (newPrediction != nullptr) {
        onNew = -bh * rho[order - 1];
        onLatest -= onNew;
    }

    const std::size_t count = from.scalarCount();
    MLShapedArray<float> out = schedule::uninitialised(from.shape());
    float* __restrict o = out.mutableScalars().data();
    const float* __restrict x = from.scalars().data();
    const float* __restrict d0 = last.denoised.scalars().data();
    const auto keep = static_cast<float>(std::exp(-h));
    const auto w0 = static_cast<float>(onLatest);
    for (std::size_t e = 0; e < count; ++e) o[e] = keep * x[e] + w0 * d0[e];
    for (int i = 1; i < order; ++i) {
        const auto w = static_cast<float>(onHistory[i]);
        const float* __restrict d = history_[latest - static_cast<std::size_t>(i)].denoised.scalars().data();
        for (std::size_t e = 0; e < count; ++e) o[e] = o[e] + w * d[e];
    }
    if (newPrediction != nullptr) {
        const auto w = static_cast<float>(onNew);
        const float* __restrict d = newPrediction->scalars().data();
        for (std::size_t e = 0; e < count; ++e) o[e] = o[e] + w * d[e];
    }
    return out;
}

MLShapedArray<float> UniPCScheduler::step(const MLShapedArray<float>& output, int timeStep,
                                          const MLShapedArray<float>& sample, RandomGenerator*) {
    const std::size_t index = stepToTake(output, timeStep, sample);
    const std::size_t levelCount = sigmas().size();
    if (!firstStep_) {
        // A run that starts part-way (image to image) starts its history there.
        firstStep_ = index;
        const int runSteps = static_cast<int>(levelCount - 1 - index);
        order_ = grid_ == Grid::webUI ? maximumOrder : std::clamp(runSteps - 1, 1, maximumOrder);
    }
    const auto runSteps = static_cast<int>(levelCount - 1 - *firstStep_);
    const auto level = static_cast<int>(index - *firstStep_);

    MLShapedArray<float> denoised = schedule::uninitialised(output.shape());
    denoise(output, sample, sigmas()[index], denoised.mutableScalars().data());
    const double lambda = -std::log(levelAt(index));
    // The step that led here, corrected with this call's prediction.
    MLShapedArray<float> current = history_.empty() ? sample : update(*corrected_, lambda, pendingOrder_, &denoised);
    history_.push_back({lambda, denoised});
    if (history_.size() > static_cast<std::size_t>(order_)) history_.erase(history_.begin());

    // The warm-up steps take the order of the predictions they have; with lower orders at the end.
    const int next = level + 1;
    const int order = next < order_ ? next : std::min(order_, runSteps + 1 - next);
    MLShapedArray<float> predicted = update(current, -std::log(levelAt(index + 1)), order, nullptr);
    if (next == runSteps) {
        if (grid_ == Grid::webUI) {
            // The web UI keeps the sample as the network sees it at its lowest level.
            const double end = sigmas().back();
            const auto alpha = static_cast<float>(1.0 / std::sqrt(1.0 + end * end));
            for (float& v : predicted.mutableScalars()) v *= alpha;
        }
        corrected_.reset();
    } else {
        corrected_ = std::move(current);
        pendingOrder_ = order;
    }
    finishStep(index, std::move(denoised));
    return predicted;
}

}  // namespace StableDiffusion

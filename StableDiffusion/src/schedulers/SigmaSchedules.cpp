#include <StableDiffusion/SigmaSchedules.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>

namespace StableDiffusion {

namespace {

// The decimal a single-precision value was written as (its shortest round-trip form), read in
// double precision: 0.00085f gives 0.00085, the value the model's betas were described with.
double describedValue(float value) {
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    double parsed = static_cast<double>(value);
    std::from_chars(text, written.ptr, parsed);
    return parsed;
}

// `count` values from start to end as the tensor library fills them: the first half stepped up
// from `start`, the second half stepped down from `end`, so both ends are exact.
template <typename Real>
std::vector<Real> symmetricLinspace(Real start, Real end, int count) {
    if (count <= 0) return {};
    if (count == 1) return {start};
    const Real step = (end - start) / static_cast<Real>(count - 1);
    const int halfway = count / 2;
    std::vector<Real> values(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        values[static_cast<std::size_t>(i)] =
            i < halfway ? start + step * static_cast<Real>(i) : end - step * static_cast<Real>(count - 1 - i);
    }
    return values;
}

std::vector<double> trainingBetas(BetaSchedule schedule, int count, double betaStart, double betaEnd) {
    if (schedule == BetaSchedule::linear) return symmetricLinspace(betaStart, betaEnd, count);
    std::vector<double> betas = symmetricLinspace(std::sqrt(betaStart), std::sqrt(betaEnd), count);
    for (double& beta : betas) beta = beta * beta;
    return betas;
}

// Rescaled so that √ᾱ keeps its first value and nearly reaches 0 at the last timestep.
void rescaleToZeroTerminalSNR(std::vector<double>& sigmas) {
    std::vector<double> root(sigmas.size());
    for (std::size_t i = 0; i < sigmas.size(); ++i) root[i] = std::sqrt(1.0 / (sigmas[i] * sigmas[i] + 1.0));
    const double first = root.front();
    const double last = root.back();
    for (double& r : root) r = (r - last) * (first / (first - last));
    for (std::size_t i = 0; i < sigmas.size(); ++i) {
        const double product = i + 1 == sigmas.size() ? 4.8973451890853435e-08 : root[i] * root[i];
        sigmas[i] = std::sqrt((1.0 - product) / product);
    }
}

void requireScheduleStepCount(int stepCount) {
    if (stepCount < 1 || stepCount > maximumStepCount) {
        throw SchedulerError::unsupportedStepCount("noise-level schedule", stepCount);
    }
}

// Levels at the timesteps evenly spaced from the highest level's to the lowest's: `steps` of
// them ending on the lowest, or, for "sgm_uniform", steps + 1 of them without the last.
std::vector<float> evenlySpacedTimeStepLevels(const DiscreteModelSigmas& model, int steps, bool dropLowest) {
    const auto start = static_cast<float>(model.nearestTimeStep(model.sigmaMax()));
    const auto end = static_cast<float>(model.nearestTimeStep(model.sigmaMin()));
    bool appendZero = true;
    std::vector<float> timeSteps;
    if (dropLowest) {
        timeSteps = symmetricLinspace(start, end, steps + 1);
        timeSteps.pop_back();
    } else {
        // A model whose lowest level is already 0 ends there instead of appending one.
        if (std::fabs(model.sigmaAt(end)) <= 1e-5f) {
            steps += 1;
            appendZero = false;
        }
        timeSteps = symmetricLinspace(start, end, steps);
    }
    std::vector<float> levels;
    levels.reserve(timeSteps.size() + 1);
    for (float t : timeSteps) levels.push_back(model.sigmaAt(t));
    if (appendZero) levels.push_back(0.0f);
    return levels;
}

std::vector<float> normalLevels(const DiscreteModelSigmas& model, int steps) {
    return evenlySpacedTimeStepLevels(model, steps, false);
}

std::vector<float> sgmUniformLevels(const DiscreteModelSigmas& model, int steps) {
    return evenlySpacedTimeStepLevels(model, steps, true);
}

// Step k takes the level T / n × k places below the top, truncated.
std::vector<float> simpleLevels(const DiscreteModelSigmas& model, int steps) {
    const auto& table = model.sigmas();
    const double stride = static_cast<double>(table.size()) / steps;
    std::vector<float> levels;
    levels.reserve(static_cast<std::size_t>(steps) + 1);
    for (int k = 0; k < steps; ++k) {
        const auto below = static_cast<std::size_t>(k * stride);
        levels.push_back(table[table.size() - 1 - below]);
    }
    levels.push_back(0.0f);
    return levels;
}

// Every (T div n)-th level counted up from timestep 1, then reversed, with 0 appended: the step
// count is the number of such levels below T, which need not be n.
std::vector<float> ddimUniformLevels(const DiscreteModelSigmas& model, int steps) {
    const auto& table = model.sigmas();
    std::vector<float> ascending;
    if (std::fabs(table[1]) <= 1e-5f) {
        // The first taken level is already 0: one level more stands in for the appended one.
        steps += 1;
    } else {
        ascending.push_back(0.0f);
    }
    const std::size_t stride = std::max<std::size_t>(table.size() / static_cast<std::size_t>(steps), 1);
    for (std::size_t x = 1; x < table.size(); x += stride) ascending.push_back(table[x]);
    return {ascending.rbegin(), ascending.rend()};
}

// Levels evenly spaced in log σ from the highest to the lowest, then 0.
std::vector<float> exponentialLevels(const DiscreteModelSigmas& model, int steps) {
    const auto logMax = static_cast<float>(std::log(static_cast<double>(model.sigmaMax())));
    const auto logMin = static_cast<float>(std::log(static_cast<double>(model.sigmaMin())));
    std::vector<float> levels = symmetricLinspace(logMax, logMin, steps);
    for (float& level : levels) level = std::exp(level);
    levels.push_back(0.0f);
    return levels;
}

// The regularized incomplete beta function I_x(a, b), from its continued fraction (modified
// Lentz), taken on the side of x where the fraction converges fast.
double regularizedIncompleteBeta(double x, double a, double b) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    const double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x));
    const bool direct = x < (a + 1.0) / (a + b + 2.0);
    const double p = direct ? a : b;
    const double q = direct ? b : a;
    const double y = direct ? x : 1.0 - x;
    constexpr double tiny = 1e-300;
    double c = 1.0;
    double d = 1.0 - (p + q) * y / (p + 1.0);
    d = 1.0 / (std::fabs(d) < tiny ? tiny : d);
    double fraction = d;
    // Each round takes the even and the odd term of the fraction.
    auto take = [&](double numerator) {
        d = 1.0 + numerator * d;
        d = 1.0 / (std::fabs(d) < tiny ? tiny : d);
        c = 1.0 + numerator / c;
        if (std::fabs(c) < tiny) c = tiny;
        fraction *= d * c;
        return d * c;
    };
    for (int m = 1; m <= 500; ++m) {
        take(m * (q - m) * y / ((p + 2.0 * m - 1.0) * (p + 2.0 * m)));
        const double change = take(-(p + m) * (p + q + m) * y / ((p + 2.0 * m) * (p + 2.0 * m + 1.0)));
        if (std::fabs(change - 1.0) < 1e-16) break;
    }
    const double side = front * fraction / p;
    return direct ? side : 1.0 - side;
}

// The quantile of the beta distribution: the x with I_x(a, b) = probability, by bisection, which
// the function's monotony makes exact to the last bits.
double betaQuantile(double probability, double a, double b) {
    if (probability <= 0.0) return 0.0;
    if (probability >= 1.0) return 1.0;
    // A symmetric distribution's median is exactly its middle.
    if (a == b && probability == 0.5) return 0.5;
    double low = 0.0;
    double high = 1.0;
    for (int i = 0; i < 200 && high - low > 0.0; ++i) {
        const double middle = 0.5 * (low + high);
        if (middle <= low || middle >= high) break;
        (regularizedIncompleteBeta(middle, a, b) < probability ? low : high) = middle;
    }
    return 0.5 * (low + high);
}

// Levels at timesteps placed by the quantiles of a Beta(0.6, 0.6) distribution, which crowds the
// steps at both ends of the schedule; a timestep repeated by rounding is taken once, so the run
// may hold fewer steps than asked. Then 0.
std::vector<float> betaLevels(const DiscreteModelSigmas& model, int steps) {
    constexpr double alpha = 0.6;
    constexpr double beta = 0.6;
    const auto& table = model.sigmas();
    const double lastTimeStep = static_cast<double>(table.size() - 1);
    std::vector<float> levels;
    double previous = -1.0;
    for (int k = 0; k < steps; ++k) {
        const double quantile = 1.0 - static_cast<double>(k) * (1.0 / steps);
        const double t = std::nearbyint(betaQuantile(quantile, alpha, beta) * lastTimeStep);
        if (t != previous) levels.push_back(table[static_cast<std::size_t>(t)]);
        previous = t;
    }
    levels.push_back(0.0f);
    return levels;
}

// exp(ramp (log σ_max − log σ_min) + log σ_min), the ramp falling evenly from 1 to 0 (raised to
// ρ = 1), then 0.
std::vector<float> polyexponentialLevels(const DiscreteModelSigmas& model, int steps) {
    const auto logMax = static_cast<float>(std::log(static_cast<double>(model.sigmaMax())));
    const auto logMin = static_cast<float>(std::log(static_cast<double>(model.sigmaMin())));
    std::vector<float> levels = symmetricLinspace(1.0f, 0.0f, steps);
    for (float& level : levels) level = std::exp(level * (logMax - logMin) + logMin);
    levels.push_back(0.0f);
    return levels;
}

// tan of arctan σ_max moved evenly to arctan σ_min over `steps` levels, then 0.
std::vector<float> klOptimalLevels(const DiscreteModelSigmas& model, int steps) {
    const double high = std::atan(static_cast<double>(model.sigmaMax()));
    const double low = std::atan(static_cast<double>(model.sigmaMin()));
    std::vector<float> levels;
    levels.reserve(static_cast<std::size_t>(steps) + 1);
    for (int i = 0; i < steps; ++i) {
        const auto share = steps > 1 ? static_cast<float>(i) / static_cast<float>(steps - 1) : 0.0f;
        levels.push_back(static_cast<float>(std::tan(share * low + (1.0 - share) * high)));
    }
    levels.push_back(0.0f);
    return levels;
}

// The published ten-step Align Your Steps levels; another step count takes `steps` levels
// interpolated linearly in log σ over an even grid, then 0.
std::vector<float> alignedLevels(const std::array<double, 11>& published, int steps) {
    std::vector<float> levels;
    levels.reserve(static_cast<std::size_t>(steps) + 1);
    if (steps == static_cast<int>(published.size())) {
        for (double level : published) levels.push_back(static_cast<float>(level));
    } else {
        const double last = static_cast<double>(published.size() - 1);
        for (int i = 0; i < steps; ++i) {
            const double x = steps > 1 ? static_cast<double>(i) / (steps - 1) * last : 0.0;
            const auto j = std::min(static_cast<std::size_t>(x), published.size() - 2);
            const double w = x - static_cast<double>(j);
            levels.push_back(static_cast<float>(std::exp((1.0 - w) * std::log(published[j]) + w * std::log(published[j + 1]))));
        }
    }
    levels.push_back(0.0f);
    return levels;
}

std::vector<float> alignYourStepsLevels(const DiscreteModelSigmas&, int steps) {
    return alignedLevels({14.615, 6.475, 3.861, 2.697, 1.886, 1.396, 0.963, 0.652, 0.399, 0.152, 0.029}, steps);
}

std::vector<float> alignYourStepsXLLevels(const DiscreteModelSigmas&, int steps) {
    return alignedLevels({14.615, 6.315, 3.771, 2.181, 1.342, 0.862, 0.555, 0.380, 0.234, 0.113, 0.029}, steps);
}

// The web UI's Beta: σ_min + q (σ_max − σ_min) at the Beta(0.6, 0.6) quantiles q of 1 − k / (n − 1),
// then 0.
std::vector<float> webUIBetaLevels(const DiscreteModelSigmas& model, int steps) {
    constexpr double alpha = 0.6;
    constexpr double beta = 0.6;
    const double low = model.sigmaMin();
    const double high = model.sigmaMax();
    std::vector<float> levels;
    levels.reserve(static_cast<std::size_t>(steps) + 1);
    for (int k = 0; k < steps; ++k) {
        const double share = steps > 1 ? 1.0 - static_cast<double>(k) / (steps - 1) : 1.0;
        levels.push_back(static_cast<float>(low + betaQuantile(share, alpha, beta) * (high - low)));
    }
    levels.push_back(0.0f);
    return levels;
}

// The web UI's KL Optimal: n + 1 levels even in arctan σ, the last the lowest level itself.
std::vector<float> webUIKLOptimalLevels(const DiscreteModelSigmas& model, int steps) {
    const double high = std::atan(static_cast<double>(model.sigmaMax()));
    const double low = std::atan(static_cast<double>(model.sigmaMin()));
    std::vector<float> levels;
    levels.reserve(static_cast<std::size_t>(steps) + 1);
    for (int i = 0; i <= steps; ++i) {
        const double share = static_cast<double>(i) / steps;
        levels.push_back(static_cast<float>(std::tan(share * low + (1.0 - share) * high)));
    }
    return levels;
}

// The levels of timesteps 1 + k (T div n), highest first, clipped to the table; the lowest is
// the run's end, so n steps ask run one fewer (or more, where T div n does not divide T).
std::vector<float> webUIDDIMLevels(const DiscreteModelSigmas& model, int steps) {
    const auto& table = model.sigmas();
    const int count = static_cast<int>(table.size());
    const int stride = std::max(count / steps, 1);
    std::vector<float> levels;
    for (int t = 0; t < count; t += stride) levels.push_back(table[static_cast<std::size_t>(std::min(t + 1, count - 1))]);
    return {levels.rbegin(), levels.rend()};
}

struct SigmaScheduleEntry {
    TimeStepSpacing spacing;
    std::vector<float> (*levels)(const DiscreteModelSigmas&, int);
    bool webUI = false;
    bool unitNoise = false;
};

constexpr std::array<SigmaScheduleEntry, 17> sigmaSchedules{{
    {TimeStepSpacing::normal, normalLevels},
    {TimeStepSpacing::simple, simpleLevels},
    {TimeStepSpacing::sgmUniform, sgmUniformLevels},
    {TimeStepSpacing::exponential, exponentialLevels},
    {TimeStepSpacing::ddimUniform, ddimUniformLevels},
    {TimeStepSpacing::beta, betaLevels},
    {TimeStepSpacing::polyexponential, polyexponentialLevels, true},
    {TimeStepSpacing::klOptimal, klOptimalLevels},
    {TimeStepSpacing::alignYourSteps, alignYourStepsLevels, true},
    {TimeStepSpacing::alignYourStepsXL, alignYourStepsXLLevels, true},
    {TimeStepSpacing::webUINormal, normalLevels, true},
    {TimeStepSpacing::webUISimple, simpleLevels, true},
    {TimeStepSpacing::webUISgmUniform, sgmUniformLevels, true},
    {TimeStepSpacing::webUIExponential, exponentialLevels, true},
    {TimeStepSpacing::webUIBeta, webUIBetaLevels, true},
    {TimeStepSpacing::webUIKLOptimal, webUIKLOptimalLevels, true},
    {TimeStepSpacing::webUIDDIMTimeSteps, webUIDDIMLevels, false, true},
}};

const SigmaScheduleEntry* sigmaScheduleFor(TimeStepSpacing spacing) {
    for (const auto& entry : sigmaSchedules) {
        if (entry.spacing == spacing) return &entry;
    }
    return nullptr;
}

}  // namespace

DiscreteModelSigmas::DiscreteModelSigmas(BetaSchedule schedule, int trainStepCount, float betaStart, float betaEnd,
                                         bool zeroTerminalSNR) {
    if (trainStepCount < 2 || trainStepCount > 100000) {
        throw SchedulerError(SchedulerError::Kind::invalidArgument,
                             "a noise-level table needs 2 to 100000 training steps, not " + std::to_string(trainStepCount));
    }
    const std::vector<double> betas = trainingBetas(schedule, trainStepCount, describedValue(betaStart), describedValue(betaEnd));
    std::vector<double> levels(betas.size());
    double product = 1.0;
    for (std::size_t i = 0; i < betas.size(); ++i) {
        product *= 1.0 - betas[i];
        levels[i] = std::sqrt((1.0 - product) / product);
    }
    if (zeroTerminalSNR) rescaleToZeroTerminalSNR(levels);
    sigmas_.reserve(levels.size());
    logSigmas_.reserve(levels.size());
    for (double level : levels) {
        sigmas_.push_back(static_cast<float>(level));
        logSigmas_.push_back(static_cast<float>(std::log(level)));
    }
}

float DiscreteModelSigmas::sigmaAt(float timeStep) const {
    const float last = static_cast<float>(sigmas_.size() - 1);
    const float t = std::isnan(timeStep) ? 0.0f : std::clamp(timeStep, 0.0f, last);
    const float low = std::floor(t);
    const float w = t - low;
    const auto lowIndex = static_cast<std::size_t>(low);
    const auto highIndex = static_cast<std::size_t>(std::ceil(t));
    const float logSigma = (1.0f - w) * logSigmas_[lowIndex] + w * logSigmas_[highIndex];
    return std::exp(logSigma);
}

int DiscreteModelSigmas::nearestTimeStep(float sigma) const {
    if (!(sigma > 0.0f)) return 0;
    const float logSigma = std::log(sigma);
    std::size_t nearest = 0;
    float nearestDistance = std::fabs(logSigma - logSigmas_[0]);
    for (std::size_t i = 1; i < logSigmas_.size(); ++i) {
        const float distance = std::fabs(logSigma - logSigmas_[i]);
        if (distance < nearestDistance) {
            nearest = i;
            nearestDistance = distance;
        }
    }
    return static_cast<int>(nearest);
}

bool isSigmaSchedule(TimeStepSpacing spacing) { return sigmaScheduleFor(spacing) != nullptr; }

bool startsFromUnitNoise(TimeStepSpacing spacing) {
    const SigmaScheduleEntry* entry = sigmaScheduleFor(spacing);
    return entry != nullptr && entry->unitNoise;
}

bool followsWebUIConventions(TimeStepSpacing spacing) {
    const SigmaScheduleEntry* entry = sigmaScheduleFor(spacing);
    return entry != nullptr && entry->webUI;
}

std::vector<float> sigmaSchedule(TimeStepSpacing spacing, const DiscreteModelSigmas& model, int stepCount) {
    const SigmaScheduleEntry* entry = sigmaScheduleFor(spacing);
    if (entry == nullptr) {
        throw SchedulerError(SchedulerError::Kind::invalidArgument, "the spacing is not a noise-level schedule");
    }
    requireScheduleStepCount(stepCount);
    return entry->levels(model, stepCount);
}

bool startsFromPureNoise(float firstSigma, const DiscreteModelSigmas& model) {
    const double highest = model.sigmaMax();
    const double first = firstSigma;
    return std::fabs(highest - first) <= 1e-5 * std::max(std::fabs(highest), std::fabs(first)) || first > highest;
}

}  // namespace StableDiffusion

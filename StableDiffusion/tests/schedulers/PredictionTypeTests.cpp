// Every scheduler that takes a prediction type, with both types, against values computed here in
// double precision from the published formulas; the Euler schedulers' noise levels, spacings and
// ancestral step; zero-terminal-SNR rescaling and trailing spacing.

#include <StableDiffusion/DPMSolverMultistepScheduler.h>
#include <StableDiffusion/EulerDiscreteScheduler.h>
#include <StableDiffusion/LCMScheduler.h>
#include <StableDiffusion/PNDMScheduler.h>
#include <StableDiffusion/RandomGenerator.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

using namespace StableDiffusion;
using testing::ElementsAre;

namespace {

// Both the length of the reference table and the step count handed to the schedulers, so literal
// indices such as `bars[999]` mean the last training timestep.
constexpr int trainSteps = 1000;

// ᾱ of SD's schedule (scaled linear betas 0.00085 … 0.012), in double precision, optionally
// rescaled to zero terminal SNR by the published algorithm.
std::vector<double> referenceAlphaBars(bool zeroTerminalSNR = false) {
    // The schedule is linear in √β, so the end points are rooted here and each interpolated value
    // is squared again below.
    const double a = std::sqrt(0.00085), b = std::sqrt(0.012);
    std::vector<double> bars(trainSteps);
    double product = 1.0;
    for (int i = 0; i < trainSteps; ++i) {
        const double root = a + (b - a) * i / (trainSteps - 1);
        product *= 1.0 - root * root;
        bars[static_cast<std::size_t>(i)] = product;
    }
    if (zeroTerminalSNR) {
        // Both ends are saved before the loop, because the loop overwrites the table they come
        // from.
        const double first = std::sqrt(bars.front()), last = std::sqrt(bars.back());
        for (double& bar : bars) {
            // Shifting by `last` sends the final root to 0, and the factor first / (first − last)
            // brings the first root back to its old value.
            const double root = (std::sqrt(bar) - last) * first / (first - last);
            bar = root * root;
        }
    }
    return bars;
}

// Noise level on the scale where the clean sample keeps weight 1. It grows without bound as ᾱ
// nears 0, so the rescaled table's final entry must not be passed in.
double sigmaOf(double alphaBar) { return std::sqrt((1.0 - alphaBar) / alphaBar); }

MLShapedArray<float> arrayOf(std::vector<float> values) {
    // The size is read before the move, which may leave the vector empty.
    const int n = static_cast<int>(values.size());
    return MLShapedArray<float>(std::move(values), {n});
}

const std::vector<float> sampleValues{1.2f, -0.7f, 0.05f, 2.5f};
const std::vector<float> outputValues{0.4f, -1.1f, 0.9f, 0.0f};

// A generator that hands out fixed values, so an ancestral step's noise is known.
class FixedNoise final : public RandomGenerator {
public:
    // `values` must not be empty, since the read position is taken modulo its size.
    explicit FixedNoise(std::vector<double> values) : values_(std::move(values)) {}
    std::uint64_t next() override { return 0; }
    // Mean and deviation are ignored, so a caller gets the listed numbers as they are, starting
    // over once they run out.
    double nextNormal(double, double) override { return values_[position_++ % values_.size()]; }

private:
    std::vector<double> values_;
    std::size_t position_ = 0;
};

void expectNear(const MLShapedArray<float>& actual, const std::vector<double>& expected, double tolerance,
                const std::string& what) {
    // A size mismatch leaves this helper before the loop can index past the shorter array.
    ASSERT_EQ(actual.scalarCount(), expected.size()) << what;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The tolerance is absolute up to magnitude 1 and relative above it: with 2e-4, an
        // expected 0.05 may be off by 2e-4 and an expected 10 by 2e-3.
        EXPECT_NEAR(actual.scalars()[i], expected[i], tolerance * std::max(1.0, std::abs(expected[i])))
            << what << " at " << i;
    }
}

}  // namespace

// The first step of each scheduler with each prediction type, replayed in double precision from
// the published update rules: x0 = (x − σε)/α or αx − σv at the step's own noise levels.
TEST(PredictionTypes, FirstStepOfEverySchedulerMatchesThePublishedFormulas) {
    const auto bars = referenceAlphaBars();
    // For samples on the variance-preserving scale, where α² + σ² = 1. The Euler rows work on
    // another scale and spell out their own conversion.
    const auto x0From = [](PredictionType type, double out, double x, double alpha, double sigma) {
        return type == PredictionType::v ? alpha * x - sigma * out : (x - sigma * out) / alpha;
    };

    // `make` builds a new scheduler for each prediction type, because a scheduler keeps state
    // between steps and `expected` describes a first step.
    struct Row {
        const char* scheduler;
        std::function<std::unique_ptr<Scheduler>(SchedulerOptions)> make;
        // The next sample after one step from sample x with output o, in double precision.
        std::function<double(PredictionType, double x, double o, double z)> expected;
    };
    const Row rows[] = {
        {"DPM-Solver++ linspace, 20 steps (first order: timestep 999 to 949)",
         [](SchedulerOptions o) {
             return std::make_unique<DPMSolverMultistepScheduler>(20, trainSteps, BetaSchedule::scaledLinear,
                                                                  TimeStepSpacing::linspace, 0.00085f, 0.012f, o);
         },
         [&](PredictionType type, double x, double o, double) {
             const double as = std::sqrt(bars[999]), ss = std::sqrt(1 - bars[999]);
             const double at = std::sqrt(bars[949]), st = std::sqrt(1 - bars[949]);
             // h is the gain in log(α/σ) over the step. It is positive as noise falls, so exp(−h)
             // − 1 is negative and the minus sign in the return adds the denoised prediction.
             const double h = (std::log(at) - std::log(st)) - (std::log(as) - std::log(ss));
             return st / ss * x - at * (std::exp(-h) - 1.0) * x0From(type, o, x, as, ss);
         }},
        {"PNDM, 50 steps (the warm-up Euler step: 981 to 961)",
         [](SchedulerOptions o) {
             return std::make_unique<PNDMScheduler>(50, trainSteps, BetaSchedule::scaledLinear, 0.00085f, 0.012f, o);
         },
         [&](PredictionType type, double x, double o, double) {
             const double a = bars[981], b = bars[961];
             // A v-prediction is turned into noise at the step's timestep: ε = √a v + √(1 − a) x.
             const double e = type == PredictionType::v ? std::sqrt(a) * o + std::sqrt(1 - a) * x : o;
             // a and b are ᾱ before and after the step. If they were equal, the second term would
             // vanish and x would come back unchanged.
             return std::sqrt(b / a) * x - (b - a) * e / (a * std::sqrt(1 - b) + std::sqrt(a * b * (1 - a)));
         }},
        {"LCM, 1 step of 50 (timestep 999, boundary scalings, no noise)",
         [](SchedulerOptions o) {
             return std::make_unique<LCMScheduler>(std::nullopt, 1, 50, trainSteps, BetaSchedule::scaledLinear,
                                                   0.00085f, 0.012f, o);
         },
         [&](PredictionType type, double x, double o, double) {
             // cSkip is about 2.5e-9 here, so the result is nearly x0 alone. With a single-entry
             // schedule no noise follows, and z goes unused.
             const double v = 999 / 0.1, cSkip = 0.25 / (v * v + 0.25), cOut = v / std::sqrt(v * v + 0.25);
             return cOut * x0From(type, o, x, std::sqrt(bars[999]), std::sqrt(1 - bars[999])) + cSkip * x;
         }},
        {"Euler, linspace, 10 steps (σ at 999 to σ at 888)",
         [](SchedulerOptions o) {
             return std::make_unique<EulerDiscreteScheduler>(10, trainSteps, BetaSchedule::scaledLinear,
                                                             TimeStepSpacing::linspace, 0.00085f, 0.012f, o);
         },
         [&](PredictionType type, double x, double o, double) {
             const double sigma = sigmaOf(bars[999]), next = sigmaOf(bars[888]);
             // x here is the clean sample plus σ times the noise. Dividing by √(σ² + 1) gives the
             // variance-preserving sample, with α = 1/√(σ² + 1), which turns αx − σv into this
             // expression.
             const double x0 = type == PredictionType::v ? o * (-sigma / std::sqrt(sigma * sigma + 1)) + x / (sigma * sigma + 1)
                                                         : x - sigma * o;
             return x + (x - x0) / sigma * (next - sigma);
         }},
        {"Euler a, leading, 10 steps (σ at 901 to σ at 801, noise of σ_up)",
         [](SchedulerOptions o) {
             return std::make_unique<EulerAncestralDiscreteScheduler>(10, trainSteps, BetaSchedule::scaledLinear,
                                                                      TimeStepSpacing::leading, 0.00085f, 0.012f, o);
         },
         [&](PredictionType type, double x, double o, double z) {
             const double from = sigmaOf(bars[901]), to = sigmaOf(bars[801]);
             // Splits the target level so that up² + down² = to². Going from 2 to 1 gives up =
             // √0.75 ≈ 0.866 and down = 0.5.
             const double up = std::sqrt(to * to * (from * from - to * to) / (from * from));
             const double down = std::sqrt(to * to - up * up);
             const double x0 = type == PredictionType::v ? o * (-from / std::sqrt(from * from + 1)) + x / (from * from + 1)
                                                         : x - from * o;
             // The deterministic part goes past the target to `down`; the noise then brings the
             // level back up to `to`.
             return x + (x - x0) / from * (down - from) + z * up;
         }},
    };
    // One value per sample element, drawn in order, so `noise[i]` is what element i receives. Only
    // the ancestral row uses it in its expected value.
    const std::vector<double> noise{0.3, -1.4, 0.8, 0.1};
    for (const auto& row : rows) {
        for (const PredictionType type : {PredictionType::epsilon, PredictionType::v}) {
            const std::string what = std::string(row.scheduler) + (type == PredictionType::v ? ", v" : ", epsilon");
            auto scheduler = row.make({type, false});
            FixedNoise generator(noise);
            const auto next = scheduler->step(arrayOf(outputValues), scheduler->timeSteps().front(),
                                              arrayOf(sampleValues), &generator);
            std::vector<double> expected;
            for (std::size_t i = 0; i < sampleValues.size(); ++i) {
                expected.push_back(row.expected(type, sampleValues[i], outputValues[i], noise[i]));
            }
            expectNear(next, expected, 2e-4, what);
        }
    }
}

// A v-prediction and a noise prediction that describe the same clean sample and noise lead every
// scheduler to the same next sample: the two parameterisations are read consistently.
TEST(PredictionTypes, NoiseAndVOfTheSameSampleAgreeInEveryScheduler) {
    const std::vector<float> clean{0.5f, -0.25f, 1.0f, -1.5f};
    const std::vector<float> noise{0.8f, 1.3f, -0.6f, 0.2f};
    const auto run = [&](std::unique_ptr<Scheduler> epsilonScheduler, std::unique_ptr<Scheduler> vScheduler,
                         const std::string& what) {
        // The two schedulers differ only in prediction type, so the first timestep of one holds
        // for both.
        const int t = epsilonScheduler->timeSteps().front();
        // The sample the network sees at t, on the variance-preserving scale: αx0 + σε.
        const double alpha = std::sqrt(static_cast<double>(epsilonScheduler->alphasCumProd()[static_cast<std::size_t>(t)]));
        const double sigma = std::sqrt(1.0 - alpha * alpha);
        // An initial noise level of 1 marks a scheduler that works on the variance-preserving
        // scale. Otherwise the sample is divided by α, giving x0 + (σ/α)ε, the form the Euler
        // schedulers step on.
        const float inputScale = epsilonScheduler->initNoiseSigma() == 1.0f ? 1.0f : static_cast<float>(1.0 / alpha);
        std::vector<float> x, eps, v;
        for (std::size_t i = 0; i < clean.size(); ++i) {
            x.push_back(static_cast<float>((alpha * clean[i] + sigma * noise[i]) * inputScale));
            eps.push_back(noise[i]);
            // Definition of v; putting it into αx − σv gives (α² + σ²)x0, the clean value again.
            v.push_back(static_cast<float>(alpha * noise[i] - sigma * clean[i]));
        }
        // Separate generators with the same constant, so schedulers that draw noise add equal
        // amounts to both results.
        FixedNoise g1({0.5}), g2({0.5});
        const auto a = epsilonScheduler->step(arrayOf(eps), t, arrayOf(x), &g1);
        const auto b = vScheduler->step(arrayOf(v), t, arrayOf(x), &g2);
        std::vector<double> expected(a.scalars().begin(), a.scalars().end());
        expectNear(b, expected, 1e-3, what);
        expectNear(vScheduler->modelOutputs().back(), std::vector<double>(epsilonScheduler->modelOutputs().back().scalars().begin(),
                                                                          epsilonScheduler->modelOutputs().back().scalars().end()),
                   1e-3, what + " (denoised)");
    };
    const SchedulerOptions e{PredictionType::epsilon, false}, v{PredictionType::v, false};
    for (const auto spacing : {TimeStepSpacing::linspace, TimeStepSpacing::leading, TimeStepSpacing::karras, TimeStepSpacing::trailing}) {
        run(std::make_unique<DPMSolverMultistepScheduler>(12, trainSteps, BetaSchedule::scaledLinear, spacing, 0.00085f, 0.012f, e),
            std::make_unique<DPMSolverMultistepScheduler>(12, trainSteps, BetaSchedule::scaledLinear, spacing, 0.00085f, 0.012f, v),
            "DPM-Solver++ spacing " + std::to_string(int(spacing)));
    }
    for (const auto spacing : {TimeStepSpacing::linspace, TimeStepSpacing::leading, TimeStepSpacing::karras, TimeStepSpacing::trailing}) {
        run(std::make_unique<EulerDiscreteScheduler>(12, trainSteps, BetaSchedule::scaledLinear, spacing, 0.00085f, 0.012f, e),
            std::make_unique<EulerDiscreteScheduler>(12, trainSteps, BetaSchedule::scaledLinear, spacing, 0.00085f, 0.012f, v),
            "Euler spacing " + std::to_string(int(spacing)));
        run(std::make_unique<EulerAncestralDiscreteScheduler>(12, trainSteps, BetaSchedule::scaledLinear, spacing, 0.00085f,
                                                              0.012f, e),
            std::make_unique<EulerAncestralDiscreteScheduler>(12, trainSteps, BetaSchedule::scaledLinear, spacing, 0.00085f,
                                                              0.012f, v),
            "Euler a spacing " + std::to_string(int(spacing)));
    }
    run(std::make_unique<PNDMScheduler>(20, trainSteps, BetaSchedule::scaledLinear, 0.00085f, 0.012f, e),
        std::make_unique<PNDMScheduler>(20, trainSteps, BetaSchedule::scaledLinear, 0.00085f, 0.012f, v), "PNDM");
    // Four steps rather than one, so the first step adds noise and the draw from the generators is
    // covered as well.
    run(std::make_unique<LCMScheduler>(std::nullopt, 4, 50, trainSteps, BetaSchedule::scaledLinear, 0.00085f, 0.012f, e),
        std::make_unique<LCMScheduler>(std::nullopt, 4, 50, trainSteps, BetaSchedule::scaledLinear, 0.00085f, 0.012f, v), "LCM");
}

// The Euler schedulers' timesteps, noise levels and initial noise for each spacing.
TEST(EulerSchedulers, SpacingsNoiseLevelsAndInitialNoise) {
    const auto bars = referenceAlphaBars();
    const auto euler = [](int steps, TimeStepSpacing spacing, SchedulerOptions options = {}) {
        return EulerDiscreteScheduler(steps, trainSteps, BetaSchedule::scaledLinear, spacing, 0.00085f, 0.012f, options);
    };

    // linspace: fractional timesteps from 999 down to 0, σ interpolated between training levels.
    const auto linspace = euler(4, TimeStepSpacing::linspace);
    EXPECT_THAT(linspace.modelTimeSteps(), ElementsAre(999.0f, 666.0f, 333.0f, 0.0f));
    const auto seven = euler(7, TimeStepSpacing::linspace);
    EXPECT_FLOAT_EQ(seven.modelTimeSteps()[1], 832.5f);
    // The gap is 166.5, and halves go up here: 832.5 becomes 833 and 166.5 becomes 167. The
    // integers identify steps, while the fractional values are kept for the model.
    EXPECT_THAT(seven.timeSteps(), ElementsAre(999, 833, 666, 500, 333, 167, 0));
    EXPECT_NEAR(seven.sigmas()[1], 0.5 * (sigmaOf(bars[832]) + sigmaOf(bars[833])), 1e-4);
    // Seven steps need eight levels, since each step reads the level it leaves and the one it
    // reaches.
    ASSERT_EQ(seven.sigmas().size(), 8u);
    EXPECT_EQ(seven.sigmas().back(), 0.0f) << "the last step lands on σ = 0";
    EXPECT_NEAR(seven.initNoiseSigma(), 14.6146, 1e-3) << "SD's largest noise level, unscaled for linspace";
    // The level at timestep 0, √(0.00085 / 0.99915), which is small but not zero; the zero is the
    // separate entry after it.
    EXPECT_NEAR(seven.sigmas()[6], 0.0292, 1e-4);

    // leading: T / n apart from 1; the initial noise one level up, √(σ² + 1).
    const auto leading = euler(50, TimeStepSpacing::leading);
    EXPECT_EQ(leading.timeSteps().front(), 981);
    EXPECT_EQ(leading.timeSteps().back(), 1);
    EXPECT_NEAR(leading.initNoiseSigma(), std::sqrt(std::pow(sigmaOf(bars[981]), 2) + 1.0), 2e-3);

    // trailing: from 999 down, T / n apart, halves rounded to even.
    EXPECT_THAT(euler(16, TimeStepSpacing::trailing).timeSteps(),
                ElementsAre(999, 937, 874, 811, 749, 687, 624, 561, 499, 437, 374, 311, 249, 187, 124, 61));
    // With 10 steps the gap is a whole 100, and one is subtracted from each of 1000, 900 and so
    // on. With 16 it is 62.5, so 937.5 rounds to 938 and 812.5 to 812 before the subtraction,
    // giving 937 and 811.
    EXPECT_THAT(euler(10, TimeStepSpacing::trailing).timeSteps(), ElementsAre(999, 899, 799, 699, 599, 499, 399, 299, 199, 99));

    // Karras: ρ = 7 between the largest and smallest levels, fractional timesteps where they fall.
    const auto karras = euler(10, TimeStepSpacing::karras);
    // Karras levels are evenly spaced in the 1/7 power of σ, so the ends are rooted first and each
    // blend is raised to 7 below.
    const double high = std::pow(sigmaOf(bars[999]), 1.0 / 7), low = std::pow(sigmaOf(bars[0]), 1.0 / 7);
    for (int k = 0; k < 10; ++k) {
        EXPECT_NEAR(karras.sigmas()[static_cast<std::size_t>(k)], std::pow(high + k / 9.0 * (low - high), 7.0), 2e-4)
            << "Karras level " << k;
    }
    EXPECT_FLOAT_EQ(karras.modelTimeSteps().front(), 999.0f);
    EXPECT_NEAR(karras.modelTimeSteps().back(), 0.0f, 1e-3f);
    EXPECT_GT(karras.modelTimeSteps()[5], 0.0f);
    EXPECT_EQ(karras.sigmas().back(), 0.0f);

    // The network's input: the sample divided by √(σ² + 1); its timestep the fractional one.
    const auto scaled = seven.scaleModelInput(arrayOf({3.0f, -6.0f}), 999);
    const double scale = std::sqrt(std::pow(seven.sigmas()[0], 2) + 1.0);
    EXPECT_NEAR(scaled.scalars()[0], 3.0 / scale, 1e-6);
    EXPECT_NEAR(scaled.scalars()[1], -6.0 / scale, 1e-6);
    EXPECT_FLOAT_EQ(seven.modelTimeStep(999), 999.0f);

    // Zero terminal SNR with trailing spacing: the first level is that of ᾱ = 2^-24, about 4096.
    const auto zero = euler(10, TimeStepSpacing::trailing, {PredictionType::v, true});
    // σ = √((1 − ᾱ) / ᾱ) with ᾱ = 2^-24 is √(2^24 − 1), just below 4096; an ᾱ of exactly 0 would
    // make it infinite.
    EXPECT_NEAR(zero.sigmas().front(), 4096.0, 0.01);
    EXPECT_NEAR(zero.initNoiseSigma(), 4096.0, 0.01);
}

// Euler steps its way through every timestep to the clean sample: the last step lands exactly on
// the denoised prediction, and an ancestral step's noise comes from the generator it is given.
TEST(EulerSchedulers, StepsWalkTheScheduleAndAncestralNoiseComesFromTheGenerator) {
    EulerDiscreteScheduler euler(3, trainSteps, BetaSchedule::scaledLinear, TimeStepSpacing::linspace);
    auto sample = arrayOf(sampleValues);
    // Each call moves the scheduler on by one level, so the timesteps have to be fed in order.
    for (int t : euler.timeSteps()) sample = euler.step(arrayOf(outputValues), t, sample, nullptr);
    for (std::size_t i = 0; i < sampleValues.size(); ++i) {
        // With a next level of 0, x + (x − x0) / σ × (0 − σ) leaves x0.
        EXPECT_NEAR(sample.scalars()[i], euler.modelOutputs().back().scalars()[i], 1e-5);
    }
    // Timestep 0 is in the schedule, so it is the used-up step count that gets this call refused.
    EXPECT_THROW(euler.step(arrayOf(outputValues), 0, sample, nullptr), SchedulerError) << "no step is left";

    EulerAncestralDiscreteScheduler ancestral(3, trainSteps, BetaSchedule::scaledLinear, TimeStepSpacing::linspace);
    EXPECT_TRUE(ancestral.drawsFromRunNoise());
    // The refused call must not advance the scheduler, since the same object takes its first real
    // step below.
    EXPECT_THROW(ancestral.step(arrayOf(outputValues), 999, arrayOf(sampleValues), nullptr), SchedulerError);
    FixedNoise quiet({0.0}), loud({1.0});
    // A second scheduler is needed because a step changes state; both have to step from the same
    // first level.
    EulerAncestralDiscreteScheduler other(3, trainSteps, BetaSchedule::scaledLinear, TimeStepSpacing::linspace);
    const auto a = ancestral.step(arrayOf(outputValues), 999, arrayOf(sampleValues), &quiet);
    const auto b = other.step(arrayOf(outputValues), 999, arrayOf(sampleValues), &loud);
    const auto levels = EulerAncestralDiscreteScheduler::ancestralLevels(ancestral.sigmas()[0], ancestral.sigmas()[1]);
    EXPECT_GT(levels.sigmaUp, 0.0f);
    EXPECT_NEAR(levels.sigmaUp * levels.sigmaUp + levels.sigmaDown * levels.sigmaDown,
                ancestral.sigmas()[1] * ancestral.sigmas()[1], 1e-3);
    // The deterministic parts are equal, and noise of 0 and 1 leaves just σ_up as the difference.
    for (std::size_t i = 0; i < sampleValues.size(); ++i) EXPECT_NEAR(b.scalars()[i] - a.scalars()[i], levels.sigmaUp, 1e-4);
    const auto last = EulerAncestralDiscreteScheduler::ancestralLevels(ancestral.sigmas()[2], 0.0f);
    EXPECT_EQ(last.sigmaUp, 0.0f) << "no noise is added on the way to σ = 0";
    EXPECT_EQ(last.sigmaDown, 0.0f);

    // Image-to-image: the clean sample plus the noise at the level the run starts at.
    EulerDiscreteScheduler partial(10, trainSteps, BetaSchedule::scaledLinear, TimeStepSpacing::linspace);
    const std::vector<MLShapedArray<float>> noise{arrayOf({1.0f, -1.0f})};
    const auto noised = partial.addNoise(arrayOf({0.5f, 0.5f}), noise, 0.5f);
    // Strength 0.5 of 10 steps skips five, so the run starts at index 5. The clean sample is not
    // scaled down; noise of 1 adds just σ.
    EXPECT_FLOAT_EQ(noised.front().scalars()[0], 0.5f + partial.sigmas()[5]);
    EXPECT_EQ(partial.calculateTimesteps(0.5f).front(), partial.timeSteps()[5]);
}

// The published zero-terminal-SNR rescaling: √ᾱ keeps its first value and ends at exactly 0;
// trailing spacing then starts the schedule at that pure-noise timestep.
TEST(ZeroTerminalSNR, RescaledBetasAndTrailingSpacing) {
    const auto reference = referenceAlphaBars(true);
    DPMSolverMultistepScheduler dpm(10, trainSteps, BetaSchedule::scaledLinear, TimeStepSpacing::trailing, 0.00085f, 0.012f,
                                    {PredictionType::v, true});
    // ᾱ is the running product of 1 − β, so it reaches 0 exactly only if the last β is 1.
    EXPECT_EQ(dpm.betas().back(), 1.0f);
    EXPECT_NEAR(dpm.alphasCumProd().front(), reference.front(), 1e-6);
    for (const std::size_t i : {1u, 100u, 500u, 900u, 998u}) EXPECT_NEAR(dpm.alphasCumProd()[i], reference[i], 2e-5) << i;
    EXPECT_THAT(dpm.timeSteps(), ElementsAre(999, 899, 799, 699, 599, 499, 399, 299, 199, 99));
    // At the pure-noise timestep a v-prediction model's v is −x0: its first step still works.
    const auto next = dpm.step(arrayOf({-0.5f, 0.25f}), 999, arrayOf({1.0f, -2.0f}), nullptr);
    // α is 0 or close to it here. αx − σv stays finite, whereas the noise form divides by α.
    for (float value : next.scalars()) EXPECT_TRUE(std::isfinite(value));

    LCMScheduler lcm(std::nullopt, 4, 50, trainSteps, BetaSchedule::scaledLinear, 0.00085f, 0.012f, {PredictionType::v, true});
    EXPECT_EQ(lcm.alphasCumProd().back(), 0.0f);
    const std::vector<float> plain = makeBetas(BetaSchedule::scaledLinear, trainSteps, 0.00085f, 0.012f);
    // The first β is 1 − ᾱ at index 0, so keeping the first √ᾱ keeps it as well.
    EXPECT_NEAR(rescaleZeroTerminalSNR(plain).front(), plain.front(), 1e-6) << "the first beta keeps its value";
}

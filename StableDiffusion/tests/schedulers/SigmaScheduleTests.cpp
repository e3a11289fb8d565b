#include <StableDiffusion/DPMSolverMultistepScheduler.h>
#include <StableDiffusion/EulerDiscreteScheduler.h>
#include <StableDiffusion/SigmaSchedules.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace StableDiffusion;

namespace {

// The expected levels below were worked in double precision, independently of this library,
// from the scaled-linear betas of SD (0.00085 … 0.012 over 1000 steps): σ_i = √((1 − ᾱ_i) / ᾱ_i),
// log σ interpolated linearly between timesteps, and each schedule's rule:
//   normal        σ(t) at t = linspace(999, 0, n), then 0
//   sgm_uniform   σ(t) at t = linspace(999, 0, n + 1) without its last, then 0
//   simple        σ_{999 − ⌊k × 1000 / n⌋} for k < n, then 0
//   ddim_uniform  0, then σ_x for x = 1, 1 + s, 1 + 2s … below 1000 (s = 1000 div n), reversed
//   exponential   exp(linspace(log σ_999, log σ_0, n)), then 0
//   beta          σ at t = rint(999 × Q(1 − k / n)) for k < n, Q the quantile of Beta(0.6, 0.6)
//                 (the median exactly 0.5), repeated timesteps taken once, then 0
//   karras        (σmax^(1/7) + r (σmin^(1/7) − σmax^(1/7)))^7 for r = linspace(0, 1, n), then 0
// The library keeps them in single precision, so they agree to a few parts in a million.
struct LevelsCase {
    const char* name;
    TimeStepSpacing spacing;
    int steps;
    std::vector<double> expected;
};

const std::vector<LevelsCase> levelCases{
    {"normal ends on the lowest level", TimeStepSpacing::normal, 4, {14.6146412, 2.91830712, 0.932357967, 0.0291671582, 0}},
    {"normal at 7 steps", TimeStepSpacing::normal, 7,
     {14.6146412, 5.94889919, 2.91830712, 1.61558026, 0.932357967, 0.49355172, 0.0291671582, 0}},
    {"sgm_uniform leaves the lowest level out", TimeStepSpacing::sgmUniform, 4, {14.6146412, 4.08608107, 1.61558026, 0.695149519, 0}},
    {"sgm_uniform at 7 steps", TimeStepSpacing::sgmUniform, 7,
     {14.6146412, 6.67799959, 3.52205663, 2.06064135, 1.2768323, 0.791259836, 0.43966576, 0}},
    {"simple picks table entries from the top", TimeStepSpacing::simple, 4, {14.6146412, 4.08172936, 1.61288619, 0.6932049, 0}},
    {"simple at 7 steps", TimeStepSpacing::simple, 7,
     {14.6146412, 6.7016294, 3.52820319, 2.06167074, 1.27623514, 0.790060957, 0.438061733, 0}},
    {"ddim_uniform picks table entries from the bottom", TimeStepSpacing::ddimUniform, 4,
     {4.11669648, 1.62369208, 0.698398091, 0.041314412, 0}},
    {"ddim_uniform at 7 asks runs 8 steps", TimeStepSpacing::ddimUniform, 7,
     {14.2651087, 6.57064959, 3.48545483, 2.0473118, 1.27206295, 0.790060957, 0.440309014, 0.041314412, 0}},
    {"ddim_uniform at 1 step starts low", TimeStepSpacing::ddimUniform, 1, {0.041314412, 0}},
    {"exponential is even in log sigma", TimeStepSpacing::exponential, 4, {14.6146412, 1.84002396, 0.231664131, 0.0291671582, 0}},
    {"exponential at 7 steps", TimeStepSpacing::exponential, 7,
     {14.6146412, 5.18568125, 1.84002396, 0.652891685, 0.231664131, 0.0822008781, 0.0291671582, 0}},
    {"normal at 1 step", TimeStepSpacing::normal, 1, {14.6146412, 0}},
    {"beta crowds both ends", TimeStepSpacing::beta, 4, {14.6146412, 5.68659145, 1.61827883, 0.515390613, 0}},
    {"beta at 7 steps", TimeStepSpacing::beta, 7,
     {14.6146412, 9.70147683, 4.71259687, 2.26832299, 1.16821596, 0.612695969, 0.277180435, 0}},
    // k-diffusion's polyexponential with ρ = 1 (the web UI's), ComfyUI's kl_optimal, and the web
    // UI's Align Your Steps: the published levels at 11 steps, log-linear between them otherwise
    // (worked with numpy's interp).
    {"polyexponential with rho 1 is even in log sigma", TimeStepSpacing::polyexponential, 4,
     {14.614641229333644, 1.840023958135595, 0.2316641314271491, 0.029167158151720367, 0}},
    {"kl_optimal is even in arctan sigma", TimeStepSpacing::klOptimal, 4,
     {14.61464122933366, 1.5970661830907058, 0.5729142286847421, 0.029167158151720367, 0}},
    {"kl_optimal at 7 steps", TimeStepSpacing::klOptimal, 7,
     {14.61464122933366, 3.0807020605823867, 1.5970661830907058, 0.961588026930494, 0.5729142286847421, 0.28183784628620234,
      0.029167158151720367, 0}},
    {"Align Your Steps, SD 1.5's published levels", TimeStepSpacing::alignYourSteps, 11,
     {14.615, 6.475, 3.861, 2.697, 1.886, 1.396, 0.963, 0.652, 0.399, 0.152, 0.029, 0}},
    {"Align Your Steps interpolated to 5 steps", TimeStepSpacing::alignYourSteps, 5,
     {14.615, 3.2269361629880438, 1.396, 0.5100470566526191, 0.029, 0}},
    {"Align Your Steps for SDXL at 7 steps", TimeStepSpacing::alignYourStepsXL, 7,
     {14.615, 4.478117381598853, 1.8550457107375453, 0.862, 0.4311417287529157, 0.1835847994592301, 0.029, 0}},
    // The web UI's: Beta linear in sigma between the ends at the Beta(0.6, 0.6) quantiles of
    // 1, 2/3, 1/3, 0 (quantiles by bisection over the numerically integrated density), and KL
    // Optimal as n + 1 levels ending at the lowest.
    {"the web UI's beta is linear in sigma", TimeStepSpacing::webUIBeta, 4,
     {14.614641229333646, 10.597607817837808, 4.046200569647557, 0.029167158151720367, 0}},
    {"the web UI's KL Optimal ends at the lowest level", TimeStepSpacing::webUIKLOptimal, 4,
     {14.61464122933366, 2.14274120969207, 0.961588026930494, 0.4198361925640877, 0.029167158151720367}},
    {"the web UI's exponential has ComfyUI's levels", TimeStepSpacing::webUIExponential, 4,
     {14.6146412, 1.84002396, 0.231664131, 0.0291671582, 0}},
};

const DiscreteModelSigmas& sdTable() {
    static const DiscreteModelSigmas table(BetaSchedule::scaledLinear, 1000, 0.00085f, 0.012f);
    return table;
}

void expectLevels(const std::vector<float>& actual, const std::vector<double>& expected, const std::string& why) {
    ASSERT_EQ(actual.size(), expected.size()) << why;
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_NEAR(actual[k], expected[k], 4e-6 * expected[k] + 1e-9) << why << ", level " << k;
    }
}

MLShapedArray<float> levelTestValues(float a, float b, float c) { return MLShapedArray<float>({a, b, c}, {3}); }

}  // namespace

TEST(SigmaSchedules, ModelTableHoldsTheTrainingLevels) {
    const auto& table = sdTable();
    ASSERT_EQ(table.sigmas().size(), 1000u);
    const std::vector<std::pair<std::size_t, double>> rows{
        {0, 0.029167158151720367}, {1, 0.04131441199678309}, {499, 1.612886194303876},
        {998, 14.526275689349738}, {999, 14.614641229333646}};
    for (const auto& [index, expected] : rows) {
        EXPECT_NEAR(table.sigmas()[index], expected, 1e-7 * expected) << "timestep " << index;
        EXPECT_NEAR(table.logSigmas()[index], std::log(expected), 1e-6) << "timestep " << index;
    }
    // A fractional timestep interpolates log σ; a level maps back to its nearest timestep.
    EXPECT_NEAR(table.sigmaAt(998.5f), std::sqrt(14.526275689349738 * 14.614641229333646), 1e-4);
    EXPECT_EQ(table.nearestTimeStep(table.sigmas()[499]), 499);
    EXPECT_EQ(table.nearestTimeStep(100.0f), 999);
    EXPECT_EQ(table.nearestTimeStep(0.001f), 0);
}

TEST(SigmaSchedules, EachScheduleFollowsItsRule) {
    for (const auto& row : levelCases) {
        expectLevels(sigmaSchedule(row.spacing, sdTable(), row.steps), row.expected, row.name);
    }
}

// Where the web UI's words arrive its schedules run as it runs them: the initial noise scaled by
// the first level, not √(σ² + 1), and each level's fractional timestep (k-diffusion's sigma_to_t
// over the table, worked in numpy).
TEST(SigmaSchedules, TheWebUIsSchedulesScaleByTheFirstLevelAndTakeFractionalTimesteps) {
    const EulerDiscreteScheduler comfy(4, 1000, BetaSchedule::scaledLinear, TimeStepSpacing::exponential);
    const EulerDiscreteScheduler webUI(4, 1000, BetaSchedule::scaledLinear, TimeStepSpacing::webUIExponential);
    EXPECT_NEAR(comfy.initNoiseSigma(), std::sqrt(14.6146412 * 14.6146412 + 1), 1e-4);
    EXPECT_NEAR(webUI.initNoiseSigma(), 14.6146412, 1e-4);
    const std::vector<double> fractional{999, 538.0657202081424, 52.38188213336525, 0};
    ASSERT_EQ(webUI.modelTimeSteps().size(), fractional.size());
    for (std::size_t k = 0; k < fractional.size(); ++k) {
        EXPECT_NEAR(webUI.modelTimeSteps()[k], fractional[k], 2e-3) << "step " << k;
        EXPECT_EQ(comfy.modelTimeSteps()[k], std::round(comfy.modelTimeSteps()[k])) << "ComfyUI's are whole";
    }
    EXPECT_EQ(webUI.timeSteps()[1], 538);
    EXPECT_TRUE(followsWebUIConventions(TimeStepSpacing::alignYourSteps));
    EXPECT_FALSE(followsWebUIConventions(TimeStepSpacing::klOptimal));
}

TEST(SigmaSchedules, NormalSimpleAndSgmUniformDiffer) {
    const auto normal = sigmaSchedule(TimeStepSpacing::normal, sdTable(), 10);
    const auto simple = sigmaSchedule(TimeStepSpacing::simple, sdTable(), 10);
    const auto sgm = sigmaSchedule(TimeStepSpacing::sgmUniform, sdTable(), 10);
    EXPECT_NE(normal, simple);
    EXPECT_NE(normal, sgm);
    EXPECT_NE(simple, sgm);
}

TEST(SigmaSchedules, RefusesWhatIsNoSchedule) {
    EXPECT_THROW(sigmaSchedule(TimeStepSpacing::karras, sdTable(), 4), SchedulerError);
    EXPECT_THROW(sigmaSchedule(TimeStepSpacing::normal, sdTable(), 0), SchedulerError);
    EXPECT_THROW(sigmaSchedule(TimeStepSpacing::simple, sdTable(), 1001), SchedulerError);
    EXPECT_FALSE(isSigmaSchedule(TimeStepSpacing::linspace));
    EXPECT_TRUE(isSigmaSchedule(TimeStepSpacing::ddimUniform));
}

// The Karras spacing the app runs (and the server's "karras") is the Karras formula between the
// ends of its own table, which it builds from single-precision betas: those ends agree with the
// double-precision table to about 10⁻⁵.
TEST(SigmaSchedules, KarrasSpacingOfTheEulerSamplersIsTheKarrasFormula) {
    const EulerDiscreteScheduler euler(7, 1000, BetaSchedule::scaledLinear, TimeStepSpacing::karras);
    const auto& levels = euler.sigmas();
    ASSERT_EQ(levels.size(), 8u);
    const double highest = levels.front();
    const double lowest = levels[6];
    EXPECT_NEAR(highest, 14.614641229333646, 2e-5 * 14.614641229333646);
    EXPECT_NEAR(lowest, 0.029167158151720367, 2e-5 * 0.029167158151720367);
    std::vector<double> formula;
    for (int k = 0; k < 7; ++k) {
        const double ramp = k / 6.0;
        formula.push_back(std::pow(std::pow(highest, 1 / 7.0) + ramp * (std::pow(lowest, 1 / 7.0) - std::pow(highest, 1 / 7.0)), 7.0));
    }
    formula.push_back(0.0);
    expectLevels(levels, formula, "karras at 7 steps");
    // Worked from the double-precision table's ends instead, the levels differ only as the ends do.
    const std::vector<double> fromTable{14.6146412, 7.09441069, 3.16860307, 1.27410021, 0.446918209, 0.130307586, 0.0291671582, 0};
    for (std::size_t k = 0; k < levels.size(); ++k) EXPECT_NEAR(levels[k], fromTable[k], 2e-5 * fromTable[k]) << "level " << k;
}

// What the Euler samplers and DPM-Solver++ take from a schedule: one step per level, the network
// given the nearest training timestep, and the initial noise scaled as the first level asks.
TEST(SigmaSchedules, SchedulersRunTheLevels) {
    struct Row {
        const char* name;
        TimeStepSpacing spacing;
        int steps;
        std::size_t runSteps;
        bool pureNoise;
    };
    const std::vector<Row> rows{
        {"normal starts from pure noise", TimeStepSpacing::normal, 6, 6, true},
        {"simple starts from pure noise", TimeStepSpacing::simple, 6, 6, true},
        {"ddim_uniform at 7 runs 8 steps", TimeStepSpacing::ddimUniform, 7, 8, false},
        {"ddim_uniform at 4 starts well below the top", TimeStepSpacing::ddimUniform, 4, 4, false},
        {"exponential", TimeStepSpacing::exponential, 3, 3, true},
        {"beta", TimeStepSpacing::beta, 7, 7, true},
    };
    for (const auto& row : rows) {
        const auto levels = sigmaSchedule(row.spacing, sdTable(), row.steps);
        const EulerDiscreteScheduler euler(row.steps, 1000, BetaSchedule::scaledLinear, row.spacing);
        const DPMSolverMultistepScheduler dpm(row.steps, 1000, BetaSchedule::scaledLinear, row.spacing);
        EXPECT_EQ(euler.sigmas(), levels) << row.name;
        EXPECT_EQ(dpm.sigmas(), levels) << row.name;
        ASSERT_EQ(euler.timeSteps().size(), row.runSteps) << row.name;
        EXPECT_EQ(dpm.timeSteps(), euler.timeSteps()) << row.name;
        EXPECT_EQ(euler.inferenceStepCount(), static_cast<int>(row.runSteps)) << row.name;
        EXPECT_EQ(dpm.calculateTimesteps(std::nullopt).size(), row.runSteps) << row.name;
        for (std::size_t k = 0; k < row.runSteps; ++k) {
            EXPECT_EQ(euler.timeSteps()[k], sdTable().nearestTimeStep(levels[k])) << row.name << ", step " << k;
            EXPECT_EQ(euler.modelTimeSteps()[k], static_cast<float>(euler.timeSteps()[k])) << row.name;
        }
        const float first = levels.front();
        const bool pure = (first > 14.6f);
        ASSERT_EQ(pure, row.pureNoise) << row.name;
        EXPECT_FLOAT_EQ(euler.initNoiseSigma(), pure ? std::sqrt(first * first + 1.0f) : first) << row.name;
        EXPECT_FLOAT_EQ(dpm.initNoiseSigma(), pure ? 1.0f : first / std::sqrt(first * first + 1.0f)) << row.name;
    }
}

// DPM-Solver++ over a noise-level schedule: the first step and the step onto level 0 are first
// order, every other step second order, and the last step lands on the denoised sample.
TEST(SigmaSchedules, MultistepSolverOrdersAndFinalStep) {
    constexpr int steps = 5;
    auto sampleAt = [](std::size_t k) { return levelTestValues(1.0f + 0.1f * k, -0.5f, 0.25f * k); };
    auto outputAt = [](std::size_t k, float shift) { return levelTestValues(0.3f - 0.05f * k + shift, 0.1f, -0.2f); };
    auto make = [] { return DPMSolverMultistepScheduler(steps, 1000, BetaSchedule::scaledLinear, TimeStepSpacing::normal); };
    std::vector<int> orders;
    for (std::size_t k = 0; k < static_cast<std::size_t>(steps); ++k) {
        auto a = make();
        auto b = make();
        const auto timesteps = a.timeSteps();
        for (std::size_t j = 0; j < k; ++j) {
            a.step(outputAt(j, 0.0f), timesteps[j], sampleAt(j), nullptr);
            b.step(outputAt(j, j + 1 == k ? 0.5f : 0.0f), timesteps[j], sampleAt(j), nullptr);
        }
        const auto ra = a.step(outputAt(k, 0.0f), timesteps[k], sampleAt(k), nullptr);
        const auto rb = b.step(outputAt(k, 0.0f), timesteps[k], sampleAt(k), nullptr);
        orders.push_back(ra == rb ? 1 : 2);
        if (k + 1 == static_cast<std::size_t>(steps)) {
            EXPECT_EQ(ra, a.modelOutputs().back()) << "the last step returns the denoised sample";
        }
    }
    EXPECT_THAT(orders, testing::ElementsAre(1, 2, 2, 2, 1));
}

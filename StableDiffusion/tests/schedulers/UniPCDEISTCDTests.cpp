#include <StableDiffusion/DEISScheduler.h>
#include <StableDiffusion/PipelineConfiguration.h>
#include <StableDiffusion/PipelineSteps.h>
#include <StableDiffusion/RandomGenerator.h>
#include <StableDiffusion/Samplers.h>
#include <StableDiffusion/TCDScheduler.h>
#include <StableDiffusion/UniPCScheduler.h>

#include "CyclingNoise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace StableDiffusion;
using schedulertest::CyclingNoise;

// The expected samples were worked in double precision from the reference formulas (ComfyUI's
// uni_pc, deis and tcd, the web UI's UniPC with its default options), independently of this
// library, with the same fixture as the k-diffusion samplers' tests: SD's scaled-linear table, a
// network whose noise prediction is 0.3 × its scaled input + 0.05 (so D(x, σ) = x − σ (0.3 x /
// √(σ² + 1) + 0.05)), and a run from the noise (0.5, −1.2, 2) times the scheduler's initial level.
namespace further_samplers {

MLShapedArray<float> run(Scheduler& scheduler, RandomGenerator* generator = nullptr) {
    MLShapedArray<float> x({0.5f, -1.2f, 2.0f}, {3});
    for (float& v : x.mutableScalars()) v *= scheduler.initNoiseSigma();
    for (const int t : scheduler.timeSteps()) {
        MLShapedArray<float> eps = scheduler.scaleModelInput(x, t);
        for (float& v : eps.mutableScalars()) v = 0.3f * v + 0.05f;
        x = scheduler.step(eps, t, x, generator);
    }
    return x;
}

void expectSample(const MLShapedArray<float>& result, const std::vector<double>& expected, const std::string& why) {
    ASSERT_EQ(result.scalarCount(), expected.size()) << why;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Single-precision rounding on samples of magnitude 10: a few parts in 10⁵ of the run's scale.
        EXPECT_NEAR(result.scalars()[i], expected[i], 2e-5 * std::fabs(expected[i]) + 1e-4) << why << ", value " << i;
    }
}

struct Case {
    const char* name;
    TimeStepSpacing spacing;
    int steps;
    std::vector<double> expected;
};

}  // namespace further_samplers

namespace fs = further_samplers;

// ComfyUI's uni_pc and uni_pc_bh2: order min(3, steps − 1), the last step to σ = 0.001. With few
// large steps the two B(h) forms part ways; with many they meet.
TEST(UniPC, ComfyUIsVariantsFollowThePredictorCorrectorFormulas) {
    using Variant = UniPCScheduler::Variant;
    const std::vector<std::pair<Variant, fs::Case>> cases{
        {Variant::bh1, {"B(h) = h, two Karras steps: first order", TimeStepSpacing::karras, 2,
                        {4.353163939770726, -12.908657759939443, 19.584183086573812}}},
        {Variant::bh1, {"B(h) = h, four Karras steps", TimeStepSpacing::karras, 4,
                        {-0.5358327267004054, 1.6984995309956903, -2.5073023658440126}}},
        {Variant::bh1, {"B(h) = h, seven Karras steps: third order", TimeStepSpacing::karras, 7,
                        {2.580337245847509, -7.569749551311145, 11.536296184516916}}},
        {Variant::bh1, {"B(h) = h, four exponential steps", TimeStepSpacing::exponential, 4,
                        {1.1500672780324903, -3.326061453001594, 5.099592628944912}}},
        {Variant::bh2, {"B(h) = e^h - 1, three Karras steps: second order", TimeStepSpacing::karras, 3,
                        {2.7953582814822537, -8.249043146489452, 12.540418364986698}}},
        {Variant::bh2, {"B(h) = e^h - 1, four Karras steps", TimeStepSpacing::karras, 4,
                        {2.193598404093424, -6.450690375874324, 9.820912033476738}}},
        {Variant::bh2, {"B(h) = e^h - 1, seven Karras steps", TimeStepSpacing::karras, 7,
                        {2.488236259865967, -7.301926361708274, 11.126615043607945}}},
        {Variant::bh2, {"B(h) = e^h - 1, four exponential steps", TimeStepSpacing::exponential, 4,
                        {2.669562324874423, -7.865257299276068, 11.964991405007208}}},
    };
    for (const auto& [variant, c] : cases) {
        UniPCScheduler scheduler(variant, UniPCScheduler::Grid::runLevels, c.steps, 1000, BetaSchedule::scaledLinear, c.spacing);
        ASSERT_EQ(scheduler.timeSteps().size(), static_cast<std::size_t>(c.steps)) << c.name << ": one call a step";
        fs::expectSample(fs::run(scheduler), c.expected, c.name);
    }
    EXPECT_THROW(UniPCScheduler(Variant::bh1, UniPCScheduler::Grid::runLevels, 1), SchedulerError) << "ComfyUI has no order for one step";
}

// The web UI's UniPC keeps its own grid: n = 3 and 4 both run 4 steps (1000 div 3 = 333 strides
// 0, 333, 666, 999), 7 runs 8; t evenly from 1 to 0.001, the network given (t − 0.001) × 1000, the
// last level the model's lowest, whose noise stays.
TEST(UniPC, TheWebUIsRunsItsOwnTimeGrid) {
    const struct {
        int steps;
        std::size_t runs;
        double secondLevel;
        float secondTimeStep;
        std::vector<double> expected;
    } cases[]{
        {3, 4, 4.0860818567578745, 749.25f, {2.264773788292739, -6.656844344678678, 10.1367897879734}},
        {4, 4, 4.0860818567578745, 749.25f, {2.264773788292739, -6.656844344678678, 10.1367897879734}},
        {7, 8, 7.301982696210435, 874.125f, {2.3214800171339096, -6.81534907975013, 10.383388043796296}},
    };
    for (const auto& c : cases) {
        // The schedule type is not read.
        UniPCScheduler scheduler(UniPCScheduler::Variant::bh1, UniPCScheduler::Grid::webUI, c.steps, 1000,
                                 BetaSchedule::scaledLinear, TimeStepSpacing::karras);
        const std::string why = std::to_string(c.steps) + " steps";
        ASSERT_EQ(scheduler.timeSteps().size(), c.runs) << why;
        EXPECT_EQ(scheduler.modelTimeSteps().front(), 999.0f) << why;
        EXPECT_NEAR(scheduler.modelTimeSteps()[1], c.secondTimeStep, 1e-3) << why;
        EXPECT_NEAR(scheduler.sigmas()[1], c.secondLevel, 2e-5 * c.secondLevel) << why;
        EXPECT_NEAR(scheduler.sigmas().back(), 0.029167158151721113, 1e-7) << why;
        EXPECT_NEAR(scheduler.initNoiseSigma(), std::sqrt(14.614641229333635 * 14.614641229333635 + 1.0), 1e-4) << why;
        fs::expectSample(fs::run(scheduler), c.expected, why);
    }
    EXPECT_THROW(UniPCScheduler(UniPCScheduler::Variant::bh1, UniPCScheduler::Grid::webUI, 2), SchedulerError)
        << "order 3 needs three steps";
}

TEST(DEIS, WeighsUpToThreeDerivativesByTheirIntegrals) {
    const std::vector<fs::Case> cases{
        {"four Karras steps", TimeStepSpacing::karras, 4, {2.7625071613822656, -8.151825798371979, 12.392800949400717}},
        {"seven Karras steps drop the oldest derivative", TimeStepSpacing::karras, 7,
         {2.383488972220584, -7.01086431165533, 10.67262422269933}},
        {"four exponential steps", TimeStepSpacing::exponential, 4, {3.03793309559793, -8.968146181849164, 13.631532458051248}},
    };
    for (const auto& c : cases) {
        DEISScheduler scheduler(c.steps, 1000, BetaSchedule::scaledLinear, c.spacing);
        fs::expectSample(fs::run(scheduler), c.expected, c.name);
    }
    // The weights of one derivative over a step are the step itself: ∫ dσ.
    const std::vector<float> levels{14.6f, 3.2f, 0.45f, 0.0f};
    EXPECT_NEAR(DEISScheduler::coefficients(levels, 0, 1)[0], 3.2 - 14.6, 2e-3);
    const auto two = DEISScheduler::coefficients(levels, 1, 2);
    EXPECT_NEAR(two[0] + two[1], 0.45 - 3.2, 1e-3) << "the weights of a constant derivative sum to the step";
}

// TCD with γ = 0.3 over SGM Uniform levels (timesteps 999, 666, 333 for three steps): each step
// re-noises to 0.7 × the next level's nearest training timestep, the last to timestep 0.
TEST(TCD, RenoisesEachPredictionToItsEarlierTimestep) {
    const struct {
        fs::Case c;
        std::vector<int> targets;
    } cases[]{
        {{"three SGM Uniform steps", TimeStepSpacing::sgmUniform, 3, {3.5372175118466385, -9.784870694004368, 14.725029860834624}},
         {466, 233, 0}},
        {{"five SGM Uniform steps", TimeStepSpacing::sgmUniform, 5, {2.7430617442181506, -7.601013184098706, 12.504494906370978}},
         {559, 419, 280, 140, 0}},
    };
    for (const auto& [c, targets] : cases) {
        TCDScheduler scheduler(c.steps, 1000, BetaSchedule::scaledLinear, c.spacing);
        EXPECT_EQ(scheduler.targetTimeSteps(), targets) << c.name;
        CyclingNoise noise;
        fs::expectSample(fs::run(scheduler, &noise), c.expected, c.name);
        EXPECT_EQ(noise.drawn(), 3u * static_cast<std::size_t>(c.steps - 1)) << c.name << ": no noise onto sigma 0";
    }
    // Karras' third level is the model's lowest, which timestep 0 already reaches: no noise is
    // left to add there, and rounding must not make its spread the root of a negative number.
    TCDScheduler karras(4, 1000, BetaSchedule::scaledLinear, TimeStepSpacing::karras);
    EXPECT_EQ(karras.targetTimeSteps(), (std::vector<int>{480, 102, 0, 0}));
    CyclingNoise noise;
    for (const float v : fs::run(karras, &noise).scalars()) EXPECT_TRUE(std::isfinite(v));

    TCDScheduler scheduler(3);
    const MLShapedArray<float> x({1.0f}, {1});
    EXPECT_THROW(scheduler.step(x, scheduler.timeSteps().front(), x, nullptr), SchedulerError);
}

TEST(UniPCDEISTCD, TheFactoryBuildsEachFromItsCase) {
    PipelineConfiguration configuration("a cat");
    configuration.stepCount = 5;
    configuration.schedulerTimestepSpacing = TimeStepSpacing::karras;
    const struct {
        StableDiffusionScheduler scheduler;
        std::size_t calls;
        bool drawsNoise;
    } cases[]{
        {StableDiffusionScheduler::uniPCScheduler, 5, false},
        {StableDiffusionScheduler::uniPCBH2Scheduler, 5, false},
        // 1000 div 5 = 200 divides 1000: five steps, whatever the spacing.
        {StableDiffusionScheduler::webUIUniPCScheduler, 5, false},
        {StableDiffusionScheduler::deisScheduler, 5, false},
        {StableDiffusionScheduler::tcdScheduler, 5, true},
    };
    for (const auto& c : cases) {
        configuration.schedulerType = c.scheduler;
        const auto built = makeSchedulers(1, configuration);
        ASSERT_EQ(built.size(), 1u);
        EXPECT_EQ(built.front()->timeSteps().size(), c.calls) << static_cast<int>(c.scheduler);
        EXPECT_EQ(built.front()->drawsFromRunNoise(), c.drawsNoise) << static_cast<int>(c.scheduler);
    }
    configuration.schedulerType = StableDiffusionScheduler::webUIUniPCScheduler;
    configuration.stepCount = 2;
    EXPECT_THROW(makeSchedulers(1, configuration), PipelineArgumentError);
}

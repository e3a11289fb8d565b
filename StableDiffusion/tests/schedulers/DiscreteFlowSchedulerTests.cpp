/*
 * Checks the noise levels and Euler steps of a flow-matching scheduler. The first tests read the
 * grid it builds on construction: integer timesteps, sigmas and float timesteps, whole or cut by a
 * strength. The later ones feed steps a constant prediction. Each step records a denoised sample
 * and advances a counter that chooses the sigma when the timestep is not in the grid, so steps
 * must run in order.
 */
#include <StableDiffusion/DiscreteFlowScheduler.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace StableDiffusion;
using testing::ElementsAre;
using testing::FloatNear;

namespace {

MLShapedArray<float> values(float a, float b) { return MLShapedArray<float>({a, b}, {2}); }

}  // namespace

TEST(DiscreteFlowScheduler, ShiftedGrid) {
    // The figures fit a shift of 3, s' = 3s / (1 + 2s), applied twice. The lowest level 0.001
    // becomes 0.002994, which times 1000 truncates to timestep 2; shifted again it is the sigma
    // 0.008929.
    DiscreteFlowScheduler two(2);
    EXPECT_THAT(two.timeSteps(), ElementsAre(1000, 2));
    EXPECT_THAT(two.sigmas(), ElementsAre(1.0f, FloatNear(0.008929f, 1e-6f)));

    DiscreteFlowScheduler four(4);
    EXPECT_THAT(four.timeSteps(), ElementsAre(999, 667, 335, 2));
    EXPECT_THAT(four.sigmas(), ElementsAre(FloatNear(1.0f, 1e-6f), FloatNear(0.857692f, 1e-6f),
                                           FloatNear(0.602151f, 1e-6f), FloatNear(0.008929f, 1e-6f)));
    // The top float timestep stays just below 1000: the grid ends just below sigma 1.
    const auto floats = four.calculateFloatTimesteps(std::nullopt);
    EXPECT_THAT(floats, ElementsAre(FloatNear(999.9999f, 1e-4f), FloatNear(857.6924f, 5e-4f),
                                    FloatNear(602.1506f, 5e-4f), FloatNear(8.9286f, 5e-4f)));
    EXPECT_LT(floats[0], 1000.0f);

    DiscreteFlowScheduler many(28);
    const auto& t = many.timeSteps();
    EXPECT_THAT(std::vector<int>(t.begin(), t.begin() + 4), ElementsAre(999, 963, 926, 889));
    EXPECT_THAT(std::vector<int>(t.end() - 3, t.end()), ElementsAre(76, 39, 2));

    // A shift of 1 maps each level to itself, so the sigmas are the plain even spacing, highest
    // first.
    DiscreteFlowScheduler unshifted(4, 1000, 1.0f);
    auto r = linspace(0.001f, 1.0f, 4);
    EXPECT_THAT(unshifted.sigmas(), ElementsAre(FloatNear(r[3], 1e-6f), FloatNear(r[2], 1e-6f),
                                                FloatNear(r[1], 1e-6f), FloatNear(r[0], 1e-6f)));
    EXPECT_TRUE(four.betas().empty() && four.alphas().empty() && four.alphasCumProd().empty());
}

TEST(DiscreteFlowScheduler, StrengthKeepsTheLastFloatTimesteps) {
    DiscreteFlowScheduler scheduler(4);
    const auto all = scheduler.calculateFloatTimesteps(std::nullopt);
    // Half of four steps keeps the last two, the least noisy.
    EXPECT_THAT(scheduler.calculateFloatTimesteps(0.5f), ElementsAre(all[2], all[3]));
    EXPECT_TRUE(scheduler.calculateFloatTimesteps(0.0f).empty());
    EXPECT_EQ(scheduler.calculateFloatTimesteps(1.0f), all);
    EXPECT_THAT(scheduler.calculateTimesteps(0.5f), ElementsAre(335, 2));
}

TEST(DiscreteFlowScheduler, EulerStepsInSigma) {
    DiscreteFlowScheduler scheduler(4);
    const auto& sigmas = scheduler.sigmas();
    const auto x = values(1.0f, -0.5f);
    const auto v = values(0.25f, 0.75f);
    const auto next = scheduler.step(v, 999, x, nullptr);
    // The denoised sample is x − σv, about 1 − 1 × 0.25 = 0.75. The comparisons are exact, so
    // these expressions must keep the scheduler's order of float operations.
    const float d0 = 1.0f - sigmas[0] * 0.25f;
    EXPECT_EQ(scheduler.modelOutputs().back().scalars()[0], d0);
    EXPECT_EQ(next.scalars()[0], 1.0f + (sigmas[1] - sigmas[0]) * ((1.0f - d0) / sigmas[0]));
    EXPECT_EQ(scheduler.counter(), 1);
}

// Kept on purpose: the last step moves by +sigma instead of down to zero. The pipelines decode the
// denoised sample, so these latents never reach an image.
TEST(DiscreteFlowScheduler, LastStepMovesUpBySigma) {
    DiscreteFlowScheduler scheduler(4);
    const auto v = values(0.25f, -0.75f);
    auto sample = values(1.0f, -0.5f);
    for (int t : {999, 667, 335}) sample = scheduler.step(v, t, sample, nullptr);
    const float last = scheduler.sigmas().back();
    const auto result = scheduler.step(v, 2, sample, nullptr);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_NEAR(result.scalars()[i], sample.scalars()[i] + last * v.scalars()[i], 1e-6f);
        // Landing on sigma zero would return the denoised sample itself; this tells the two
        // endings apart.
        EXPECT_NE(result.scalars()[i], scheduler.modelOutputs().back().scalars()[i]);
    }
    EXPECT_EQ(scheduler.modelOutputs().size(), 4u);
    EXPECT_EQ(scheduler.counter(), 4);
    EXPECT_THROW(scheduler.step(v, 7, sample, nullptr), SchedulerError);  // no fifth sigma
}

TEST(DiscreteFlowScheduler, UnknownTimestepFallsBackToTheStepCounter) {
    DiscreteFlowScheduler known(4), unknown(4);
    const auto v = values(0.25f, -0.75f);
    auto a = values(1.0f, -0.5f), b = a;
    for (int t : {999, 667, 335, 2}) {
        a = known.step(v, t, a, nullptr);
        // 1000, 668, 336 and 3 are not in the grid, so the counter alone picks sigmas 0 to 3.
        b = unknown.step(v, t + 1, b, nullptr);
    }
    EXPECT_EQ(a, b);
}

TEST(DiscreteFlowScheduler, RefusesShiftsThatBreakTheGrid) {
    // NaN compares false with everything, so a check for shift <= 0 alone would let it through.
    for (float shift : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        EXPECT_THROW(DiscreteFlowScheduler(4, 1000, shift), SchedulerError) << shift;
    }
    EXPECT_THROW(DiscreteFlowScheduler(4, 1), SchedulerError);
}

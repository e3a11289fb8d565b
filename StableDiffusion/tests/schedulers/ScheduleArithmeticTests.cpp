#include <StableDiffusion/DPMSolverMultistepScheduler.h>
#include <StableDiffusion/PNDMScheduler.h>
#include <StableDiffusion/Scheduler.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace StableDiffusion;
using testing::ElementsAre;

namespace {

MLShapedArray<float> array(std::vector<float> values) {
    const int n = static_cast<int>(values.size());
    return MLShapedArray<float>(std::move(values), {n});
}

std::vector<int> descendingSteps(int first, int last, int step) {
    std::vector<int> values;
    for (int v = first; v >= last; v -= step) values.push_back(v);
    return values;
}

}  // namespace

TEST(Linspace, EndsAndCounts) {
    EXPECT_THAT(linspace(0.25f, 0.75f, 2), ElementsAre(0.25f, 0.75f));
    EXPECT_THAT(linspace(0.0f, 4.0f, 5), ElementsAre(0.0f, 1.0f, 2.0f, 3.0f, 4.0f));
    EXPECT_TRUE(linspace(1.0f, 2.0f, 0).empty());
    EXPECT_THROW(linspace(1.0f, 2.0f, -1), SchedulerError);
    // The step is computed once and multiplied, not accumulated.
    const auto v = linspace(0.0f, 999.0f, 51);
    const float step = 999.0f / 50.0f;
    EXPECT_EQ(v[37], step * 37.0f + 0.0f);
}

TEST(BetaSchedules, ReferenceValuesOfTheStableDiffusionSchedule) {
    const auto betas = makeBetas(BetaSchedule::scaledLinear, 1000, 0.00085f, 0.012f);
    ASSERT_EQ(betas.size(), 1000u);
    EXPECT_FLOAT_EQ(betas[0], 0.00085f);
    EXPECT_FLOAT_EQ(betas[999], 0.012f);
    PNDMScheduler scheduler(50);
    EXPECT_EQ(scheduler.betas(), betas);
    const auto& acp = scheduler.alphasCumProd();
    EXPECT_FLOAT_EQ(acp[0], 0.99915f);
    EXPECT_NEAR(acp[999], 0.0046601f, 5e-7f);
    EXPECT_EQ(scheduler.alphas()[10], 1.0f - betas[10]);
    EXPECT_EQ(acp[10], acp[9] * scheduler.alphas()[10]);

    EXPECT_THAT(makeBetas(BetaSchedule::linear, 3, 0.25f, 0.75f), ElementsAre(0.25f, 0.5f, 0.75f));
}

TEST(WeightedSum, AccumulatesInOrderAsSinglePrecisionSaxpy) {
    const auto a = array({1.0f, -2.0f, 3.0f});
    const auto b = array({0.5f, 0.25f, -1.0f});
    // A third weight with no value is ignored.
    const auto sum = weightedSum({2.0, -4.0, 1000.0}, {a, b});
    EXPECT_THAT(sum.scalars(), ElementsAre(0.0f, -5.0f, 10.0f));
    EXPECT_EQ(sum.shape(), a.shape());

    // Weights are narrowed to 32 bits before they multiply.
    const double w = 0.1;
    EXPECT_EQ(weightedSum({w}, {array({3.0f})}).scalars()[0], static_cast<float>(w) * 3.0f);

    // A product of −0 is added to the zeroed result and comes out as +0.
    EXPECT_FALSE(std::signbit(weightedSum({-1.0}, {array({0.0f})}).scalars()[0]));

    // Long arrays take the same path as short ones, including the tail of the last block.
    std::vector<float> ramp(2500);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) * 0.001f;
    const auto big = weightedSum({0.3, 0.7}, {array(ramp), array(ramp)});
    for (std::size_t i : {0u, 1023u, 1024u, 2047u, 2048u, 2499u}) {
        EXPECT_EQ(big.scalars()[i], 0.7f * ramp[i] + (0.3f * ramp[i] + 0.0f)) << i;
    }
}

TEST(WeightedSum, RefusesWhatItCannotAdd) {
    const auto a = array({1.0f, 2.0f});
    EXPECT_THROW(weightedSum({1.0, 1.0}, {a, array({1.0f})}), SchedulerError);  // sizes differ
    EXPECT_THROW(weightedSum({1.0}, {a, a}), SchedulerError);                    // too few weights
    EXPECT_THROW(weightedSum(std::span<const double>{}, std::span<const MLShapedArray<float>>{}),
                 SchedulerError);
}

TEST(TimeStepSpacings, LinspaceAndLeadingForFiftySteps) {
    DPMSolverMultistepScheduler linear(50, 1000, BetaSchedule::scaledLinear, TimeStepSpacing::linspace);
    EXPECT_EQ(linear.timeSteps().size(), 50u);
    EXPECT_THAT(std::vector<int>(linear.timeSteps().begin(), linear.timeSteps().begin() + 3),
                ElementsAre(999, 979, 959));
    EXPECT_THAT(std::vector<int>(linear.timeSteps().end() - 2, linear.timeSteps().end()), ElementsAre(40, 20));

    DPMSolverMultistepScheduler leading(50, 1000, BetaSchedule::scaledLinear, TimeStepSpacing::leading);
    EXPECT_EQ(leading.timeSteps(), descendingSteps(951, 20, 19));
}

// The default timestep rule, with a scheduler of n entries (DPM) and one of n + 1 entries (PNDM).
TEST(CalculateTimesteps, StrengthRunsItsShareOfTheSteps) {
    DPMSolverMultistepScheduler dpm(50);
    PNDMScheduler pndm(50);
    struct Row {
        std::optional<float> strength;
        std::size_t dpmCount, pndmCount;
        const char* why;
    };
    const Row rows[] = {
        {std::nullopt, 50, 51, "no strength runs everything"},
        {1.0f, 50, 51, "strength 1 runs everything"},
        {1.5f, 50, 51, "above 1 the start is raised to 0"},
        {0.5f, 25, 26, "half the steps, from the end"},
        // Too small for one step: n entries are skipped, which empties a list of n entries but
        // leaves PNDM's last one (timestep 1) to run.
        {0.01f, 0, 1, "strength × n truncates to 0"},
        {0.0f, 0, 1, "strength 0"},
    };
    for (const Row& row : rows) {
        const auto d = dpm.calculateTimesteps(row.strength);
        const auto p = pndm.calculateTimesteps(row.strength);
        EXPECT_EQ(d.size(), row.dpmCount) << row.why;
        EXPECT_EQ(p.size(), row.pndmCount) << row.why;
        if (!d.empty()) {
            EXPECT_EQ(d.back(), dpm.timeSteps().back()) << row.why;
        }
    }
    EXPECT_EQ(dpm.calculateTimesteps(0.5f).front(), dpm.timeSteps()[25]);
    EXPECT_EQ(pndm.calculateTimesteps(0.0f), std::vector<int>{1});

    for (float bad : {-0.5f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e30f}) {
        EXPECT_THROW(dpm.calculateTimesteps(bad), SchedulerError) << bad;
    }
}

TEST(AddNoise, MixesTheSampleWithEachNoiseAtTheStartTimestep) {
    DPMSolverMultistepScheduler dpm(50);
    const auto clean = array({1.0f, -1.0f, 0.5f});
    const std::vector<MLShapedArray<float>> noise = {array({0.0f, 0.0f, 0.0f}), array({1.0f, 2.0f, 3.0f}),
                                                     array({-1.0f, 0.0f, 1.0f})};
    testing::internal::CaptureStdout();
    const auto noised = dpm.addNoise(clean, noise, 0.5f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "adding noise prints nothing";

    const float a = dpm.alphasCumProd()[static_cast<std::size_t>(dpm.timeSteps()[25])];
    const float sa = std::sqrt(a), sb = std::sqrt(1.0f - a);
    ASSERT_EQ(noised.size(), 3u);
    for (std::size_t k = 0; k < noise.size(); ++k) {
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(noised[k].scalars()[i], sb * noise[k].scalars()[i] + (sa * clean.scalars()[i] + 0.0f));
        }
    }
}

TEST(AddNoise, NoiseLevelWhenNothingOrEverythingRuns) {
    const auto clean = array({1.0f});
    const std::vector<MLShapedArray<float>> noise = {array({0.0f})};
    struct Row {
        float strength;
        int timestep;  // whose alpha product noises the sample
    };
    PNDMScheduler pndm(50);
    DPMSolverMultistepScheduler dpm(50);
    const Row rows[] = {
        {0.0f, 1},  // PNDM's 51st timestep remains and runs: noised to acp[1]
        {1.0f, 981},
        {2.0f, 981},  // a negative start is raised to 0
    };
    for (const Row& row : rows) {
        testing::internal::CaptureStdout();
        const auto noised = pndm.addNoise(clean, noise, row.strength);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << row.strength;
        const float a = pndm.alphasCumProd()[static_cast<std::size_t>(row.timestep)];
        EXPECT_EQ(noised[0].scalars()[0], std::sqrt(a) * 1.0f + 0.0f) << row.strength;
    }
    // A list of exactly n entries has nothing left at strength 0: acp[0].
    testing::internal::CaptureStdout();
    const auto untouched = dpm.addNoise(clean, noise, 0.0f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(untouched[0].scalars()[0], std::sqrt(dpm.alphasCumProd()[0]) * 1.0f + 0.0f);
    testing::internal::CaptureStdout();
    EXPECT_THROW(pndm.addNoise(clean, noise, -1.0f), SchedulerError);
    testing::internal::GetCapturedStdout();
}

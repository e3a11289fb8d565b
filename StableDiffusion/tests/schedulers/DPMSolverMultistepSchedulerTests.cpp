#include <StableDiffusion/DPMSolverMultistepScheduler.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

using namespace StableDiffusion;
using testing::ElementsAre;

namespace {

MLShapedArray<float> values(float a, float b, float c) { return MLShapedArray<float>({a, b, c}, {3}); }

std::unique_ptr<DPMSolverMultistepScheduler> dpm(int steps, TimeStepSpacing spacing) {
    return std::make_unique<DPMSolverMultistepScheduler>(steps, 1000, BetaSchedule::scaledLinear, spacing);
}

// The order each step runs at, seen from outside: a step is first order exactly when its result
// does not depend on the model output of the step before it.
std::vector<int> observedOrders(int steps) {
    auto sampleAt = [](std::size_t k) { return values(1.0f + 0.1f * k, -0.5f, 0.25f * k); };
    auto outputAt = [](std::size_t k, float shift) { return values(0.3f - 0.05f * k + shift, 0.1f, -0.2f); };
    std::vector<int> orders;
    for (std::size_t k = 0; k < static_cast<std::size_t>(steps); ++k) {
        auto a = dpm(steps, TimeStepSpacing::linspace);
        auto b = dpm(steps, TimeStepSpacing::linspace);
        const auto& timesteps = a->timeSteps();
        for (std::size_t j = 0; j < k; ++j) {
            a->step(outputAt(j, 0.0f), timesteps[j], sampleAt(j), nullptr);
            b->step(outputAt(j, j + 1 == k ? 0.5f : 0.0f), timesteps[j], sampleAt(j), nullptr);
        }
        const auto ra = a->step(outputAt(k, 0.0f), timesteps[k], sampleAt(k), nullptr);
        const auto rb = b->step(outputAt(k, 0.0f), timesteps[k], sampleAt(k), nullptr);
        orders.push_back(ra == rb ? 1 : 2);
    }
    return orders;
}

}  // namespace

TEST(DPMSolverMultistepScheduler, KarrasSigmasAndTimesteps) {
    auto scheduler = dpm(20, TimeStepSpacing::karras);
    EXPECT_TRUE(scheduler->usingKarrasSigmas());
    EXPECT_THAT(scheduler->timeSteps(), ElementsAre(999, 962, 921, 876, 827, 772, 710, 640, 561, 474, 380,
                                                    285, 197, 123, 69, 35, 15, 6, 2, 0));
    // The tables hold alpha and sigma × alpha per step, with the last sigma repeated.
    ASSERT_EQ(scheduler->sigma_t().size(), 21u);
    auto sigmaAt = [&](std::size_t k) { return scheduler->sigma_t()[k] / scheduler->alpha_t()[k]; };
    EXPECT_NEAR(sigmaAt(0), 14.6147f, 1e-3f);
    EXPECT_NEAR(sigmaAt(1), 11.7254f, 1e-3f);
    EXPECT_NEAR(sigmaAt(2), 9.3402f, 1e-3f);
    EXPECT_NEAR(sigmaAt(19), 0.0291675f, 1e-6f);
    EXPECT_EQ(scheduler->sigma_t()[20], scheduler->sigma_t()[19]);

    auto fifty = dpm(50, TimeStepSpacing::karras);
    const auto& t = fifty->timeSteps();
    EXPECT_THAT(std::vector<int>(t.end() - 7, t.end()), ElementsAre(8, 6, 4, 2, 1, 1, 0));
}

TEST(DPMSolverMultistepScheduler, OrderOfEachStep) {
    const std::vector<int> twenty = observedOrders(20);
    EXPECT_EQ(twenty.front(), 1);
    EXPECT_EQ(std::vector<int>(twenty.begin() + 1, twenty.end()), std::vector<int>(19, 2));
    // Fewer than 15 steps: the last two drop back to first order.
    EXPECT_THAT(observedOrders(10), ElementsAre(1, 2, 2, 2, 2, 2, 2, 2, 1, 1));
}

TEST(DPMSolverMultistepScheduler, RepeatedKarrasTimestepsPassTheSampleThrough) {
    auto scheduler = dpm(50, TimeStepSpacing::karras);
    const auto& timesteps = scheduler->timeSteps();
    const auto output = values(0.2f, -0.1f, 0.05f);
    auto sample = values(1.0f, -2.0f, 0.5f);
    for (std::size_t k = 0; k < 47; ++k) sample = scheduler->step(output, timesteps[k], sample, nullptr);
    for (std::size_t k = 47; k < 50; ++k) {  // timesteps 1, 1, 0
        const auto next = scheduler->step(output, timesteps[k], sample, nullptr);
        EXPECT_EQ(next, sample) << "step " << k;
        EXPECT_EQ(scheduler->modelOutputs().size(), 2u);
    }
}

// A prediction consistent with one clean sample and one noise takes the sample to the noise level
// of timestep 0, whether that is the scheduler's own last timestep or an unknown one.
TEST(DPMSolverMultistepScheduler, UnknownTimestepIsTheFinalStep) {
    for (int timestep : {20, 510}) {  // 20 is the last timestep, 510 none of them
        auto scheduler = dpm(50, TimeStepSpacing::linspace);
        const auto clean = values(0.5f, -0.25f, 1.0f);
        const auto noise = values(1.0f, 0.5f, -1.0f);
        const auto at = [&](std::size_t t) {
            return weightedSum({scheduler->alpha_t()[t], scheduler->sigma_t()[t]}, {clean, noise});
        };
        const auto result = scheduler->step(noise, timestep, at(static_cast<std::size_t>(timestep)), nullptr);
        const auto expected = at(0);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(result.scalars()[i], expected.scalars()[i], 1e-5f) << timestep;
    }
}

TEST(DPMSolverMultistepScheduler, OneStepRunsStraightToTheEnd) {
    for (TimeStepSpacing spacing : {TimeStepSpacing::linspace, TimeStepSpacing::leading}) {
        auto scheduler = dpm(1, spacing);
        ASSERT_EQ(scheduler->timeSteps().size(), 1u);
        const auto next = scheduler->step(values(0, 0, 0), scheduler->timeSteps()[0], values(1, 1, 1), nullptr);
        EXPECT_TRUE(std::isfinite(next.scalars()[0]));
    }
    EXPECT_EQ(dpm(1, TimeStepSpacing::linspace)->timeSteps()[0], 999);
    EXPECT_EQ(dpm(1, TimeStepSpacing::leading)->timeSteps()[0], 500);
}

// Over a zero-terminal-SNR schedule Karras spacing repeats its first timestep (999): the second
// step lands on the first position again, runs first order and passes the sample through, and the
// whole 25-step run goes on to a finite result.
TEST(DPMSolverMultistepScheduler, KarrasOverAZeroTerminalSNRScheduleRunsThrough) {
    DPMSolverMultistepScheduler scheduler(25, 1000, BetaSchedule::scaledLinear, TimeStepSpacing::karras, 0.00085f, 0.012f,
                                          SchedulerOptions{PredictionType::v, true});
    const auto& timesteps = scheduler.timeSteps();
    ASSERT_GE(timesteps.size(), 2u);
    ASSERT_EQ(timesteps[0], timesteps[1]) << "the repetition this guards against";
    auto sample = values(1.0f, -2.0f, 0.5f);
    for (std::size_t k = 0; k < timesteps.size(); ++k) {
        const auto next = scheduler.step(values(0.2f, -0.1f, 0.05f), timesteps[k], sample, nullptr);
        if (k == 1) {
            EXPECT_EQ(next, sample) << "the repeated first timestep";
        }
        sample = next;
    }
    for (float v : sample.scalars()) EXPECT_TRUE(std::isfinite(v));
}

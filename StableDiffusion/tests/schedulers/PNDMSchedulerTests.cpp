#include <StableDiffusion/PNDMScheduler.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

using namespace StableDiffusion;
using testing::ElementsAre;

namespace {

MLShapedArray<float> filledWith(float value) { return MLShapedArray<float>(value, {2, 3}); }

std::vector<int> head(const std::vector<int>& v, std::size_t n) { return {v.begin(), v.begin() + n}; }

}  // namespace

TEST(PNDMScheduler, TimestepsRepeatTheSecondToLastForwardEntry) {
    struct Row {
        int steps;
        std::size_t count;
        std::vector<int> first;
        int last;
    };
    const Row rows[] = {
        {50, 51, {981, 961, 961, 941, 921}, 1},
        {3, 4, {667, 334, 334, 1}, 1},
        {2, 3, {501, 1, 1}, 1},
    };
    for (const Row& row : rows) {
        PNDMScheduler scheduler(row.steps);
        EXPECT_EQ(scheduler.timeSteps().size(), row.count) << row.steps;
        EXPECT_EQ(head(scheduler.timeSteps(), row.first.size()), row.first) << row.steps;
        EXPECT_EQ(scheduler.timeSteps().back(), row.last) << row.steps;
        EXPECT_EQ(scheduler.inferenceStepCount(), row.steps);
    }
}

TEST(PNDMScheduler, WarmUpCorrectionRestartsFromTheSavedSample) {
    // With the same output twice, the correction (the mean of both outputs, applied to the first
    // sample from the first timestep) must land exactly where the Euler step did.
    PNDMScheduler scheduler(50);
    const auto output = filledWith(0.3f);
    const auto first = scheduler.step(output, 981, filledWith(1.0f), nullptr);
    const auto second = scheduler.step(output, 961, first, nullptr);
    EXPECT_EQ(second, first);
    EXPECT_EQ(scheduler.ets().size(), 1u);  // the correction adds no history
    EXPECT_EQ(scheduler.modelOutputs().size(), 2u);
    EXPECT_EQ(scheduler.modelOutputs()[0], scheduler.modelOutputs()[1]);
}

TEST(PNDMScheduler, StrengthStartsTheWarmUpPairPartWayDown) {
    PNDMScheduler scheduler(50);
    const auto timesteps = scheduler.calculateTimesteps(0.5f);
    ASSERT_THAT(head(timesteps, 2), ElementsAre(501, 481));
    const auto output = filledWith(-0.2f);
    const auto first = scheduler.step(output, timesteps[0], filledWith(0.7f), nullptr);
    EXPECT_EQ(scheduler.step(output, timesteps[1], first, nullptr), first);
}

// Outputs that grow by one per history entry make every Adams–Bashforth blend (orders 2 to 4)
// the newest entry plus one half, so the blend shows which entries and weights were used.
TEST(PNDMScheduler, MultistepBlendsExtrapolateHalfAStep) {
    PNDMScheduler scheduler(50);
    const auto zero = filledWith(0.0f);
    const auto& timesteps = scheduler.timeSteps();
    for (std::size_t k = 0; k < 12; ++k) {
        const float value = k == 0 ? 0.0f : k == 1 ? 0.5f : static_cast<float>(k) - 1.0f;
        scheduler.step(filledWith(value), timesteps[k], zero, nullptr);
        EXPECT_EQ(scheduler.counter(), static_cast<int>(k + 1));
        EXPECT_EQ(scheduler.modelOutputs().size(), k + 1);
        EXPECT_LE(scheduler.ets().size(), 4u);
        if (k < 2) continue;
        // With a zero sample the denoised prediction is −sigma × e / alpha.
        const auto t = static_cast<std::size_t>(timesteps[k]);
        const float blend = -scheduler.modelOutputs().back().scalars()[0] * scheduler.alpha_t()[t] /
                            scheduler.sigma_t()[t];
        EXPECT_NEAR(blend, static_cast<float>(k) - 0.5f, 2e-5f) << "step " << k;
    }
}

TEST(PNDMScheduler, RefusesTimestepsOutsideItsTables) {
    PNDMScheduler scheduler(50);
    EXPECT_THROW(scheduler.step(filledWith(0), 1000, filledWith(0), nullptr), SchedulerError);
    EXPECT_THROW(scheduler.step(filledWith(0), -5, filledWith(0), nullptr), SchedulerError);
    EXPECT_THROW(scheduler.step(filledWith(0), 981, MLShapedArray<float>(0.0f, {5}), nullptr), SchedulerError);
    EXPECT_EQ(scheduler.counter(), 0);  // a refused step leaves no trace
}

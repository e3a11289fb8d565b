/*
 * Checks the LCM scheduler's timestep grid, its boundary scalings and the results of single and
 * chained steps. Expected timesteps are written out as numbers, while expected samples are rebuilt
 * from the scheduler's own latest denoised output plus the noise of a second generator with the
 * same seed. That makes the order matter: a step has to run before its denoised output can be
 * read. The comparison is exact, so the rebuild must draw the same shape from the same point of
 * the sequence.
 */
#include <StableDiffusion/LCMScheduler.h>
#include <StableDiffusion/RandomGenerator.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

using namespace StableDiffusion;
using testing::ElementsAreArray;

namespace {

// Includes `last` when the steps land on it, and needs a positive step to end; 899 down to 89 by
// 54 gives 16 entries.
std::vector<int> descending(int first, int last, int step) {
    std::vector<int> values;
    for (int v = first; v >= last; v -= step) values.push_back(v);
    return values;
}

MLShapedArray<float> ramp(float scale) {
    return MLShapedArray<float>::filled({1, 4, 4, 4}, [scale](std::span<float> b) {
        // The half offset keeps the first element from being sin(0) = 0, which would hide its
        // scale.
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = scale * std::sin(static_cast<float>(i) + 0.5f);
    });
}

// What a step returns when it noises `denoised` towards `prev` with the draw of a fresh generator.
MLShapedArray<float> renoised(const LCMScheduler& scheduler, const MLShapedArray<float>& denoised, int prev,
                              std::uint32_t seed) {
    TorchRandomGenerator fresh(seed);
    const MLShapedArray<float> noise(fresh.normalShapedArray(denoised.shape()));
    const float a = scheduler.alphasCumProd()[static_cast<std::size_t>(prev)];
    return weightedSum({std::sqrt(a), std::sqrt(1.0f - a)}, {denoised, noise});
}

}  // namespace

TEST(LCMScheduler, TimestepsSkipEvenlyDownTheCoarseGrid) {
    struct Row {
        int steps, original;
        std::vector<int> timeSteps;
    };
    // With 4 of 50, the grid lies 1000 / 50 = 20 apart up to 999, and every 50 / 4 = 12th entry is
    // taken, so the gap is 240. Both divisions drop the remainder: 6 of 75 has spacing 13, top 75
    // × 13 − 1 = 974 and gap 12 × 13 = 156.
    const Row rows[] = {
        {1, 50, {999}},
        {2, 50, {999, 499}},
        {3, 50, {999, 679, 359}},
        {4, 50, {999, 759, 519, 279}},
        {6, 75, {974, 818, 662, 506, 350, 194}},
        {8, 100, {999, 879, 759, 639, 519, 399, 279, 159}},
        {12, 150, {899, 827, 755, 683, 611, 539, 467, 395, 323, 251, 179, 107}},
        {16, 150, descending(899, 89, 54)},
        {49, 50, descending(999, 39, 20)},
    };
    for (const Row& row : rows) {
        LCMScheduler scheduler(std::nullopt, row.steps, row.original);
        EXPECT_THAT(scheduler.timeSteps(), ElementsAreArray(row.timeSteps)) << row.steps << "/" << row.original;
        EXPECT_EQ(scheduler.inferenceStepCount(), row.steps - 1);
    }
}

TEST(LCMScheduler, StrengthCutsTheGridFirst) {
    LCMScheduler half(0.5f, 4, 50);  // grid 19 … 499
    // Half of the 50 entries leaves 25, so the skip is 25 / 4 = 6 entries, or 120 timesteps.
    EXPECT_THAT(half.timeSteps(), ElementsAreArray({499, 379, 259, 139}));
    EXPECT_EQ(half.inferenceStepCount(), 3);
    EXPECT_THROW(LCMScheduler(0.0f, 4, 50), SchedulerError);  // an empty grid serves no step
    EXPECT_THROW(LCMScheduler(1.5f, 4, 50), SchedulerError);
}

TEST(LCMScheduler, BoundaryScalings) {
    const auto atZero = LCMScheduler::boundaryScalings(0);
    EXPECT_EQ(atZero.cSkip, 1.0);
    EXPECT_EQ(atZero.cOut, 0.0);
    const auto atTop = LCMScheduler::boundaryScalings(999);
    // 999 / 0.1 = 9990, and 0.25 / (9990² + 0.25) is about 2.505e-9, so almost all the weight is
    // on the denoised prediction.
    EXPECT_NEAR(atTop.cSkip, 2.505e-9, 1e-12);
    EXPECT_NEAR(atTop.cOut, 0.9999999987, 1e-10);
}

TEST(LCMScheduler, OneEntryScheduleReturnsTheDenoisedSampleAndDrawsNothing) {
    LCMScheduler scheduler(std::nullopt, 1, 50);
    TorchRandomGenerator generator(3);
    const auto sample = ramp(1.0f);
    const auto result = scheduler.step(ramp(0.3f), 999, sample, &generator);
    ASSERT_EQ(scheduler.modelOutputs().size(), 1u);
    EXPECT_EQ(result, scheduler.modelOutputs()[0]);
    EXPECT_EQ(generator.state(), TorchRandomGenerator(3).state());
    // At timestep 0 the denoised sample is the sample itself.
    EXPECT_EQ(scheduler.step(ramp(0.3f), 0, sample, nullptr), sample);
}

// Kept on purpose: every step, the last included, noises its denoised sample again, with the
// draw of the generator it is given; the pipelines hand each step a fresh generator with the
// run's seed, so every step adds the same noise.
TEST(LCMScheduler, EveryStepRenoisesWithTheGeneratorItIsGiven) {
    LCMScheduler scheduler(std::nullopt, 4, 50);
    // Each entry is the timestep after the current one; the last step has none and falls back to
    // 0.
    const std::vector<int> prevs = {759, 519, 279, 0};
    MLShapedArray<float> sample = ramp(1.0f);
    for (std::size_t k = 0; k < 4; ++k) {
        TorchRandomGenerator generator(42);
        sample = scheduler.step(ramp(0.5f), scheduler.timeSteps()[k], sample, &generator);
        ASSERT_EQ(scheduler.modelOutputs().size(), 1u);
        EXPECT_EQ(sample, renoised(scheduler, scheduler.modelOutputs()[0], prevs[k], 42)) << "step " << k;
    }
    EXPECT_THROW(scheduler.step(ramp(0.5f), 999, ramp(1.0f), nullptr), SchedulerError);
}

TEST(LCMScheduler, ImagesOfOneStepShareOneSequence) {
    LCMScheduler first(std::nullopt, 4, 50), second(std::nullopt, 4, 50);
    TorchRandomGenerator shared(9);
    const auto a = first.step(ramp(0.5f), 999, ramp(1.0f), &shared);
    const auto b = second.step(ramp(0.5f), 999, ramp(1.0f), &shared);
    EXPECT_EQ(a, renoised(first, first.modelOutputs()[0], 759, 9));
    EXPECT_NE(a, b);  // the second image draws the values after the first's
}

TEST(LCMScheduler, RefusesStepsOutsideItsTables) {
    LCMScheduler scheduler(std::nullopt, 4, 50);
    TorchRandomGenerator generator(1);
    EXPECT_THROW(scheduler.step(ramp(0.5f), 1000, ramp(1.0f), &generator), SchedulerError);
    EXPECT_THROW(scheduler.step(ramp(0.5f), -1, ramp(1.0f), &generator), SchedulerError);
    // The timestep is checked before anything is stored, so a refused step leaves no denoised
    // output behind.
    EXPECT_TRUE(scheduler.modelOutputs().empty());
    EXPECT_THROW(LCMScheduler(std::nullopt, 4, 2000), SchedulerError);  // grid beyond the training steps
}

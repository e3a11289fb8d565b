#include <StableDiffusion/DPMSolverMultistepScheduler.h>
#include <StableDiffusion/DiscreteFlowScheduler.h>
#include <StableDiffusion/EulerDiscreteScheduler.h>
#include <StableDiffusion/LCMScheduler.h>
#include <StableDiffusion/PNDMScheduler.h>
#include <StableDiffusion/RandomGenerator.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

using namespace StableDiffusion;

namespace {

// A step count a scheduler cannot serve is refused as it is built, naming both.
TEST(Scheduler, RefusesStepCountsItCannotServe) {
    struct Row {
        std::function<void()> build;
        const char* message;
    };
    const Row rows[] = {
        {[] { PNDMScheduler(1); }, "PNDMScheduler cannot run 1 step"},
        {[] { PNDMScheduler(0); }, "PNDMScheduler cannot run 0 steps"},
        {[] { PNDMScheduler(1000); }, "PNDMScheduler cannot run 1000 steps"},  // top timestep 1000
        {[] { DPMSolverMultistepScheduler(1, 1000, BetaSchedule::scaledLinear, TimeStepSpacing::karras); },
         "DPMSolverMultistepScheduler cannot run 1 step"},
        {[] { DPMSolverMultistepScheduler(0); }, "DPMSolverMultistepScheduler cannot run 0 steps"},
        {[] { DPMSolverMultistepScheduler(0, 1000, BetaSchedule::scaledLinear, TimeStepSpacing::leading); },
         "DPMSolverMultistepScheduler cannot run 0 steps"},
        {[] { DiscreteFlowScheduler(1); }, "DiscreteFlowScheduler cannot run 1 step"},
        {[] { LCMScheduler(std::nullopt, 50, 50); }, "LCMScheduler cannot run 50 steps"},  // walk yields 49
        {[] { LCMScheduler(std::nullopt, 150, 150); }, "LCMScheduler cannot run 150 steps"},
        {[] { LCMScheduler(std::nullopt, 0, 50); }, "LCMScheduler cannot run 0 steps"},
        {[] { DiscreteFlowScheduler(-3); }, "DiscreteFlowScheduler cannot run -3 steps"},
        // Absurd counts are refused before any table is built.
        {[] { DPMSolverMultistepScheduler(1000000000, 1000, BetaSchedule::scaledLinear, TimeStepSpacing::karras); },
         "DPMSolverMultistepScheduler cannot run 1000000000 steps"},
        {[] { DPMSolverMultistepScheduler(1001); }, "DPMSolverMultistepScheduler cannot run 1001 steps"},
        {[] { EulerDiscreteScheduler(1000000000); }, "EulerDiscreteScheduler cannot run 1000000000 steps"},
        {[] { EulerAncestralDiscreteScheduler(2000000000); }, "EulerAncestralDiscreteScheduler cannot run 2000000000 steps"},
        {[] { DiscreteFlowScheduler(1000000000); }, "DiscreteFlowScheduler cannot run 1000000000 steps"},
        {[] { PNDMScheduler(1000000000); }, "PNDMScheduler cannot run 1000000000 steps"},
        {[] { LCMScheduler(std::nullopt, 1000000000, 50); }, "LCMScheduler cannot run 1000000000 steps"},
    };
    for (const Row& row : rows) {
        try {
            row.build();
            ADD_FAILURE() << "built: " << row.message;
        } catch (const SchedulerError& error) {
            EXPECT_EQ(error.kind(), SchedulerError::Kind::unsupportedStepCount);
            EXPECT_STREQ(error.what(), row.message);
        }
    }
    EXPECT_NO_THROW(PNDMScheduler(2));
    EXPECT_NO_THROW(PNDMScheduler(999));
    EXPECT_NO_THROW(DPMSolverMultistepScheduler(1));
    EXPECT_NO_THROW(DPMSolverMultistepScheduler(maximumStepCount, 1000, BetaSchedule::scaledLinear, TimeStepSpacing::karras));
    EXPECT_NO_THROW(DiscreteFlowScheduler(2));
    EXPECT_NO_THROW(LCMScheduler(std::nullopt, 1, 50));
}

// A fake model whose prediction is exact for one known clean latent must lead the scheduler back
// to that latent: every denoised prediction is the clean latent, and the run ends at the lowest
// noise level around it.
struct Oracle {
    MLShapedArray<float> clean;
    MLShapedArray<float> noise;
};

Oracle makeOracle() {
    std::vector<float> clean(2 * 4 * 8 * 8), noise(clean.size());
    for (std::size_t i = 0; i < clean.size(); ++i) {
        clean[i] = std::sin(0.37f * static_cast<float>(i));
        noise[i] = std::cos(1.91f * static_cast<float>(i)) * 1.3f;
    }
    return {MLShapedArray<float>(clean, {2, 4, 8, 8}), MLShapedArray<float>(noise, {2, 4, 8, 8})};
}

// Noise prediction for `sample` at the noise level (alpha, sigma): (x − alpha × clean) / sigma.
MLShapedArray<float> noiseFor(const Oracle& oracle, const MLShapedArray<float>& sample, float alpha, float sigma) {
    return weightedSum({1.0 / sigma, -static_cast<double>(alpha) / sigma}, {sample, oracle.clean});
}

float largestDifference(const MLShapedArray<float>& a, const MLShapedArray<float>& b) {
    float worst = 0;
    for (std::size_t i = 0; i < a.scalarCount(); ++i) worst = std::max(worst, std::abs(a.scalars()[i] - b.scalars()[i]));
    return worst;
}

struct OracleRun {
    MLShapedArray<float> last;       // the sample the last step returned
    MLShapedArray<float> lastNoise;  // the noise the oracle predicted at the last step
};

OracleRun runWithOracle(Scheduler& scheduler, const Oracle& oracle,
                        const std::function<std::pair<float, float>(int)>& levels) {
    MLShapedArray<float> sample = oracle.noise;
    MLShapedArray<float> noise;
    for (int t : scheduler.calculateTimesteps(std::nullopt)) {
        const auto [alpha, sigma] = levels(t);
        TorchRandomGenerator generator(11);
        noise = noiseFor(oracle, sample, alpha, sigma);
        sample = scheduler.step(noise, t, sample, &generator);
        EXPECT_LT(largestDifference(scheduler.modelOutputs().back(), oracle.clean), 2e-4f) << "timestep " << t;
    }
    return {sample, noise};
}

// Where a deterministic run must end: the clean latent at the noise level (alpha, sigma) of the
// final timestep, along the noise the model saw last.
void expectEndsAt(const OracleRun& run, const Oracle& oracle, float alpha, float sigma, const std::string& what) {
    EXPECT_LT(largestDifference(run.last, weightedSum({alpha, sigma}, {oracle.clean, run.lastNoise})), 2e-5f) << what;
}

std::function<std::pair<float, float>(int)> trainingLevels(const Scheduler& scheduler) {
    return [&scheduler](int t) {
        const float acp = scheduler.alphasCumProd()[static_cast<std::size_t>(t)];
        return std::pair{std::sqrt(acp), std::sqrt(1.0f - acp)};
    };
}

TEST(OracleModel, PNDMReturnsToTheCleanLatent) {
    const Oracle oracle = makeOracle();
    for (int steps : {2, 3, 20, 50}) {
        PNDMScheduler scheduler(steps);
        const OracleRun run = runWithOracle(scheduler, oracle, trainingLevels(scheduler));
        // The last step reaches below timestep 0 and lands on acp[0].
        const auto [alpha, sigma] = trainingLevels(scheduler)(0);
        expectEndsAt(run, oracle, alpha, sigma, std::to_string(steps) + " steps");
    }
}

TEST(OracleModel, DPMSolverReturnsToTheCleanLatentWithEverySpacing) {
    const Oracle oracle = makeOracle();
    for (TimeStepSpacing spacing : {TimeStepSpacing::linspace, TimeStepSpacing::leading, TimeStepSpacing::karras}) {
        for (int steps : {2, 10, 25}) {
            DPMSolverMultistepScheduler scheduler(steps, 1000, BetaSchedule::scaledLinear, spacing);
            auto levels = [&](int t) {
                std::size_t index = static_cast<std::size_t>(t);
                if (scheduler.usingKarrasSigmas()) {
                    const auto& ts = scheduler.timeSteps();
                    index = static_cast<std::size_t>(std::find(ts.begin(), ts.end(), t) - ts.begin());
                }
                return std::pair{scheduler.alpha_t()[index], scheduler.sigma_t()[index]};
            };
            const OracleRun run = runWithOracle(scheduler, oracle, levels);
            // The final step lands on the noise level of timestep 0 (with Karras sigmas, of the
            // step that holds it).
            const auto [alpha, sigma] = levels(0);
            expectEndsAt(run, oracle, alpha, sigma, std::to_string(steps) + " steps");
        }
    }
}

TEST(OracleModel, LCMDenoisesToTheCleanLatentAtEveryStep) {
    const Oracle oracle = makeOracle();
    for (int steps : {1, 4, 8}) {
        LCMScheduler scheduler(std::nullopt, steps, std::min(std::max(steps * 50 / 4, 50), 150));
        runWithOracle(scheduler, oracle, trainingLevels(scheduler));  // its result is noised again
    }
}

TEST(OracleModel, DiscreteFlowReturnsToTheCleanLatent) {
    const Oracle oracle = makeOracle();
    for (int steps : {2, 4, 28}) {
        DiscreteFlowScheduler scheduler(steps);
        MLShapedArray<float> sample = oracle.noise;
        for (std::size_t k = 0; k < scheduler.timeSteps().size(); ++k) {
            const float sigma = scheduler.sigmas()[k];
            // Velocity noise − clean, read back from the sample: (x − clean) / sigma.
            const auto velocity = weightedSum({1.0 / sigma, -1.0 / sigma}, {sample, oracle.clean});
            sample = scheduler.step(velocity, scheduler.timeSteps()[k], sample, nullptr);
            EXPECT_LT(largestDifference(scheduler.modelOutputs().back(), oracle.clean), 2e-5f) << steps;
        }
    }
}

}  // namespace

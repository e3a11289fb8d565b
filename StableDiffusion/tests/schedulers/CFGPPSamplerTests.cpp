#include <StableDiffusion/CFGPPSamplers.h>
#include <StableDiffusion/KDiffusionSamplers.h>
#include <StableDiffusion/PipelineSteps.h>
#include <StableDiffusion/RandomGenerator.h>
#include <StableDiffusion/Samplers.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace StableDiffusion;

namespace {

// The expected samples were worked in double precision from ComfyUI's and the web UI's CFG++
// formulas and k-diffusion's DPM++ 2M SDE (numpy, independently of this library), for a network
// whose prompt row predicts ε_c = 0.3 x̂ + 0.05 and whose negative row ε_u = 0.2 x̂ − 0.1 (x̂ the
// scaled input), guided as ε_u + g (ε_c − ε_u). Runs start from (0.5, −1.2, 2) times the initial
// noise level; stochastic steps draw 0.3, −0.7, 1.1, 0.5, −0.2 over and over.
class RepeatingNoise final : public RandomGenerator {
public:
    std::uint64_t next() override { return 0; }
    double nextNormal(double, double) override { return values_[position_++ % values_.size()]; }
    std::size_t drawn() const { return position_; }

private:
    std::vector<double> values_{0.3, -0.7, 1.1, 0.5, -0.2};
    std::size_t position_ = 0;
};

MLShapedArray<float> linearPrediction(const MLShapedArray<float>& input, float slope, float offset) {
    MLShapedArray<float> eps = input;
    for (float& v : eps.mutableScalars()) v = slope * v + offset;
    return eps;
}

// Runs every call of `scheduler` through the two-row network, handing over the negative row as
// the run does; `guidance` is the run's scale before the sampler's own factor.
MLShapedArray<float> runGuided(Scheduler& scheduler, float guidance, RandomGenerator* generator) {
    MLShapedArray<float> x({0.5f, -1.2f, 2.0f}, {1, 3});
    for (float& v : x.mutableScalars()) v *= scheduler.initNoiseSigma();
    for (const int t : scheduler.timeSteps()) {
        const MLShapedArray<float> input = scheduler.scaleModelInput(x, t);
        const MLShapedArray<float> rows = MLShapedArray<float>::concatenating(
            {linearPrediction(input, 0.2f, -0.1f), linearPrediction(input, 0.3f, 0.05f)}, 0);
        const MLShapedArray<float> guided = guidedPrediction(rows, guidance * scheduler.guidanceScaleFactor(), 0.0f);
        if (scheduler.usesUnconditionedPrediction()) scheduler.setUnconditionedOutput(unconditionedPrediction(rows));
        x = scheduler.step(guided, t, x, generator);
    }
    return x;
}

void expectNear(const MLShapedArray<float>& result, const std::vector<double>& expected, const std::string& why) {
    ASSERT_EQ(result.scalarCount(), expected.size()) << why;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(result.scalars()[i], expected[i], 3e-5 * std::fabs(expected[i]) + 1e-5) << why << ", value " << i;
    }
}

}  // namespace

// Four Karras levels (14.6146 … 0.0292, 0) and four exponential ones, as the other k-diffusion
// samplers' tests take them, at guidance 1.5.
TEST(CFGPPSamplers, EachStepsAlongTheUnconditionedPrediction) {
    struct Case {
        const char* name;
        StableDiffusionScheduler sampler;
        std::vector<double> afterKarras;
        std::vector<double> afterExponential;
        std::size_t calls;
        std::size_t draws;
    };
    const std::vector<Case> cases{
        {"Euler CFG++", StableDiffusionScheduler::eulerCFGPPScheduler,
         {1.2945752884730404, -8.909472063506772, 10.298146481396403},
         {1.6596546736581312, -9.373649667920084, 11.394923210344794}, 4, 0},
        {"Euler a CFG++", StableDiffusionScheduler::eulerAncestralCFGPPScheduler,
         {1.96027928847778, -9.338108280940517, 11.557832659934743},
         {2.051837790054322, -9.531539569246112, 12.085531166195791}, 4, 9},
        {"DPM++ 2M CFG++", StableDiffusionScheduler::dpmpp2MCFGPPScheduler,
         {-4.049397680806503, -5.362865645224765, -2.890455359260979},
         {-1.917776883688398, -6.981824715114679, 2.550500614628915}, 4, 0},
        {"DPM++ 2S a CFG++", StableDiffusionScheduler::dpmpp2SAncestralCFGPPScheduler,
         {1.2598816707918241, -7.878934145087352, 8.960721101857883},
         {1.3220465085985798, -8.178344233785955, 9.519957666795738}, 7, 9},
    };
    for (const auto& c : cases) {
        for (const auto spacing : {TimeStepSpacing::karras, TimeStepSpacing::exponential}) {
            const bool isKarras = spacing == TimeStepSpacing::karras;
            const std::string why = std::string(c.name) + (isKarras ? ", Karras" : ", exponential");
            const auto scheduler = samplerDefinition(c.sampler).make({4, spacing, 3.0f, {}});
            EXPECT_TRUE(scheduler->usesUnconditionedPrediction()) << why;
            EXPECT_TRUE(runsUnconditionedRow(1.0f, *scheduler)) << why << ": both rows run even at guidance 1";
            RepeatingNoise noise;
            expectNear(runGuided(*scheduler, 1.5f, &noise), isKarras ? c.afterKarras : c.afterExponential, why);
            EXPECT_EQ(scheduler->timeSteps().size(), c.calls) << why;
            EXPECT_EQ(noise.drawn(), c.draws) << why;
            EXPECT_EQ(scheduler->stepsIn(scheduler->timeSteps()), 4) << why;
        }
    }
}

// The web UI's DDIM CFG++ in its own terms, x' = √ᾱ' x̂₀ + √(1 − ᾱ') ε_u with the guidance scale
// divided by 12.5, over its DDIM timesteps 751, 501, 251 and on to ᾱ(1), from unit noise.
TEST(CFGPPSamplers, DDIMCFGPPReadsTheScaleOverTwelveAndAHalf) {
    const auto scheduler = samplerDefinition(StableDiffusionScheduler::ddimCFGPPScheduler).make({4, TimeStepSpacing::karras, 3.0f, {}});
    EXPECT_FLOAT_EQ(scheduler->guidanceScaleFactor(), 0.08f);
    EXPECT_EQ(scheduler->timeSteps(), (std::vector<int>{751, 501, 251})) << "the schedule type does not move it";
    expectNear(runGuided(*scheduler, 7.5f, nullptr), {1.1438645357188202, -3.193090441869918, 4.970589515944178}, "DDIM CFG++");
    EXPECT_FALSE(runsUnconditionedRow(1.0f, *samplerDefinition(StableDiffusionScheduler::eulerDiscreteScheduler).make({4})))
        << "other samplers still take the prompt's row alone at guidance 1";
}

// A CFG++ step without the unconditioned prediction, or with one of another size, is refused
// rather than run as a plain step; the prediction is taken by the step that used it.
TEST(CFGPPSamplers, AStepNeedsItsOwnUnconditionedPrediction) {
    EulerCFGPPScheduler euler(false, 3, 1000, BetaSchedule::scaledLinear, TimeStepSpacing::karras);
    const MLShapedArray<float> x({1.0f, 2.0f}, {1, 2});
    EXPECT_THROW(euler.step(x, euler.timeSteps()[0], x, nullptr), SchedulerError);
    euler.setUnconditionedOutput(MLShapedArray<float>({1.0f}, {1, 1}));
    EXPECT_THROW(euler.step(x, euler.timeSteps()[0], x, nullptr), SchedulerError);
    euler.setUnconditionedOutput(x);
    const MLShapedArray<float> next = euler.step(x, euler.timeSteps()[0], x, nullptr);
    EXPECT_THROW(euler.step(x, euler.timeSteps()[1], next, nullptr), SchedulerError) << "not reused by the next step";

    EulerCFGPPScheduler ancestral(true, 3, 1000, BetaSchedule::scaledLinear, TimeStepSpacing::karras);
    ancestral.setUnconditionedOutput(x);
    EXPECT_THROW(ancestral.step(x, ancestral.timeSteps()[0], x, nullptr), SchedulerError) << "noise needs a generator";

    // The negative row of a two-row prediction; a one-row prediction is its own.
    const MLShapedArray<float> rows({1.0f, 2.0f, 3.0f, 4.0f}, {2, 2});
    const MLShapedArray<float> negative = unconditionedPrediction(rows);
    EXPECT_EQ(std::vector<float>(negative.scalars().begin(), negative.scalars().end()), (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(unconditionedPrediction(x).shape(), x.shape());
}

// DPM++ 2M SDE Heun: 2M SDE's damped update with Heun's correction in place of the midpoint's,
// noise from the run's stream at every step but the last (the network ε = 0.3 x̂ + 0.05).
TEST(CFGPPSamplers, DPMPP2MSDEHeunTakesHeunsCorrection) {
    struct Case {
        TimeStepSpacing spacing;
        std::vector<double> expected;
    };
    const std::vector<Case> cases{
        {TimeStepSpacing::karras, {1.972551073571698, -5.161286765333289, 7.213045713838691}},
        {TimeStepSpacing::exponential, {2.304288322887637, -6.582873270636789, 9.684229357351123}},
    };
    for (const auto& c : cases) {
        const auto scheduler = samplerDefinition(StableDiffusionScheduler::dpmpp2MSDEHeunScheduler).make({4, c.spacing, 3.0f, {}});
        EXPECT_TRUE(scheduler->drawsFromRunNoise());
        RepeatingNoise noise;
        MLShapedArray<float> x({0.5f, -1.2f, 2.0f}, {3});
        for (float& v : x.mutableScalars()) v *= scheduler->initNoiseSigma();
        for (const int t : scheduler->timeSteps()) x = scheduler->step(linearPrediction(scheduler->scaleModelInput(x, t), 0.3f, 0.05f), t, x, &noise);
        expectNear(x, c.expected, c.spacing == TimeStepSpacing::karras ? "Karras" : "exponential");
        EXPECT_EQ(noise.drawn(), 9u);
    }
}

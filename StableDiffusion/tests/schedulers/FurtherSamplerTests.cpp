#include <StableDiffusion/CFGPPSamplers.h>
#include <StableDiffusion/DPMAdaptiveSampler.h>
#include <StableDiffusion/KDiffusionSamplers.h>
#include <StableDiffusion/PipelineSteps.h>
#include <StableDiffusion/PlannedSamplers.h>
#include <StableDiffusion/RandomGenerator.h>
#include <StableDiffusion/Samplers.h>

#include "CyclingNoise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace StableDiffusion;
using schedulertest::CyclingNoise;

namespace {

// The expected samples were worked in double precision from ComfyUI's and the web UI's CFG++
// formulas and k-diffusion's DPM++ 2M SDE (numpy, independently of this library), for a network
// whose prompt row predicts ε_c = 0.3 x̂ + 0.05 and whose negative row ε_u = 0.2 x̂ − 0.1 (x̂ the
// scaled input), guided as ε_u + g (ε_c − ε_u). Runs start from (0.5, −1.2, 2) times the initial
// noise level; stochastic steps draw 0.3, −0.7, 1.1, 0.5, −0.2 over and over.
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

// Runs every call of `scheduler` through the one-row network ε = 0.3 x̂ + 0.05.
MLShapedArray<float> runPlain(Scheduler& scheduler, RandomGenerator* generator) {
    MLShapedArray<float> x({0.5f, -1.2f, 2.0f}, {3});
    for (float& v : x.mutableScalars()) v *= scheduler.initNoiseSigma();
    for (const int t : scheduler.timeSteps()) x = scheduler.step(linearPrediction(scheduler.scaleModelInput(x, t), 0.3f, 0.05f), t, x, generator);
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
            CyclingNoise noise;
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
        CyclingNoise noise;
        expectNear(runPlain(*scheduler, &noise), c.expected, c.spacing == TimeStepSpacing::karras ? "Karras" : "exponential");
        EXPECT_EQ(noise.drawn(), 9u);
    }
}

// The web UI's DPM fast (k-diffusion's DPM-Solver-fast at its ancestral η = 1) from σ_max = 14.6146
// to σ_min = 0.0291675 in orders 3, then 2 and 1 to spend the asked calls exactly, one solver step's
// noise draw each; the run's result is the sample at σ_min. The schedule type does not move it.
TEST(PlannedSamplers, DPMFastSpendsTheAskedCallsInThirdOrderSteps) {
    struct Case {
        int steps;
        std::vector<int> orders;
        std::vector<double> expected;
    };
    const std::vector<Case> cases{
        {1, {1}, {4.395329832924636, -13.028322282775001, 19.76914052324784}},
        {4, {3, 1}, {3.4300749337421466, -10.04992549399024, 15.278894720963784}},
        {6, {3, 2, 1}, {1.7298696512018084, -4.78272544828632, 7.215659744397571}},
        {8, {3, 3, 2}, {2.022025067472866, -5.705287962084782, 8.563380144030731}},
    };
    for (const auto& c : cases) {
        const std::string why = std::to_string(c.steps) + " steps";
        const auto scheduler = samplerDefinition(StableDiffusionScheduler::dpmFastScheduler).make({c.steps, TimeStepSpacing::karras, 3.0f, {}});
        const auto& fast = dynamic_cast<const DPMFastSampler&>(*scheduler);
        std::vector<int> orders;
        for (const auto& step : fast.solverSteps()) orders.push_back(step.order);
        EXPECT_EQ(orders, c.orders) << why;
        EXPECT_NEAR(scheduler->initNoiseSigma(), 14.6146, 1e-4) << why;
        EXPECT_EQ(scheduler->timeSteps(),
                  samplerDefinition(StableDiffusionScheduler::dpmFastScheduler).make({c.steps, TimeStepSpacing::linspace, 3.0f, {}})->timeSteps())
            << why << ": the schedule type does not move it";
        CyclingNoise noise;
        const MLShapedArray<float> result = runPlain(*scheduler, &noise);
        expectNear(result, c.expected, why);
        EXPECT_EQ(scheduler->timeSteps().size(), static_cast<std::size_t>(c.steps)) << why;
        EXPECT_EQ(scheduler->stepsIn(scheduler->timeSteps()), c.steps) << why << ": progress counts the calls asked for";
        EXPECT_EQ(noise.drawn(), 3 * c.orders.size()) << why;
        ASSERT_FALSE(scheduler->modelOutputs().empty());
        expectNear(scheduler->modelOutputs().back(), c.expected, why + ": the sample at the lowest level is the picture");
    }
}

// The web UI's Restart: Heun under 20 steps; from 20, 11 Karras steps with the stretch from σ ≈ 2
// to σ ≈ 0.1 walked again in 9 (one noise draw back up); from 36, steps / 4 twice. The steps walked
// are the steps asked for; each takes two calls but the last.
TEST(PlannedSamplers, RestartWalksAStretchAgainAfterAddingNoiseBack) {
    struct Case {
        int steps;
        std::vector<double> expected;
        std::size_t draws;
    };
    const std::vector<Case> cases{
        {6, {2.07677183541577, -6.084820950637824, 9.27817723487482}, 0},
        {20, {1.7795634602706007, -5.300761777611104, 7.911377093164325}, 1},
        {40, {1.8129891538130478, -4.021764885517063, 5.835277588221798}, 2},
    };
    for (const auto& c : cases) {
        const std::string why = std::to_string(c.steps) + " steps";
        const auto scheduler = samplerDefinition(StableDiffusionScheduler::restartScheduler).make({c.steps, TimeStepSpacing::karras, 3.0f, {}});
        const auto& restart = dynamic_cast<const RestartSampler&>(*scheduler);
        EXPECT_EQ(restart.walk().size(), static_cast<std::size_t>(c.steps)) << why;
        EXPECT_EQ(scheduler->timeSteps().size(), 2u * static_cast<std::size_t>(c.steps) - 1) << why;
        EXPECT_EQ(scheduler->stepsIn(scheduler->timeSteps()), c.steps) << why;
        CyclingNoise noise;
        expectNear(runPlain(*scheduler, &noise), c.expected, why);
        EXPECT_EQ(noise.drawn(), 3 * c.draws) << why;
    }
    const auto restart = samplerDefinition(StableDiffusionScheduler::restartScheduler).make({20, TimeStepSpacing::karras, 3.0f, {}});
    const auto& walk = dynamic_cast<const RestartSampler&>(*restart).walk();
    EXPECT_NEAR(walk[9].first, 2.23216, 1e-4) << "back up to the level nearest 2";
    EXPECT_NEAR(walk[17].second, 0.07436, 1e-4) << "down again to the level nearest 0.1";
}

// A strength starts a planned sampler on a whole step at or below the schedule's level for it,
// noised to that step's level; progress counts the steps left.
TEST(PlannedSamplers, AStrengthStartsOnAWholeStep) {
    for (const auto sampler : {StableDiffusionScheduler::restartScheduler, StableDiffusionScheduler::dpmFastScheduler}) {
        const auto scheduler = samplerDefinition(sampler).make({20, TimeStepSpacing::karras, 3.0f, {}});
        const auto& planned = dynamic_cast<const PlannedCallSampler&>(*scheduler);
        const std::vector<int> tail = scheduler->calculateTimesteps(0.5f);
        ASSERT_FALSE(tail.empty());
        const std::size_t first = scheduler->timeSteps().size() - tail.size();
        ASSERT_GT(first, 0u);
        EXPECT_NE(planned.plannedCalls()[first - 1].step, planned.plannedCalls()[first].step) << "a step's first call";
        EXPECT_LE(planned.levelOfCall(first), planned.sigmas()[10] * 1.00001f);
        const MLShapedArray<float> zero({0.0f}, {1});
        const MLShapedArray<float> one({1.0f}, {1});
        EXPECT_FLOAT_EQ(scheduler->addNoise(zero, std::vector<MLShapedArray<float>>{one}, 0.5f).front().scalars()[0],
                        planned.levelOfCall(first));
        EXPECT_LT(scheduler->stepsIn(tail), 20);
        EXPECT_GT(scheduler->stepsIn(tail), 0);
        // The run from there takes every call to the end.
        MLShapedArray<float> x({0.5f, -1.2f, 2.0f}, {3});
        CyclingNoise noise;
        for (const int t : tail) x = scheduler->step(linearPrediction(scheduler->scaleModelInput(x, t), 0.3f, 0.05f), t, x, &noise);
        EXPECT_THROW(scheduler->step(x, tail.back(), x, &noise), SchedulerError);
    }
}

// The web UI's DPM adaptive (k-diffusion's DPM-Solver-23, η = 1, its default tolerances and
// controller), worked in double precision: on this network it takes 11 attempts of three calls,
// two of them refused and taken again shorter, and draws noise after each accepted one. Its calls
// join the run as it decides them; progress counts the share of log σ covered in the steps asked.
TEST(PlannedSamplers, DPMAdaptiveDecidesItsCallsAsItGoes) {
    const auto make = [] { return samplerDefinition(StableDiffusionScheduler::dpmAdaptiveScheduler).make({10, TimeStepSpacing::karras, 3.0f, {}}); };
    const auto leader = make();
    const auto follower = make();
    follower->followLeader(*leader);
    EXPECT_TRUE(leader->plansCallsAsItGoes());
    EXPECT_EQ(leader->timeSteps().size(), 3u) << "the first attempt only";
    EXPECT_EQ(leader->stepsIn(leader->timeSteps()), 10) << "progress runs over the steps asked for";
    // Each image draws from its own stream here, so that the first's run is the worked one.
    std::vector<CyclingNoise> noise(2);
    std::vector<MLShapedArray<float>> x(2, MLShapedArray<float>({0.5f, -1.2f, 2.0f}, {3}));
    for (float& v : x[0].mutableScalars()) v *= leader->initNoiseSigma();
    for (float& v : x[1].mutableScalars()) v *= 0.5f * leader->initNoiseSigma();
    int reported = 0;
    for (std::size_t call = 0; call < leader->timeSteps().size(); ++call) {
        ASSERT_LT(call, 200u);
        const int t = leader->timeSteps()[call];
        for (std::size_t i = 0; i < 2; ++i) {
            Scheduler& scheduler = i == 0 ? *leader : *follower;
            x[i] = scheduler.step(linearPrediction(scheduler.scaleModelInput(x[i], t), 0.3f, 0.05f), t, x[i], &noise[i]);
        }
        const int completed = leader->stepsCompletedBy(call);
        EXPECT_GE(completed, 0);
        reported += completed;
    }
    expectNear(x[0], {1.7254956034016764, -2.1342300202981295, 6.278076235891915}, "DPM adaptive");
    EXPECT_EQ(leader->timeSteps().size(), 33u);
    const auto& attempts = dynamic_cast<const DPMAdaptiveSampler&>(*leader).attempts();
    ASSERT_EQ(attempts.size(), 11u);
    EXPECT_EQ(std::count_if(attempts.begin(), attempts.end(), [](const auto& a) { return a.accepted; }), 9);
    EXPECT_EQ(reported, 10) << "progress ends at the steps asked for";
    EXPECT_EQ(noise[0].drawn(), 9u * 3u) << "a draw after each accepted attempt";
    EXPECT_EQ(noise[1].drawn(), 9u * 3u) << "the follower draws after the leader's accepted attempts";
    EXPECT_EQ(&dynamic_cast<const DPMAdaptiveSampler&>(*follower).attempts(), &attempts) << "the follower takes the leader's calls";
    expectNear(leader->modelOutputs().back(), {1.7254956034016764, -2.1342300202981295, 6.278076235891915},
               "the sample at the lowest level is the picture");
    EXPECT_THROW(leader->step(x[0], leader->timeSteps().back(), x[0], &noise[0]), SchedulerError) << "every call taken";

    // A strength starts at the schedule's level for it.
    const auto partial = make();
    const std::vector<int> first = partial->calculateTimesteps(0.5f);
    ASSERT_EQ(first.size(), 3u);
    const auto& euler = dynamic_cast<const EulerSchedulerBase&>(*partial);
    const MLShapedArray<float> zero({0.0f}, {1});
    const MLShapedArray<float> one({1.0f}, {1});
    const float start = partial->addNoise(zero, std::vector<MLShapedArray<float>>{one}, 0.5f).front().scalars()[0];
    EXPECT_FLOAT_EQ(start, euler.sigmas()[5]);
    MLShapedArray<float> y({0.5f * start, -1.2f * start, 2.0f * start}, {3});
    EXPECT_FLOAT_EQ(partial->scaleModelInput(one, first[0]).scalars()[0], 1.0f / std::sqrt(start * start + 1.0f));
    for (std::size_t call = 0; call < partial->timeSteps().size() && call < 300; ++call) {
        const int t = partial->timeSteps()[call];
        y = partial->step(linearPrediction(partial->scaleModelInput(y, t), 0.3f, 0.05f), t, y, &noise[0]);
    }
    EXPECT_LT(partial->timeSteps().size(), 33u) << "half the range takes fewer calls";
    for (const float v : y.scalars()) EXPECT_TRUE(std::isfinite(v));
}

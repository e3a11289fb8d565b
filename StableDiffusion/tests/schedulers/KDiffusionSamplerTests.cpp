/*
 * Runs k-diffusion style samplers on a three-value or sixteen-value sample with a stand-alone
 * linear formula as the network, and compares the noise levels and end samples with precomputed
 * numbers. Most tests go through expectRun, which checks the levels first and then lets
 * runWithLinearNetwork drive the scheduler from its initial noise to its last call. The others
 * step a scheduler by hand, because they start in the middle, pass no generator on purpose or use
 * a larger latent. Schedulers keep their place and history between calls, so each run gets a newly
 * built one. Stochastic runs take their noise either from a fresh CyclingNoise or from the
 * Brownian tree that makeSchedulers sets up from the seed.
 */
#include <StableDiffusion/KDiffusionSamplers.h>
#include <StableDiffusion/PipelineConfiguration.h>
#include <StableDiffusion/PipelineSteps.h>
#include <StableDiffusion/RandomGenerator.h>
#include <StableDiffusion/Samplers.h>

#include "CyclingNoise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace StableDiffusion;
using schedulertest::CyclingNoise;

namespace {

// The expected samples below were worked in double precision with k-diffusion's sampler formulas
// (numpy, independently of this library) over SD's scaled-linear table (σ from 0.0291672 to
// 14.6146), for a network whose noise prediction is 0.3 × its scaled input + 0.05, so that the
// denoiser is D(x, σ) = x − σ (0.3 x / √(σ² + 1) + 0.05). The run starts from the noise
// (0.5, −1.2, 2) times the scheduler's initial noise level: σ₀ for Karras, √(σ₀² + 1) for a
// noise-level schedule that starts at the model's highest level. The Karras ends are the
// single-precision table's, as the Euler samplers take them, so levels agree to 2 parts in 10⁵.
struct SamplerCase {
    const char* name;
    TimeStepSpacing spacing;
    int steps;
    // Holds one entry more than steps, because the closing 0 is listed too: the four-step cases
    // have five levels.
    std::vector<double> levels;
    // The sample after the last step, in the order of the starting noise values; expectRun
    // compares them index by index.
    std::vector<double> expected;
};

// Drives the scheduler as a pipeline would: scale the sample for the call, predict, step, and feed
// the result to the next call. For a two-call sampler the value handed back after a step's first
// call is an intermediate sample, so nothing here may alter x between calls. The generator may
// stay null for samplers that draw no noise.
MLShapedArray<float> runWithLinearNetwork(Scheduler& scheduler, const std::vector<float>& noise,
                                          RandomGenerator* generator = nullptr) {
    MLShapedArray<float> x(noise, {static_cast<int>(noise.size())});
    // With σ₀ = 14.6146 the value 0.5 becomes 7.3073 for Karras, while a schedule using √(σ₀² + 1)
    // = 14.6488 makes it 7.3244.
    for (float& v : x.mutableScalars()) v *= scheduler.initNoiseSigma();
    for (const int t : scheduler.timeSteps()) {
        const MLShapedArray<float> input = scheduler.scaleModelInput(x, t);
        MLShapedArray<float> eps = input;
        // On the exponential schedule the first scaled input is the unit noise itself, so 0.5
        // gives a first ε of 0.3 × 0.5 + 0.05 = 0.2.
        for (float& v : eps.mutableScalars()) v = 0.3f * v + 0.05f;
        x = scheduler.step(eps, t, x, generator);
    }
    return x;
}

// The levels are compared before the run, so a wrong schedule shows up as such and not only as a
// wrong sample. The caller passes them in separately because the tests reach sigmas() through the
// concrete sampler or EulerSchedulerBase. A scheduler handed in must be new, and expected may hold
// no more than the three values the run starts from.
void expectRun(Scheduler& scheduler, const std::vector<double>& levels, const std::vector<double>& expected,
               const std::vector<float>& actualLevels, const std::string& why, RandomGenerator* generator = nullptr) {
    // ASSERT_EQ leaves this helper only, which is why it returns void; the calling test goes on
    // with its next check. It also keeps the loop below from indexing past the shorter list.
    ASSERT_EQ(actualLevels.size(), levels.size()) << why;
    // The tolerance is relative, so at the final level it is 2e-5 × 0 = 0 and the scheduler must
    // hold exactly 0 there.
    for (std::size_t k = 0; k < levels.size(); ++k) EXPECT_NEAR(actualLevels[k], levels[k], 2e-5 * levels[k]) << why;
    const MLShapedArray<float> result = runWithLinearNetwork(scheduler, {0.5f, -1.2f, 2.0f}, generator);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Purely relative as well, with no absolute floor: an expected 0.4495 allows an error of
        // about 9e-6. A new case whose expected value lies close to zero would need a wider bound.
        EXPECT_NEAR(result.scalars()[i], expected[i], 2e-5 * std::fabs(expected[i])) << why << ", value " << i;
    }
}

}  // namespace

// The first step has no earlier prediction to extrapolate from, and the step to σ = 0 returns the
// prediction, so the two-step case exercises only those two ends. The longer cases bring in the
// steps between, where the previous prediction counts.
TEST(KDiffusionSamplers, DPMPP2MFollowsTheMultistepFormula) {
    const std::vector<SamplerCase> cases{
        {"two Karras steps: one first-order step, then the prediction", TimeStepSpacing::karras, 2,
         {14.614641229333643, 0.02916715815172038, 0.0},
         {4.35542769415896, -12.915828439561718, 19.594771341559554}},
        {"four Karras steps", TimeStepSpacing::karras, 4,
         {14.614641229333643, 3.1686030729596184, 0.44691820937343973, 0.02916715815172038, 0.0},
         {2.260794070419311, -6.651494339690486, 10.12457796169266}},
        // A first-order run would end at (2.7408, −8.0843, 12.2923).
        {"seven Karras steps extrapolate over uneven lengths", TimeStepSpacing::karras, 7,
         {14.614641229333643, 7.094410691754973, 3.1686030729596184, 1.274100208978096, 0.44691820937343973,
          0.13030758649055046, 0.02916715815172038, 0.0},
         {2.1293217328994256, -6.249252108885429, 9.522181005062535}},
        {"an exponential schedule starts from pure noise", TimeStepSpacing::exponential, 4,
         {14.614641229333637, 1.8400239581355944, 0.2316641314271491, 0.029167158151720367, 0.0},
         {2.7268108296195486, -8.036895820678339, 12.224199050470624}},
    };
    for (const auto& c : cases) {
        // Built inside the loop so that no prediction from the previous case enters the next one's
        // multistep history.
        DPMPP2MScheduler scheduler(c.steps, 1000, BetaSchedule::scaledLinear, c.spacing);
        expectRun(scheduler, c.levels, c.expected, scheduler.sigmas(), c.name);
    }
}

// The history grows by one derivative a step: two steps use at most two, four steps reach all
// four, and seven must discard the oldest. The two-step results lie within tolerance of DPM++ 2M's
// (4.35539 against 4.35543, with 8.7e-5 allowed), so it is the longer cases that tell the two
// samplers apart: at four Karras steps the first value is 3.078 here and 2.261 there.
TEST(KDiffusionSamplers, LMSWeightsUpToFourDerivatives) {
    const std::vector<SamplerCase> cases{
        {"two Karras steps: Euler, then two derivatives", TimeStepSpacing::karras, 2,
         {14.614641229333643, 0.02916715815172038, 0.0},
         {4.3553936200220695, -12.91572497741543, 19.59461591187868}},
        {"four Karras steps", TimeStepSpacing::karras, 4,
         {14.614641229333643, 3.1686030729596184, 0.44691820937343973, 0.02916715815172038, 0.0},
         {3.077846295167684, -9.094102981120695, 13.817801538951546}},
        {"seven Karras steps drop the oldest derivative", TimeStepSpacing::karras, 7,
         {14.614641229333643, 7.094410691754973, 3.1686030729596184, 1.274100208978096, 0.44691820937343973,
          0.13030758649055046, 0.02916715815172038, 0.0},
         {2.542363427151442, -7.4884833774249655, 11.393110607660038}},
        {"six exponential steps", TimeStepSpacing::exponential, 6,
         {14.614641229333637, 4.215114244752603, 1.2157115469009985, 0.3506321488458646, 0.10112835081452129,
          0.029167158151720367, 0.0},
         {2.8319678548507436, -8.349581603869717, 12.698040906662913}},
    };
    for (const auto& c : cases) {
        LMSScheduler scheduler(c.steps, 1000, BetaSchedule::scaledLinear, c.spacing);
        expectRun(scheduler, c.levels, c.expected, scheduler.sigmas(), c.name);
    }
}

TEST(KDiffusionSamplers, DPMPP2MSDEDampsExtrapolatesAndAddsNoiseBeforeTheLastStep) {
    const std::vector<SamplerCase> cases{
        {"two Karras steps", TimeStepSpacing::karras, 2, {14.614641229333643, 0.02916715815172038, 0.0},
         {4.358340518680492, -12.927146217817224, 19.60785959270903}},
        {"four Karras steps", TimeStepSpacing::karras, 4,
         {14.614641229333643, 3.1686030729596184, 0.44691820937343973, 0.02916715815172038, 0.0},
         {2.6495184873454325, -7.2996710025951606, 10.66200116886762}},
        {"seven Karras steps", TimeStepSpacing::karras, 7,
         {14.614641229333643, 7.094410691754973, 3.1686030729596184, 1.274100208978096, 0.44691820937343973,
          0.13030758649055046, 0.02916715815172038, 0.0},
         {1.2210568152391725, -2.346199384322441, 5.907615002220211}},
        {"six exponential steps", TimeStepSpacing::exponential, 6,
         {14.614641229333637, 4.215114244752603, 1.2157115469009985, 0.3506321488458646, 0.10112835081452129,
          0.029167158151720367, 0.0},
         {2.0912632570111955, -5.286020830807482, 8.547941301327011}},
    };
    for (const auto& c : cases) {
        DPMPP2MSDEScheduler scheduler(c.steps, 1000, BetaSchedule::scaledLinear, c.spacing);
        // A fresh source for each case restarts the cycle at its first number; the expected
        // samples depend on which number reaches which value.
        CyclingNoise noise;
        expectRun(scheduler, c.levels, c.expected, scheduler.sigmas(), c.name, &noise);
        // The count is in single values, not in draws: seven steps make six draws of three values,
        // 18 in all.
        EXPECT_EQ(noise.drawn(), 3u * static_cast<std::size_t>(c.steps - 1)) << c.name << ": no noise onto sigma 0";
    }
    DPMPP2MSDEScheduler scheduler(3, 1000, BetaSchedule::scaledLinear, TimeStepSpacing::karras);
    const MLShapedArray<float> x({1.0f}, {1});
    // The first of three steps does not end at σ = 0, so it has to add noise, and a null generator
    // must raise an error instead of leaving the noise out.
    EXPECT_THROW(scheduler.step(x, scheduler.timeSteps().front(), x, nullptr), SchedulerError);
}

// Goes through makeSchedulers, so it covers the path from configuration to concrete sampler. One
// configuration object is changed as the test proceeds, and each check depends on the settings
// made above it.
TEST(KDiffusionSamplers, TheFactoryBuildsEachFromItsCase) {
    PipelineConfiguration configuration("a cat");
    configuration.stepCount = 5;
    configuration.schedulerType = StableDiffusionScheduler::dpmpp2MScheduler;
    configuration.schedulerTimestepSpacing = TimeStepSpacing::karras;
    const auto schedulers = makeSchedulers(2, configuration);
    ASSERT_EQ(schedulers.size(), 2u);
    // The vector keeps ownership, so the pointer is good only while schedulers lives. The pointer
    // form of the cast gives null on a wrong type, which the next line reports before anything is
    // dereferenced.
    const auto* built = dynamic_cast<const DPMPP2MScheduler*>(schedulers[0].get());
    ASSERT_NE(built, nullptr);
    // Five steps give five levels plus the closing 0.
    EXPECT_EQ(built->sigmas().size(), 6u);
    configuration.schedulerType = StableDiffusionScheduler::lmsScheduler;
    // The temporary vector lives until the comparison is done; storing this pointer for later use
    // would leave it dangling.
    EXPECT_NE(dynamic_cast<const LMSScheduler*>(makeSchedulers(1, configuration).front().get()), nullptr);
    configuration.schedulerType = StableDiffusionScheduler::dpmpp2MSDEScheduler;
    EXPECT_TRUE(makeSchedulers(1, configuration).front()->drawsFromRunNoise());
    configuration.stepCount = 1;
    // Here the refusal is a PipelineArgumentError, whereas the DDIM test, which calls the sampler
    // definition directly, expects a SchedulerError for one step.
    EXPECT_THROW(makeSchedulers(1, configuration), PipelineArgumentError) << "Karras needs two levels";

    // Align Your Steps takes the SDXL levels for an SDXL model.
    configuration.stepCount = 7;
    // Heun serves only as a sampler that exposes sigmas(); the step count had to be raised first,
    // since the check above left it at 1.
    configuration.schedulerType = StableDiffusionScheduler::heunScheduler;
    configuration.schedulerTimestepSpacing = TimeStepSpacing::alignYourSteps;
    SchedulerOptions xl;
    xl.sdxl = true;
    // Reads configuration by reference, so it sees the Align Your Steps settings made just above.
    // It returns the level by value because the schedulers are gone once the call ends.
    const auto levelAfterFirst = [&](const SchedulerOptions& options) {
        return dynamic_cast<const EulerSchedulerBase&>(*makeSchedulers(1, configuration, options).front()).sigmas()[1];
    };
    // The two tables differ by about 0.109 at this index, far beyond the 1e-5 allowed, so taking
    // the wrong one cannot pass.
    EXPECT_NEAR(levelAfterFirst(xl), 4.478117381598853, 1e-5);
    EXPECT_NEAR(levelAfterFirst({}), 4.587187146238486, 1e-5) << "SD 1.5's levels otherwise";
}

// Each further sampler over four Karras levels and four exponential ones, worked as above; the
// stochastic ones draw the cycling noise in k-diffusion's order. The second-order ones call the
// model twice a step except on the step to σ = 0.
TEST(KDiffusionSamplers, FurtherSamplersFollowTheirFormulas) {
    const std::vector<double> karras{14.614641229333643, 3.1686030729596184, 0.44691820937343973, 0.02916715815172038, 0.0};
    // Evenly spaced in log σ: each nonzero level is the one before divided by about 7.94, as in
    // 14.6146 / 7.9426 = 1.8400.
    const std::vector<double> exponential{14.614641229333637, 1.8400239581355944, 0.2316641314271491, 0.029167158151720367, 0.0};
    // DPM2's: five levels, the fourth dropped.
    const std::vector<double> karrasDropped{14.614641229333643, 4.79653482712404, 1.274100208978096, 0.24794990271076306, 0.0};
    // Five levels would shrink by a factor of about 4.73 each, ending 0.1380, 0.0292. This list
    // goes from 0.1380 straight to 0, so it still describes four steps, but its middle levels
    // differ from those of the other samplers.
    const std::vector<double> exponentialDropped{14.614641229333637, 3.0889768103380955, 0.6528916847890065, 0.13799635874248314, 0.0};
    struct Case {
        const char* name;
        StableDiffusionScheduler sampler;
        std::vector<double> afterKarras;
        std::vector<double> afterExponential;
        // Model calls in the run: 2 × 4 − 1 = 7 for samplers that call twice except on the last
        // step, and 4 for the one that calls once a step.
        std::size_t calls;
        // Noise values taken, three to a draw. One draw on each of the three steps before the last
        // gives 9; DPM++ SDE draws twice on each of them, giving 18.
        std::size_t draws;
    };
    const std::vector<Case> cases{
        {"Heun", StableDiffusionScheduler::heunScheduler, {1.6253252076683167, -4.719959959353731, 7.224106237393651},
         {0.827455814581554, -2.340526392396225, 3.62273423250312}, 7, 0},
        {"DPM2", StableDiffusionScheduler::dpm2Scheduler, {2.0639027231081424, -6.0519089989645085, 9.224913066113423},
         {1.942410698775194, -5.68721392301637, 8.674432423885396}, 7, 0},
        {"DPM2 a", StableDiffusionScheduler::dpm2AncestralScheduler,
         {1.0141301269465763, -2.290513092586047, 3.8100080625512702},
         {0.4495419274321512, -0.8334301031658441, 1.4375068807789437}, 7, 9},
        {"DPM++ 2S a", StableDiffusionScheduler::dpmpp2SAncestralScheduler,
         {2.669639191763257, -7.562876900997328, 11.315485579028513},
         {2.6873852264458122, -7.797743333241518, 11.744586010723141}, 7, 9},
        {"DPM++ SDE", StableDiffusionScheduler::dpmppSDEScheduler, {2.4627878013201574, -6.22971341220563, 10.454696283322779},
         {2.634423052292263, -7.036542632474148, 11.248436516620524}, 7, 18},
        {"DPM++ 3M SDE", StableDiffusionScheduler::dpmpp3MSDEScheduler,
         {2.003962295410145, -4.784592819514293, 6.720192158578274},
         {2.362592945885199, -6.617848214305271, 9.751991222164508}, 4, 9},
    };
    for (const auto& c : cases) {
        for (const auto spacing : {TimeStepSpacing::karras, TimeStepSpacing::exponential}) {
            const bool isKarras = spacing == TimeStepSpacing::karras;
            const std::string why = std::string(c.name) + (isKarras ? ", Karras" : ", exponential");
            const auto scheduler = samplerDefinition(c.sampler).make({4, spacing, 3.0f, {}});
            // The reference form of the cast throws on a mismatch, so a sampler not derived from
            // EulerSchedulerBase fails the test here.
            const auto& euler = dynamic_cast<const EulerSchedulerBase&>(*scheduler);
            CyclingNoise noise;
            // Selects the level list by sampler, so a further case whose schedule also leaves out
            // a level has to be added to this condition.
            const bool dropped = c.sampler == StableDiffusionScheduler::dpm2Scheduler ||
                                 c.sampler == StableDiffusionScheduler::dpm2AncestralScheduler;
            const auto& levels = dropped ? (isKarras ? karrasDropped : exponentialDropped) : (isKarras ? karras : exponential);
            // Schedulers that draw nothing get the generator too; their expected draw count of 0
            // then shows that they left it alone.
            expectRun(*scheduler, levels, isKarras ? c.afterKarras : c.afterExponential, euler.sigmas(), why, &noise);
            EXPECT_EQ(scheduler->timeSteps().size(), c.calls) << why;
            EXPECT_EQ(noise.drawn(), c.draws) << why;
            EXPECT_EQ(scheduler->stepsIn(scheduler->timeSteps()), 4) << why << ": progress counts steps, not calls";
        }
    }
}

// A strength skips whole steps of a two-call sampler, and its run starts on a step's first call.
TEST(KDiffusionSamplers, TwoCallSamplersSkipWholeStepsAndReportLevelsPerCall) {
    // Ten steps make 2 × 10 − 1 = 19 calls. Strength 0.5 skips five steps, which is ten calls, so
    // the tail holds 19 − 10 = 9: four steps of two calls and a last one of a single call.
    HeunScheduler heun(10, 1000, BetaSchedule::scaledLinear, TimeStepSpacing::karras);
    ASSERT_EQ(heun.timeSteps().size(), 19u);
    const std::vector<int> tail = heun.calculateTimesteps(0.5f);
    ASSERT_EQ(tail.size(), 9u) << "five steps, the last a single call";
    EXPECT_EQ(heun.stepsIn(tail), 5);
    // Calls alternate between the step's level and the next, which is where the sample sits.
    EXPECT_FLOAT_EQ(heun.levelOfCall(10), heun.sigmas()[5]);
    EXPECT_FLOAT_EQ(heun.levelOfCall(11), heun.sigmas()[6]);
    EXPECT_FALSE(heun.completesStep(10));
    EXPECT_TRUE(heun.completesStep(11));
    // The last step has only one call, so that call both opens and completes it.
    EXPECT_TRUE(heun.completesStep(18));
    // An index one past the last call is accepted and gives the level on which the run ends.
    EXPECT_FLOAT_EQ(heun.levelOfCall(19), 0.0f);

    // The run from the middle: its first call is found among the steps' first calls.
    MLShapedArray<float> x({0.5f, -1.2f, 2.0f}, {3});
    // The earlier calls were never made, so the scheduler has to find its place from the first
    // timestep alone. The values of x are not checked, only that all nine calls are accepted and a
    // tenth is refused.
    for (const int t : tail) {
        MLShapedArray<float> eps = heun.scaleModelInput(x, t);
        for (float& v : eps.mutableScalars()) v = 0.3f * v + 0.05f;
        x = heun.step(eps, t, x, nullptr);
    }
    EXPECT_THROW(heun.step(x, tail.back(), x, nullptr), SchedulerError) << "every call has been taken";

    DPMPP2SAncestralScheduler ancestral(3, 1000, BetaSchedule::scaledLinear, TimeStepSpacing::karras);
    const MLShapedArray<float> one({1.0f}, {1});
    const int first = ancestral.timeSteps().front();
    // The first call only reaches the intermediate sample and draws nothing, so it must succeed
    // without a generator. It stands outside the expectation so that an error here cannot be
    // mistaken for the one expected next.
    const MLShapedArray<float> inner = ancestral.step(one, first, one, nullptr);
    EXPECT_THROW(ancestral.step(one, ancestral.timeSteps()[1], inner, nullptr), SchedulerError) << "noise needs a generator";
}

// The web UI's DDIM (η = 0) in its own terms: x' = √ᾱ' x̂₀ + √(1 − ᾱ') ε over the timesteps
// 751, 501, 251 and on to ᾱ(1), from unit noise (numpy, ᾱ in double precision). In σ it is
// Euler's step on x / √ᾱ; the schedule type does not move it.
TEST(KDiffusionSamplers, DDIMRunsTheWebUIsTimesteps) {
    // Both spacings are held to the same levels and samples, which is what shows that the schedule
    // type has no effect.
    for (const auto spacing : {TimeStepSpacing::linspace, TimeStepSpacing::karras}) {
        const auto scheduler = samplerDefinition(StableDiffusionScheduler::ddimScheduler).make({4, spacing, 3.0f, {}});
        const auto& euler = dynamic_cast<const EulerSchedulerBase&>(*scheduler);
        // Four levels make three steps, and the last level is 0.0413 rather than 0, so this run
        // does not end on a σ = 0 step. With η = 0 no generator is passed.
        expectRun(*scheduler, {4.116696479276065, 1.623692081515863, 0.6983980911630334, 0.04131441199678309},
                  {1.0885538192707247, -3.15970629213928, 4.837018623456022}, euler.sigmas(), "DDIM");
        EXPECT_EQ(scheduler->timeSteps(), (std::vector<int>{751, 501, 251})) << "four asked, three run, as the web UI runs them";
    }
    // One step fewer runs than is asked for, as checked above, so asking for one would leave none;
    // make itself must throw.
    EXPECT_THROW(samplerDefinition(StableDiffusionScheduler::ddimScheduler).make({1, TimeStepSpacing::linspace, 3.0f, {}}),
                 SchedulerError);
}

// The SDE samplers as a run makes them (makeSchedulers): their noise is the Brownian tree's of the
// run's seed. Expected: k-diffusion's sample_dpmpp_2m_sde, sample_dpmpp_sde and
// sample_dpmpp_3m_sde with BrownianTreeNoiseSampler(x, σ_min, σ_max, seed) (torchsde, PyTorch 1.13,
// single precision), over these schedulers' own levels, for the linear network above on a
// [1, 4, 2, 2] latent starting from the noise (i·7 mod 11 − 5) / 4 times the initial level.
TEST(KDiffusionSamplers, SDESamplersFollowTheRunsBrownianTree) {
    // Two samplers appear with two seeds at otherwise equal settings, so a tree that ignored the
    // seed could not match both sets of numbers.
    struct Case {
        const char* name;
        StableDiffusionScheduler sampler;
        TimeStepSpacing spacing;
        int steps;
        std::uint32_t seed;
        std::vector<double> expected;
    };
    const std::vector<Case> cases{
        {"DPM++ 2M SDE, six Karras steps", StableDiffusionScheduler::dpmpp2MSDEScheduler, TimeStepSpacing::karras, 6, 2024,
         {-2.0446548461914062, -4.968276023864746, -5.250355243682861, -0.26136866211891174, 1.8995023965835571,
          6.0426764488220215, 3.0569701194763184, 3.9379241466522217, -6.15086030960083, 2.1999757289886475,
          -7.502374649047852, -7.789917945861816, -0.006245369091629982, -6.736571788787842, 5.8733062744140625,
          1.903445839881897}},
        {"DPM++ 2M SDE, another seed", StableDiffusionScheduler::dpmpp2MSDEScheduler, TimeStepSpacing::karras, 6, 7,
         {-2.601151466369629, 1.8055193424224854, 2.152937412261963, -5.834052085876465, -2.370171308517456,
          -7.859158039093018, 3.252389430999756, 5.436018943786621, -6.876616954803467, 5.364738941192627,
          2.3722035884857178, -3.182582139968872, -1.3380560874938965, 1.1801892518997192, 3.3425304889678955,
          2.4789035320281982}},
        {"DPM++ SDE, four Karras steps", StableDiffusionScheduler::dpmppSDEScheduler, TimeStepSpacing::karras, 4, 2024,
         {-3.9474411010742188, -3.483027219772339, -4.783580303192139, 2.1755876541137695, 2.044613838195801,
          0.4273916184902191, 5.658166885375977, 2.869563579559326, -7.213663101196289, 3.6723451614379883,
          -8.950935363769531, -9.513043403625488, 2.112487554550171, -7.261356830596924, 9.03000545501709,
          2.47043776512146}},
        {"DPM++ SDE, another seed", StableDiffusionScheduler::dpmppSDEScheduler, TimeStepSpacing::karras, 4, 7,
         {-6.138668060302734, 2.404109001159668, 0.6034454703330994, -2.399794816970825, -1.850521206855774,
          -10.238948822021484, 4.807584762573242, 3.7267727851867676, -10.845821380615234, 5.2877888679504395,
          4.052636623382568, -7.80496883392334, -0.2277096062898636, 0.4639852046966553, 6.658385753631592,
          2.7224221229553223}},
        {"DPM++ 3M SDE, five exponential steps", StableDiffusionScheduler::dpmpp3MSDEScheduler,
         TimeStepSpacing::exponential, 5, 2024,
         {-2.6504056453704834, -3.433626890182495, -4.838436126708984, 1.987052321434021, 1.1982388496398926,
          2.941349744796753, 3.9469096660614014, 3.5090997219085693, -5.4103102684021, 2.048804759979248,
          -5.317038059234619, -6.747442245483398, -0.07295311987400055, -4.077030658721924, 6.015998363494873,
          1.274499773979187}},
    };
    for (const auto& c : cases) {
        PipelineConfiguration configuration("a cat");
        configuration.schedulerType = c.sampler;
        configuration.schedulerTimestepSpacing = c.spacing;
        configuration.stepCount = c.steps;
        configuration.seed = c.seed;
        const auto schedulers = makeSchedulers(1, configuration);
        Scheduler& scheduler = *schedulers.front();
        // Checked before the run because no generator is passed below, leaving the tree as the
        // only source of noise.
        ASSERT_TRUE(dynamic_cast<const BrownianNoiseSampler&>(scheduler).hasBrownianNoise()) << c.name;
        std::vector<float> start(16);
        // Gives quarters from −1.25 to 1.25, which floats hold exactly: i = 0 gives −5 / 4 =
        // −1.25, i = 1 gives (7 − 5) / 4 = 0.5, and i = 2 gives (3 − 5) / 4 = −0.5.
        for (int i = 0; i < 16; ++i) start[static_cast<std::size_t>(i)] = static_cast<float>((i * 7) % 11 - 5) / 4.0f;
        MLShapedArray<float> x(start, {1, 4, 2, 2});
        for (float& v : x.mutableScalars()) v *= scheduler.initNoiseSigma();
        for (const int t : scheduler.timeSteps()) {
            MLShapedArray<float> eps = scheduler.scaleModelInput(x, t);
            for (float& v : eps.mutableScalars()) v = 0.3f * v + 0.05f;
            // No generator: the run's tree is the only noise.
            x = scheduler.step(eps, t, x, nullptr);
        }
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            // The added 1 gives the tolerance a floor of 2e-5. One expected value is −0.006245,
            // for which a relative bound alone would allow only about 1.2e-7, too tight for
            // reference numbers worked in single precision.
            EXPECT_NEAR(x.scalars()[i], c.expected[i], 2e-5 * (1.0 + std::fabs(c.expected[i]))) << c.name << ", value " << i;
        }
    }
}

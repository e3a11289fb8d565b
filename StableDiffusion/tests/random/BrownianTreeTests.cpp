// The SDE samplers' Brownian-tree noise against torchsde's BrownianTree and NumPy's SeedSequence.
// The expected values were worked out with torchsde (google-research/torchsde), NumPy 1.24 and
// PyTorch 1.13's CPU randn, outside this repository, the way k-diffusion's
// BrownianTreeNoiseSampler asks: the tree over [σ_min, σ_max] of an array of zeros, each step's
// noise (W(σ') − W(σ)) / √|σ' − σ| in single precision.

#include <StableDiffusion/BrownianTree.h>
#include <StableDiffusion/PipelineOptions.h>

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace StableDiffusion {
namespace {

BrownianTree::NormalDraw torchDraw() {
    return [](std::uint32_t seed, std::size_t count) { return brownianNodeDraw(StableDiffusionRNG::torchRNG, seed, count); };
}

// SD's Karras levels for six steps as single-precision values, and the lowest level above 0.
const std::vector<float> levels{14.614642f, 7.0944104f, 3.168603f, 1.2741002f, 0.4469182f, 0.13030759f};
constexpr float sigmaMin = 0.029167158f;

TEST(SeedSequence, MixesEntropyAndSpawnKeyAsNumPyDoes) {
    struct Case {
        const char* name;
        std::uint64_t entropy;
        std::vector<std::vector<std::uint32_t>> spawnKey;
        std::size_t poolSize;
        std::vector<std::uint32_t> state;
    };
    const std::vector<Case> cases{
        {"entropy alone, a pool of 24", 42, {}, 24, {387750627u, 2536650517u, 4078839648u, 2023786165u}},
        {"a spawn key pads the entropy to the pool", 42, {{5}, {3}}, 24, {3084123560u, 468215949u, 242942938u, 2650128260u}},
        {"numbers beyond 32 bits take two words", (1ull << 40) + 7, {{1u, 2u}, {34}}, 24,
         {1614522446u, 2128473930u, 2665677077u, 3566934801u}},
        {"NumPy's default pool of 4", 7, {}, 4, {2083679832u, 3939563265u, 4185785210u, 142198000u}},
        {"zeros are one word each", 0, {{0}, {0}}, 24, {245430115u, 3436620678u, 4120055464u, 1627243804u}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SeedSequence(c.entropy, c.spawnKey, c.poolSize).generateState(4), c.state) << c.name;
    }
    EXPECT_EQ(SeedSequence::words((1ull << 33) + 1), (std::vector<std::uint32_t>{1u, 2u}));
    EXPECT_EQ(SeedSequence::words(0), (std::vector<std::uint32_t>{0u}));
}

TEST(SeedSequence, RoundsTimesAsPythonsRoundDoes) {
    const std::vector<std::pair<double, double>> cases{
        {0.0078125, 0.007812},  // an exact half goes to the even digit
        {0.0291671577, 0.029167},
        {14.6146421432, 14.614642},
        {7.0000005, 7.0},  // the double lies just below the half
        {2.5e-7, 0.0},
        {123456.0000015, 123456.000001},
    };
    for (const auto& [x, rounded] : cases) EXPECT_EQ(roundToSixDecimals(x), rounded) << x;
}

// Each step's noise of a run of six Karras steps, for element counts on both of PyTorch's normal
// paths (fewer than 16 values are drawn one at a time) and a seed beyond 31 bits.
TEST(BrownianTree, StepNoiseEqualsTorchsdes) {
    struct Case {
        std::uint64_t seed;
        std::size_t count;
        // Per step: the first four values and the sum of all.
        std::vector<std::pair<std::vector<float>, double>> steps;
    };
    const std::vector<Case> cases{
        {1234, 20,
         {{{-0.31877315044403076f, -0.1078786700963974f, -0.1079326719045639f, 0.7958901524543762f}, -2.228182226419449},
          {{-1.4912829399108887f, -1.3107925653457642f, -0.46150198578834534f, -2.1259453296661377f}, -3.169077441096306},
          {{0.8817521929740906f, 0.5740617513656616f, -0.6396635174751282f, 0.6207259893417358f}, -2.043001441285014},
          {{-0.6813803315162659f, -0.28591781854629517f, -0.9729942679405212f, -0.9299642443656921f}, -3.5159883983433247},
          {{0.6657697558403015f, -1.5307509899139404f, -0.9393135905265808f, 0.4333828091621399f}, -11.735035315155983},
          {{-0.06748118251562119f, 0.14812134206295013f, -0.971886396408081f, -0.9167219400405884f}, -0.6748689413070679}}},
        {1234, 5,
         {{{-0.47032517194747925f, 0.21999749541282654f, -0.27787089347839355f, 0.9067962169647217f}, -0.166449636220932},
          {{-0.12618795037269592f, -0.4228678345680237f, 1.130671739578247f, 0.732780933380127f}, 2.3038982450962067},
          {{0.19949299097061157f, 1.4968420267105103f, -1.3975235223770142f, 1.0472043752670288f}, -0.8217452168464661},
          {{-0.7133620381355286f, -1.1401779651641846f, 0.9161716103553772f, 1.8414866924285889f}, 0.47047534584999084},
          {{-0.735101044178009f, 0.10279698669910431f, 0.2126256227493286f, 1.239475131034851f}, -0.7338070720434189},
          {{-2.0798377990722656f, 0.19256150722503662f, 1.0818232297897339f, 0.5574586391448975f}, -0.2757941409945488}}},
        {3000000000, 32,
         {{{1.6427679061889648f, -1.0059832334518433f, -0.5010900497436523f, 0.6352990865707397f}, 10.50639894604683},
          {{-0.6106584072113037f, -0.40395432710647583f, 0.06189751997590065f, 0.7718507051467896f}, -0.42723373696208},
          {{0.20573532581329346f, 0.9018158316612244f, 1.4392294883728027f, 1.2588022947311401f}, 3.861268248409033},
          {{-2.626523017883301f, 0.7108852863311768f, -1.512061357498169f, 0.20132648944854736f}, 3.3685221448540688},
          {{-0.6455013155937195f, -0.152838334441185f, -1.3628641366958618f, -0.5796892642974854f}, 0.9406372234225273},
          {{-1.2445036172866821f, -1.6012682914733887f, -0.8267790079116821f, 1.756238341331482f}, -7.835195753723383}}},
    };
    for (const auto& c : cases) {
        const std::string why = "seed " + std::to_string(c.seed) + ", " + std::to_string(c.count) + " values";
        BrownianNoise noise(sigmaMin, levels.front(), c.seed, 1, torchDraw());
        for (std::size_t step = 0; step < c.steps.size(); ++step) {
            const float next = step + 1 < levels.size() ? levels[step + 1] : sigmaMin;
            const std::vector<float> z = noise.between(levels[step], next, 0, c.count);
            ASSERT_EQ(z.size(), c.count);
            const auto& [first, sum] = c.steps[step];
            for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(z[i], first[i]) << why << ", step " << step << ", value " << i;
            EXPECT_NEAR(std::accumulate(z.begin(), z.end(), 0.0), sum, 1e-9 * static_cast<double>(c.count)) << why << ", step " << step;
        }
    }
}

// The tree answers an interval the same whatever was asked before: the point of drawing from it.
TEST(BrownianTree, AnswersDoNotDependOnTheOrderOfQuestions) {
    BrownianTree tree(sigmaMin, levels.front(), 1234, 5, torchDraw());
    const std::vector<float> inTheTreesTerms{0.24630992114543915f, -0.24338938295841217f, 0.2651778757572174f};
    const std::vector<float> lateStep = BrownianNoise(sigmaMin, levels.front(), 1234, 1, torchDraw()).between(levels[4], levels[5], 0, 5);
    // Asked first, then after a walk over other intervals.
    for (int pass = 0; pass < 2; ++pass) {
        const std::vector<float> w = tree.increment(0.5, 2.0);
        for (std::size_t i = 0; i < inTheTreesTerms.size(); ++i) EXPECT_EQ(w[i], inTheTreesTerms[i]) << "pass " << pass;
        for (std::size_t step = 0; step + 1 < levels.size(); ++step) tree.increment(levels[step + 1], levels[step]);
    }
    EXPECT_EQ(lateStep[0], -0.735101044178009f) << "the fifth step's noise asked before any other";

    // Times beyond the ends are taken at them; an empty interval, or one finer than a millionth,
    // moves nothing (torchsde's own search never ends there).
    EXPECT_EQ(tree.increment(0.0, 100.0), tree.increment(sigmaMin, levels.front()));
    EXPECT_EQ(tree.increment(1.0, 1.0), std::vector<float>(5, 0.0f));
    EXPECT_EQ(tree.increment(1.0000001, 1.0000003), std::vector<float>(5, 0.0f));
    EXPECT_THROW(tree.increment(2.0, 1.0), std::invalid_argument);
    EXPECT_THROW(BrownianTree(1.0, 1.0, 1, 5, torchDraw()), std::invalid_argument);
}

// A batch from one seed, as ComfyUI runs it: one tree holds every image's values, image i the
// i-th block; the first image's noise is a lone image's.
TEST(BrownianTree, ABatchSharesOneTree) {
    BrownianNoise noise(sigmaMin, levels.front(), 1234, 2, torchDraw());
    const std::vector<float> second = noise.between(levels[0], levels[1], 1, 16);
    const std::vector<float> first = noise.between(levels[0], levels[1], 0, 16);
    const std::vector<float> expectedSecond{-0.13905136287212372f, -0.8127582669258118f, 0.5796492695808411f, -0.4260558485984802f};
    for (std::size_t i = 0; i < expectedSecond.size(); ++i) EXPECT_EQ(second[i], expectedSecond[i]) << i;
    EXPECT_EQ(first[0], -0.31877315044403076f);
    EXPECT_THROW(noise.between(levels[1], levels[2], 2, 16), std::out_of_range);
    EXPECT_THROW(noise.between(levels[1], levels[2], 0, 8), std::invalid_argument) << "a run's latents keep their size";
}

}  // namespace
}  // namespace StableDiffusion

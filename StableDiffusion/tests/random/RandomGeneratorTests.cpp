/*
 * Checks that the Torch and NumPy generators draw the same values as the matching sources, and
 * that their extra call forms (default, per-element and single-precision parameters) follow the
 * same sequence. Typically a test seeds two objects alike, drives them through different calls and
 * compares values or state(), which shows a wrong number of consumed words even where the values
 * agree. The order of draws matters, since each starts from the position and cached normal the
 * previous one left.
 */
#include <StableDiffusion/RandomGenerator.h>

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace StableDiffusion {
namespace {

TEST(RandomGenerator, TorchGeneratorFollowsTorchSourceCallForCall) {
    TorchRandomGenerator generator(0);
    TorchRandomSource source(0);
    // A mix of single values (through the cache), short arrays and block-rule arrays.
    EXPECT_NEAR(generator.nextNormal(), 1.540996108, 1e-9);
    // The source has drawn nothing yet, so it produces the whole first pair here and element 1 is
    // the value the generator returns from its cache; afterwards both stand at the same position.
    EXPECT_EQ(generator.nextNormal(), source.normalArray(2, 0.0, 1.0)[1]);
    EXPECT_EQ(generator.normalArray(5, 0.25, 3.0), source.normalArray(5, 0.25, 3.0));
    EXPECT_EQ(generator.normalShapedArray({3, 7}, 0.0, 1.0), source.normalShapedArray({3, 7}, 0.0, 1.0));
    EXPECT_EQ(generator.next(), source.next());
    EXPECT_EQ(generator.state(), source.state());
}

TEST(RandomGenerator, NumPyGeneratorFollowsNumPySourceCallForCall) {
    NumPyRandomGenerator generator(42);
    NumPyRandomSource source(42);
    EXPECT_NEAR(generator.nextNormal(), 0.4967141530, 1e-9);
    // The cached half of the pair was drawn under mean 0 and stdev 1, yet must come out as cached
    // * 2 + 1, so the cache has to hold the unscaled value.
    EXPECT_EQ(generator.nextNormal(1.0, 2.0), source.normalArray(2, 1.0, 2.0)[1]);
    EXPECT_EQ(generator.normalShapedArray({2, 2}, 0.0, 1.0), source.normalShapedArray({2, 2}, 0.0, 1.0));
    EXPECT_EQ(generator.next(), source.next());
    EXPECT_EQ(generator.state(), source.state());
}

TEST(RandomGenerator, LatentShapeTakesOneWordPerElementAndLeavesTheCacheEmpty) {
    TorchRandomGenerator generator(0);
    const auto noise = generator.normalShapedArray({1, 4, 64, 64});
    EXPECT_EQ(noise.shape(), (Shape{1, 4, 64, 64}));
    EXPECT_FALSE(generator.state().nextGauss.has_value());
    // 16 384 words = 26 regenerations of 624 words plus 160 of the 27th.
    EXPECT_EQ(generator.state().pos, 16384 % 624);
}

TEST(RandomGenerator, NumPySharedDefaultsCarryTheCacheAcrossArrays) {
    NumPyRandomGenerator split(3), whole(3);
    // Normals come in pairs, so three values leave the second half of a pair cached, and the next
    // array must begin with it to match six values drawn in one go.
    auto first = split.normalShapedArray({3}).scalarsCopy();
    const auto second = split.normalShapedArray({3}).scalarsCopy();
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, whole.normalShapedArray({6}).scalarsCopy());
}

TEST(RandomGenerator, PerElementParametersFollowTheSameRule) {
    // Five values take Torch's one-by-one path, 16 fill one block exactly, and 21 are a block plus
    // a redrawn tail.
    for (int count : {5, 16, 21}) {
        SCOPED_TRACE(count);
        const std::vector<double> zeros(count, 0.0), ones(count, 1.0);
        TorchRandomGenerator scalar(11), perElement(11);
        EXPECT_EQ(perElement.normalShapedArray({count}, zeros, ones), scalar.normalShapedArray({count}));

        // Each element uses its own parameters: mean i, stdev i + 1.
        std::vector<double> means(count), stdevs(count);
        for (int i = 0; i < count; ++i) means[i] = i, stdevs[i] = i + 1;
        const auto standard = TorchRandomGenerator(11).normalArray(count, 0.0, 1.0);
        const auto scaled = TorchRandomGenerator(11).normalArray(count, means, stdevs);
        // Exact equality needs the product first and the sum second; element 2, for example, is
        // standard * 3 + 2.
        for (int i = 0; i < count; ++i) EXPECT_EQ(scaled[i], standard[i] * stdevs[i] + means[i]);

        NumPyRandomGenerator numpyScalar(11), numpyPerElement(11);
        EXPECT_EQ(numpyPerElement.normalShapedArray({count}, zeros, ones), numpyScalar.normalShapedArray({count}));
    }
}

TEST(RandomGenerator, SinglePrecisionFormsNarrowTheDoubleResults) {
    TorchRandomGenerator wide(2), narrow(2);
    const auto doubles = wide.normalShapedArray({4, 5}, 0.5, 2.0);
    const auto floats = narrow.normalShapedArray({4, 5}, 0.5f, 2.0f);
    EXPECT_EQ(floats, MLShapedArray<float>(doubles));
    // This draw follows the arrays, so it also fails if the float form moved the state by a
    // different number of words.
    EXPECT_EQ(narrow.nextNormal(0.0f, 1.0f), static_cast<float>(wide.nextNormal(0.0, 1.0)));

    const std::vector<float> means{0.0f, 1.0f, 2.0f}, stdevs{1.0f, 1.0f, 0.5f};
    const std::vector<double> wideMeans(means.begin(), means.end()), wideStdevs(stdevs.begin(), stdevs.end());
    EXPECT_EQ(narrow.normalShapedArray({3}, means, stdevs),
              MLShapedArray<float>(wide.normalShapedArray({3}, wideMeans, wideStdevs)));
}

TEST(RandomGenerator, GeneratorsAreSharedThroughTheInterface) {
    TorchRandomGenerator generator(4);
    RandomGenerator& first = generator;
    RandomGenerator& second = generator;
    first.normalShapedArray({2});
    second.normalShapedArray({2});
    TorchRandomGenerator reference(4);
    // Below 16 values an array is successive single draws, so 2 + 2 through the two references
    // must end where one array of 4 does.
    reference.normalArray(4, 0.0, 1.0);
    EXPECT_EQ(generator.state(), reference.state());
}

TEST(RandomGenerator, RefusedDrawsLeaveTheStateUnchanged) {
    TorchRandomGenerator torch(0);
    NumPyRandomGenerator numpy(0);
    const std::vector<double> short2{0.0, 0.0};
    for (RandomGenerator* generator : {static_cast<RandomGenerator*>(&torch), static_cast<RandomGenerator*>(&numpy)}) {
        try {
            generator->normalShapedArray({3}, short2, short2);
            ADD_FAILURE() << "short parameter arrays were accepted";
        } catch (const RandomDrawError& error) {
            EXPECT_EQ(error.kind(), RandomDrawError::Kind::parametersTooShort);
        }
        EXPECT_THROW(generator->normalShapedArray({-1}), ShapeError);
    }
    EXPECT_THROW(torch.normalArray(std::numeric_limits<std::size_t>::max(), 0.0, 1.0), RandomDrawError);
    EXPECT_EQ(torch.state(), TorchRandomGenerator(0).state());
    EXPECT_EQ(numpy.state(), NumPyRandomGenerator(0).state());
}

}  // namespace
}  // namespace StableDiffusion

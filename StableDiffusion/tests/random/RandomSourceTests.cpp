/*
 * Tests the NumPy, Torch and Philox normal sources at three levels: stored reference values, the
 * rules that tie single values, arrays and shapes together, and the state left behind. makeSource
 * builds a fresh source for a kind and seed, so two calls with equal arguments start from the same
 * state and can be compared draw by draw. The first two sources keep a vector of state words, a
 * position and a cached normal, while the Philox one keeps a batch offset instead. Refused draws
 * must change none of this.
 */
#include <StableDiffusion/RandomSource.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace StableDiffusion {
namespace {

// Reference values are given to ten significant digits.
void expectTenDigits(const std::vector<double>& actual, const std::vector<double>& expected) {
    // A size mismatch ends this helper but not the calling test; it has to stop here because the
    // loop indexes both vectors.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The tolerance is relative: for 0.4001572084 it is about 4e-10, and an expected value of
        // 0 would demand an exact match.
        EXPECT_NEAR(actual[i], expected[i], std::abs(expected[i]) * 1e-9) << "element " << i;
    }
}

enum class Kind { numpy, torch, nv };

std::unique_ptr<RandomSource> makeSource(Kind kind, std::uint32_t seed) {
    switch (kind) {
        case Kind::numpy: return std::make_unique<NumPyRandomSource>(seed);
        case Kind::torch: return std::make_unique<TorchRandomSource>(seed);
        case Kind::nv: return std::make_unique<NvRandomSource>(seed);
    }
    return nullptr;
}

// One table row; expected runs parallel to checked, so the two must have the same length.
struct ReferenceDraw {
    const char* why;
    Kind kind;
    std::uint32_t seed;
    std::vector<std::size_t> counts;  // successive normalArray calls on one source
    std::vector<std::size_t> checked; // indices of the last call that are checked
    std::vector<double> expected;
};

TEST(RandomSource, ReproducesReferenceValues) {
    const ReferenceDraw rows[] = {
        {"numpy seed 0", Kind::numpy, 0, {4}, {0, 1, 2, 3}, {1.764052346, 0.4001572084, 0.9787379841, 2.240893199}},
        {"numpy seed 42", Kind::numpy, 42, {2}, {0, 1}, {0.4967141530, -0.1382643012}},
        {"torch single values", Kind::torch, 0, {4}, {0, 1, 2, 3},
         {1.540996108, -0.2934289058, -2.178789382, 0.5684312773}},
        {"torch seed 42", Kind::torch, 42, {2}, {0, 1}, {0.3366903544, 0.1288094051}},
        {"torch block rule", Kind::torch, 0, {16}, {0, 1}, {-1.125839823, -1.152360211}},
        {"torch redrawn last block", Kind::torch, 0, {17}, {0, 1}, {-1.125839823, 0.5487966750}},
        {"philox first batch", Kind::nv, 0, {4}, {0, 1, 2, 3}, {-0.9246625877, -0.4253441477, -2.643845696, 0.1451838772}},
        {"philox second batch uses the next offset", Kind::nv, 0, {4, 2}, {0, 1}, {0.1808258978, -0.5522627594}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        auto source = makeSource(row.kind, row.seed);
        std::vector<double> last;
        // Each pass overwrites the result, so counts {4, 2} leave just the second batch to be
        // checked while the first only advances the source.
        for (std::size_t count : row.counts) last = source->normalArray(count, 0.0, 1.0);
        std::vector<double> picked;
        for (std::size_t i : row.checked) picked.push_back(last.at(i));
        expectTenDigits(picked, row.expected);
    }
}

TEST(RandomSource, SingleValuesMatchTheArrayRule) {
    // NumPy: the polar cache carries over between array and single calls in either direction.
    NumPyRandomSource split(0), whole(0);
    // Three values use up a pair and a half, so the single value that follows is the cached half
    // of the second pair.
    std::vector<double> parts = split.normalArray(3, 0.0, 1.0);
    parts.push_back(split.nextNormal(0.0, 1.0));
    EXPECT_EQ(parts, whole.normalArray(4, 0.0, 1.0));

    // Torch: below 16 values the array is successive single values; at 16 the block rule starts.
    TorchRandomSource singles(7), array15(7), array16(7);
    std::vector<double> oneByOne;
    for (int i = 0; i < 15; ++i) oneByOne.push_back(singles.nextNormal(0.0, 1.0));
    EXPECT_EQ(array15.normalArray(15, 0.0, 1.0), oneByOne);
    EXPECT_NE(array16.normalArray(16, 0.0, 1.0)[0], oneByOne[0]);
}

TEST(RandomSource, MeanAndStdevScaleEveryRule) {
    for (Kind kind : {Kind::numpy, Kind::torch, Kind::nv}) {
        // Five values stay on Torch's one-by-one path; 33 are two blocks of 16 and one value over,
        // which brings in the redrawn tail.
        for (std::size_t count : {std::size_t{5}, std::size_t{33}}) {
            const auto standard = makeSource(kind, 3)->normalArray(count, 0.0, 1.0);
            const auto scaled = makeSource(kind, 3)->normalArray(count, 0.5, 2.0);
            for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(scaled[i], standard[i] * 2.0 + 0.5);
        }
    }
}

TEST(RandomSource, TorchBlockRuleLeavesTheCacheAlone) {
    TorchRandomSource source(0), reference(0);
    const double first = source.nextNormal(0.0, 1.0);
    ASSERT_TRUE(source.state().nextGauss.has_value());
    const double cached = *source.state().nextGauss;
    source.normalArray(64, 0.0, 1.0);
    EXPECT_EQ(source.nextNormal(0.0, 1.0), cached);
    EXPECT_EQ(first, reference.nextNormal(0.0, 1.0));
}

TEST(RandomSource, TorchPartialBlockRedrawsTheTailOnly) {
    // 17 values: one 16-block of 24-bit uniforms (17 words drawn), then the last 16 redrawn from 32
    // further words. Element 0 keeps its first-block value.
    TorchRandomSource source(0);
    const auto seventeen = source.normalArray(17, 0.0, 1.0);
    // These 49 words fit in the first 624, so pos equals the number of words consumed. The redrawn
    // values are elements 1 to 16.
    EXPECT_EQ(source.state().pos, 17 + 32);
    EXPECT_EQ(seventeen[0], TorchRandomSource(0).normalArray(16, 0.0, 1.0)[0]);
}

TEST(RandomSource, ShapedArraysLayOutTheArrayRowMajor) {
    for (Kind kind : {Kind::numpy, Kind::torch, Kind::nv}) {
        const auto shaped = makeSource(kind, 9)->normalShapedArray({2, 3, 4}, 0.0, 1.0);
        EXPECT_EQ(shaped.shape(), (Shape{2, 3, 4}));
        EXPECT_EQ(shaped.scalarsCopy(), makeSource(kind, 9)->normalArray(24, 0.0, 1.0));
        // An empty shape is a scalar: the product of no dimensions is 1, so one value is drawn.
        EXPECT_EQ(makeSource(kind, 9)->normalShapedArray({}, 0.0, 1.0).scalarCount(), 1u);
    }
}

TEST(RandomSource, CountZeroDrawsNothingButPhiloxStillAdvances) {
    NumPyRandomSource numpy(0);
    TorchRandomSource torch(0);
    EXPECT_TRUE(numpy.normalArray(0, 0.0, 1.0).empty());
    EXPECT_TRUE(torch.normalShapedArray({4, 0}, 0.0, 1.0).scalars().empty());
    EXPECT_EQ(numpy.state(), NumPyRandomSource(0).state());
    EXPECT_EQ(torch.state(), TorchRandomSource(0).state());

    NvRandomSource nv(0);
    EXPECT_TRUE(nv.normalArray(0, 0.0, 1.0).empty());
    // The offset numbers batches, not values, so an empty batch uses one up.
    EXPECT_EQ(nv.offset(), 1u);
}

TEST(RandomSource, FirstDrawRegeneratesTheStateVector) {
    NumPyRandomSource source(0);
    // Position 624 is one past the last state word, so the freshly seeded vector must be
    // regenerated before a word can be read; next() then takes two words, which leaves position 2.
    EXPECT_EQ(source.state().pos, 624);
    source.next();
    EXPECT_EQ(source.state().pos, 2);
    EXPECT_NE(source.state().key, NumPyRandomSource(0).state().key);
}

TEST(RandomSource, WordOrderOfNextDiffersBetweenTheTwins) {
    NumPyRandomSource numpy(5);
    TorchRandomSource torch(5);
    const std::uint64_t low = numpy.next(), high = torch.next();
    // Both draw the same two 32-bit words and join them in opposite order, so swapping the halves
    // of one result gives the other, as 0x0000000100000002 gives 0x0000000200000001.
    EXPECT_EQ(low, (high << 32) | (high >> 32));
}

TEST(RandomSource, CopiesAdvanceIndependently) {
    NumPyRandomSource numpy(1);
    numpy.nextNormal(0.0, 1.0);  // leaves a cached value in the copy as well
    NumPyRandomSource numpyCopy = numpy;
    EXPECT_EQ(numpy.normalArray(5, 0.0, 1.0), numpyCopy.normalArray(5, 0.0, 1.0));

    NvRandomSource nv(1);
    NvRandomSource nvCopy = nv;
    EXPECT_EQ(nv.normalArray(3, 0.0, 1.0), nvCopy.normalArray(3, 0.0, 1.0));
}

TEST(RandomSource, PhiloxSingleValueIsABatchOfOne) {
    NvRandomSource batched(0), single(0);
    batched.normalArray(4, 0.0, 1.0);
    single.normalArray(4, 0.0, 1.0);
    // Offset 1, counter word 0: the first element of the second batch.
    EXPECT_EQ(single.nextNormal(0.0, 1.0), batched.normalArray(2, 0.0, 1.0)[0]);
    EXPECT_EQ(single.offset(), 2u);
    // The high half of a 64-bit seed keys the generator too.
    EXPECT_NE(NvRandomSource(1ull << 32).nextNormal(0.0, 1.0), NvRandomSource(0).nextNormal(0.0, 1.0));
}

TEST(RandomSource, RefusedDrawsLeaveTheStateUnchanged) {
    const std::size_t tooMany = std::numeric_limits<std::size_t>::max();
    {
        TorchRandomSource source(0);
        // Leaves a cached normal, so the comparison covers the cache as well as the words and
        // position.
        source.nextNormal(0.0, 1.0);
        const auto before = source.state();
        EXPECT_THROW(source.normalArray(tooMany, 0.0, 1.0), RandomDrawError);
        EXPECT_THROW(source.normalShapedArray({2, -1}, 0.0, 1.0), ShapeError);
        // The product is 2^90, which wraps to 0 in 64 bits if multiplied unchecked and would then
        // pass for an empty array.
        EXPECT_THROW(source.normalShapedArray({1 << 30, 1 << 30, 1 << 30}, 0.0, 1.0), ShapeError);
        EXPECT_EQ(source.state(), before);
    }
    {
        NumPyRandomSource source(0);
        EXPECT_THROW(source.normalArray(tooMany, 0.0, 1.0), RandomDrawError);
        EXPECT_EQ(source.state(), NumPyRandomSource(0).state());
    }
    {
        // One batch is left: it uses offset 2^32 - 2 and moves the source to 2^32 - 1, the value
        // that marks exhaustion. Refusing there keeps the offset from wrapping to 0 and repeating
        // the first batch.
        NvRandomSource source(0, std::numeric_limits<std::uint32_t>::max() - 1);
        const double last = source.nextNormal(0.0, 1.0);
        EXPECT_TRUE(std::isfinite(last));
        try {
            source.nextNormal(0.0, 1.0);
            ADD_FAILURE() << "an exhausted offset was handed out";
        } catch (const RandomDrawError& error) {
            EXPECT_EQ(error.kind(), RandomDrawError::Kind::offsetExhausted);
        }
        EXPECT_EQ(source.offset(), std::numeric_limits<std::uint32_t>::max());
    }
    {
        NvRandomSource source(0);
        try {
            // 2^32 is one more than a 32-bit count can hold. Unlike an empty batch, a refused one
            // must not use up an offset.
            source.normalArray(std::size_t{1} << 32, 0.0, 1.0);
            ADD_FAILURE() << "an oversized batch was drawn";
        } catch (const RandomDrawError& error) {
            EXPECT_EQ(error.kind(), RandomDrawError::Kind::batchTooLarge);
        }
        EXPECT_EQ(source.offset(), 0u);
    }
}

}  // namespace
}  // namespace StableDiffusion

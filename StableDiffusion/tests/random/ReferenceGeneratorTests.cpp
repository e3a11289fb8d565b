// Our sources against the generators they reproduce: NumPy's legacy RandomState (golden values
// written by tests/data/make_numpy_normals.py), PyTorch's CPU randn called in-process, and the
// Random123 Philox-4x32-10 implementation.

#include <StableDiffusion/RandomGenerator.h>
#include <StableDiffusion/RandomSource.h>

#include <testsupport/TorchRandom.h>

#include <Random123/philox.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace StableDiffusion {
namespace {

double fromHex(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// 64-bit FNV-1a over the little-endian bytes of the values, as the golden script computes it.
std::string fnv1a64(std::span<const double> values) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (double value : values) {
        unsigned char bytes[sizeof value];
        std::memcpy(bytes, &value, sizeof value);
        for (unsigned char byte : bytes) hash = (hash ^ byte) * 0x100000001B3ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

void expectGolden(const nlohmann::json& draw, std::span<const double> actual) {
    if (draw.contains("values")) {
        const auto& values = draw["values"];
        ASSERT_EQ(actual.size(), values.size());
        for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(actual[i], fromHex(values[i])) << "element " << i;
        return;
    }
    for (const auto& sample : draw["samples"]) {
        const std::size_t i = sample[0];
        ASSERT_LT(i, actual.size());
        EXPECT_EQ(actual[i], fromHex(sample[1])) << "element " << i;
    }
    EXPECT_EQ(fnv1a64(actual), draw["fnv1a64"].get<std::string>());
}

TEST(ReferenceGenerators, NumPySourceEqualsLegacyRandomStateBitForBit) {
    std::ifstream file(std::string(SD_TEST_DATA_DIR) + "/numpy_normals.json");
    ASSERT_TRUE(file) << "numpy_normals.json is missing";
    const auto golden = nlohmann::json::parse(file);
    ASSERT_FALSE(golden["cases"].empty());
    for (const auto& testCase : golden["cases"]) {
        const std::uint32_t seed = testCase["seed"];
        SCOPED_TRACE("seed " + std::to_string(seed));
        NumPyRandomSource source(seed);
        NumPyRandomGenerator generator(seed);
        for (const auto& draw : testCase["draws"]) {
            const Shape shape = draw["shape"].get<Shape>();
            SCOPED_TRACE("shape " + describeShape(shape));
            expectGolden(draw, source.normalShapedArray(shape, 0.0, 1.0).scalars());
            expectGolden(draw, generator.normalShapedArray(shape).scalars());
        }
    }
}

constexpr std::uint32_t torchSeeds[] = {0, 42, 7, 0xFFFFFFFFu};

TEST(ReferenceGenerators, TorchSourceEqualsRandnExactlyBelowSixteen) {
    for (std::uint32_t seed : torchSeeds) {
        for (int count = 1; count < 16; ++count) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", count " + std::to_string(count));
            const auto ours = TorchRandomSource(seed).normalArray(count, 0.0, 1.0);
            EXPECT_EQ(ours, testsupport::torchRandnDouble(seed, count));
            // 32-bit randn draws these in double precision too, then narrows them.
            const std::vector<float> narrowed(ours.begin(), ours.end());
            EXPECT_EQ(narrowed, testsupport::torchRandnFloat(seed, count));
        }
    }
}

TEST(ReferenceGenerators, TorchSourceFollowsFloatRandnInWholeBlocks) {
    // PyTorch transforms its blocks in single precision; ours are the same uniforms transformed in
    // double precision, so they agree to single-precision rounding.
    for (std::uint32_t seed : torchSeeds) {
        for (int count : {16, 32, 4 * 64 * 64, 4 * 96 * 96}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", count " + std::to_string(count));
            const auto ours = TorchRandomSource(seed).normalArray(count, 0.0, 1.0);
            const auto torch = testsupport::torchRandnFloat(seed, count);
            double worst = 0;
            for (int i = 0; i < count; ++i) worst = std::max(worst, std::abs(ours[i] - torch[i]));
            EXPECT_LE(worst, 2e-6);
        }
    }
}

TEST(ReferenceGenerators, TorchSourceKeepsWholeBlocksBeforeARedrawnTail) {
    // Outside the redrawn last block, a count that is not a multiple of 16 fills like PyTorch.
    for (int count : {17, 100, 4 * 64 * 64 + 5}) {
        SCOPED_TRACE(count);
        const auto ours = TorchRandomSource(0).normalArray(count, 0.0, 1.0);
        const auto torch = testsupport::torchRandnFloat(0, count);
        for (int i = 0; i < count - 16; ++i) EXPECT_NEAR(ours[i], torch[i], 2e-6) << "element " << i;
    }
}

// Box-Muller of one Philox output, from the counter words alone.
double philoxNormal(const r123::Philox4x32_R<10>::ctr_type& words) {
    const double u = words[0] * 0x1p-32 + 0x1p-33;
    const double v = words[1] * 1.4629180792671596e-9 + 7.314590396335798e-10;
    return std::sqrt(std::log(u) * -2.0) * std::sin(v);
}

TEST(ReferenceGenerators, NvSourceEqualsPublishedPhilox) {
    const std::uint64_t seeds[] = {0, 1, 0xFFFFFFFFull, (1ull << 32) + 5, 0xDEADBEEFCAFEF00Dull};
    r123::Philox4x32_R<10> philox;
    for (std::uint64_t seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        NvRandomSource source(seed);
        const r123::Philox4x32_R<10>::key_type key = {{static_cast<std::uint32_t>(seed),
                                                        static_cast<std::uint32_t>(seed >> 32)}};
        // Successive batches, one crossing the counter runs of the implementation.
        for (std::uint32_t offset = 0; offset < 3; ++offset) {
            const std::uint32_t count = offset == 1 ? 2500 : 7;
            const auto batch = source.normalArray(count, 0.0, 1.0);
            for (std::uint32_t i = 0; i < count; ++i) {
                const r123::Philox4x32_R<10>::ctr_type counter = {{offset, 0, i, 0}};
                ASSERT_EQ(batch[i], philoxNormal(philox(counter, key))) << "offset " << offset << ", element " << i;
            }
        }
    }
}

}  // namespace
}  // namespace StableDiffusion

/*
 * Checks numeric conversion and storage sharing in the array types. Single values go through the
 * half-precision functions first, then whole arrays pass between the typed and untyped containers,
 * and last a concatenation changes the element type. Expected values are compared exactly, without
 * tolerance.
 */
#include <StableDiffusion/MLModel.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace StableDiffusion;

TEST(MultiArray, HalfPrecisionRoundsToNearestEven) {
    // Near 1 halves lie 1/1024 apart, so 1 + 1/2048 is a tie and goes to the even 0x3c00, while 1
    // + 3/2048 goes up to 0x3c02.
    struct Row { float value; std::uint16_t bits; const char* why; };
    for (const auto& row : std::vector<Row>{
             {1.0f, 0x3c00, "one"},
             {-2.0f, 0xc000, "sign"},
             {65504.0f, 0x7bff, "largest finite"},
             {65520.0f, 0x7c00, "rounds up to infinity"},
             {1.0f + 1.0f / 2048, 0x3c00, "tie rounds to even (down)"},
             {1.0f + 3.0f / 2048, 0x3c02, "tie rounds to even (up)"},
             {5.9604645e-8f, 0x0001, "smallest subnormal"},
             {2.9802322e-8f, 0x0000, "half the smallest subnormal ties to zero"},
             {6.097555e-5f, 0x03ff, "largest subnormal"},
             {std::numeric_limits<float>::infinity(), 0x7c00, "infinity"},
         }) {
        EXPECT_EQ(floatToHalf(row.value), row.bits) << row.why;
    }
    // 0x7c00 is infinity's pattern, so the loop stops just below it, with the sign bit clear
    // throughout.
    for (std::uint32_t h = 0; h < 0x7c00; ++h) {  // every finite half survives a round trip
        ASSERT_EQ(floatToHalf(halfToFloat(static_cast<std::uint16_t>(h))), h);
    }
    // NaN equals nothing, itself included, hence isnan.
    EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(std::nanf("")))));
}

TEST(MultiArray, SharesShapedArrayStorageBothWays) {
    MLShapedArray<float> a({1, 2, 3, 4, 5, 6}, {2, 3});
    MLMultiArray m(a);
    // Addresses are compared because equal values would not reveal a copy.
    EXPECT_EQ(m.data(), a.scalars().data());
    auto back = m.shapedArray<float>();
    EXPECT_EQ(back.scalars().data(), a.scalars().data());
    // A conversion is a copy with the new type.
    auto d = m.shapedArray<double>();
    EXPECT_EQ(d.scalarsCopy(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

TEST(MultiArray, ConcatenationConvertsToTheAskedType) {
    MLMultiArray halves({2}, MLMultiArrayDataType::float16);
    // Half elements are written as raw 16-bit patterns.
    static_cast<std::uint16_t*>(halves.mutableData())[0] = floatToHalf(1.5f);
    static_cast<std::uint16_t*>(halves.mutableData())[1] = floatToHalf(-3.f);
    auto floats = MLMultiArray::concatenating({halves}, 0, MLMultiArrayDataType::float32);
    EXPECT_EQ(floats.dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(floats.shapedArray<float>().scalarsCopy(), (std::vector<float>{1.5f, -3.f}));

    // Out-of-range and NaN values saturate rather than invoking undefined conversions.
    MLMultiArray big(MLShapedArray<double>({1e12, -1e12, std::nan(""), -2.7}, {4}));
    auto ints = MLMultiArray::concatenating({big}, 0, MLMultiArrayDataType::int32).shapedArray<std::int32_t>();
    // -2.7 truncates toward zero, giving -2 and not -3.
    EXPECT_EQ(ints.scalarsCopy(), (std::vector<std::int32_t>{INT32_MAX, INT32_MIN, 0, -2}));
}

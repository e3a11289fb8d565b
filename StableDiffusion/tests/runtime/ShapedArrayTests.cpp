/*
 * Checks the shaped array's contract: row-major indexing, shape validation by exception, storage
 * shared between copies and slices until one is written, and joining along an axis. Fill values
 * follow storage order, so an expected element can be worked out from its indices and strides.
 * Pointer comparisons, rather than equal values, prove that storage is shared.
 */
#include <StableDiffusion/MLShapedArray.h>

#include <gtest/gtest.h>

using namespace StableDiffusion;

TEST(ShapedArray, ConstructionChecksCountAndShape) {
    EXPECT_THROW(MLShapedArray<float>({1, 2, 3}, {2, 2}), ShapeError);
    EXPECT_THROW(MLShapedArray<float>(0.f, {2, -1}), ShapeError);
    EXPECT_THROW(MLShapedArray<float>(0.f, {1 << 30, 1 << 30, 1 << 30}), ShapeError);  // overflows size_t
    MLShapedArray<float> empty;
    // A default array has one axis of length 0, not an empty shape, whose product would be 1.
    EXPECT_EQ(empty.shape(), Shape{0});
    EXPECT_EQ(empty.scalarCount(), 0u);
}

TEST(ShapedArray, FilledConvertedAndStrided) {
    auto a = MLShapedArray<float>::filled({2, 3, 4}, [](std::span<float> b) {
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i);
    });
    EXPECT_EQ(a.strides(), (Shape{12, 4, 1}));
    // 1*12 + 2*4 + 3*1 = 23, which the fill made the value as well as the offset.
    EXPECT_EQ((a[{1, 2, 3}]), 23.f);
    EXPECT_THROW((a[{2, 0, 0}]), ShapeError);
    // Two indices for three axes are refused, not read as a slice.
    EXPECT_THROW((a[{0, 0}]), ShapeError);

    MLShapedArray<double> d(a);
    EXPECT_EQ(d.shape(), a.shape());
    EXPECT_EQ((d[{1, 0, 1}]), 13.0);
    MLShapedArray<float> back(MLShapedArray<double>({0.1}, {1}));
    EXPECT_EQ(back.scalars()[0], 0.1f);  // rounded to nearest float, not truncated
}

TEST(ShapedArray, CopiesShareUntilWritten) {
    MLShapedArray<float> a({1, 2, 3, 4}, {2, 2});
    MLShapedArray<float> b = a;
    EXPECT_EQ(a.scalars().data(), b.scalars().data());
    b.set({0, 1}, 9);
    EXPECT_EQ((a[{0, 1}]), 2.f);
    EXPECT_EQ((b[{0, 1}]), 9.f);

    // A slice shares storage too, and writing the slice leaves the parent alone.
    MLShapedArray<float> row = a[1];
    EXPECT_EQ(row.shape(), Shape{2});
    // Row 1 starts one stride, two scalars, into the parent's storage.
    EXPECT_EQ(row.scalars().data(), a.scalars().data() + 2);
    row.mutableScalars()[0] = 7;
    EXPECT_EQ((a[{1, 0}]), 3.f);
    EXPECT_THROW(a[2], ShapeError);
}

TEST(ShapedArray, ConcatenationKeepsPartOrderOnEveryAxis) {
    MLShapedArray<float> a({1, 2, 3, 4}, {1, 2, 2});
    MLShapedArray<float> b({5, 6, 7, 8}, {1, 2, 2});
    struct Row { int axis; Shape shape; std::vector<float> scalars; };
    // Only axis 2 interleaves the parts: 1, 2 from a, then 5, 6 from b, for each row.
    for (const auto& row : std::vector<Row>{
             {0, {2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8}},
             {1, {1, 4, 2}, {1, 2, 3, 4, 5, 6, 7, 8}},
             {2, {1, 2, 4}, {1, 2, 5, 6, 3, 4, 7, 8}},
         }) {
        auto joined = MLShapedArray<float>::concatenating({a, b}, row.axis);
        EXPECT_EQ(joined.shape(), row.shape) << "axis " << row.axis;
        EXPECT_EQ(joined.scalarsCopy(), row.scalars) << "axis " << row.axis;
    }
    // Axes other than the joined one must match; here axis 1 is 2 against 3.
    EXPECT_THROW(MLShapedArray<float>::concatenating({a, MLShapedArray<float>(0.f, {1, 3, 2})}, 0), ShapeError);
    EXPECT_THROW(MLShapedArray<float>::concatenating({a, b}, 3), ShapeError);
}

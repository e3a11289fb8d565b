#pragma once

// The GPU path's operations, each one kernel of our own: the matrix product, convolution as an
// implicit product, fused attention, group and layer norm, softmax, activations, element-wise
// arithmetic, upsampling and concatenation. Each call records its dispatch into a batch and
// counts its FLOPs and bytes on the device (KernelCosts.h). Tensors are packed, row-major
// float32 (16-bit where a call's Storage says so) in buffers at least as large as their shapes;
// a buffer too small is an error before anything runs.

#include "KernelCosts.h"
#include "VulkanDevice.h"

#include <cstdint>

namespace StableDiffusion::runtime::vulkan {

// The tiles for the device's class that it holds (shared memory, threads per workgroup): on a
// discrete GPU 128 x 128 with 8 x 8 outputs a thread (four times the sums per value staged of
// 4 x 4, and registers enough on every such GPU), elsewhere 64 x 64 with 4 x 4, or smaller where
// those do not fit.
ProductTiles productTilesFor(const DeviceInfo& device);

// A tensor added to a product's or convolution's outputs as they are written (a residual, an
// embedding broadcast over the pixels): element `offset` of `values`, then strides per batch (or
// image), row (or output channel) and column (or pixel), zero where it is broadcast. It is stored
// as the activations are.
struct Addend {
    const Buffer* values = nullptr;
    std::uint32_t offset = 0, batch = 0, row = 0, column = 0;
};

// Where a convolution's input and output are, in elements: the input by offset and strides per
// image, channel, row and column; the output per image, channel and pixel (row-major pixels).
// Packed [images, channels, height, width] unless given: channels-last tensors are read and
// written in place.
struct ConvolutionStrides {
    std::uint32_t inOffset = 0, inImage = 0, inChannel = 0, inRow = 0, inColumn = 0;
    std::uint32_t outImage = 0, outChannel = 0, outPixel = 0;
};

// The operations of the strided element-wise kernel (shaders/strided.comp): `a` and `b` the two
// operands, alpha and beta the call's scalars.
enum class ElementOperation : std::uint32_t {
    copy = 0,
    add = 1,        // a + alpha b
    subtract = 2,   // a - alpha b
    multiply = 3,
    divide = 4,
    affine = 5,     // alpha a + beta
    silu = 6,
    gelu = 7,
    sigmoid = 8,
    tanh = 9,
    exp = 10,
    sin = 11,
    cos = 12,
    log = 13,
    sqrt = 14,
    rsqrt = 15,
    relu = 16,
    abs = 17,
    powerScalar = 18,  // a ^ alpha
    clamp = 19,        // between alpha and beta
    greater = 20,
    less = 21,
    greaterEqual = 22,
    lessEqual = 23,
    equal = 24,
    notEqual = 25,
    fill = 26,         // alpha
    maximum = 27,
    minimum = 28,
    timesGelu = 29,    // a GELU(b): a gated GELU's halves read in place
    blend = 30,        // alpha a + beta b
    power = 31,        // a ^ b
    reciprocal = 32,
    replaceWhere = 33,  // out = a where b is not zero, else out as it was
    geluTanh = 34,      // GELU's tanh approximation
};

// Where the strided kernel reads or writes one operand: element `offset` of its buffer, then
// `strides` elements per step along each of the six dimensions (0 broadcasts).
struct StridedAccess {
    std::uint32_t offset = 0;
    std::array<std::uint32_t, 6> strides{};
};

// Dimensions of the strided kernel's index space, outermost first; unused ones are 1.
using StridedSize = std::array<std::uint32_t, 6>;

// Where attention reads or writes one of its tensors: element `offset` of its buffer, then
// `batch`, `head` and `row` elements per step; each row's values are consecutive.
struct AttentionAccess {
    std::uint32_t offset = 0, batch = 0, head = 0, row = 0;
};
struct AttentionLayouts {
    AttentionAccess q, k, v, out;
};
// The [batch, heads, queryLength, keyLength] scores' additive bias (a mask; -inf hides a key),
// read through strides, zero where it is broadcast.
struct ScoreBias {
    const Buffer* values = nullptr;
    AttentionAccess access;  // batch, head and query-row strides
    std::uint32_t column = 1;
};

enum class RowReduction : std::uint32_t { sum = 0, mean = 1, maximum = 2, minimum = 3 };

class ComputeKernels {
public:
    explicit ComputeKernels(Device& device);

    Device& device() const { return device_; }
    // The device's largest tiles; each product and convolution runs in these or smaller ones
    // (tilesForWork).
    const ProductTiles& productTiles() const { return tiles_; }
    // Tiles of another size for every product and convolution (a multiple of their per-thread
    // blocks, within the device's limits).
    void setProductTiles(const ProductTiles& tiles);

    void matmul(Batch& batch, const Buffer& a, const Buffer& b, const Buffer* bias, Buffer& out, const ProductShape& shape,
                Storage storage = Storage::float32, const Addend* addend = nullptr);
    void conv2d(Batch& batch, const Buffer& input, const Buffer& weight, const Buffer* bias, Buffer& out,
                const ConvolutionShape& shape, Storage storage = Storage::float32, const Addend* addend = nullptr,
                const ConvolutionStrides* strides = nullptr);
    static ConvolutionStrides packedConvolution(const ConvolutionShape& shape);
    // Tensors laid out [batch, length, heads, dim] (packed) unless `layouts` says otherwise.
    void attention(Batch& batch, const Buffer& q, const Buffer& k, const Buffer& v, Buffer& out, const AttentionShape& shape,
                   const AttentionLayouts* layouts = nullptr, const ScoreBias* bias = nullptr);
    // The packed [batch, length, heads, dim] layout of one of attention's tensors.
    static AttentionAccess packedAttention(const AttentionShape& shape, std::uint32_t length, std::uint32_t dim);
    void groupNorm(Batch& batch, const Buffer& x, const Buffer* weight, const Buffer* bias, Buffer& out, const GroupNormShape& shape);
    void layerNorm(Batch& batch, const Buffer& x, const Buffer* weight, const Buffer* bias, Buffer& out, std::uint32_t rows,
                   std::uint32_t width, float epsilon = 1e-5f);
    void softmax(Batch& batch, const Buffer& x, Buffer& out, std::uint32_t rows, std::uint32_t width);

    // out[i] = a[i] (+ or *) b[(i / repeat) % period]: b the same shape (repeat 1, period count),
    // over the last dimension (repeat 1, period width) or per channel (repeat pixels, period
    // channels).
    void add(Batch& batch, const Buffer& a, const Buffer& b, Buffer& out, std::uint32_t count, std::uint32_t repeat,
             std::uint32_t period);
    void multiply(Batch& batch, const Buffer& a, const Buffer& b, Buffer& out, std::uint32_t count, std::uint32_t repeat,
                  std::uint32_t period);
    void gelu(Batch& batch, const Buffer& x, Buffer& out, std::uint32_t count);
    void silu(Batch& batch, const Buffer& x, Buffer& out, std::uint32_t count);
    // Rows of 2 * width (value, gate) into rows of width: value * GELU(gate).
    void geglu(Batch& batch, const Buffer& x, Buffer& out, std::uint32_t rows, std::uint32_t width);
    // [planes, height, width] -> [planes, 2 height, 2 width].
    void upsampleNearest2(Batch& batch, const Buffer& x, Buffer& out, std::uint32_t planes, std::uint32_t height,
                          std::uint32_t width);
    // [outer, firstWidth] beside [outer, secondWidth] -> [outer, firstWidth + secondWidth]: any
    // axis, with the dimensions after it folded into the widths.
    void concat(Batch& batch, const Buffer& a, const Buffer& b, Buffer& out, std::uint32_t outer, std::uint32_t firstWidth,
                std::uint32_t secondWidth);


    // out = operation(a, b) at every index of `size`, each operand through its access; without
    // `b` the second operand is alpha (for the comparisons and arithmetic that take one).
    void strided(Batch& batch, ElementOperation operation, const StridedSize& size, const Buffer& a, const StridedAccess& aAccess,
                 const Buffer* b, const StridedAccess& bAccess, Buffer& out, const StridedAccess& outAccess, float alpha = 0,
                 float beta = 0);
    // [rows, width] -> [rows].
    void reduceRows(Batch& batch, RowReduction reduction, const Buffer& x, Buffer& out, std::uint32_t rows, std::uint32_t width);
    // [planes, height, width] -> [planes, outHeight, outWidth], nearest pixel at position * in / out
    // (or at position / scale where the scales are given).
    void resizeNearest(Batch& batch, const Buffer& x, Buffer& out, std::uint32_t planes, std::uint32_t height, std::uint32_t width,
                       std::uint32_t outHeight, std::uint32_t outWidth, float scaleY = 0, float scaleX = 0);
    // [planes, height, width] padded with `value`: `top` rows above, `left` columns before.
    void pad(Batch& batch, const Buffer& x, Buffer& out, std::uint32_t planes, std::uint32_t height, std::uint32_t width,
             std::uint32_t outHeight, std::uint32_t outWidth, std::uint32_t top, std::uint32_t left, float value);

private:
    // The matrix product's and the convolution's kernels, sized by the tiles.
    const Kernel& tiledKernel(const char* name, Storage storage, std::uint32_t pushBytes, const ProductTiles& tiles);
    ProductTiles tilesFor(std::uint64_t batches, std::uint64_t rows, std::uint64_t columns) const;
    void binary(Batch& batch, std::uint32_t operation, const char* name, const Buffer& a, const Buffer& b, Buffer& out,
                std::uint32_t count, std::uint32_t repeat, std::uint32_t period);
    void activation(Batch& batch, std::uint32_t operation, const char* name, const Buffer& x, Buffer& out, std::uint32_t count,
                    std::uint32_t width, std::uint64_t inputCount);
    std::array<std::uint32_t, 3> elementGrid(std::uint64_t count) const;
    std::array<std::uint32_t, 3> rowGrid(std::uint64_t rows) const;

    Device& device_;
    ProductTiles tiles_;
    bool tilesFixed_ = false;
    std::uint32_t reductionThreads_ = 256;
    // Bound where an optional input is absent.
    const Buffer& unused();
    Buffer unused_;
};

}  // namespace StableDiffusion::runtime::vulkan

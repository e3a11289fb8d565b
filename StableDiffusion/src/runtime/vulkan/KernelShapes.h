#pragma once

// The shapes the GPU path's kernels take, apart from any device so that their costs can be
// reckoned where there is none.

#include <cstdint>

namespace StableDiffusion::runtime::vulkan {

// How a product's or convolution's tensors are stored: all in 32-bit floats, all in 16-bit
// floats, or 16-bit weights and biases beside 32-bit activations. Sums are 32-bit in each.
enum class Storage { float32, float16, float16Weights };

inline std::uint64_t activationBytes(Storage s) { return s == Storage::float16 ? 2 : 4; }
inline std::uint64_t weightBytes(Storage s) { return s == Storage::float32 ? 4 : 2; }
// The kernels' names end in _f32, _f16 and _w16.
inline const char* storageSuffix(Storage s) {
    return s == Storage::float32 ? "_f32" : s == Storage::float16 ? "_f16" : "_w16";
}

// The matrix product's tile: a workgroup computes rows x columns outputs, staging `depth`-deep
// slices in shared memory, each thread rowsPerThread x columnsPerThread of them in registers.
struct ProductTiles {
    std::uint32_t rows = 64;
    std::uint32_t columns = 64;
    std::uint32_t depth = 16;
    std::uint32_t rowsPerThread = 4;
    std::uint32_t columnsPerThread = 4;

    std::uint32_t threads() const { return (rows / rowsPerThread) * (columns / columnsPerThread); }
    std::uint64_t sharedBytes() const { return 4ull * depth * (rows + 1 + columns + 1); }  // rows padded by a word
};

// C[b] = alpha * A[b] * op(B[b]) + bias: A is M x K; B is K x N, or N x K when transposed (a
// linear layer's weight); with sharedB one B serves every batch. The bias has N values.
struct ProductShape {
    std::uint32_t batch = 1;
    std::uint32_t M = 0, N = 0, K = 0;
    bool transposedB = false;
    bool sharedB = false;
    float alpha = 1.0f;
};

// [images, inChannels, height, width] * [outChannels, inChannels, kernelHeight, kernelWidth]
// -> [images, outChannels, outHeight, outWidth].
struct ConvolutionShape {
    std::uint32_t images = 1;
    std::uint32_t inChannels = 0, height = 0, width = 0;
    std::uint32_t outChannels = 0, kernelHeight = 3, kernelWidth = 3;
    std::uint32_t stride = 1, padding = 1;

    std::uint32_t outHeight() const { return (height + 2 * padding - kernelHeight) / stride + 1; }
    std::uint32_t outWidth() const { return (width + 2 * padding - kernelWidth) / stride + 1; }
};

// softmax(scale * Q K^T) V per (batch, head). Q is [batch, queryLength, heads, dim], K
// [batch, keyLength, heads, dim], V [batch, keyLength, heads, valueDim], the output
// [batch, queryLength, heads, valueDim]: the layout a linear projection writes, read in place
// (with one head, plain [batch, length, dim]). Causal: query i sees keys j <= i.
struct AttentionShape {
    std::uint32_t batch = 1, heads = 1;
    std::uint32_t queryLength = 0, keyLength = 0;
    std::uint32_t dim = 0, valueDim = 0;
    float scale = 1.0f;
    bool causal = false;
};

// [images, channels, pixels] in `groups` groups of channels.
struct GroupNormShape {
    std::uint32_t images = 1, channels = 0, pixels = 0, groups = 32;
    float epsilon = 1e-5f;
    bool silu = false;
};

}  // namespace StableDiffusion::runtime::vulkan

#pragma once

// The vector kernels of the packed float32 products (PackedProducts.h), in a file of their own
// compiled for AVX2, FMA and F16C: nothing here may run before packedProductKernelsRun() has said
// the CPU has them. The micro-tile pairs are in PackedKernelsAVX512.cpp, compiled for AVX-512F,
// and run only after wideProductKernelsRun(). Plain pointers only, so that no inline function of
// another header is ever compiled with those instructions and picked by the linker for code that
// runs anywhere.

#include <cstdint>

namespace StableDiffusion::runtime::packed {

// The micro-tile: `tileRows` broadcast values by `tileColumns` vector lanes.
inline constexpr std::int64_t tileRows = 6, tileColumns = 16;

// c[6 x 16] (rows `ldc` floats apart) = sum over k < depth of a[k * 6 + i] * b[k * 16 + j],
// continued from what c holds where `accumulate` (each value one chain of fused multiply-adds in
// the order of k, so a depth cut into blocks sums exactly as one).
void multiplyTile(std::int64_t depth, const float* a, const float* b, float* c, std::int64_t ldc, bool accumulate);

// How a tile's sums are finished in place: c[i][j] = (sum + shift[i]) + add[i * addRowStride + j]
// (+ add[i * addRowStride] where `addPerRow`; nothing added where `add` is null).
struct TileFinish {
    const float* shift;
    const float* add;
    std::int64_t addRowStride;
    bool addPerRow;
};

// multiplyTile, the sums finished as `finish` says where it is set (after the whole depth).
void multiplyTileFinished(std::int64_t depth, const float* a, const float* b, float* c, std::int64_t ldc, bool accumulate,
                          const TileFinish* finish);

// The same with the 16 values of step k read at origin + offsets[k] (a convolution's input rows
// read where they lie).
void multiplyTileAt(std::int64_t depth, const float* a, const float* origin, const std::int64_t* offsets, float* c, std::int64_t ldc,
                    bool accumulate);

// Two adjacent panels at once, 16-lane vectors: c[6 x 32] as multiplyTile, multiplyTileFinished and
// multiplyTileAt would leave it, c[i][j] and c[i][16 + j] from the first panel's step read at b
// (or origin + offsets[k]) and the second's `second` floats further. Each sum is the same chain
// of fused multiply-adds in the same order, so the results are the same bits.
void multiplyTilePair(std::int64_t depth, const float* a, const float* b, std::int64_t second, float* c, std::int64_t ldc,
                      bool accumulate);
void multiplyTilePairFinished(std::int64_t depth, const float* a, const float* b, std::int64_t second, float* c, std::int64_t ldc,
                              bool accumulate, const TileFinish* finish);
void multiplyTilePairAt(std::int64_t depth, const float* a, const float* origin, const std::int64_t* offsets, std::int64_t second,
                        float* c, std::int64_t ldc, bool accumulate);

// Six rows side by side for each of `depth` steps: to[k * 6 + r] = from[r * stride + k] for the
// first `count` rows, 0 for the others.
void packRows(const float* from, std::int64_t stride, std::int64_t count, std::int64_t depth, float* to);

// Sixteen rows turned into panel lanes for each of `depth` steps: to[k * 16 + l] = from[l * stride + k]
// for the first `count` rows, 0 for the others.
void packColumns(const float* from, std::int64_t stride, std::int64_t count, std::int64_t depth, float* to);

// `count` 16-bit floats (float16, or bfloat16 where `bfloat16`) widened to 32 bits: exact.
void widen(const std::uint16_t* from, bool bfloat16, float* to, std::int64_t count);
// The same in 16-lane vectors (AVX-512F): half the instructions, the same values.
void widenSixteen(const std::uint16_t* from, bool bfloat16, float* to, std::int64_t count);

// For `panels` groups of 16 lanes, each 8 values of a product's first half then the 8 of its gate
// at the same outputs: out[8p + l] = (c + bias)[16p + l] * gelu((c + bias)[16p + 8 + l]), the
// exact GELU (of erf), the first `outputs` of them written. One vector formula for every value.
void gatedGeluPanels(const float* c, const float* bias, float* out, std::int64_t panels, std::int64_t outputs);

}  // namespace StableDiffusion::runtime::packed

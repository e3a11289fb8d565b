#pragma once

// The vector kernels of the 8-bit products (EightBitProducts.h), in a file of their own compiled
// for AVX2 (its AVX512-VNNI kernel for that target alone): nothing here may run before the CPU has
// been asked. Plain pointers only, so that no inline function of another header is compiled with
// those instructions and picked by the linker for code that runs anywhere.
//
// Weights are signed bytes (-127...127), activations unsigned bytes with a zero point. AVX2
// multiplies bytes with vpmaddubsw (adjacent pairs summed into saturating 16-bit lanes), widened
// and summed in fours by vpmaddwd against ones: activations keep 7 bits (0...127), so that a
// pair sum is at most 2 x 127 x 127 = 32,258 and never saturates. VNNI's vpdpbusd (AVX-VNNI on
// 256-bit vectors, AVX512-VNNI on 512) sums four products straight into 32 bits, so activations
// there take all 8 bits (0...255).

#include <cstdint>

namespace StableDiffusion::runtime::eightbit {

// A weight panel: 16 outputs; depth goes in groups of 4 steps, the panel holding for each group
// the 16 outputs' 4 bytes one after another: w(k, j) = panel[(k / 4) * 64 + j * 4 + k % 4].
inline constexpr std::int64_t panelColumns = 16, depthGroup = 4;
// Rows of activations per micro-tile: 4 on AVX2 and up to 6 on AVX-VNNI (by one panel), 8 on
// AVX512-VNNI (by up to two).
inline constexpr std::int64_t avx2TileRows = 4, avxVnniTileRows = 6, vnniTileRows = 8;

// c[4 x 16] (rows `ldc` apart) = sum over k < depth (a multiple of 4) of a[r * lda + k] * w(k, j),
// added to what c holds where `accumulate`. Exact; a's bytes at most 127.
void multiplyTileAVX2(std::int64_t depth, const std::uint8_t* a, std::int64_t lda, const std::int8_t* b, std::int32_t* c,
                      std::int64_t ldc, bool accumulate);

// The same for `rows` rows (1 to avxVnniTileRows) with AVX-VNNI's vpdpbusd on 256-bit vectors,
// activations of all 8 bits. Exact. Requires AVX-VNNI.
void multiplyTileAVXVNNI(std::int64_t rows, std::int64_t depth, const std::uint8_t* a, std::int64_t lda, const std::int8_t* b,
                         std::int32_t* c, std::int64_t ldc, bool accumulate);

// c[8 x 16 * panels] the same, panels 1 or 2 of them `panelStride` bytes apart. Exact. Requires
// AVX512-VNNI and AVX512-BW.
void multiplyTileVNNI(std::int64_t depth, const std::uint8_t* a, std::int64_t lda, const std::int8_t* b, std::int64_t panelStride,
                      int panels, std::int32_t* c, std::int64_t ldc, bool accumulate);

// The least and greatest of `count` floats (count > 0).
void rangeOf(const float* x, std::int64_t count, float& least, float& greatest);

// to[i] = clamp(round(x[i] * inverseScale) + zero, 0, most), rounding half to even.
void quantizeRow(const float* x, std::int64_t count, float inverseScale, std::int32_t zero, std::int32_t most, std::uint8_t* to);

// to[c * toStride + r] = from[r * fromStride + c] for r < rows, c < columns: rows of bytes turned
// into columns (an image's planes into pixels of channels), in blocks of 16 x 16.
void turnBytes(const std::uint8_t* from, std::int64_t fromStride, std::int64_t rows, std::int64_t columns, std::uint8_t* to,
               std::int64_t toStride);

// out[j] = (rowScale * columnScales[j]) * (sums[j] - zero * columnSums[j]) + bias[j] (no bias
// where null) for j < count: one expression for every value, vector or not.
void dequantizeRow(const std::int32_t* sums, std::int64_t count, float rowScale, std::int32_t zero, const float* columnScales,
                   const std::int32_t* columnSums, const float* bias, float* out);

}  // namespace StableDiffusion::runtime::eightbit

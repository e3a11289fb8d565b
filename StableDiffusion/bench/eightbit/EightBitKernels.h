#pragma once

// The vector kernels of the 8-bit products EightBitProductsBench sets against the packed float32
// ones, in a file of their own compiled for AVX2: nothing here may run where the CPU lacks it.
// Plain pointers only, so that no inline function of another header is compiled with AVX2 and
// picked by the linker for code that runs anywhere.
//
// AVX2 multiplies bytes with vpmaddubsw (unsigned by signed bytes, adjacent pairs summed into
// saturating 16-bit lanes), widened and summed in fours with vpmaddwd against ones into 32 bits.
// Weights keep the full signed range (-127...127); activations are unsigned with 7 bits
// (0...127), so that a pair sum is at most 2 x 127 x 127 = 32,258 and never saturates: at 8
// bits two products of 255 x 127 would. The activations are asymmetric (a zero point per row),
// which gives them as many steps over a row's range as symmetric 8 bits would.

#include <cstdint>

namespace eightbit {

// The micro-tile: `tileRows` rows of activations by `tileColumns` outputs; depth goes in fours.
inline constexpr std::int64_t tileRows = 4, tileColumns = 16, depthGroup = 4;

// c[4 x 16] (rows `ldc` apart) = sum over k < depth (a multiple of 4) of a[r * lda + k] * w(k, j),
// added to what c holds where `accumulate`. The weights' panel holds, for each group of 4 steps,
// the 16 outputs' 4 bytes one after another: w(k, j) = b[(k / 4) * 64 + j * 4 + k % 4]. Exact.
void multiplyTile(std::int64_t depth, const std::uint8_t* a, std::int64_t lda, const std::int8_t* b, std::int32_t* c,
                  std::int64_t ldc, bool accumulate);

// The least and greatest of `count` floats (count > 0).
void rangeOf(const float* x, std::int64_t count, float& least, float& greatest);

// to[i] = clamp(round(x[i] * inverseScale) + zero, 0, 127), rounding half to even.
void quantizeRow(const float* x, std::int64_t count, float inverseScale, std::int32_t zero, std::uint8_t* to);

// out[j] = rowScale * columnScales[j] * (sums[j] - zero * columnSums[j]) + bias[j] (no bias where
// null) for j < count.
void dequantizeRow(const std::int32_t* sums, std::int64_t count, float rowScale, std::int32_t zero, const float* columnScales,
                   const std::int32_t* columnSums, const float* bias, float* out);

// `rounds` of six independent vpmaddubsw + vpmaddwd + vpaddd (32 byte products each): the
// cores' own rate of byte products, as FusedMultiplyAddRate.h measures the float32 one.
std::int32_t byteProductRounds(std::int64_t rounds);
inline constexpr std::int64_t byteProductsPerRound = 6 * 32;

}  // namespace eightbit

#pragma once

// The vector transforms of Winograd's 3 x 3 convolutions (WinogradConvolution.h), compiled like
// PackedKernels.cpp for AVX2 and FMA: nothing here may run before packedProductKernelsRun() has said
// the CPU has them. The same five functions in namespace `wide` (WinogradKernelsAVX512.cpp) are
// compiled for AVX-512F and may run only after wideProductKernelsRun(): 16 lanes at a time, every
// value through the same operations (WinogradFormulas.h), so the same bits. An output tile of `m`
// x `m` pixels (m = 2 or 4) is made from an input patch of a x a, a = m + 2, at a x a positions.
// Every transform works on 16 tiles side by side (or on a panel's 6 outputs) with one vector
// formula for every value, partial tiles included.

#include <cstdint>

namespace StableDiffusion::runtime::packed::winograd {

// One input channel's patches of 16 tiles, d[(r * a + c) * 16 + lane], transformed: position
// (i, j)'s 16 values written at v + (i * a + j) * positionStride.
void transformInputs(int m, const float* d, float* v, std::int64_t positionStride);

// A panel of 6 outputs' 3 x 3 weights for `inputs` channels, g[((k * 9) + ky * 3 + kx) * 6 + r]
// (readable for 2 floats past the last), transformed: position p's 6 values of channel k written
// at u + p * positionStride + k * 6.
void transformWeights(int m, const float* g, std::int64_t inputs, float* u, std::int64_t positionStride);

// Sums of 16 tiles at each of the a x a positions (sums + p * positionStride), turned into the
// tiles' m x m outputs: y[(r * m + c) * 16 + lane].
void transformOutputs(int m, const float* sums, std::int64_t positionStride, float* y);

// Sixteen side-by-side 6 x 6 patches 4 pixels apart (tiles of 4), read from one channel's rows
// `width` floats apart, each row readable for 68 values from `from`: d[(r * 6 + c) * 16 + lane] =
// from[r * width + 4 * lane + c].
void gatherPatchesOfFour(const float* from, std::int64_t width, float* d);

// Sixteen side-by-side 4 x 4 output tiles y[(r * 4 + c) * 16 + lane] written as 4 rows of 64
// pixels, `width` floats apart: to[r * width + 4 * lane + c] = (y + shift), then + the addend at
// the same place where `addend` is given, or + *perChannel where that is.
void writeTilesOfFour(const float* y, float shift, const float* addend, const float* perChannel, float* to, std::int64_t width);

// In 16 lanes, for CPUs with AVX-512F.
namespace wide {
void transformInputs(int m, const float* d, float* v, std::int64_t positionStride);
void transformWeights(int m, const float* g, std::int64_t inputs, float* u, std::int64_t positionStride);
void transformOutputs(int m, const float* sums, std::int64_t positionStride, float* y);
void gatherPatchesOfFour(const float* from, std::int64_t width, float* d);
void writeTilesOfFour(const float* y, float shift, const float* addend, const float* perChannel, float* to, std::int64_t width);
}  // namespace wide

}  // namespace StableDiffusion::runtime::packed::winograd

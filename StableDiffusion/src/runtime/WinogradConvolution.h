#pragma once

// 3 x 3 convolutions of stride 1 in 32-bit floats by Winograd's minimal filtering: each output
// tile of m x m pixels (m = 4: F(4 x 4, 3 x 3), or 2: F(2 x 2, 3 x 3)) is made from a (m + 2)²
// patch of the input with (m + 2)² products per input channel instead of 9 m², 4 times fewer at
// m = 4, 2.25 at m = 2. Their rounding stays within 2^-19 (m = 4) and 2^-21 (m = 2) of each
// output's magnitude, far inside what the precision check allows a layer. At each of the
// patch's positions the outputs' sums over the input channels are one product of the transformed
// weight (outputs x inputs) with the transformed patches (inputs x tiles), made by the packed
// products' micro-kernel.
// The weight stays packed at the 16 bits it is stored in: each call transforms it a group of
// outputs at a time into one buffer of its calling thread, at most transformedWeightBytes(), and
// the input a chunk of tiles at a time into another, both kept for the next call. With few input
// channels and many tiles each task transforms its own tiles' patches instead, in a buffer of its
// thread. Tasks are cut by the shapes alone and each sum runs over the input channels in one
// order, so the results are the same bits at any number of threads and either way.
// Needs what the packed kernels need (AVX2, FMA, F16C).

#include "PackedProducts.h"

#include <ATen/core/Tensor.h>

#include <cstddef>
#include <cstdint>

namespace StableDiffusion::runtime::packed::winograd {

// The most bytes one call keeps for transformed weights (a group of outputs at a time; 40 MB by
// default) and for transformed patches (a chunk of tiles at a time; 32 MB). Tests set them lower
// to reach several groups and chunks; the results do not depend on them.
std::size_t transformedWeightBytes();
std::size_t transformedInputBytes();
void setTransformedBytes(std::size_t weights, std::size_t inputs);

// Benchmarks and tests: every convolution takes the direct product while set.
void setWinogradWithheld(bool withheld);

// The output tile's side to use for a stride-1, dilation-1, ungrouped 3 x 3 convolution of these
// sizes, measured faster than the direct product there (with the 16-lane kernels, too); 0 for the
// direct product.
int tileFor(const PackedWeight& weight, std::int64_t images, std::int64_t outHeight, std::int64_t outWidth);

// The convolution of `input` (contiguous 32-bit floats, images x channels x height x width) by
// the 3 x 3 `weight` at stride 1 with padding (py, px), in tiles of m x m (2 or 4), written into
// `out` (images x outputs x out height x out width, each row's pixels adjacent, a view of a
// larger tensor's rows as well): (sum + bias) + addend, where `bias` (one per output) and `addend`
// (of the output's sizes and strides, or one per image and output where `perChannel`) may be
// null.
void convolve(const PackedWeight& weight, const at::Tensor& input, std::int64_t py, std::int64_t px, int m, const float* bias,
              const float* addend, bool perChannel, at::Tensor& out);

}  // namespace StableDiffusion::runtime::packed::winograd

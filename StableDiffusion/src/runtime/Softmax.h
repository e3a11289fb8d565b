#pragma once

// Softmax over the last axis of bfloat16 scores, for attention under mixed precision: computed in
// 32-bit floats and rounded to bfloat16 once, as the tensor library's own kernel computes it, but
// with a vectorised exponential that keeps a block of scores in the core's caches. The library's
// kernel converts every intermediate value to and from bfloat16 and runs at about a third of the
// speed.

#include <ATen/ATen.h>

#include <cstdint>

namespace StableDiffusion::runtime {

// Whether this CPU runs the kernel below (AVX-512 with its bfloat16 conversions). Callers use the
// library's softmax where it does not.
bool hasBFloat16Softmax();

// softmax(scale * x) of `rows` rows of `count` values each, on the calling thread. `out` may be
// `in` (row by row in place). `scratch` holds `count` floats. A row whose largest value is not
// finite, or that holds a NaN, comes out as NaN, as the library's softmax gives it.
void softmaxBFloat16Rows(const c10::BFloat16* in, std::int64_t inStride, c10::BFloat16* out, std::int64_t outStride,
                         std::int64_t rows, std::int64_t count, float scale, float* scratch);

// The same over the last axis of a bfloat16 tensor, into a new contiguous tensor, in parallel
// over rows. Requires hasBFloat16Softmax().
at::Tensor softmaxBFloat16(const at::Tensor& input);

}  // namespace StableDiffusion::runtime

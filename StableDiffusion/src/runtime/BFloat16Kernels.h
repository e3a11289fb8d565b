#pragma once

// Kernels of our own for the element-wise work of mixed precision that the tensor library runs
// slowly in bfloat16: computed in 32-bit floats and rounded to bfloat16 once, vectorised with
// AVX-512. The library's bfloat16 kernels convert every intermediate value to and from bfloat16
// and run at about a third of the speed.
//
// Softmax over the last axis of attention scores, with an exponential that keeps a block of
// scores in the core's caches.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <algorithm>

#include <cstdint>

namespace StableDiffusion::runtime {

// Calls `work(begin, end)` on blocks of `rows` rows of `count` values, in parallel on the thread
// pool, about 16 K values a block: enough to pay for handing a block to a thread. (Parallel only
// in code compiled with OpenMP, as the runtime is.)
template <typename Work>
void forRowBlocks(std::int64_t rows, std::int64_t count, const Work& work) {
    at::parallel_for(0, rows, std::max<std::int64_t>(1, (std::int64_t(1) << 14) / std::max<std::int64_t>(count, 1)), work);
}

// Whether this CPU runs the kernels below (AVX-512 with its bfloat16 conversions). Callers use the
// library's operations where it does not.
bool hasBFloat16Kernels();

// softmax(scale * x) of `rows` rows of `count` values each, on the calling thread. `out` may be
// `in` (row by row in place). `scratch` holds `count` floats. A row whose largest value is not
// finite, or that holds a NaN, comes out as NaN, as the library's softmax gives it.
void softmaxBFloat16Rows(const c10::BFloat16* in, std::int64_t inStride, c10::BFloat16* out, std::int64_t outStride,
                         std::int64_t rows, std::int64_t count, float scale, float* scratch);

// The same over the last axis of a bfloat16 tensor, into a new contiguous tensor, in parallel
// over rows. Requires hasBFloat16Kernels().
at::Tensor softmaxBFloat16(const at::Tensor& input);

// a * gelu(gate) (the exact GELU, by the complementary error function), the gated feed-forward
// of the UNets' transformer blocks, over `rows` rows of `count` values each, on the calling
// thread.
void gatedGeluBFloat16Rows(const c10::BFloat16* a, std::int64_t aStride, const c10::BFloat16* gate,
                           std::int64_t gateStride, c10::BFloat16* out, std::int64_t outStride, std::int64_t rows,
                           std::int64_t count);

// Layer normalisation over rows of `count` values, bfloat16 or 32-bit input (`inputIsBFloat16`),
// in 32-bit floats: mean, variance over the row (biased), (x - mean) / sqrt(variance + eps) times
// `weight` plus `bias` (32-bit, either may be null), written as bfloat16. On the calling thread.
void layerNormRows(const void* in, bool inputIsBFloat16, std::int64_t inStride, c10::BFloat16* out,
                   std::int64_t outStride, std::int64_t rows, std::int64_t count, const float* weight, const float* bias,
                   float eps);

// Group normalisation then SiLU (or the normalisation alone, without `silu`) of one group:
// `channels` channels of `positions` values each, channel after channel, bfloat16 or 32-bit input
// and output; `weight` and `bias` (32-bit, either may be null) from the group's first channel.
// Computed in 32-bit floats (the statistics summed in double over the channels), each result
// rounded once. On the calling thread.
void groupNormSiLUGroup(const void* in, bool inputIsBFloat16, void* out, bool outputIsBFloat16, std::int64_t channels,
                        std::int64_t positions, const float* weight, const float* bias, float eps, bool silu = true);

}  // namespace StableDiffusion::runtime

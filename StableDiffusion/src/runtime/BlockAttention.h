#pragma once

// Attention of bfloat16 operands in one pass per block of query rows, with products of our own.
//
// The library's products pack their operands into the dot product's layout on every call. Run
// block by block, an attention of 4,096 keys with heads of 40 channels repacks each head's keys
// and values for every block of rows, and its narrow products (40 summands, 40 columns) run at
// half the speed of a wide one. Here each head's keys and values are packed once, and each block
// of 32 query rows runs:
//   - the scores transposed, keys by query rows (S^T = K Q^T): the block's queries are the
//     product's 32 columns, so that the softmax of each query row runs down a column, 16 rows
//     at a time in a vector;
//   - the exponentials of the scaled scores less their largest, kept in 32-bit floats for the
//     sum and written in bfloat16 straight into the layout the next product reads;
//   - the output transposed (O^T = V^T P^T), then divided by each row's sum as it is written.
// Keys are taken a span of 168 at a time, the sums so far scaled down where a span holds a score
// larger than all before it, so that a span's scores and weights (32 KB) stay in the core's
// first-level cache.

#include <ATen/ATen.h>

#include <cstdint>

namespace StableDiffusion {
class CancellationToken;
}

namespace StableDiffusion::runtime {

// softmax(scale * q k) v for each head of each batch entry: q (B, H, R, D) with its channels
// adjacent, k (B, H, D, N) and v (B, H, N, Dv) of any strides, all bfloat16, so that heads split
// from a projection's output by a view are read where they lie. The result is (B, H, R, Dv),
// bfloat16; with `mergeHeads`, (B, R, H x Dv) as a transformer reads it next, head h in channels
// [h Dv, (h + 1) Dv): the same values, with no copy to put them there. Scores and sums are kept
// in 32-bit floats, the probabilities rounded to bfloat16 for the product with the values. A row
// whose scores hold a NaN or an infinity comes out as NaN. Runs in parallel on the runtime's
// threads; returns an undefined tensor when `token` is cancelled before it finishes. Requires
// hasBFloat16Kernels().
// Whether blocks take their keys a span at a time (by default) or all at once, their scores for
// every key kept until the largest is known. Benchmarks switch it to compare the two in one run.
bool spansBlockAttentionKeys();
void setSpansBlockAttentionKeys(bool spans);

at::Tensor blockAttentionBFloat16(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, float scale,
                                  const CancellationToken* token, bool mergeHeads = false);

}  // namespace StableDiffusion::runtime

#pragma once

// Float32 attention in blocks that stay in the core's caches, with kernels of our own (AVX2 and
// FMA, and where the CPU has AVX-512F 16-lane ones that give the same bits). The library's path
// makes each block's scores whole with one product, its softmax with another pass and the
// weighted values with a third product, each packing its operands afresh. Here each head's keys
// are packed once, and each block of query rows, held turned so that a vector's lanes are rows,
// takes the keys a step at a time: their scores (2 row vectors by 6 or 12 keys in registers), each
// row's largest so far and the exponentials less it, the sums so far scaled down where a step
// holds a larger one, and the weighted values added in (2 row vectors by 6 or 12 channels), all
// while the step's keys, values and scores are in the first two cache levels.
//
// Work is shared out by (batch entry, head, block of query rows) alone; the blocks are sized from
// the shapes, and each row's sums run over the keys in one order, so the result is the same bits
// on any number of threads.

#include <ATen/core/Tensor.h>

#include <cstdint>

namespace StableDiffusion {
class CancellationToken;
}

namespace StableDiffusion::runtime {

// Whether the kernels run: the CPU class in force has AVX2 and FMA (CpuClass.h).
bool cpuHasAVX2AndFMA();

// How a head's work is cut: query rows one task takes, keys one step takes.
struct Float32AttentionBlocks {
    std::int64_t queryRows;
    std::int64_t keys;
};
Float32AttentionBlocks float32AttentionBlocksFor(std::int64_t heads, std::int64_t rows, std::int64_t keys, std::int64_t d,
                                                 std::int64_t dv);

// softmax(scale * q k) v for each head of each batch entry: q (B, H, R, D), k (B, H, D, N) and
// v (B, H, N, Dv), float32, of any strides, so that heads split from a projection's output by a
// view are read where they lie. The result is (B, H, R, Dv); with `mergeHeads`, (B, R, H x Dv),
// head h in channels [h Dv, (h + 1) Dv). Runs in parallel on the runtime's threads; returns an
// undefined tensor when `token` is cancelled before it finishes. Requires cpuHasAVX2AndFMA().
at::Tensor blockAttentionFloat32(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, float scale,
                                 const CancellationToken* token, bool mergeHeads = false);

}  // namespace StableDiffusion::runtime

#pragma once

// The kernels of float32 block attention: 8-lane ones for AVX2 and FMA, and 16-lane ones for
// AVX-512F that give the same bits (each row's scores, weights and sums are the same chains of
// operations in its own lane). Each source is compiled for its own instructions and includes
// nothing but the vector intrinsics and Float32AttentionScratch.h (internal linkage), so that no
// inline function of a shared header is emitted there with instructions an older CPU lacks. Call
// the AVX2 kernels only where cpuHasAVX2AndFMA() (Float32BlockAttention.h) says so, the AVX-512
// ones only where wideProductKernelsRun() (PackedProducts.h) does too.

#include <cstdint>

namespace StableDiffusion::runtime::attentionkernels {

// Keys are packed in panels of this many (the last panel holds the keys left): a panel holds,
// channel by channel, its keys side by side, so that a tile of scores reads each key's channel
// with one pointer.
constexpr std::int64_t keyPanel = 12;
// The weighted values are made this many channels at a time (fewer in the last): a pass over the
// keys reads each key's channels of the panel with one pointer. Packed values keep each panel's
// keys valuePanel floats apart, in one stream.
constexpr std::int64_t valuePanel = 12;
// Rows in the widest kernels' vectors: the scratch's rows are rounded up to this.
constexpr std::int64_t rowLanes = 16;
// Most rows one pass of either kernels takes together (their scores kept for a step of keys).
constexpr std::int64_t passRows = 32;

struct AttentionBlockShape {
    std::int64_t d;           // channels of a query and a key
    std::int64_t keys;
    std::int64_t dv;          // channels of a value
    std::int64_t keyBlock;    // keys taken at a time, a multiple of keyPanel
    std::int64_t queryBlock;  // most query rows of one call
};

struct AttentionRows {
    const float* queries;  // row i, channel c at queries[i * queryRowStride + c * queryChannelStride]
    std::int64_t queryRowStride;
    std::int64_t queryChannelStride;
    std::int64_t count;        // rows, at most queryBlock
    const float* packedKeys;   // key p * keyPanel + j, channel c at [p * keyPanel * d + c * w + j], w keys in its panel
    const float* values;       // key n, channel p * valuePanel + c at values[p * valuePanelStride + n * valueKeyStride + c]
    std::int64_t valueKeyStride;
    std::int64_t valuePanelStride;
    float scale;
    float* out;                // row i's dv channels, adjacent, at out + i * outRowStride
    std::int64_t outRowStride;
};

// The floats of the scratch one call of attendRows takes (either kernels').
std::int64_t attentionScratchFloats(const AttentionBlockShape& shape);

}  // namespace StableDiffusion::runtime::attentionkernels

// Each namespace's kernels, one per instruction set:
//
// attendRows: softmax(scale * q k) v for `rows.count` query rows of one head, the keys taken
// keyBlock at a time in order, with a running largest score and sum per row. `scratch` holds
// attentionScratchFloats(shape) floats, 64-byte aligned.
//
// exponentials: e^x for each of `count` values, by the formula the kernels use for every score:
// within two units in the last place from -87.3 to 88; 0 below; e^88 above; NaN stays NaN.
namespace StableDiffusion::runtime::avx2 {
void attendRows(const attentionkernels::AttentionBlockShape& shape, const attentionkernels::AttentionRows& rows, float* scratch);
void exponentials(const float* x, float* y, std::int64_t count);
}  // namespace StableDiffusion::runtime::avx2

namespace StableDiffusion::runtime::avx512 {
void attendRows(const attentionkernels::AttentionBlockShape& shape, const attentionkernels::AttentionRows& rows, float* scratch);
void exponentials(const float* x, float* y, std::int64_t count);
}  // namespace StableDiffusion::runtime::avx512

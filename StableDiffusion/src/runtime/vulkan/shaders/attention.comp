#version 450
// Attention fused into one kernel: softmax(scale * Q K^T) V without writing the score matrix.
// A workgroup takes BR query rows of one head and walks the keys BC at a time, keeping the
// rows' running maximum and sum (the online softmax) and rescaling its partial outputs as the
// maximum grows, so scores live only in shared memory, one BR x BC block at a time.
// Tensors are addressed by an offset and strides, so heads are read in place from a projection's
// [batch, length, heads * dim] output or a transposed view of it. An optional bias is added to the
// scaled scores (a mask), broadcast where its strides are zero.

layout(constant_id = 0) const uint BR = 16;
layout(constant_id = 1) const uint BC = 16;
layout(constant_id = 2) const uint DMAX = 64;
layout(local_size_x_id = 3) in;

layout(std430, binding = 0) readonly buffer Queries { float q[]; };
layout(std430, binding = 1) readonly buffer Keys { float k[]; };
layout(std430, binding = 2) readonly buffer Values { float v[]; };
layout(std430, binding = 3) writeonly buffer Output { float o[]; };
layout(std430, binding = 4) readonly buffer ScoreBias { float bias[]; };

struct Layout {
    uint offset, batch, head, row;
};

layout(push_constant) uniform Shape {
    uint heads, queryLength, keyLength, dim, valueDim;
    Layout ql, kl, vl, ol;
    float scale;
    uint causal;
    uint hasBias;
    Layout bl;
    uint biasColumn;
} p;

// A thread's rows of scores: every ROW_STEP-th from its first (BR a multiple of 4).
const uint ROW_STEP = gl_WorkGroupSize.x / BC;
const uint ROWS_PER_THREAD = (BR + ROW_STEP - 1) / ROW_STEP;

// Rows padded by a word: threads reading one element of different rows fall in different banks.
const uint ROW = DMAX + 1;
shared float tileQ[BR * ROW];
shared float tileKV[BC * ROW];
shared float tileO[BR * ROW];
shared float scores[BR * BC];
shared float rowMax[BR];
shared float rowSum[BR];
shared float rowRescale[BR];

// Below any score, yet finite, so a row whose first keys are all masked stays well defined.
const float lowest = -1.0e30;

uint offsetOf(Layout l, uint b, uint h, uint r) {
    return l.offset + b * l.batch + h * l.head + r * l.row;
}

void main() {
    const uint threads = gl_WorkGroupSize.x;
    const uint tid = gl_LocalInvocationID.x;
    const uint b = gl_WorkGroupID.y / p.heads;
    const uint h = gl_WorkGroupID.y % p.heads;
    const uint r0 = gl_WorkGroupID.x * BR;

    for (uint e = tid; e < BR * p.dim; e += threads) {
        const uint r = e / p.dim, d = e % p.dim;
        tileQ[r * ROW + d] = r0 + r < p.queryLength ? p.scale * q[offsetOf(p.ql, b, h, r0 + r) + d] : 0.0;
    }
    for (uint e = tid; e < BR * p.valueDim; e += threads)
        tileO[(e / p.valueDim) * ROW + e % p.valueDim] = 0.0;
    for (uint r = tid; r < BR; r += threads) {
        rowMax[r] = lowest;
        rowSum[r] = 0.0;
    }
    barrier();

    // With a causal mask, key j is seen only by rows i >= j: later blocks see nothing.
    const uint keyEnd = p.causal != 0 ? min(p.keyLength, r0 + BR) : p.keyLength;
    for (uint j0 = 0; j0 < keyEnd; j0 += BC) {
        for (uint e = tid; e < BC * p.dim; e += threads) {
            const uint j = e / p.dim, d = e % p.dim;
            tileKV[j * ROW + d] = j0 + j < p.keyLength ? k[offsetOf(p.kl, b, h, j0 + j) + d] : 0.0;
        }
        barrier();

        // Each thread sums one key against every ROW_STEP-th row: the key's values read once for
        // all of them, the rows' read by the whole subgroup at once.
        {
            const uint j = tid % BC;
            const uint firstRow = tid / BC;
            float sums[ROWS_PER_THREAD];
            for (uint i = 0; i < ROWS_PER_THREAD; ++i)
                sums[i] = 0.0;
            for (uint d = 0; d < p.dim; ++d) {
                const float key = tileKV[j * ROW + d];
                for (uint i = 0; i < ROWS_PER_THREAD; ++i) {
                    const uint r = min(firstRow + i * ROW_STEP, BR - 1);
                    sums[i] = fma(tileQ[r * ROW + d], key, sums[i]);
                }
            }
            for (uint i = 0; i < ROWS_PER_THREAD; ++i) {
                const uint r = firstRow + i * ROW_STEP;
                if (r >= BR)
                    continue;
                const bool masked = j0 + j >= p.keyLength || r0 + r >= p.queryLength || (p.causal != 0 && j0 + j > r0 + r);
                float s = sums[i];
                if (!masked && p.hasBias != 0)
                    s += bias[offsetOf(p.bl, b, h, r0 + r) + (j0 + j) * p.biasColumn];
                scores[r * BC + j] = masked ? uintBitsToFloat(0xff800000u) : s;
            }
        }
        barrier();

        for (uint r = tid; r < BR; r += threads) {
            float blockMax = lowest;
            for (uint j = 0; j < BC; ++j)
                blockMax = max(blockMax, scores[r * BC + j]);
            const float newMax = max(rowMax[r], blockMax);
            float sum = 0.0;
            for (uint j = 0; j < BC; ++j) {
                const float weight = exp(scores[r * BC + j] - newMax);
                scores[r * BC + j] = weight;
                sum += weight;
            }
            const float rescale = exp(rowMax[r] - newMax);
            rowRescale[r] = rescale;
            rowSum[r] = rowSum[r] * rescale + sum;
            rowMax[r] = newMax;
        }
        // The keys are no longer needed: the values take their place.
        for (uint e = tid; e < BC * p.valueDim; e += threads) {
            const uint j = e / p.valueDim, d = e % p.valueDim;
            tileKV[j * ROW + d] = j0 + j < p.keyLength ? v[offsetOf(p.vl, b, h, j0 + j) + d] : 0.0;
        }
        barrier();

        // Each item is one value column for a quarter of the rows: the value read once for them
        // all, the rows' weights read by the whole subgroup at once.
        for (uint e = tid; e < 4 * p.valueDim; e += threads) {
            const uint d = e % p.valueDim, firstRow = (e / p.valueDim) * (BR / 4);
            float sums[BR / 4];
            for (uint i = 0; i < BR / 4; ++i)
                sums[i] = tileO[(firstRow + i) * ROW + d] * rowRescale[firstRow + i];
            for (uint j = 0; j < BC; ++j) {
                const float value = tileKV[j * ROW + d];
                for (uint i = 0; i < BR / 4; ++i)
                    sums[i] = fma(scores[(firstRow + i) * BC + j], value, sums[i]);
            }
            for (uint i = 0; i < BR / 4; ++i)
                tileO[(firstRow + i) * ROW + d] = sums[i];
        }
        barrier();
    }

    for (uint e = tid; e < BR * p.valueDim; e += threads) {
        const uint r = e / p.valueDim, d = e % p.valueDim;
        if (r0 + r < p.queryLength)
            o[offsetOf(p.ol, b, h, r0 + r) + d] = tileO[r * ROW + d] / rowSum[r];
    }
}

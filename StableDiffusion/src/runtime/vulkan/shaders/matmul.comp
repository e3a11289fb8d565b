#version 450
// C = alpha * A * op(B) + bias + addend, batched: A is M x K, op(B) is K x N (B stored N x K when
// transposed, as a linear layer's weight is). A block of BM x BN outputs per workgroup; its
// threads stage BK-deep slices of A and B in shared memory and each sums a TM x TN block of
// outputs in registers, strided across the tile so neighbouring threads touch neighbouring words.
// The addend (a residual, or a broadcast embedding) is read through strides as the outputs are
// written, so a sum after the product costs no pass of its own.
#include "storage.glsl"

layout(constant_id = 0) const uint BM = 64;
layout(constant_id = 1) const uint BN = 64;
layout(constant_id = 2) const uint BK = 16;
layout(constant_id = 3) const uint TM = 4;
layout(constant_id = 4) const uint TN = 4;
layout(local_size_x_id = 5) in;

layout(std430, binding = 0) readonly buffer InputA { STORED a[]; };
layout(std430, binding = 1) readonly buffer InputB { WEIGHT b[]; };
layout(std430, binding = 2) readonly buffer Bias { WEIGHT bias[]; };
layout(std430, binding = 3) writeonly buffer Output { STORED c[]; };
layout(std430, binding = 4) readonly buffer Addend { STORED addend[]; };

layout(push_constant) uniform Shape {
    uint M, N, K;
    uint lda, ldb, ldc;
    uint batchStrideA, batchStrideB, batchStrideC;
    uint transposedB;
    uint hasBias;
    float alpha;
    uint hasAddend;
    uint addOffset, addBatch, addRow, addColumn;
} p;

// Rows of the staged slices are padded by a word: threads that store along k then fall in
// different shared-memory banks.
const uint ROW_A = BM + 1;
const uint ROW_B = BN + 1;
shared float tileA[BK * ROW_A];
shared float tileB[BK * ROW_B];

void main() {
    const uint threads = (BM / TM) * (BN / TN);
    const uint tid = gl_LocalInvocationID.x;
    const uint threadRow = tid / (BN / TN);
    const uint threadCol = tid % (BN / TN);
    const uint row0 = gl_WorkGroupID.y * BM;
    const uint col0 = gl_WorkGroupID.x * BN;
    const uint batch = gl_WorkGroupID.z;
    const uint baseA = batch * p.batchStrideA;
    const uint baseB = batch * p.batchStrideB;

    float sums[TM * TN];
    for (uint i = 0; i < TM * TN; ++i)
        sums[i] = 0.0;

    for (uint k0 = 0; k0 < p.K; k0 += BK) {
        // Consecutive threads read consecutive words of a row of A.
        for (uint e = tid; e < BM * BK; e += threads) {
            const uint m = e / BK, k = e % BK;
            const uint gm = row0 + m, gk = k0 + k;
            tileA[k * ROW_A + m] = (gm < p.M && gk < p.K) ? float(a[baseA + gm * p.lda + gk]) : 0.0;
        }
        if (p.transposedB != 0) {
            for (uint e = tid; e < BN * BK; e += threads) {
                const uint n = e / BK, k = e % BK;
                const uint gn = col0 + n, gk = k0 + k;
                tileB[k * ROW_B + n] = (gn < p.N && gk < p.K) ? float(b[baseB + gn * p.ldb + gk]) : 0.0;
            }
        } else {
            for (uint e = tid; e < BN * BK; e += threads) {
                const uint k = e / BN, n = e % BN;
                const uint gn = col0 + n, gk = k0 + k;
                tileB[k * ROW_B + n] = (gn < p.N && gk < p.K) ? float(b[baseB + gk * p.ldb + gn]) : 0.0;
            }
        }
        barrier();

        for (uint k = 0; k < BK; ++k) {
            float fromA[TM];
            float fromB[TN];
            for (uint i = 0; i < TM; ++i)
                fromA[i] = tileA[k * ROW_A + threadRow + i * (BM / TM)];
            for (uint j = 0; j < TN; ++j)
                fromB[j] = tileB[k * ROW_B + threadCol + j * (BN / TN)];
            for (uint i = 0; i < TM; ++i)
                for (uint j = 0; j < TN; ++j)
                    sums[i * TN + j] = fma(fromA[i], fromB[j], sums[i * TN + j]);
        }
        barrier();
    }

    for (uint i = 0; i < TM; ++i) {
        const uint gm = row0 + threadRow + i * (BM / TM);
        if (gm >= p.M)
            continue;
        for (uint j = 0; j < TN; ++j) {
            const uint gn = col0 + threadCol + j * (BN / TN);
            if (gn >= p.N)
                continue;
            float value = p.alpha * sums[i * TN + j];
            if (p.hasBias != 0)
                value += float(bias[gn]);
            if (p.hasAddend != 0)
                value += float(addend[p.addOffset + batch * p.addBatch + gm * p.addRow + gn * p.addColumn]);
            c[batch * p.batchStrideC + gm * p.ldc + gn] = STORED(value);
        }
    }
}

#version 450
// Convolution as an implicit matrix product, never unfolding the input in memory: for image n,
// out[co, pixel] = sum over k = (ci, ky, kx) of weight[co, k] * input[ci, y(pixel, ky), x(pixel, kx)]
// + bias[co] + addend. The weight is the M x K matrix as stored; the K x N matrix is gathered from the
// input as the tile is staged, with zeros for the padding. Tiling as the matrix product's. The
// addend (a residual, or an embedding broadcast over the pixels) is read through strides as the
// outputs are written.
#include "storage.glsl"

layout(constant_id = 0) const uint BM = 64;
layout(constant_id = 1) const uint BN = 64;
layout(constant_id = 2) const uint BK = 16;
layout(constant_id = 3) const uint TM = 4;
layout(constant_id = 4) const uint TN = 4;
layout(local_size_x_id = 5) in;

layout(std430, binding = 0) readonly buffer Input { STORED x[]; };
layout(std430, binding = 1) readonly buffer Weight { WEIGHT w[]; };
layout(std430, binding = 2) readonly buffer Bias { WEIGHT bias[]; };
layout(std430, binding = 3) writeonly buffer Output { STORED y[]; };
layout(std430, binding = 4) readonly buffer Addend { STORED addend[]; };

layout(push_constant) uniform Shape {
    uint inChannels, height, width;
    uint outChannels, outHeight, outWidth;
    uint kernelHeight, kernelWidth;
    uint strideY, strideX;
    uint padY, padX;
    uint hasBias;
    uint hasAddend;
    uint addOffset, addImage, addChannel, addPixel;
    // Where the input and output are: by strides, so channels-last tensors are read and written
    // in place.
    uint inOffset, inImage, inChannel, inRow, inColumn;
    uint outImage, outChannel, outPixel;
} p;

// Rows of the staged slices are padded by a word: threads that store along k then fall in
// different shared-memory banks.
const uint ROW_A = BM + 1;
const uint ROW_B = BN + 1;
shared float tileW[BK * ROW_A];
shared float tileX[BK * ROW_B];

void main() {
    const uint threads = (BM / TM) * (BN / TN);
    const uint tid = gl_LocalInvocationID.x;
    const uint threadRow = tid / (BN / TN);
    const uint threadCol = tid % (BN / TN);
    const uint row0 = gl_WorkGroupID.y * BM;
    const uint col0 = gl_WorkGroupID.x * BN;
    const uint image = gl_WorkGroupID.z;

    const uint M = p.outChannels;
    const uint N = p.outHeight * p.outWidth;
    const uint taps = p.kernelHeight * p.kernelWidth;
    const uint K = p.inChannels * taps;
    const uint inputBase = p.inOffset + image * p.inImage;
    // Channels next to each other in memory are staged by neighbouring threads.
    const bool channelsInner = p.inChannel < p.inColumn;

    float sums[TM * TN];
    for (uint i = 0; i < TM * TN; ++i)
        sums[i] = 0.0;

    for (uint k0 = 0; k0 < K; k0 += BK) {
        for (uint e = tid; e < BM * BK; e += threads) {
            const uint m = e / BK, k = e % BK;
            const uint gm = row0 + m, gk = k0 + k;
            tileW[k * ROW_A + m] = (gm < M && gk < K) ? float(w[gm * K + gk]) : 0.0;
        }
        // Consecutive threads gather consecutive output pixels (mostly consecutive input words),
        // or consecutive channels where those are next to each other.
        for (uint e = tid; e < BN * BK; e += threads) {
            const uint k = channelsInner ? e % BK : e / BN, n = channelsInner ? e / BK : e % BN;
            const uint gn = col0 + n, gk = k0 + k;
            float value = 0.0;
            if (gn < N && gk < K) {
                const uint channel = gk / taps, tap = gk % taps;
                const int iy = int((gn / p.outWidth) * p.strideY + tap / p.kernelWidth) - int(p.padY);
                const int ix = int((gn % p.outWidth) * p.strideX + tap % p.kernelWidth) - int(p.padX);
                if (iy >= 0 && ix >= 0 && iy < int(p.height) && ix < int(p.width))
                    value = float(x[inputBase + channel * p.inChannel + uint(iy) * p.inRow + uint(ix) * p.inColumn]);
            }
            tileX[k * ROW_B + n] = value;
        }
        barrier();

        for (uint k = 0; k < BK; ++k) {
            float fromW[TM];
            float fromX[TN];
            for (uint i = 0; i < TM; ++i)
                fromW[i] = tileW[k * ROW_A + threadRow + i * (BM / TM)];
            for (uint j = 0; j < TN; ++j)
                fromX[j] = tileX[k * ROW_B + threadCol + j * (BN / TN)];
            for (uint i = 0; i < TM; ++i)
                for (uint j = 0; j < TN; ++j)
                    sums[i * TN + j] = fma(fromW[i], fromX[j], sums[i * TN + j]);
        }
        barrier();
    }

    const uint outputBase = image * p.outImage;
    for (uint i = 0; i < TM; ++i) {
        const uint gm = row0 + threadRow + i * (BM / TM);
        if (gm >= M)
            continue;
        const float shift = p.hasBias != 0 ? float(bias[gm]) : 0.0;
        for (uint j = 0; j < TN; ++j) {
            const uint gn = col0 + threadCol + j * (BN / TN);
            if (gn >= N)
                continue;
            float value = sums[i * TN + j] + shift;
            if (p.hasAddend != 0)
                value += float(addend[p.addOffset + image * p.addImage + gm * p.addChannel + gn * p.addPixel]);
            y[outputBase + gm * p.outChannel + gn * p.outPixel] = STORED(value);
        }
    }
}

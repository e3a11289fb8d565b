// Compiled with -mavx512f -mfma (see the library's CMakeLists.txt); entered only after
// wideProductKernelsRun(). No template or inline function of another header is used here (the
// formulas of WinogradFormulas.h are this file's own copy, in its anonymous namespace): the
// linker could keep this file's copy of it for callers that run on any CPU.
//
// WinogradKernels.cpp's transforms with 16-lane vectors: a whole panel of 16 tiles in one vector,
// two input channels' panels of 6 outputs in one. Every value goes through the same operations as
// there, so the results are the same bits.

#include "WinogradKernels.h"

#include <immintrin.h>

#include <cstdint>

namespace StableDiffusion::runtime::packed::winograd::wide {

namespace {

// Sixteen lanes of AVX-512F for the formulas.
struct Vector {
    using V = __m512;
    static constexpr int lanes = 16;
    static V load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, V x) { _mm512_storeu_ps(p, x); }
    static V add(V x, V y) { return _mm512_add_ps(x, y); }
    static V sub(V x, V y) { return _mm512_sub_ps(x, y); }
    static V times(float s, V x) { return _mm512_mul_ps(_mm512_set1_ps(s), x); }
    static V fma(float s, V x, V y) { return _mm512_fmadd_ps(_mm512_set1_ps(s), x, y); }
};

#include "WinogradFormulas.h"

// A panel of 6 outputs' kernels, two input channels at a time: lanes 0-5 the first's, 6-11 the
// second's, written as the 12 consecutive values they are in the transformed panel.
template <int M>
void weights(const float* g, std::int64_t inputs, float* u, std::int64_t positionStride) {
    for (std::int64_t k = 0; k < inputs; k += 2) {
        const float* kernel = g + k * 9 * 6;
        float* to = u + k * 6;
        const __mmask16 both = k + 1 < inputs ? 0x0fff : 0x003f;
        weightKernel<M, Vector>(
            [&](int ky, int kx) {
                const float* first = kernel + (ky * 3 + kx) * 6;
                const __m512 lower = _mm512_maskz_loadu_ps(0x003f, first);
                return both == 0x003f ? lower : _mm512_mask_loadu_ps(lower, 0x0fc0, first + 9 * 6 - 6);
            },
            [&](int p, __m512 x) { _mm512_mask_storeu_ps(to + p * positionStride, both, x); });
    }
}

// Lanes for permutex2var over two vectors (0-15 the first's, 16-31 the second's).
template <typename Index>
inline __m512i lanesOf(const Index& index) {
    alignas(64) std::int32_t lanes[16];
    for (int j = 0; j < 16; ++j) lanes[j] = index(j);
    return _mm512_load_si512(lanes);
}

// The first vector's lower (or upper) eight lanes, then the second's.
inline __m512 lowerHalves(__m512 x, __m512 y) {
    static const __m512i lanes = lanesOf([](int j) { return j < 8 ? j : 8 + j; });
    return _mm512_permutex2var_ps(x, lanes, y);
}
inline __m512 upperHalves(__m512 x, __m512 y) {
    static const __m512i lanes = lanesOf([](int j) { return j < 8 ? 8 + j : 16 + j; });
    return _mm512_permutex2var_ps(x, lanes, y);
}

// Sixteen runs of four at from[0..63] turned into four rows of sixteen, x[c][l] = from[4 * l + c]
// (the first `count` rows only, 2 or 4): each half of the runs into two rows' halves, then the
// halves joined.
inline void deinterleaveFour(const float* from, __m512* x, int count) {
    static const __m512i firstTwo = lanesOf([](int j) { return 4 * (j % 8) + j / 8; });
    static const __m512i lastTwo = lanesOf([](int j) { return 4 * (j % 8) + 2 + j / 8; });
    const __m512 o0 = _mm512_loadu_ps(from), o1 = _mm512_loadu_ps(from + 16);
    const __m512 o2 = _mm512_loadu_ps(from + 32), o3 = _mm512_loadu_ps(from + 48);
    const __m512 a = _mm512_permutex2var_ps(o0, firstTwo, o1), c = _mm512_permutex2var_ps(o2, firstTwo, o3);
    x[0] = lowerHalves(a, c);
    x[1] = upperHalves(a, c);
    if (count == 2) return;
    const __m512 b = _mm512_permutex2var_ps(o0, lastTwo, o1), d = _mm512_permutex2var_ps(o2, lastTwo, o3);
    x[2] = lowerHalves(b, d);
    x[3] = upperHalves(b, d);
}

// The opposite: four rows of sixteen, column c in x[c], turned into sixteen runs of four,
// run[q] = to[16 q .. 16 q + 15] holding to[4 * l + c] = x[c][l] for l in [4 q, 4 q + 4).
inline void interleaveFour(const __m512* x, __m512* run) {
    static const __m512i firstRuns = lanesOf([](int j) { return (j % 4 < 2 ? 0 : 16) + (j % 2) * 8 + j / 4; });
    static const __m512i nextRuns = lanesOf([](int j) { return (j % 4 < 2 ? 0 : 16) + (j % 2) * 8 + 4 + j / 4; });
    // Tiles 0-7 of columns 0 and 1, of 2 and 3; tiles 8-15 of the same.
    const __m512 a = lowerHalves(x[0], x[1]), b = lowerHalves(x[2], x[3]);
    const __m512 c = upperHalves(x[0], x[1]), d = upperHalves(x[2], x[3]);
    run[0] = _mm512_permutex2var_ps(a, firstRuns, b);
    run[1] = _mm512_permutex2var_ps(a, nextRuns, b);
    run[2] = _mm512_permutex2var_ps(c, firstRuns, d);
    run[3] = _mm512_permutex2var_ps(c, nextRuns, d);
}

}  // namespace

void transformInputs(int m, const float* d, float* v, std::int64_t positionStride) {
    m == 2 ? inputPatches<2, Vector>(d, v, positionStride) : inputPatches<4, Vector>(d, v, positionStride);
}

void transformWeights(int m, const float* g, std::int64_t inputCount, float* u, std::int64_t positionStride) {
    m == 2 ? weights<2>(g, inputCount, u, positionStride) : weights<4>(g, inputCount, u, positionStride);
}

void transformOutputs(int m, const float* sums, std::int64_t positionStride, float* y) {
    m == 2 ? outputTiles<2, Vector>(sums, positionStride, y) : outputTiles<4, Vector>(sums, positionStride, y);
}

void gatherPatchesOfFour(const float* from, std::int64_t width, float* d) {
    for (int r = 0; r < 6; ++r) {
        const float* row = from + r * width;
        float* lanes = d + r * 6 * 16;
        __m512 x[4], shifted[2];
        deinterleaveFour(row, x, 4);
        deinterleaveFour(row + 4, shifted, 2);  // columns 4 and 5: the next tile's 0 and 1
        for (int c = 0; c < 4; ++c) _mm512_storeu_ps(lanes + c * 16, x[c]);
        _mm512_storeu_ps(lanes + 4 * 16, shifted[0]);
        _mm512_storeu_ps(lanes + 5 * 16, shifted[1]);
    }
}

void writeTilesOfFour(const float* y, float shift, const float* addend, const float* perChannel, float* to, std::int64_t width) {
    const __m512 s = _mm512_set1_ps(shift);
    for (int r = 0; r < 4; ++r) {
        __m512 x[4], run[4];
        for (int c = 0; c < 4; ++c) x[c] = _mm512_add_ps(_mm512_loadu_ps(y + (r * 4 + c) * 16), s);
        interleaveFour(x, run);
        float* out = to + r * width;
        if (addend) {
            const float* plus = addend + r * width;
            for (int q = 0; q < 4; ++q) run[q] = _mm512_add_ps(run[q], _mm512_loadu_ps(plus + 16 * q));
        } else if (perChannel) {
            const __m512 value = _mm512_set1_ps(*perChannel);
            for (int q = 0; q < 4; ++q) run[q] = _mm512_add_ps(run[q], value);
        }
        for (int q = 0; q < 4; ++q) _mm512_storeu_ps(out + 16 * q, run[q]);
    }
}

}  // namespace StableDiffusion::runtime::packed::winograd::wide

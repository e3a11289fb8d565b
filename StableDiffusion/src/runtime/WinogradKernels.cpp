// Compiled with -mavx2 -mfma (see the library's CMakeLists.txt); entered only after
// packedProductKernelsRun(). No template or inline function of another header is used here (the
// formulas of WinogradFormulas.h are this file's own copy, in its anonymous namespace): the
// linker could keep this file's copy of it for callers that run on any CPU.

#include "WinogradKernels.h"

#include <immintrin.h>

#include <cstdint>

namespace StableDiffusion::runtime::packed::winograd {

namespace {

// Eight lanes of AVX2 for the formulas.
struct Vector {
    using V = __m256;
    static constexpr int lanes = 8;
    static V load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, V x) { _mm256_storeu_ps(p, x); }
    static V add(V x, V y) { return _mm256_add_ps(x, y); }
    static V sub(V x, V y) { return _mm256_sub_ps(x, y); }
    static V times(float s, V x) { return _mm256_mul_ps(_mm256_set1_ps(s), x); }
    static V fma(float s, V x, V y) { return _mm256_fmadd_ps(_mm256_set1_ps(s), x, y); }
};

#include "WinogradFormulas.h"

// A panel of 6 outputs' kernels, one input channel at a time: six lanes of eight.
template <int M>
void weights(const float* g, std::int64_t inputs, float* u, std::int64_t positionStride) {
    const __m256i six = _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, 0, 0);
    for (std::int64_t k = 0; k < inputs; ++k) {
        const float* kernel = g + k * 9 * 6;
        float* to = u + k * 6;
        weightKernel<M, Vector>([&](int ky, int kx) { return _mm256_loadu_ps(kernel + (ky * 3 + kx) * 6); },
                                [&](int p, __m256 x) { _mm256_maskstore_ps(to + p * positionStride, six, x); });
    }
}

// Four rows of eight values, column c in x[c], turned into eight runs of four at to[0..31]:
// to[4 * l + c] = x[c][l].
inline void interleaveFour(const __m256* x, float* to) {
    const __m256 t0 = _mm256_unpacklo_ps(x[0], x[1]), t1 = _mm256_unpackhi_ps(x[0], x[1]);
    const __m256 t2 = _mm256_unpacklo_ps(x[2], x[3]), t3 = _mm256_unpackhi_ps(x[2], x[3]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)), u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)), u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    _mm256_storeu_ps(to, _mm256_permute2f128_ps(u0, u1, 0x20));
    _mm256_storeu_ps(to + 8, _mm256_permute2f128_ps(u2, u3, 0x20));
    _mm256_storeu_ps(to + 16, _mm256_permute2f128_ps(u0, u1, 0x31));
    _mm256_storeu_ps(to + 24, _mm256_permute2f128_ps(u2, u3, 0x31));
}

// The opposite: eight runs of four at from[0..31] into four rows of eight, x[c][l] = from[4 * l + c].
inline void deinterleaveFour(const float* from, __m256* x) {
    const __m256 o0 = _mm256_loadu_ps(from), o1 = _mm256_loadu_ps(from + 8);
    const __m256 o2 = _mm256_loadu_ps(from + 16), o3 = _mm256_loadu_ps(from + 24);
    const __m256 u0 = _mm256_permute2f128_ps(o0, o2, 0x20), u1 = _mm256_permute2f128_ps(o0, o2, 0x31);
    const __m256 u2 = _mm256_permute2f128_ps(o1, o3, 0x20), u3 = _mm256_permute2f128_ps(o1, o3, 0x31);
    const __m256 t0 = _mm256_unpacklo_ps(u0, u1), t1 = _mm256_unpackhi_ps(u0, u1);
    const __m256 t2 = _mm256_unpacklo_ps(u2, u3), t3 = _mm256_unpackhi_ps(u2, u3);
    x[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    x[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    x[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    x[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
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
        for (int h = 0; h < 2; ++h) {
            __m256 x[4], shifted[4];
            deinterleaveFour(row + 32 * h, x);
            deinterleaveFour(row + 32 * h + 4, shifted);  // columns 4 and 5: the next tile's 0 and 1
            float* lanes = d + r * 6 * 16 + 8 * h;
            for (int c = 0; c < 4; ++c) _mm256_storeu_ps(lanes + c * 16, x[c]);
            _mm256_storeu_ps(lanes + 4 * 16, shifted[0]);
            _mm256_storeu_ps(lanes + 5 * 16, shifted[1]);
        }
    }
}

void writeTilesOfFour(const float* y, float shift, const float* addend, const float* perChannel, float* to, std::int64_t width) {
    const __m256 s = _mm256_set1_ps(shift);
    for (int r = 0; r < 4; ++r) {
        for (int h = 0; h < 2; ++h) {
            __m256 x[4];
            for (int c = 0; c < 4; ++c) x[c] = _mm256_add_ps(_mm256_loadu_ps(y + (r * 4 + c) * 16 + 8 * h), s);
            // The runs are put together apart and each value of the addend read before its place
            // is written: the addend may be the result's own storage (a band written in place).
            alignas(32) float runs[32];
            interleaveFour(x, runs);
            float* out = to + r * width + 32 * h;
            const float* plus = addend ? addend + r * width + 32 * h : nullptr;
            const __m256 value = perChannel ? _mm256_set1_ps(*perChannel) : _mm256_setzero_ps();
            for (int k = 0; k < 32; k += 8) {
                __m256 v = _mm256_load_ps(runs + k);
                if (plus) v = _mm256_add_ps(v, _mm256_loadu_ps(plus + k));
                else if (perChannel) v = _mm256_add_ps(v, value);
                _mm256_storeu_ps(out + k, v);
            }
        }
    }
}

}  // namespace StableDiffusion::runtime::packed::winograd

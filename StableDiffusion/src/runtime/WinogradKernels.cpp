// Compiled with -mavx2 -mfma (see the library's CMakeLists.txt); entered only after
// packedKernelsCanRun(). No template or inline function of another header is used here: the
// linker could keep this file's copy of it for callers that run on any CPU.
//
// F(m x m, 3 x 3) as Lavin and Gray wrote it: Y = A^T [(G g G^T) . (B^T d B)] A, with the points
// 0, 1, -1 and infinity for m = 2 and 0, 1, -1, 2, -2 and infinity for m = 4.

#include "WinogradKernels.h"

#include <immintrin.h>

namespace StableDiffusion::runtime::packed::winograd {

namespace {

inline __m256 times(float s, __m256 x) { return _mm256_mul_ps(_mm256_set1_ps(s), x); }
inline __m256 fma(float s, __m256 x, __m256 y) { return _mm256_fmadd_ps(_mm256_set1_ps(s), x, y); }

// B^T d along one axis: a values in, a out.
template <int M>
inline void inputAxis(const __m256* d, __m256* v) {
    if constexpr (M == 2) {
        v[0] = _mm256_sub_ps(d[0], d[2]);
        v[1] = _mm256_add_ps(d[1], d[2]);
        v[2] = _mm256_sub_ps(d[2], d[1]);
        v[3] = _mm256_sub_ps(d[1], d[3]);
    } else {
        const __m256 d4MinusD2 = _mm256_sub_ps(d[4], d[2]);
        v[0] = fma(4.0f, d[0], fma(-5.0f, d[2], d[4]));
        v[1] = fma(-4.0f, _mm256_add_ps(d[1], d[2]), _mm256_add_ps(d[3], d[4]));
        v[2] = fma(4.0f, _mm256_sub_ps(d[1], d[2]), _mm256_sub_ps(d[4], d[3]));
        v[3] = fma(2.0f, _mm256_sub_ps(d[3], d[1]), d4MinusD2);
        v[4] = fma(2.0f, _mm256_sub_ps(d[1], d[3]), d4MinusD2);
        v[5] = fma(4.0f, d[1], fma(-5.0f, d[3], d[5]));
    }
}

// G g along one axis: 3 values in, a out.
template <int M>
inline void weightAxis(const __m256* g, __m256* u) {
    if constexpr (M == 2) {
        const __m256 outer = _mm256_add_ps(g[0], g[2]);
        u[0] = g[0];
        u[1] = times(0.5f, _mm256_add_ps(outer, g[1]));
        u[2] = times(0.5f, _mm256_sub_ps(outer, g[1]));
        u[3] = g[2];
    } else {
        const __m256 outer = _mm256_add_ps(g[0], g[2]);
        const __m256 even = fma(1.0f / 24.0f, g[0], times(1.0f / 6.0f, g[2]));
        u[0] = times(0.25f, g[0]);
        u[1] = times(-1.0f / 6.0f, _mm256_add_ps(outer, g[1]));
        u[2] = times(-1.0f / 6.0f, _mm256_sub_ps(outer, g[1]));
        u[3] = fma(1.0f / 12.0f, g[1], even);
        u[4] = fma(-1.0f / 12.0f, g[1], even);
        u[5] = g[2];
    }
}

// A^T s along one axis: a values in, m out.
template <int M>
inline void outputAxis(const __m256* s, __m256* y) {
    if constexpr (M == 2) {
        const __m256 middle = _mm256_add_ps(s[1], s[2]);
        y[0] = _mm256_add_ps(s[0], middle);
        y[1] = _mm256_sub_ps(_mm256_sub_ps(s[1], s[2]), s[3]);
    } else {
        const __m256 sum12 = _mm256_add_ps(s[1], s[2]), difference12 = _mm256_sub_ps(s[1], s[2]);
        const __m256 sum34 = _mm256_add_ps(s[3], s[4]), difference34 = _mm256_sub_ps(s[3], s[4]);
        y[0] = _mm256_add_ps(_mm256_add_ps(s[0], sum12), sum34);
        y[1] = fma(2.0f, difference34, difference12);
        y[2] = fma(4.0f, sum34, sum12);
        y[3] = _mm256_add_ps(fma(8.0f, difference34, difference12), s[5]);
    }
}

template <int M>
void inputs(const float* d, float* v, std::int64_t positionStride) {
    constexpr int a = M + 2;
    for (int half = 0; half < 16; half += 8) {
        __m256 rows[a][a];
        for (int c = 0; c < a; ++c) {
            __m256 column[a], transformed[a];
            for (int r = 0; r < a; ++r) column[r] = _mm256_loadu_ps(d + (r * a + c) * 16 + half);
            inputAxis<M>(column, transformed);
            for (int i = 0; i < a; ++i) rows[i][c] = transformed[i];
        }
        for (int i = 0; i < a; ++i) {
            __m256 transformed[a];
            inputAxis<M>(rows[i], transformed);
            for (int j = 0; j < a; ++j) _mm256_storeu_ps(v + (i * a + j) * positionStride + half, transformed[j]);
        }
    }
}

template <int M>
void weights(const float* g, std::int64_t inputs, float* u, std::int64_t positionStride) {
    constexpr int a = M + 2;
    const __m256i six = _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, 0, 0);
    for (std::int64_t k = 0; k < inputs; ++k) {
        const float* kernel = g + k * 9 * 6;
        __m256 rows[a][3];
        for (int kx = 0; kx < 3; ++kx) {
            __m256 column[3], transformed[a];
            for (int ky = 0; ky < 3; ++ky) column[ky] = _mm256_loadu_ps(kernel + (ky * 3 + kx) * 6);
            weightAxis<M>(column, transformed);
            for (int i = 0; i < a; ++i) rows[i][kx] = transformed[i];
        }
        for (int i = 0; i < a; ++i) {
            __m256 transformed[a];
            weightAxis<M>(rows[i], transformed);
            for (int j = 0; j < a; ++j) _mm256_maskstore_ps(u + (i * a + j) * positionStride + k * 6, six, transformed[j]);
        }
    }
}

template <int M>
void outputs(const float* sums, std::int64_t positionStride, float* y) {
    constexpr int a = M + 2;
    for (int half = 0; half < 16; half += 8) {
        __m256 rows[M][a];
        for (int c = 0; c < a; ++c) {
            __m256 column[a], transformed[M];
            for (int r = 0; r < a; ++r) column[r] = _mm256_loadu_ps(sums + (r * a + c) * positionStride + half);
            outputAxis<M>(column, transformed);
            for (int i = 0; i < M; ++i) rows[i][c] = transformed[i];
        }
        for (int i = 0; i < M; ++i) {
            __m256 transformed[M];
            outputAxis<M>(rows[i], transformed);
            for (int j = 0; j < M; ++j) _mm256_storeu_ps(y + (i * M + j) * 16 + half, transformed[j]);
        }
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
    m == 2 ? inputs<2>(d, v, positionStride) : inputs<4>(d, v, positionStride);
}

void transformWeights(int m, const float* g, std::int64_t inputCount, float* u, std::int64_t positionStride) {
    m == 2 ? weights<2>(g, inputCount, u, positionStride) : weights<4>(g, inputCount, u, positionStride);
}

void transformOutputs(int m, const float* sums, std::int64_t positionStride, float* y) {
    m == 2 ? outputs<2>(sums, positionStride, y) : outputs<4>(sums, positionStride, y);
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
            float* out = to + r * width + 32 * h;
            interleaveFour(x, out);
            if (addend) {
                const float* plus = addend + r * width + 32 * h;
                for (int k = 0; k < 32; k += 8) _mm256_storeu_ps(out + k, _mm256_add_ps(_mm256_loadu_ps(out + k), _mm256_loadu_ps(plus + k)));
            } else if (perChannel) {
                const __m256 v = _mm256_set1_ps(*perChannel);
                for (int k = 0; k < 32; k += 8) _mm256_storeu_ps(out + k, _mm256_add_ps(_mm256_loadu_ps(out + k), v));
            }
        }
    }
}

}  // namespace StableDiffusion::runtime::packed::winograd

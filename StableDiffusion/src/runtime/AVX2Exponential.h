#pragma once

// The one vector exponential of the runtime's AVX2 kernels (softmax, GELU), for files compiled
// for AVX2 and FMA only. Its function has internal linkage, so no caller built for any CPU can be
// handed this copy by the linker.

#include <immintrin.h>

namespace StableDiffusion::runtime::avx2math {

// e^x = 2^n e^r with n = round(x log2 e) and r = x - n ln 2 (ln 2 in two parts, so that r keeps
// its precision), e^r by the Cephes single-precision polynomial, 2^n written into the exponent.
// x is held to [-87.34, 88] first, so that 2^n stays a normal number (e^88 at the top, no
// infinity); below -87.34 the result is 0 (e^x is under the smallest normal float there), -inf
// included. The clamps keep a NaN (max and min return their second operand for one), and a NaN
// fails the underflow test, so it comes out NaN.
static inline __m256 exponential(__m256 x) {
    const __m256 lowest = _mm256_set1_ps(-87.336544f);
    const __m256 underflow = _mm256_cmp_ps(x, lowest, _CMP_LT_OQ);
    x = _mm256_min_ps(_mm256_set1_ps(88.0f), _mm256_max_ps(lowest, x));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    const __m256i exponent = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_andnot_ps(underflow, _mm256_mul_ps(p, _mm256_castsi256_ps(exponent)));
}

}  // namespace StableDiffusion::runtime::avx2math

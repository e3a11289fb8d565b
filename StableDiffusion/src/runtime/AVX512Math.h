#pragma once

// Vector mathematics shared by the AVX-512 kernels (included by their sources only, which
// compile these with the kernels' target).

#if defined(__x86_64__)

#include <immintrin.h>

#define SD_AVX512_BF16 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512bf16,fma")))

namespace StableDiffusion::runtime::vector {

// e^x for x up to about 88 (a softmax gives it x <= 0, the row's largest value subtracted; the
// GELU's erfc values near 0 and below), within about one unit in the last place: x = n ln 2 + r
// with |r| <= ln 2 / 2, e^r by a polynomial (the Cephes single-precision coefficients), and 2^n
// applied exactly by scalef, which also underflows gradually. Below -104 the result is 0 in single
// precision. A NaN stays NaN (max returns its second operand when either is NaN).
SD_AVX512_BF16 inline __m512 exponential(__m512 x) {
    x = _mm512_max_ps(_mm512_set1_ps(-104.0f), x);
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    return _mm512_scalef_ps(p, n);
}

// 2^x for x up to 127, within 7.5e-5 of it relatively: for values rounded to bfloat16 next, whose
// own rounding is up to 2^-9 (the attention's weights). x = n + f with n = floor(x) and f in
// [0, 1], taken by one reduction; 2^f by the polynomial of degree 3 with the least largest relative
// error there; and 2^n applied exactly by scalef, which floors x itself and underflows gradually,
// so that no clamp is needed: any x below -150, -infinity included, gives 0. A NaN stays NaN.
SD_AVX512_BF16 inline __m512 exponential2(__m512 x) {
    const __m512 f = _mm512_reduce_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    __m512 p = _mm512_set1_ps(7.8024521470e-2f);
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(2.2606715560e-1f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(6.9583356380e-1f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(9.9992519617e-1f));
    return _mm512_scalef_ps(p, x);
}

}  // namespace StableDiffusion::runtime::vector

#endif

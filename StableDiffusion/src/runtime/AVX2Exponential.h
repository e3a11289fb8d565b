#pragma once

// The one vector exponential of the runtime's AVX2 kernels (softmax, GELU), for files compiled
// for AVX2 and FMA only: ExponentialFormula.h on 8 lanes. Its functions have internal linkage, so
// no caller built for any CPU can be handed this copy by the linker.

#include <immintrin.h>

namespace StableDiffusion::runtime::avx2math {

namespace {

// Eight lanes of AVX2 for the formula; 2^n written into a float's exponent.
struct EightLanes {
    using V = __m256;
    using Mask = __m256;
    static V set1(float x) { return _mm256_set1_ps(x); }
    static V max(V x, V y) { return _mm256_max_ps(x, y); }
    static V min(V x, V y) { return _mm256_min_ps(x, y); }
    static V add(V x, V y) { return _mm256_add_ps(x, y); }
    static V mul(V x, V y) { return _mm256_mul_ps(x, y); }
    static V fmadd(V x, V y, V z) { return _mm256_fmadd_ps(x, y, z); }
    static V fnmadd(V x, V y, V z) { return _mm256_fnmadd_ps(x, y, z); }
    static V roundNearest(V x) { return _mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
    static Mask below(V x, V y) { return _mm256_cmp_ps(x, y, _CMP_LT_OQ); }
    static V powerOfTwoTimes(V p, V n) {
        return _mm256_mul_ps(p, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23)));
    }
    static V zeroWhere(Mask m, V x) { return _mm256_andnot_ps(m, x); }
};

#include "ExponentialFormula.h"

inline __m256 exponential(__m256 x) { return exponentialOf<EightLanes>(x); }

}  // namespace

}  // namespace StableDiffusion::runtime::avx2math

// Compiled with -mavx512f -mfma; entered only where wideProductKernelsRun(). Nothing here may come
// from a header with inline functions other sources also instantiate (the standard library's
// included): the linker could keep this file's AVX-512 copy of one for every caller.
//
// The float32 attention of Float32AttentionKernels.cpp in 16-lane vectors: the same kernel
// (Float32AttentionSteps.h), each row in its own lane, so every score, weight and sum is made by
// the same operations in the same order and the results are the same bits. What changes is how
// much is made at once: 32 registers hold tiles of 2 row vectors (32 rows) by 12 keys or 12
// channels.

#include "Float32AttentionKernels.h"
#include "Float32AttentionScratch.h"

#include <immintrin.h>

// GCC 12's intrinsics start some results from a deliberately undefined vector, which its flow
// analysis reports.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace StableDiffusion::runtime::avx512 {

using namespace attentionkernels;

namespace {

constexpr std::int64_t lanes = 16;

// Lanes [0, valid) of 16.
inline __mmask16 firstLanes(std::int64_t valid) {
    if (valid >= lanes) return 0xFFFF;
    if (valid <= 0) return 0;
    return static_cast<__mmask16>((1u << valid) - 1u);
}

// Sixteen lanes of AVX-512F: the exponential's 2^n applied by scalef, which rounds p 2^n once as
// the 8-lane multiplication by 2^n does.
struct Vector {
    using V = __m512;
    using Mask = __mmask16;
    static constexpr std::int64_t lanes = 16;
    static constexpr int rowVectors = 2, tileKeys = 12, tileChannels = 12;
    static V zero() { return _mm512_setzero_ps(); }
    static V set1(float x) { return _mm512_set1_ps(x); }
    static V broadcast(const float* p) { return _mm512_set1_ps(*p); }
    static V load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, V x) { _mm512_storeu_ps(p, x); }
    static V min(V x, V y) { return _mm512_min_ps(x, y); }
    static V max(V x, V y) { return _mm512_max_ps(x, y); }
    static V add(V x, V y) { return _mm512_add_ps(x, y); }
    static V sub(V x, V y) { return _mm512_sub_ps(x, y); }
    static V mul(V x, V y) { return _mm512_mul_ps(x, y); }
    static V div(V x, V y) { return _mm512_div_ps(x, y); }
    static V fmadd(V x, V y, V z) { return _mm512_fmadd_ps(x, y, z); }
    static V fnmadd(V x, V y, V z) { return _mm512_fnmadd_ps(x, y, z); }
    static V roundNearest(V x) { return _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
    static Mask below(V x, V y) { return _mm512_cmp_ps_mask(x, y, _CMP_LT_OQ); }
    static V powerOfTwoTimes(V p, V n) { return _mm512_scalef_ps(p, n); }
    static V zeroWhere(Mask m, V x) { return _mm512_maskz_mov_ps(static_cast<Mask>(~m), x); }
    static V exponential(V x);
};

#include "ExponentialFormula.h"

inline Vector::V Vector::exponential(V x) { return exponentialOf<Vector>(x); }

#include "Float32AttentionSteps.h"

}  // namespace

void attendRows(const AttentionBlockShape& s, const AttentionRows& rows, float* scratch) {
    attendRowsIn<Vector>(s, rows, scratch);
}

void exponentials(const float* x, float* y, std::int64_t count) {
    for (std::int64_t i = 0; i < count; i += lanes) {
        const __mmask16 valid = firstLanes(count - i);
        _mm512_mask_storeu_ps(y + i, valid, Vector::exponential(_mm512_maskz_loadu_ps(valid, x + i)));
    }
}

}  // namespace StableDiffusion::runtime::avx512

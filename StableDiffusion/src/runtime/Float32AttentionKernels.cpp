// Compiled with -mavx2 -mfma. Nothing here may come from a header with inline functions other
// sources also instantiate (the standard library's included): the linker could keep this file's
// AVX2 copy of one for every caller.

#include "AVX2Exponential.h"
#include "Float32AttentionKernels.h"
#include "Float32AttentionScratch.h"

#include <immintrin.h>

namespace StableDiffusion::runtime::avx2 {

using namespace attentionkernels;

namespace {

constexpr std::int64_t lanes = 8;

// Eight lanes of AVX2, in 16 registers: tiles of 2 row vectors by 6 keys or 6 channels (12 sums).
struct Vector {
    using V = __m256;
    static constexpr std::int64_t lanes = 8;
    static constexpr int rowVectors = 2, tileKeys = 6, tileChannels = 6;
    static V zero() { return _mm256_setzero_ps(); }
    static V set1(float x) { return _mm256_set1_ps(x); }
    static V broadcast(const float* p) { return _mm256_broadcast_ss(p); }
    static V load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, V x) { _mm256_storeu_ps(p, x); }
    static V add(V x, V y) { return _mm256_add_ps(x, y); }
    static V sub(V x, V y) { return _mm256_sub_ps(x, y); }
    static V mul(V x, V y) { return _mm256_mul_ps(x, y); }
    static V div(V x, V y) { return _mm256_div_ps(x, y); }
    static V fmadd(V x, V y, V z) { return _mm256_fmadd_ps(x, y, z); }
    static V max(V x, V y) { return _mm256_max_ps(x, y); }
    static V exponential(V x) { return avx2math::exponential(x); }
};

#include "Float32AttentionSteps.h"

// Lanes [0, valid) of a vector of 8 set.
inline __m256i firstLanes(std::int64_t valid) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(valid)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

}  // namespace

void attendRows(const AttentionBlockShape& s, const AttentionRows& rows, float* scratch) {
    attendRowsIn<Vector>(s, rows, scratch);
}

void exponentials(const float* x, float* y, std::int64_t count) {
    std::int64_t i = 0;
    for (; i + lanes <= count; i += lanes) _mm256_storeu_ps(y + i, Vector::exponential(_mm256_loadu_ps(x + i)));
    if (i < count) {
        // The last few through the same vector formula, the missing lanes read as zeros.
        const __m256i valid = firstLanes(count - i);
        _mm256_maskstore_ps(y + i, valid, Vector::exponential(_mm256_maskload_ps(x + i, valid)));
    }
}

}  // namespace StableDiffusion::runtime::avx2

namespace StableDiffusion::runtime::attentionkernels {

std::int64_t attentionScratchFloats(const AttentionBlockShape& shape) { return Scratch(shape, nullptr).floats; }

}  // namespace StableDiffusion::runtime::attentionkernels

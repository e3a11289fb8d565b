// Compiled with -mavx2 -mfma. Nothing here may come from a header with inline functions other
// sources also instantiate (the standard library's included): the linker could keep this file's
// AVX2 copy of one for every caller.

#include "AVX2Exponential.h"
#include "Float32NormKernels.h"

#include <immintrin.h>

namespace StableDiffusion::runtime::avx2 {

namespace {

// Lanes [0, valid) of a vector of 8 set.
inline __m256i firstLanes(std::int64_t valid) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(valid)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// The sum of eight lanes, always in the same order.
inline float laneSum(__m256 v) {
    __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    x = _mm_add_ps(x, _mm_movehl_ps(x, x));
    x = _mm_add_ss(x, _mm_shuffle_ps(x, x, 1));
    return _mm_cvtss_f32(x);
}

inline __m256 siluOf(__m256 v) {
    return _mm256_div_ps(v, _mm256_add_ps(_mm256_set1_ps(1.0f), avx2math::exponential(_mm256_sub_ps(_mm256_setzero_ps(), v))));
}

}  // namespace

void groupNormSiLUGroup(const float* in, float* out, std::int64_t channels, std::int64_t positions, const float* weight,
                        const float* bias, float eps, bool silu) {
    if (channels <= 0 || positions <= 0) return;
    const std::int64_t whole = positions / 8 * 8;
    const __m256i tail = firstLanes(positions - whole);
    const double count = static_cast<double>(channels * positions);
    double sum = 0;
    for (std::int64_t c = 0; c < channels; ++c) {
        const float* x = in + c * positions;
        __m256 lanes = _mm256_setzero_ps();
        for (std::int64_t i = 0; i < whole; i += 8) lanes = _mm256_add_ps(lanes, _mm256_loadu_ps(x + i));
        if (whole < positions) lanes = _mm256_add_ps(lanes, _mm256_maskload_ps(x + whole, tail));
        sum += laneSum(lanes);
    }
    const double mean = sum / count;
    const __m256 meanVector = _mm256_set1_ps(static_cast<float>(mean));
    double squares = 0;
    for (std::int64_t c = 0; c < channels; ++c) {
        const float* x = in + c * positions;
        __m256 lanes = _mm256_setzero_ps();
        for (std::int64_t i = 0; i < whole; i += 8) {
            const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + i), meanVector);
            lanes = _mm256_fmadd_ps(d, d, lanes);
        }
        if (whole < positions) {
            // The lanes past the end read as zero: their differences are masked away too.
            const __m256 d = _mm256_and_ps(_mm256_castsi256_ps(tail), _mm256_sub_ps(_mm256_maskload_ps(x + whole, tail), meanVector));
            lanes = _mm256_fmadd_ps(d, d, lanes);
        }
        squares += laneSum(lanes);
    }
    const double inverse = 1.0 / __builtin_sqrt(squares / count + eps);
    for (std::int64_t c = 0; c < channels; ++c) {
        // y = (x - mean) * (w / sd) + b, the difference first (exact where x is near the mean, as
        // a large common offset leaves it); then y / (1 + e^-y).
        const __m256 scale = _mm256_set1_ps(static_cast<float>(inverse * (weight ? weight[c] : 1.0f)));
        const __m256 shift = _mm256_set1_ps(bias ? bias[c] : 0.0f);
        const float* x = in + c * positions;
        float* y = out + c * positions;
        auto finished = [&](__m256 v) {
            v = _mm256_fmadd_ps(_mm256_sub_ps(v, meanVector), scale, shift);
            return silu ? siluOf(v) : v;
        };
        for (std::int64_t i = 0; i < whole; i += 8) _mm256_storeu_ps(y + i, finished(_mm256_loadu_ps(x + i)));
        if (whole < positions) _mm256_maskstore_ps(y + whole, tail, finished(_mm256_maskload_ps(x + whole, tail)));
    }
}

void scaleShiftSiLU(const float* in, float* out, std::int64_t count, float scale, float shift) {
    if (count <= 0) return;
    const std::int64_t whole = count / 8 * 8;
    const __m256 a = _mm256_set1_ps(scale), b = _mm256_set1_ps(shift);
    for (std::int64_t i = 0; i < whole; i += 8) _mm256_storeu_ps(out + i, siluOf(_mm256_fmadd_ps(_mm256_loadu_ps(in + i), a, b)));
    if (whole < count) {
        const __m256i tail = firstLanes(count - whole);
        _mm256_maskstore_ps(out + whole, tail, siluOf(_mm256_fmadd_ps(_mm256_maskload_ps(in + whole, tail), a, b)));
    }
}

}  // namespace StableDiffusion::runtime::avx2

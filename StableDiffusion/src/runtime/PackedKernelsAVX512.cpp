// Compiled with -mavx512f -mfma -mf16c (see the library's CMakeLists.txt); entered only after
// wideProductKernelsRun(). No template or inline function of another header is used here: the
// linker could keep this file's copy of it for callers that run on any CPU.
//
// The same products as PackedKernels.cpp with 16-lane vectors: a micro-tile of two adjacent
// panels, 6 rows by 32 columns in 12 accumulators. Each value is still one chain of fused
// multiply-adds over the depth in the same order, started from the same value and finished by
// the same two additions, so every result is the same bits as the 8-lane kernels'.

#include "PackedKernels.h"

#include <immintrin.h>

namespace StableDiffusion::runtime::packed {

namespace {

// The micro-tile pair's loop over depth, step k's 16 values of the first panel read at stepB(k),
// those of the second `second` floats further; `finish` (or null) applied to the sums before
// they are stored.
template <typename StepB>
inline __attribute__((always_inline)) void tilePair(std::int64_t depth, const float* a, const StepB& stepB, std::int64_t second,
                                                    float* c, std::int64_t ldc, bool accumulate, const TileFinish* finish) {
    __m512 lo[tileRows], hi[tileRows];
    if (accumulate) {
#pragma GCC unroll 6
        for (int r = 0; r < tileRows; ++r) lo[r] = _mm512_loadu_ps(c + r * ldc), hi[r] = _mm512_loadu_ps(c + r * ldc + 16);
    } else {
#pragma GCC unroll 6
        for (int r = 0; r < tileRows; ++r) lo[r] = hi[r] = _mm512_setzero_ps();
    }
#pragma GCC unroll 4
    for (std::int64_t k = 0; k < depth; ++k) {
        const float* b = stepB(k);
        const __m512 b0 = _mm512_loadu_ps(b), b1 = _mm512_loadu_ps(b + second);
#pragma GCC unroll 6
        for (int r = 0; r < tileRows; ++r) {
            const __m512 x = _mm512_set1_ps(a[r]);
            lo[r] = _mm512_fmadd_ps(x, b0, lo[r]), hi[r] = _mm512_fmadd_ps(x, b1, hi[r]);
        }
        a += tileRows;
    }
    if (finish) {
#pragma GCC unroll 6
        for (int r = 0; r < tileRows; ++r) {
            const __m512 shift = _mm512_set1_ps(finish->shift[r]);
            lo[r] = _mm512_add_ps(lo[r], shift), hi[r] = _mm512_add_ps(hi[r], shift);
            if (!finish->add) continue;
            const float* v = finish->add + r * finish->addRowStride;
            if (finish->addPerRow) {
                const __m512 value = _mm512_set1_ps(*v);
                lo[r] = _mm512_add_ps(lo[r], value), hi[r] = _mm512_add_ps(hi[r], value);
            } else {
                lo[r] = _mm512_add_ps(lo[r], _mm512_loadu_ps(v)), hi[r] = _mm512_add_ps(hi[r], _mm512_loadu_ps(v + 16));
            }
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < tileRows; ++r) _mm512_storeu_ps(c + r * ldc, lo[r]), _mm512_storeu_ps(c + r * ldc + 16, hi[r]);
}

}  // namespace

void multiplyTilePair(std::int64_t depth, const float* a, const float* b, std::int64_t second, float* c, std::int64_t ldc,
                      bool accumulate) {
    tilePair(depth, a, [b](std::int64_t k) { return b + k * tileColumns; }, second, c, ldc, accumulate, nullptr);
}

void multiplyTilePairFinished(std::int64_t depth, const float* a, const float* b, std::int64_t second, float* c, std::int64_t ldc,
                              bool accumulate, const TileFinish* finish) {
    tilePair(depth, a, [b](std::int64_t k) { return b + k * tileColumns; }, second, c, ldc, accumulate, finish);
}

// GCC 12's conversion intrinsics start their results from a deliberately undefined vector, which
// its flow analysis reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void widenSixteen(const std::uint16_t* from, bool bfloat16, float* to, std::int64_t count) {
    std::int64_t i = 0;
    if (bfloat16) {
        for (; i + 16 <= count; i += 16) {
            const __m512i words = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i)));
            _mm512_storeu_ps(to + i, _mm512_castsi512_ps(_mm512_slli_epi32(words, 16)));
        }
    } else {
        for (; i + 16 <= count; i += 16) {
            _mm512_storeu_ps(to + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i))));
        }
    }
    if (i < count) widen(from + i, bfloat16, to + i, count - i);
}
#pragma GCC diagnostic pop

void multiplyTilePairAt(std::int64_t depth, const float* a, const float* origin, const std::int64_t* offsets, std::int64_t second,
                        float* c, std::int64_t ldc, bool accumulate) {
    tilePair(depth, a, [origin, offsets](std::int64_t k) { return origin + offsets[k]; }, second, c, ldc, accumulate, nullptr);
}

}  // namespace StableDiffusion::runtime::packed

// Compiled with -mavx2 -mfma -mf16c (see the library's CMakeLists.txt); entered only after
// packedProductKernelsRun(). No template or inline function of another header is used here: the
// linker could keep this file's copy of it for callers that run on any CPU.

#include "AVX2Exponential.h"
#include "PackedKernels.h"

#include <immintrin.h>

#include <cstring>

namespace StableDiffusion::runtime::packed {

namespace {

// The micro-tile's loop over depth, step k's 16 values read at stepB(k); `finish` (or null)
// applied to the sums before they are stored.
template <typename StepB>
inline __attribute__((always_inline)) void tile(std::int64_t depth, const float* a, const StepB& stepB, float* c, std::int64_t ldc,
                                                bool accumulate, const TileFinish* finish) {
    // Twelve accumulators, two vectors for each of six rows. With b0, b1 and the broadcast x they
    // make 15 live vectors, which fits the 16 YMM registers of AVX2, so a seventh row would force
    // spills inside the loop.
    __m256 c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51;
    // Only this branch reads c. Without `accumulate` the old contents are ignored, so the first
    // depth block may be given uninitialised scratch or result memory.
    if (accumulate) {
        c00 = _mm256_loadu_ps(c + 0 * ldc), c01 = _mm256_loadu_ps(c + 0 * ldc + 8);
        c10 = _mm256_loadu_ps(c + 1 * ldc), c11 = _mm256_loadu_ps(c + 1 * ldc + 8);
        c20 = _mm256_loadu_ps(c + 2 * ldc), c21 = _mm256_loadu_ps(c + 2 * ldc + 8);
        c30 = _mm256_loadu_ps(c + 3 * ldc), c31 = _mm256_loadu_ps(c + 3 * ldc + 8);
        c40 = _mm256_loadu_ps(c + 4 * ldc), c41 = _mm256_loadu_ps(c + 4 * ldc + 8);
        c50 = _mm256_loadu_ps(c + 5 * ldc), c51 = _mm256_loadu_ps(c + 5 * ldc + 8);
    } else {
        c00 = c01 = c10 = c11 = c20 = c21 = c30 = c31 = c40 = c41 = c50 = c51 = _mm256_setzero_ps();
    }
#pragma GCC unroll 4
    // With depth 0 the loop is skipped and the starting values, loaded or zero, go straight to the
    // finish and the store.
    for (std::int64_t k = 0; k < depth; ++k) {
        const float* b = stepB(k);
        const __m256 b0 = _mm256_loadu_ps(b), b1 = _mm256_loadu_ps(b + 8);
        __m256 x = _mm256_broadcast_ss(a + 0);
        c00 = _mm256_fmadd_ps(x, b0, c00), c01 = _mm256_fmadd_ps(x, b1, c01);
        x = _mm256_broadcast_ss(a + 1);
        c10 = _mm256_fmadd_ps(x, b0, c10), c11 = _mm256_fmadd_ps(x, b1, c11);
        x = _mm256_broadcast_ss(a + 2);
        c20 = _mm256_fmadd_ps(x, b0, c20), c21 = _mm256_fmadd_ps(x, b1, c21);
        x = _mm256_broadcast_ss(a + 3);
        c30 = _mm256_fmadd_ps(x, b0, c30), c31 = _mm256_fmadd_ps(x, b1, c31);
        x = _mm256_broadcast_ss(a + 4);
        c40 = _mm256_fmadd_ps(x, b0, c40), c41 = _mm256_fmadd_ps(x, b1, c41);
        x = _mm256_broadcast_ss(a + 5);
        c50 = _mm256_fmadd_ps(x, b0, c50), c51 = _mm256_fmadd_ps(x, b1, c51);
        // Panels of A hold exactly six values for each step, so a group with fewer rows has to be
        // padded before it gets here.
        a += tileRows;
    }
    // This runs once per call, not once per product. A caller that cuts the depth into blocks must
    // pass `finish` with the last block only, as convolveOn does, or shift and addend would be
    // added again for each block.
    if (finish) {
        const auto finishRow = [finish](int r, __m256& lo, __m256& hi) {
            // All six shifts are read whether or not there is a bias, which is why convolveOn
            // passes six zeros instead of null.
            const __m256 shift = _mm256_set1_ps(finish->shift[r]);
            // Shift first, addend second: float addition is not associative, and the scalar loop
            // that finishes edge tiles in convolveOn uses the same order, so edge and inner pixels
            // are rounded alike.
            lo = _mm256_add_ps(lo, shift), hi = _mm256_add_ps(hi, shift);
            if (!finish->add) return;
            const float* v = finish->add + r * finish->addRowStride;
            if (finish->addPerRow) {
                lo = _mm256_add_ps(lo, _mm256_set1_ps(*v)), hi = _mm256_add_ps(hi, _mm256_set1_ps(*v));
            } else {
                lo = _mm256_add_ps(lo, _mm256_loadu_ps(v)), hi = _mm256_add_ps(hi, _mm256_loadu_ps(v + 8));
            }
        };
        finishRow(0, c00, c01), finishRow(1, c10, c11), finishRow(2, c20, c21);
        finishRow(3, c30, c31), finishRow(4, c40, c41), finishRow(5, c50, c51);
    }
    // The full 6 x 16 block is written every time. Tiles that hang over the edge of the outputs
    // therefore have to go to scratch memory and be copied from there.
    _mm256_storeu_ps(c + 0 * ldc, c00), _mm256_storeu_ps(c + 0 * ldc + 8, c01);
    _mm256_storeu_ps(c + 1 * ldc, c10), _mm256_storeu_ps(c + 1 * ldc + 8, c11);
    _mm256_storeu_ps(c + 2 * ldc, c20), _mm256_storeu_ps(c + 2 * ldc + 8, c21);
    _mm256_storeu_ps(c + 3 * ldc, c30), _mm256_storeu_ps(c + 3 * ldc + 8, c31);
    _mm256_storeu_ps(c + 4 * ldc, c40), _mm256_storeu_ps(c + 4 * ldc + 8, c41);
    _mm256_storeu_ps(c + 5 * ldc, c50), _mm256_storeu_ps(c + 5 * ldc + 8, c51);
}

// Eight rows of eight floats turned into eight columns: r[i][j] becomes r[j][i].
inline void transposeEight(__m256* r) {
    // Unpacking interleaves neighbouring rows within each 128-bit half: t0 holds r0[0] r1[0] r0[1]
    // r1[1], then r0[4] r1[4] r0[5] r1[5].
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    // Pairs are joined into groups of four rows: s0 holds column 0 of rows 0 to 3 in its low half
    // and column 4 in its high half, s4 the same for rows 4 to 7.
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)), s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)), s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0)), s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0)), s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    // 0x20 joins the two low halves, giving columns 0 to 3; 0x31 joins the high halves, giving
    // columns 4 to 7. All inputs are in s by now, so overwriting r is harmless.
    r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
    r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
    r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
    r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
    r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
    r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
    r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

}  // namespace

void multiplyTile(std::int64_t depth, const float* a, const float* b, float* c, std::int64_t ldc, bool accumulate) {
    tile(depth, a, [b](std::int64_t k) { return b + k * tileColumns; }, c, ldc, accumulate, nullptr);
}

void multiplyTileFinished(std::int64_t depth, const float* a, const float* b, float* c, std::int64_t ldc, bool accumulate,
                          const TileFinish* finish) {
    tile(depth, a, [b](std::int64_t k) { return b + k * tileColumns; }, c, ldc, accumulate, finish);
}

// One offset table serves many tiles, since only `origin` moves between them. For a 3 x 3 kernel
// over rows 18 floats wide, step 4 (kernel row 1, column 1) has offset 1 * 18 + 1 = 19.
void multiplyTileAt(std::int64_t depth, const float* a, const float* origin, const std::int64_t* offsets, float* c, std::int64_t ldc,
                    bool accumulate) {
    tile(depth, a, [origin, offsets](std::int64_t k) { return origin + offsets[k]; }, c, ldc, accumulate, nullptr);
}

void packRows(const float* from, std::int64_t stride, std::int64_t count, std::int64_t depth, float* to) {
    const float* rows[8];
    // `count` may exceed six, because multiplyRows passes all the rows still left: 14 rows arrive
    // as 14, 8 and 2, and the last call fills four rows with zeros. Entries 6 and 7 stay null and
    // only complete the 8 x 8 transpose.
    for (std::int64_t r = 0; r < 8; ++r) rows[r] = r < count && r < tileRows ? from + r * stride : nullptr;
    // The mask keeps lanes 6 and 7 from being stored. A full store would run two floats into the
    // next step and, at the last step, past the end of the panel.
    const __m256i six = _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, 0, 0);
    std::int64_t k = 0;
    for (; k + 8 <= depth; k += 8) {
        __m256 r[8];
        for (int i = 0; i < 8; ++i) r[i] = rows[i] ? _mm256_loadu_ps(rows[i] + k) : _mm256_setzero_ps();
        transposeEight(r);
        for (int i = 0; i < 8; ++i) _mm256_maskstore_ps(to + (k + i) * tileRows, six, r[i]);
    }
    for (; k < depth; ++k) {
        for (std::int64_t r = 0; r < tileRows; ++r) to[k * tileRows + r] = rows[r] ? rows[r][k] : 0.0f;
    }
}

void packColumns(const float* from, std::int64_t stride, std::int64_t count, std::int64_t depth, float* to) {
    const float* rows[tileColumns];
    for (std::int64_t r = 0; r < tileColumns; ++r) rows[r] = r < count ? from + r * stride : nullptr;
    std::int64_t k = 0;
    for (; k + 8 <= depth; k += 8) {
        // Each pass transposes eight of the sixteen rows: rows 0 to 7 fill lanes 0 to 7 of every
        // step, rows 8 to 15 the lanes after them.
        for (int half = 0; half < 2; ++half) {
            const float* const* eight = rows + 8 * half;
            __m256 r[8];
            for (int i = 0; i < 8; ++i) r[i] = eight[i] ? _mm256_loadu_ps(eight[i] + k) : _mm256_setzero_ps();
            transposeEight(r);
            for (int i = 0; i < 8; ++i) _mm256_storeu_ps(to + (k + i) * tileColumns + 8 * half, r[i]);
        }
    }
    for (; k < depth; ++k) {
        for (std::int64_t l = 0; l < tileColumns; ++l) to[k * tileColumns + l] = rows[l] ? rows[l][k] : 0.0f;
    }
}

void widen(const std::uint16_t* from, bool bfloat16, float* to, std::int64_t count) {
    std::int64_t i = 0;
    if (bfloat16) {
        for (; i + 8 <= count; i += 8) {
            const __m256i words = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
            // A bfloat16 is the upper half of a float32, so a shift is the whole conversion:
            // 0x3F80 becomes 0x3F800000, which is 1.0.
            _mm256_storeu_ps(to + i, _mm256_castsi256_ps(_mm256_slli_epi32(words, 16)));
        }
        for (; i < count; ++i) {
            const std::uint32_t bits = static_cast<std::uint32_t>(from[i]) << 16;
            std::memcpy(to + i, &bits, sizeof bits);
        }
        return;
    }
    for (; i + 8 <= count; i += 8) {
        _mm256_storeu_ps(to + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i))));
    }
    for (; i < count; ++i) to[i] = _cvtsh_ss(from[i]);
}

namespace {

using avx2math::exponential;

// erf(x) = 1 - t (a1 + t (a2 + ... )) e^(-x^2), t = 1 / (1 + p |x|), with the sign of x
// (Abramowitz and Stegun 7.1.26: within 1.5e-7).
__m256 errorFunction(__m256 x) {
    const __m256 signBit = _mm256_set1_ps(-0.0f), one = _mm256_set1_ps(1.0f);
    const __m256 sign = _mm256_and_ps(signBit, x), magnitude = _mm256_andnot_ps(signBit, x);
    const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(_mm256_set1_ps(0.3275911f), magnitude, one));
    // Horner's scheme from the highest coefficient down; the last factor t is multiplied in below,
    // together with the exponential.
    __m256 r = _mm256_fmadd_ps(_mm256_set1_ps(1.061405429f), t, _mm256_set1_ps(-1.453152027f));
    r = _mm256_fmadd_ps(r, t, _mm256_set1_ps(1.421413741f));
    r = _mm256_fmadd_ps(r, t, _mm256_set1_ps(-0.284496736f));
    r = _mm256_fmadd_ps(r, t, _mm256_set1_ps(0.254829592f));
    const __m256 e = exponential(_mm256_xor_ps(signBit, _mm256_mul_ps(magnitude, magnitude)));
    const __m256 y = _mm256_fnmadd_ps(_mm256_mul_ps(r, t), e, one);
    return _mm256_or_ps(sign, y);
}

}  // namespace

void gatedGeluPanels(const float* c, const float* bias, float* out, std::int64_t panels, std::int64_t outputs) {
    const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f), rootHalf = _mm256_set1_ps(0.70710678118654752f);
    // The second condition skips panels that hold only padding and keeps n below at 1 or more.
    for (std::int64_t p = 0; p < panels && 8 * p < outputs; ++p) {
        const __m256 a = _mm256_add_ps(_mm256_loadu_ps(c + 16 * p), _mm256_loadu_ps(bias + 16 * p));
        const __m256 g = _mm256_add_ps(_mm256_loadu_ps(c + 16 * p + 8), _mm256_loadu_ps(bias + 16 * p + 8));
        // GELU(g) = g / 2 * (1 + erf(g / sqrt(2))).
        const __m256 gelu = _mm256_mul_ps(_mm256_mul_ps(half, g), _mm256_add_ps(one, errorFunction(_mm256_mul_ps(g, rootHalf))));
        const __m256 y = _mm256_mul_ps(a, gelu);
        // With 20 outputs, panels 0 and 1 write 8 values each and panel 2 writes 20 - 16 = 4.
        const std::int64_t n = outputs - 8 * p < 8 ? outputs - 8 * p : 8;
        if (n == 8) {
            _mm256_storeu_ps(out + 8 * p, y);
        } else {
            // A full store here would overwrite the start of the next row, which follows directly
            // in the result and may belong to another task.
            alignas(32) float last[8];
            _mm256_store_ps(last, y);
            std::memcpy(out + 8 * p, last, static_cast<std::size_t>(n) * sizeof(float));
        }
    }
}

}  // namespace StableDiffusion::runtime::packed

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

std::int64_t smaller(std::int64_t a, std::int64_t b) { return a < b ? a : b; }

// Eight lanes of AVX2 for the steps both widths share.
struct Vector {
    using V = __m256;
    static constexpr std::int64_t lanes = 8;
    static V set1(float x) { return _mm256_set1_ps(x); }
    static V load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, V x) { _mm256_storeu_ps(p, x); }
    static V max(V x, V y) { return _mm256_max_ps(x, y); }
    static V sub(V x, V y) { return _mm256_sub_ps(x, y); }
    static V exponential(V x) { return avx2math::exponential(x); }
    static __m256 addInEights(__m256 sum, V x) { return _mm256_add_ps(sum, x); }
    static float firstLane(V x) { return _mm256_cvtss_f32(x); }
    // The largest lane, always in the same order.
    static float largestLane(V v) {
        __m128 x = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        x = _mm_max_ps(x, _mm_movehl_ps(x, x));
        x = _mm_max_ss(x, _mm_shuffle_ps(x, x, 1));
        return _mm_cvtss_f32(x);
    }
};

#include "Float32AttentionSteps.h"

// Lanes [0, valid) of a vector of 8 set.
inline __m256 firstLanes(std::int64_t valid) {
    return _mm256_castsi256_ps(
        _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(valid)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
}

// Scores of R query rows (q, d channels each, adjacent) against one panel of keys, times the
// scale: R rows of 16 in s (rows sStride apart). Keys past `valid` score -infinity, so that they
// weigh nothing.
template <int R>
inline void scoreTile(const float* q, std::int64_t d, const float* panel, float* s, std::int64_t sStride, __m256 scale,
                      std::int64_t valid) {
    __m256 sum[R][2];
#pragma GCC unroll 6
    for (int i = 0; i < R; ++i) sum[i][0] = sum[i][1] = _mm256_setzero_ps();
    for (std::int64_t c = 0; c < d; ++c) {
        const __m256 k0 = _mm256_loadu_ps(panel + c * keyPanel), k1 = _mm256_loadu_ps(panel + c * keyPanel + lanes);
#pragma GCC unroll 6
        for (int i = 0; i < R; ++i) {
            const __m256 qi = _mm256_broadcast_ss(q + i * d + c);
            sum[i][0] = _mm256_fmadd_ps(qi, k0, sum[i][0]);
            sum[i][1] = _mm256_fmadd_ps(qi, k1, sum[i][1]);
        }
    }
    const __m256 none = _mm256_set1_ps(-__builtin_inff());
    const bool partial = valid < keyPanel;
    const __m256 keep0 = firstLanes(valid), keep1 = firstLanes(valid - lanes);
#pragma GCC unroll 6
    for (int i = 0; i < R; ++i) {
        __m256 s0 = _mm256_mul_ps(sum[i][0], scale), s1 = _mm256_mul_ps(sum[i][1], scale);
        if (partial) {
            s0 = _mm256_blendv_ps(none, s0, keep0);
            s1 = _mm256_blendv_ps(none, s1, keep1);
        }
        _mm256_storeu_ps(s + i * sStride, s0);
        _mm256_storeu_ps(s + i * sStride + lanes, s1);
    }
}

// o (R rows of W vectors, oStride apart) = o * alpha[row] + p v over `keys` keys: p R rows of
// weights (pStride apart), v one row of W vectors per key (vStride apart). With `first`, o starts
// from zero instead.
template <int R, int W>
inline void valueTile(const float* p, std::int64_t pStride, std::int64_t keys, const float* v, std::int64_t vStride,
                      float* o, std::int64_t oStride, const float* alpha, bool first) {
    __m256 sum[R][W];
#pragma GCC unroll 6
    for (int i = 0; i < R; ++i) {
        const __m256 a = _mm256_broadcast_ss(alpha + i);
#pragma GCC unroll 2
        for (int w = 0; w < W; ++w)
            sum[i][w] = first ? _mm256_setzero_ps() : _mm256_mul_ps(_mm256_loadu_ps(o + i * oStride + w * lanes), a);
    }
    for (std::int64_t j = 0; j < keys; ++j) {
        __m256 vj[W];
#pragma GCC unroll 2
        for (int w = 0; w < W; ++w) vj[w] = _mm256_loadu_ps(v + j * vStride + w * lanes);
#pragma GCC unroll 6
        for (int i = 0; i < R; ++i) {
            const __m256 pi = _mm256_broadcast_ss(p + i * pStride + j);
#pragma GCC unroll 2
            for (int w = 0; w < W; ++w) sum[i][w] = _mm256_fmadd_ps(pi, vj[w], sum[i][w]);
        }
    }
#pragma GCC unroll 6
    for (int i = 0; i < R; ++i)
#pragma GCC unroll 2
        for (int w = 0; w < W; ++w) _mm256_storeu_ps(o + i * oStride + w * lanes, sum[i][w]);
}

// What one step of keys [key0, key0 + keys) does to the R rows of a group from row g, in three
// parts: their scores against one panel, into `scores` (rows keyBlock apart); their weights, in
// place, with the largest scores and sums so far; their weighted values, 8 W channels from c.
template <int R>
inline void scoreGroup(const AttentionBlockShape& s, const AttentionRows& rows, const Scratch& scratch, std::int64_t g,
                       std::int64_t key0, std::int64_t keys, std::int64_t p, float* scores) {
    scoreTile<R>(scratch.queries + g * s.d, s.d, rows.packedKeys + (key0 / keyPanel + p) * s.d * keyPanel,
                 scores + p * keyPanel, s.keyBlock, _mm256_set1_ps(rows.scale), smaller(keyPanel, keys - p * keyPanel));
}

template <int R, int W>
inline void valueGroup(const AttentionBlockShape& s, const AttentionRows& rows, const Scratch& scratch, std::int64_t g,
                       std::int64_t key0, std::int64_t keys, std::int64_t c, const float* scores, const float* alphas) {
    valueTile<R, W>(scores, s.keyBlock, keys, rows.values + key0 * rows.valueRowStride + c, rows.valueRowStride,
                    scratch.output + g * s.dvPadded + c, s.dvPadded, alphas, key0 == 0);
}

template <int R>
inline void valueGroupAt(const AttentionBlockShape& s, const AttentionRows& rows, const Scratch& scratch, std::int64_t g,
                         std::int64_t key0, std::int64_t keys, std::int64_t c, const float* scores, const float* alphas) {
    if (c + 2 * lanes <= s.dvPadded) valueGroup<R, 2>(s, rows, scratch, g, key0, keys, c, scores, alphas);
    else valueGroup<R, 1>(s, rows, scratch, g, key0, keys, c, scores, alphas);
}

// One group of R rows (from row g) against one step of keys, all three parts at once.
template <int R>
void attendGroup(const AttentionBlockShape& s, const AttentionRows& rows, const Scratch& scratch, std::int64_t g,
                 std::int64_t key0, std::int64_t keys) {
    const std::int64_t panels = (keys + keyPanel - 1) / keyPanel;
    for (std::int64_t p = 0; p < panels; ++p) scoreGroup<R>(s, rows, scratch, g, key0, keys, p, scratch.scores);
    weighRows<R, Vector>(s, scratch, g, key0 == 0, keys, scratch.scores, scratch.alpha);
    for (std::int64_t c = 0; c < s.dvPadded; c += 2 * lanes)
        valueGroupAt<R>(s, rows, scratch, g, key0, keys, c, scratch.scores, scratch.alpha);
}

// The group of rows from g, as a call of `f` with its size as a template argument.
template <int R>
struct Rows {};
template <typename F>
inline void forGroup(std::int64_t count, std::int64_t g, F&& f) {
    switch (smaller(rowGroup, count - g)) {
        case 6: f(Rows<6>{}); break;
        case 5: f(Rows<5>{}); break;
        case 4: f(Rows<4>{}); break;
        case 3: f(Rows<3>{}); break;
        case 2: f(Rows<2>{}); break;
        default: f(Rows<1>{}); break;
    }
}

template <int R>
inline void attendGroupOf(Rows<R>, const AttentionBlockShape& s, const AttentionRows& rows, const Scratch& scratch,
                          std::int64_t g, std::int64_t key0, std::int64_t keys) {
    attendGroup<R>(s, rows, scratch, g, key0, keys);
}
template <int R>
inline void scoreGroupOf(Rows<R>, const AttentionBlockShape& s, const AttentionRows& rows, const Scratch& scratch,
                         std::int64_t g, std::int64_t key0, std::int64_t keys, std::int64_t p) {
    scoreGroup<R>(s, rows, scratch, g, key0, keys, p, scratch.scores + g * s.keyBlock);
}
template <int R>
inline void weighGroupOf(Rows<R>, const AttentionBlockShape& s, const Scratch& scratch, std::int64_t g, bool first,
                         std::int64_t keys) {
    weighRows<R, Vector>(s, scratch, g, first, keys, scratch.scores + g * s.keyBlock, scratch.alpha + g);
}
template <int R>
inline void valueGroupOf(Rows<R>, const AttentionBlockShape& s, const AttentionRows& rows, const Scratch& scratch,
                         std::int64_t g, std::int64_t key0, std::int64_t keys, std::int64_t c) {
    valueGroupAt<R>(s, rows, scratch, g, key0, keys, c, scratch.scores + g * s.keyBlock, scratch.alpha + g);
}

}  // namespace

void attendRows(const AttentionBlockShape& s, const AttentionRows& rows, float* scratchFloats) {
    const Scratch scratch(s, scratchFloats);
    for (std::int64_t i = 0; i < rows.count; ++i) {
        const float* from = rows.queries + i * rows.queryRowStride;
        float* to = scratch.queries + i * s.d;
        if (rows.queryChannelStride == 1) {
            std::int64_t c = 0;
            for (; c + lanes <= s.d; c += lanes) _mm256_storeu_ps(to + c, _mm256_loadu_ps(from + c));
            for (; c < s.d; ++c) to[c] = from[c];
        } else {
            for (std::int64_t c = 0; c < s.d; ++c) to[c] = from[c * rows.queryChannelStride];
        }
    }
    const bool wide = panelByPanel(s);
    for (std::int64_t key0 = 0; key0 < s.keys; key0 += s.keyBlock) {
        const std::int64_t keys = smaller(s.keyBlock, s.keys - key0);
        if (!wide) {
            for (std::int64_t g = 0; g < rows.count; g += rowGroup) {
                forGroup(rows.count, g, [&](auto r) { attendGroupOf(r, s, rows, scratch, g, key0, keys); });
            }
            continue;
        }
        // Every row's scores are kept for the step (keyBlock apart), each group's scale factors
        // beside its rows'.
        const std::int64_t panels = (keys + keyPanel - 1) / keyPanel;
        for (std::int64_t p = 0; p < panels; ++p) {
            for (std::int64_t g = 0; g < rows.count; g += rowGroup) {
                forGroup(rows.count, g, [&](auto r) { scoreGroupOf(r, s, rows, scratch, g, key0, keys, p); });
            }
        }
        for (std::int64_t g = 0; g < rows.count; g += rowGroup) {
            forGroup(rows.count, g, [&](auto r) { weighGroupOf(r, s, scratch, g, key0 == 0, keys); });
        }
        for (std::int64_t c = 0; c < s.dvPadded; c += 2 * lanes) {
            for (std::int64_t g = 0; g < rows.count; g += rowGroup) {
                forGroup(rows.count, g, [&](auto r) { valueGroupOf(r, s, rows, scratch, g, key0, keys, c); });
            }
        }
    }
    // Each row divided by its sum as it is written; a last partial vector of channels through a mask.
    const std::int64_t whole = s.dv / lanes * lanes;
    const __m256i tail = _mm256_castps_si256(firstLanes(s.dv - whole));
    for (std::int64_t i = 0; i < rows.count; ++i) {
        const __m256 inverse = _mm256_set1_ps(1.0f / scratch.sums[i]);
        const float* sum = scratch.output + i * s.dvPadded;
        float* out = rows.out + i * rows.outRowStride;
        for (std::int64_t c = 0; c < whole; c += lanes) _mm256_storeu_ps(out + c, _mm256_mul_ps(_mm256_loadu_ps(sum + c), inverse));
        if (whole < s.dv) _mm256_maskstore_ps(out + whole, tail, _mm256_mul_ps(_mm256_loadu_ps(sum + whole), inverse));
    }
}

void exponentials(const float* x, float* y, std::int64_t count) {
    std::int64_t i = 0;
    for (; i + lanes <= count; i += lanes) _mm256_storeu_ps(y + i, Vector::exponential(_mm256_loadu_ps(x + i)));
    if (i < count) {
        // The last few through the same vector formula, the missing lanes read as zeros.
        const __m256i valid = _mm256_castps_si256(firstLanes(count - i));
        _mm256_maskstore_ps(y + i, valid, Vector::exponential(_mm256_maskload_ps(x + i, valid)));
    }
}

}  // namespace StableDiffusion::runtime::avx2

namespace StableDiffusion::runtime::attentionkernels {

std::int64_t attentionScratchFloats(const AttentionBlockShape& shape) { return Scratch(shape, nullptr).floats; }

}  // namespace StableDiffusion::runtime::attentionkernels

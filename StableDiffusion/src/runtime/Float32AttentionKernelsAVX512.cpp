// Compiled with -mavx512f -mfma; entered only where wideProductKernelsRun(). Nothing here may come
// from a header with inline functions other sources also instantiate (the standard library's
// included): the linker could keep this file's AVX-512 copy of one for every caller.
//
// The float32 attention of Float32AttentionKernels.cpp in 16-lane vectors. Every value is made by
// the same operations in the same order as there, so the results are the same bits:
// - a score is one chain of fused multiply-adds over the channels from zero, times the scale;
// - a weight is the same exponential formula of the score less the same largest score (the
//   largest of a set is the same whatever order it is found in), and a row's sum adds the weights
//   eight lanes at a time, as the AVX2 kernels do, before the same sum of the eight;
// - a weighted value is one chain of fused multiply-adds over the keys, from the sum so far times
//   its scale factor.
// What changes is how many are made at once: scores of 6 rows against two panels of keys (12
// registers of sums; 12 rows against one panel for the widest heads, whose panel alone fills the
// first-level cache), and weighted values 48 channels at a time.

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

std::int64_t smaller(std::int64_t a, std::int64_t b) { return a < b ? a : b; }

// Lanes [0, valid) of 16.
inline __mmask16 firstLanes(std::int64_t valid) {
    if (valid >= lanes) return 0xFFFF;
    if (valid <= 0) return 0;
    return static_cast<__mmask16>((1u << valid) - 1u);
}

// Sixteen lanes of AVX-512F for the steps both widths share: the exponential's 2^n applied by
// scalef, which rounds p 2^n once as the 8-lane multiplication by 2^n does; a vector's weights
// added to the row's sum as two 8-lane halves, in the 8-lane kernels' order.
struct Vector {
    using V = __m512;
    using Mask = __mmask16;
    static constexpr std::int64_t lanes = 16;
    static V set1(float x) { return _mm512_set1_ps(x); }
    static V load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, V x) { _mm512_storeu_ps(p, x); }
    static V max(V x, V y) { return _mm512_max_ps(x, y); }
    static V min(V x, V y) { return _mm512_min_ps(x, y); }
    static V add(V x, V y) { return _mm512_add_ps(x, y); }
    static V sub(V x, V y) { return _mm512_sub_ps(x, y); }
    static V mul(V x, V y) { return _mm512_mul_ps(x, y); }
    static V fmadd(V x, V y, V z) { return _mm512_fmadd_ps(x, y, z); }
    static V fnmadd(V x, V y, V z) { return _mm512_fnmadd_ps(x, y, z); }
    static V roundNearest(V x) { return _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
    static Mask below(V x, V y) { return _mm512_cmp_ps_mask(x, y, _CMP_LT_OQ); }
    static V powerOfTwoTimes(V p, V n) { return _mm512_scalef_ps(p, n); }
    static V zeroWhere(Mask m, V x) { return _mm512_maskz_mov_ps(static_cast<Mask>(~m), x); }
    static V exponential(V x);
    static __m256 addInEights(__m256 sum, V x) {
        const __m256 upper = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1));
        return _mm256_add_ps(_mm256_add_ps(sum, _mm512_castps512_ps256(x)), upper);
    }
    static float firstLane(V x) { return _mm512_cvtss_f32(x); }
    static float largestLane(V x) { return _mm512_reduce_max_ps(x); }
};

#include "ExponentialFormula.h"

inline Vector::V Vector::exponential(V x) { return exponentialOf<Vector>(x); }

#include "Float32AttentionSteps.h"

// Scores of R query rows (q, d channels each, adjacent) against P adjacent panels of keys, times
// the scale: R rows of 16 P in s (rows sStride apart). Keys past `valid` score -infinity.
template <int R, int P>
inline void scoreTile(const float* q, std::int64_t d, const float* panel, float* s, std::int64_t sStride, __m512 scale,
                      std::int64_t valid) {
    __m512 sum[R][P];
#pragma GCC unroll 12
    for (int i = 0; i < R; ++i)
#pragma GCC unroll 2
        for (int p = 0; p < P; ++p) sum[i][p] = _mm512_setzero_ps();
    const std::int64_t second = d * keyPanel;
    for (std::int64_t c = 0; c < d; ++c) {
        __m512 k[P];
#pragma GCC unroll 2
        for (int p = 0; p < P; ++p) k[p] = _mm512_loadu_ps(panel + p * second + c * keyPanel);
#pragma GCC unroll 12
        for (int i = 0; i < R; ++i) {
            const __m512 qi = _mm512_set1_ps(q[i * d + c]);
#pragma GCC unroll 2
            for (int p = 0; p < P; ++p) sum[i][p] = _mm512_fmadd_ps(qi, k[p], sum[i][p]);
        }
    }
    const __m512 none = _mm512_set1_ps(-__builtin_inff());
#pragma GCC unroll 12
    for (int i = 0; i < R; ++i) {
#pragma GCC unroll 2
        for (int p = 0; p < P; ++p) {
            const __m512 scaled = _mm512_mul_ps(sum[i][p], scale);
            _mm512_storeu_ps(s + i * sStride + p * lanes, _mm512_mask_blend_ps(firstLanes(valid - p * lanes), none, scaled));
        }
    }
}

// o (R rows of W vectors, oStride apart; the last vector's lanes `last`) = o * alpha[row] + p v
// over `keys` keys: p R rows of weights (pStride apart), v one row per key (vStride apart). With
// `first`, o starts from zero instead.
template <int R, int W>
inline void valueTile(const float* p, std::int64_t pStride, std::int64_t keys, const float* v, std::int64_t vStride, float* o,
                      std::int64_t oStride, const float* alpha, bool first, __mmask16 last) {
    __mmask16 mask[W];
#pragma GCC unroll 3
    for (int w = 0; w < W; ++w) mask[w] = w == W - 1 ? last : 0xFFFF;
    __m512 sum[R][W];
#pragma GCC unroll 6
    for (int i = 0; i < R; ++i) {
        const __m512 a = _mm512_set1_ps(alpha[i]);
#pragma GCC unroll 3
        for (int w = 0; w < W; ++w)
            sum[i][w] = first ? _mm512_setzero_ps()
                              : _mm512_mul_ps(_mm512_maskz_loadu_ps(mask[w], o + i * oStride + w * lanes), a);
    }
    for (std::int64_t j = 0; j < keys; ++j) {
        __m512 vj[W];
#pragma GCC unroll 3
        for (int w = 0; w < W; ++w) vj[w] = _mm512_maskz_loadu_ps(mask[w], v + j * vStride + w * lanes);
#pragma GCC unroll 6
        for (int i = 0; i < R; ++i) {
            const __m512 pi = _mm512_set1_ps(p[i * pStride + j]);
#pragma GCC unroll 3
            for (int w = 0; w < W; ++w) sum[i][w] = _mm512_fmadd_ps(pi, vj[w], sum[i][w]);
        }
    }
#pragma GCC unroll 6
    for (int i = 0; i < R; ++i)
#pragma GCC unroll 3
        for (int w = 0; w < W; ++w) _mm512_mask_storeu_ps(o + i * oStride + w * lanes, mask[w], sum[i][w]);
}

// A template argument for a count of rows or vectors.
template <int N>
struct Count {
    static constexpr int value = N;
};

// f(Count<n>{}) for n = min(count, Most).
template <int Most, typename F>
inline void withCount(std::int64_t count, F&& f) {
    if constexpr (Most == 1) {
        f(Count<1>{});
    } else {
        if (count >= Most) f(Count<Most>{});
        else withCount<Most - 1>(count, f);
    }
}

// The passes over a row of dvPadded channels: up to three vectors a pass (two where four are
// left, so that no pass takes one alone needlessly), f(Count<vectors>{}, first channel, lanes of
// the last vector).
template <typename F>
inline void forChannelPasses(std::int64_t dvPadded, F&& f) {
    for (std::int64_t c = 0; c < dvPadded;) {
        const std::int64_t vectors = (dvPadded - c + lanes - 1) / lanes;
        const std::int64_t w = vectors == 4 ? 2 : smaller(3, vectors);
        const __mmask16 last = firstLanes(dvPadded - c - (w - 1) * lanes);
        withCount<3>(w, [&](auto n) { f(n, c, last); });
        c += w * lanes;
    }
}

template <int R, int W>
inline void valueRows(Count<W>, const AttentionBlockShape& s, const AttentionRows& rows, const Scratch& scratch, std::int64_t g,
                      std::int64_t key0, std::int64_t keys, std::int64_t c, __mmask16 last, const float* scores,
                      const float* alphas) {
    valueTile<R, W>(scores, s.keyBlock, keys, rows.values + key0 * rows.valueRowStride + c, rows.valueRowStride,
                    scratch.output + g * s.dvPadded + c, s.dvPadded, alphas, key0 == 0, last);
}

// One group of R rows (from row g) against one step of keys: their scores two panels at a time,
// their weights, their weighted values.
template <int R>
void attendGroup(Count<R>, const AttentionBlockShape& s, const AttentionRows& rows, const Scratch& scratch, std::int64_t g,
                 std::int64_t key0, std::int64_t keys) {
    const std::int64_t panels = (keys + keyPanel - 1) / keyPanel;
    const float* keysOfStep = rows.packedKeys + key0 / keyPanel * s.d * keyPanel;
    const __m512 scale = _mm512_set1_ps(rows.scale);
    const float* q = scratch.queries + g * s.d;
    std::int64_t p = 0;
    for (; p + 2 <= panels; p += 2)
        scoreTile<R, 2>(q, s.d, keysOfStep + p * s.d * keyPanel, scratch.scores + p * keyPanel, s.keyBlock, scale,
                        keys - p * keyPanel);
    if (p < panels)
        scoreTile<R, 1>(q, s.d, keysOfStep + p * s.d * keyPanel, scratch.scores + p * keyPanel, s.keyBlock, scale,
                        keys - p * keyPanel);
    weighRows<R, Vector>(s, scratch, g, key0 == 0, keys, scratch.scores, scratch.alpha);
    forChannelPasses(s.dvPadded, [&](auto w, std::int64_t c, __mmask16 last) {
        valueRows<R>(w, s, rows, scratch, g, key0, keys, c, last, scratch.scores, scratch.alpha);
    });
}

template <int R>
inline void scorePanel(Count<R>, const AttentionBlockShape& s, const AttentionRows& rows, const Scratch& scratch, std::int64_t g,
                       std::int64_t key0, std::int64_t keys, std::int64_t p) {
    scoreTile<R, 1>(scratch.queries + g * s.d, s.d, rows.packedKeys + (key0 / keyPanel + p) * s.d * keyPanel,
                    scratch.scores + g * s.keyBlock + p * keyPanel, s.keyBlock, _mm512_set1_ps(rows.scale), keys - p * keyPanel);
}

}  // namespace

void attendRows(const AttentionBlockShape& s, const AttentionRows& rows, float* scratchFloats) {
    const Scratch scratch(s, scratchFloats);
    for (std::int64_t i = 0; i < rows.count; ++i) {
        const float* from = rows.queries + i * rows.queryRowStride;
        float* to = scratch.queries + i * s.d;
        if (rows.queryChannelStride == 1) {
            std::int64_t c = 0;
            for (; c + lanes <= s.d; c += lanes) _mm512_storeu_ps(to + c, _mm512_loadu_ps(from + c));
            _mm512_mask_storeu_ps(to + c, firstLanes(s.d - c), _mm512_maskz_loadu_ps(firstLanes(s.d - c), from + c));
        } else {
            for (std::int64_t c = 0; c < s.d; ++c) to[c] = from[c * rows.queryChannelStride];
        }
    }
    const bool wide = panelByPanel(s);
    for (std::int64_t key0 = 0; key0 < s.keys; key0 += s.keyBlock) {
        const std::int64_t keys = smaller(s.keyBlock, s.keys - key0);
        if (!wide) {
            for (std::int64_t g = 0; g < rows.count; g += rowGroup) {
                withCount<rowGroup>(rows.count - g, [&](auto r) { attendGroup(r, s, rows, scratch, g, key0, keys); });
            }
            continue;
        }
        // Every row's scores are kept for the step (keyBlock apart), each group's scale factors
        // beside its rows'; a panel's scores are made for 12 rows at a time while it stays in the
        // first-level cache.
        const std::int64_t panels = (keys + keyPanel - 1) / keyPanel;
        for (std::int64_t p = 0; p < panels; ++p) {
            for (std::int64_t g = 0; g < rows.count; g += 2 * rowGroup) {
                withCount<2 * rowGroup>(rows.count - g, [&](auto r) { scorePanel(r, s, rows, scratch, g, key0, keys, p); });
            }
        }
        for (std::int64_t g = 0; g < rows.count; g += rowGroup) {
            withCount<rowGroup>(rows.count - g, [&](auto r) {
                weighRows<decltype(r)::value, Vector>(s, scratch, g, key0 == 0, keys, scratch.scores + g * s.keyBlock, scratch.alpha + g);
            });
        }
        forChannelPasses(s.dvPadded, [&](auto w, std::int64_t c, __mmask16 last) {
            for (std::int64_t g = 0; g < rows.count; g += rowGroup) {
                withCount<rowGroup>(rows.count - g, [&](auto r) {
                    valueRows<decltype(r)::value>(w, s, rows, scratch, g, key0, keys, c, last, scratch.scores + g * s.keyBlock,
                                                 scratch.alpha + g);
                });
            }
        });
    }
    // Each row divided by its sum as it is written; a last partial vector of channels through a mask.
    for (std::int64_t i = 0; i < rows.count; ++i) {
        const __m512 inverse = _mm512_set1_ps(1.0f / scratch.sums[i]);
        const float* sum = scratch.output + i * s.dvPadded;
        float* out = rows.out + i * rows.outRowStride;
        for (std::int64_t c = 0; c < s.dv; c += lanes) {
            const __mmask16 valid = firstLanes(s.dv - c);
            _mm512_mask_storeu_ps(out + c, valid, _mm512_mul_ps(_mm512_maskz_loadu_ps(valid, sum + c), inverse));
        }
    }
}

void exponentials(const float* x, float* y, std::int64_t count) {
    for (std::int64_t i = 0; i < count; i += lanes) {
        const __mmask16 valid = firstLanes(count - i);
        _mm512_mask_storeu_ps(y + i, valid, Vector::exponential(_mm512_maskz_loadu_ps(valid, x + i)));
    }
}

}  // namespace StableDiffusion::runtime::avx512

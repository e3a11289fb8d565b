// The float32 block attention's kernel, written once for the 8-lane (Float32AttentionKernels.cpp)
// and the 16-lane (Float32AttentionKernelsAVX512.cpp) vectors, with the query rows in the lanes:
// a vector holds one channel, score or weighted value of `lanes` rows side by side, and every row
// goes through the same operations in its own lane whatever the width, so both give the same bits.
//
// `Vector` gives the vector type `V`, its `lanes` (8 or 16), the tile sizes `rowVectors` (row
// vectors a pass takes together), `tileKeys` (keys a tile of scores takes) and `tileChannels`
// (value channels a tile of weighted values takes), and zero, set1, broadcast (one float from
// memory in every lane), load, store, add, sub, mul, div, fmadd(x, y, z) = x y + z rounded once,
// max (the second operand where either is NaN) and exponential (ExponentialFormula.h).
//
// No include guard and no namespace of its own: each kernel source includes it inside its
// anonymous namespace after Float32AttentionScratch.h and its `Vector`, so that each keeps its own
// copy compiled for its instructions.

// A template argument for a count of vectors, keys or channels.
template <int N>
struct Count {
    static constexpr int value = N;
};

// f(Count<n>{}) for n = min(count, Most), count at least 1.
template <int Most, typename F>
inline void withCount(std::int64_t count, F&& f) {
    if constexpr (Most == 1) {
        f(Count<1>{});
    } else {
        if (count >= Most) f(Count<Most>{});
        else withCount<Most - 1>(count, f);
    }
}

// Scores of R row vectors (q: each channel's vector in turn, the row vectors qStride apart)
// against K keys (keys[c * width + j]: key j's channel c), times the scale: key j's vectors at
// s + j * R lanes. Each is one chain of fused multiply-adds over the channels from zero. `largest`
// takes each row's largest score (a NaN score is passed over).
template <typename Vector, int R, int K>
inline void scoreTile(const float* q, std::int64_t qStride, std::int64_t d, const float* keys, std::int64_t width,
                      typename Vector::V scale, float* s, typename Vector::V* largest) {
    using V = typename Vector::V;
    constexpr std::int64_t L = Vector::lanes;
    V sum[R][K];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
        for (int j = 0; j < K; ++j) sum[r][j] = Vector::zero();
    for (std::int64_t c = 0; c < d; ++c) {
        V qc[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) qc[r] = Vector::load(q + r * qStride + c * L);
#pragma GCC unroll 16
        for (int j = 0; j < K; ++j) {
            const V k = Vector::broadcast(keys + c * width + j);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) sum[r][j] = Vector::fmadd(qc[r], k, sum[r][j]);
        }
    }
#pragma GCC unroll 16
    for (int j = 0; j < K; ++j) {
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const V x = Vector::mul(sum[r][j], scale);
            Vector::store(s + (j * R + r) * L, x);
            largest[r] = Vector::max(x, largest[r]);
        }
    }
}

// o = o alpha + p v over `keys` keys for R row vectors and C channels: p key j's R vectors of
// weights at p + j * R lanes, v key j's channels at v + j * vStride, o each channel's vector in
// turn, the row vectors oStride apart. Each is one chain of fused multiply-adds over the keys in
// order, from o alpha, or from zero with `first`.
template <typename Vector, int R, int C>
inline void valueTile(const float* p, std::int64_t keys, const float* v, std::int64_t vStride, float* o, std::int64_t oStride,
                      const typename Vector::V* alpha, bool first) {
    using V = typename Vector::V;
    constexpr std::int64_t L = Vector::lanes;
    V sum[R][C];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c)
            sum[r][c] = first ? Vector::zero() : Vector::mul(Vector::load(o + r * oStride + c * L), alpha[r]);
    for (std::int64_t j = 0; j < keys; ++j) {
        V pj[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) pj[r] = Vector::load(p + (j * R + r) * L);
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c) {
            const V vc = Vector::broadcast(v + j * vStride + c);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) sum[r][c] = Vector::fmadd(pj[r], vc, sum[r][c]);
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c) Vector::store(o + r * oStride + c * L, sum[r][c]);
}

// R row vectors from vector `first` of the block against the step of keys [key0, key0 + keys):
// their scores, tile by tile, into the scratch; each row's largest score so far; the factor its
// sums so far are scaled by, e^(largest before - largest now), one vector exponential for all the
// vector's rows; the weights e^(score - largest) in place of the scores, and each row's sum of
// them, in key order, from its sum so far scaled; the weighted values, tile by tile.
template <typename Vector, int R>
void attendVectors(Count<R>, const AttentionBlockShape& s, const AttentionRows& rows, const Scratch& scratch, std::int64_t first,
                   std::int64_t key0, std::int64_t keys) {
    using V = typename Vector::V;
    constexpr std::int64_t L = Vector::lanes;
    const bool start = key0 == 0;
    float* scores = scratch.scores;
    float* largestSoFar = scratch.largest + first * L;
    float* sumSoFar = scratch.sums + first * L;

    V largest[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) largest[r] = start ? Vector::set1(-__builtin_inff()) : Vector::load(largestSoFar + r * L);
    const V scale = Vector::set1(rows.scale);
    const float* q = scratch.queries + first * s.d * L;
    for (std::int64_t panel0 = key0; panel0 < key0 + keys; panel0 += keyPanel) {
        const std::int64_t width = s.keys - panel0 < keyPanel ? s.keys - panel0 : keyPanel;
        const float* panel = rows.packedKeys + panel0 * s.d;
        for (std::int64_t j = 0; j < width; j += Vector::tileKeys) {
            withCount<Vector::tileKeys>(width - j, [&](auto k) {
                scoreTile<Vector, R, decltype(k)::value>(q, s.d * L, s.d, panel + j, width, scale,
                                                         scores + (panel0 - key0 + j) * R * L, largest);
            });
        }
    }

    V alpha[R], sum[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        alpha[r] = start ? Vector::zero() : Vector::exponential(Vector::sub(Vector::load(largestSoFar + r * L), largest[r]));
        sum[r] = start ? Vector::zero() : Vector::mul(Vector::load(sumSoFar + r * L), alpha[r]);
    }
    for (std::int64_t j = 0; j < keys; ++j) {
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            float* at = scores + (j * R + r) * L;
            const V e = Vector::exponential(Vector::sub(Vector::load(at), largest[r]));
            Vector::store(at, e);
            sum[r] = Vector::add(sum[r], e);
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        Vector::store(largestSoFar + r * L, largest[r]);
        Vector::store(sumSoFar + r * L, sum[r]);
    }

    // The channels panel by panel, each in passes of at most tileChannels, as even as they come.
    float* o = scratch.output + first * s.dv * L;
    for (std::int64_t c0 = 0; c0 < s.dv; c0 += valuePanel) {
        const std::int64_t width = s.dv - c0 < valuePanel ? s.dv - c0 : valuePanel;
        const float* values = rows.values + c0 / valuePanel * rows.valuePanelStride + key0 * rows.valueKeyStride;
        const std::int64_t passes = (width + Vector::tileChannels - 1) / Vector::tileChannels;
        for (std::int64_t pass = 0, c = 0; pass < passes; ++pass) {
            const std::int64_t channels = (width - c + (passes - pass) - 1) / (passes - pass);
            withCount<Vector::tileChannels>(channels, [&](auto n) {
                valueTile<Vector, R, decltype(n)::value>(scores, keys, values + c, rows.valueKeyStride, o + (c0 + c) * L,
                                                         s.dv * L, alpha, start);
            });
            c += channels;
        }
    }
}

// Eight vectors of eight turned over: lane j of r[i] becomes lane i of r[j].
inline void turnEight(__m256 r[8]) {
    __m256 t[8], u[8];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
#pragma GCC unroll 2
    for (int h = 0; h < 8; h += 4) {
        u[h] = _mm256_shuffle_ps(t[h], t[h + 2], 0x44);
        u[h + 1] = _mm256_shuffle_ps(t[h], t[h + 2], 0xEE);
        u[h + 2] = _mm256_shuffle_ps(t[h + 1], t[h + 3], 0x44);
        u[h + 3] = _mm256_shuffle_ps(t[h + 1], t[h + 3], 0xEE);
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        r[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
        r[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
    }
}

// The first `count` (at most 8) rows of `from` (row i, channel c at from[i * rowStride + c *
// channelStride]) into eight lanes of each channel's vector (channel c's from to + c * lanes), the
// lanes past `count` zero. Eight whole rows of adjacent channels are turned eight channels at a
// time in registers.
inline void turnIn(const float* from, std::int64_t rowStride, std::int64_t channelStride, std::int64_t count,
                   std::int64_t channels, float* to, std::int64_t lanes) {
    std::int64_t c = 0;
    if (count == 8 && channelStride == 1) {
        for (; c + 8 <= channels; c += 8) {
            __m256 r[8];
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(from + i * rowStride + c);
            turnEight(r);
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j) _mm256_storeu_ps(to + (c + j) * lanes, r[j]);
        }
    }
    for (; c < channels; ++c)
        for (std::int64_t i = 0; i < 8; ++i) to[c * lanes + i] = i < count ? from[i * rowStride + c * channelStride] : 0.0f;
}

// The reverse for `count` rows: lanes of `from` (channel c's at from + c * lanes) into rows of
// `to` (row i's adjacent channels at to + i * rowStride).
inline void turnOut(const float* from, std::int64_t lanes, std::int64_t count, std::int64_t channels, float* to,
                    std::int64_t rowStride) {
    std::int64_t c = 0;
    if (count == 8) {
        for (; c + 8 <= channels; c += 8) {
            __m256 r[8];
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(from + (c + j) * lanes);
            turnEight(r);
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) _mm256_storeu_ps(to + i * rowStride + c, r[i]);
        }
    }
    for (std::int64_t i = 0; i < count; ++i)
        for (std::int64_t k = c; k < channels; ++k) to[i * rowStride + k] = from[k * lanes + i];
}

// softmax(scale q k) v for a block of rows (see attendRows in Float32AttentionKernels.h).
template <typename Vector>
void attendRowsIn(const AttentionBlockShape& s, const AttentionRows& rows, float* scratchFloats) {
    using V = typename Vector::V;
    constexpr std::int64_t L = Vector::lanes;
    const Scratch scratch(s, scratchFloats);
    const std::int64_t vectors = (rows.count + L - 1) / L;
    // The queries turned, each row vector channel by channel, eight rows at a time; rows past the
    // last read as zeros.
    for (std::int64_t v = 0; v < vectors; ++v) {
        for (std::int64_t l = 0; l < L; l += 8) {
            const std::int64_t row = v * L + l, left = rows.count - row, count = left < 0 ? 0 : left < 8 ? left : 8;
            turnIn(rows.queries + row * rows.queryRowStride, rows.queryRowStride, rows.queryChannelStride, count, s.d,
                   scratch.queries + v * s.d * L + l, L);
        }
    }
    for (std::int64_t key0 = 0; key0 < s.keys; key0 += s.keyBlock) {
        const std::int64_t keys = s.keys - key0 < s.keyBlock ? s.keys - key0 : s.keyBlock;
        for (std::int64_t v = 0; v < vectors; v += Vector::rowVectors) {
            withCount<Vector::rowVectors>(vectors - v,
                                          [&](auto r) { attendVectors<Vector>(r, s, rows, scratch, v, key0, keys); });
        }
    }
    // Each row divided by its sum, turned back as it is written.
    for (std::int64_t v = 0; v < vectors; ++v) {
        const V inverse = Vector::div(Vector::set1(1.0f), Vector::load(scratch.sums + v * L));
        float* o = scratch.output + v * s.dv * L;
        for (std::int64_t c = 0; c < s.dv; ++c) Vector::store(o + c * L, Vector::mul(Vector::load(o + c * L), inverse));
        for (std::int64_t l = 0; l < L; l += 8) {
            const std::int64_t row = v * L + l, count = rows.count - row < 8 ? rows.count - row : 8;
            if (count > 0) turnOut(o + l, L, count, s.dv, rows.out + row * rows.outRowStride, rows.outRowStride);
        }
    }
}

#include "BlockAttention.h"

#include "AVX512Math.h"
#include "BFloat16Kernels.h"

#include <StableDiffusion/CancellationToken.h>

#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <c10/util/BFloat16.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <vector>

namespace StableDiffusion::runtime {

namespace {

// A product tile: 14 rows of A by 32 columns of B. Operands are packed so that each step of the
// inner loop takes a pair of neighbouring summands:
//   - A's panel of 14 rows holds, for each pair p, the rows' pairs side by side: a[p * 14 + i];
//   - B's panel of 32 columns holds, for each pair p, the columns' pairs: b[p * 32 + j],
// each pair a bfloat16 value in the low half and the next in the high half, a zero second
// summand past an odd end.
constexpr int tileRows = 14;
constexpr int tileColumns = 32;

// Keys a block takes at a time (whole pairs of whole panels): the span's scores and weights, 32 KB
// for 32 query rows, stay in the core's first-level cache beside the keys and values streaming
// through; all of them at 4,096 keys take 768 KB, which with the head's keys and values (another
// 670 KB at 40 channels) fills a second-level cache.
constexpr std::int64_t spanKeys = 12 * tileRows;
static_assert(spanKeys % (2 * tileRows) == 0);
std::atomic<bool> spansKeys{true};

std::int64_t panels(std::int64_t count, int perPanel) { return (count + perPanel - 1) / perPanel; }

std::uint16_t bitsOf(const c10::BFloat16& v) { return v.x; }

// The pair (row[2p * stride], row[(2p + 1) * stride]) of `count` values; zero past the end.
std::uint32_t pairAt(const c10::BFloat16* row, std::int64_t stride, std::int64_t p, std::int64_t count) {
    const std::uint32_t low = 2 * p < count ? bitsOf(row[2 * p * stride]) : 0u;
    const std::uint32_t high = 2 * p + 1 < count ? bitsOf(row[(2 * p + 1) * stride]) : 0u;
    return low | high << 16;
}

// A panel of `width` lines (rows of A or columns of B) from line `first` of `lines`, each line
// `count` values along the summed axis: value (line l, summand s) at data[l * lineStride + s *
// valueStride]. Lines past the end are zero.
void packPanel(const c10::BFloat16* data, std::int64_t lineStride, std::int64_t valueStride, std::int64_t first,
               std::int64_t lines, std::int64_t count, int width, std::uint32_t* out) {
    const std::int64_t pairs = (count + 1) / 2;
    for (int l = 0; l < width; ++l) {
        const std::int64_t line = first + l;
        if (line >= lines) {
            for (std::int64_t p = 0; p < pairs; ++p) out[p * width + l] = 0;
            continue;
        }
        const c10::BFloat16* values = data + line * lineStride;
        if (valueStride == 1) {
            const std::int64_t whole = count / 2;
            for (std::int64_t p = 0; p < whole; ++p) std::memcpy(out + p * width + l, values + 2 * p, 4);
            for (std::int64_t p = whole; p < pairs; ++p) out[p * width + l] = pairAt(values, 1, p, count);
        } else {
            for (std::int64_t p = 0; p < pairs; ++p) out[p * width + l] = pairAt(values, valueStride, p, count);
        }
    }
}

#if defined(__x86_64__)

// GCC 12's vector set-ups start from a deliberately undefined vector, which its flow analysis reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

using vector::exponential2;

enum class Extreme { none, highest, lowest };

// c (R rows of 32 floats) = a b over `pairs` pairs; b 64-byte aligned. Two vectors of sums for
// each of R rows take 2R of the 32 registers, B's pair of vectors and A's broadcast the rest.
// With an extreme asked for, each column's largest (or smallest) sum over the R rows is also
// folded into `extreme`, while the sums are still in registers.
// With `Accumulate`, the sums start from c's values instead of zero.
template <int R, Extreme E = Extreme::none, bool Accumulate = false>
SD_AVX512_BF16 void tile(const std::uint32_t* a, const std::uint32_t* b, std::int64_t pairs, float* c,
                         __m512* extreme = nullptr) {
    __m512 sum[R][2];
    for (int i = 0; i < R; ++i) {
        if constexpr (Accumulate) {
            sum[i][0] = _mm512_loadu_ps(c + i * tileColumns);
            sum[i][1] = _mm512_loadu_ps(c + i * tileColumns + 16);
        } else {
            sum[i][0] = sum[i][1] = _mm512_setzero_ps();
        }
    }
    for (std::int64_t p = 0; p < pairs; ++p) {
        const auto b0 = reinterpret_cast<__m512bh>(_mm512_load_si512(b + p * tileColumns));
        const auto b1 = reinterpret_cast<__m512bh>(_mm512_load_si512(b + p * tileColumns + 16));
#pragma GCC unroll 14
        for (int i = 0; i < R; ++i) {
            const auto ai = reinterpret_cast<__m512bh>(_mm512_set1_epi32(static_cast<int>(a[p * tileRows + i])));
            sum[i][0] = _mm512_dpbf16_ps(sum[i][0], ai, b0);
            sum[i][1] = _mm512_dpbf16_ps(sum[i][1], ai, b1);
        }
    }
    for (int i = 0; i < R; ++i) {
        _mm512_storeu_ps(c + i * tileColumns, sum[i][0]);
        _mm512_storeu_ps(c + i * tileColumns + 16, sum[i][1]);
        if constexpr (E == Extreme::highest) {
            extreme[0] = _mm512_max_ps(sum[i][0], extreme[0]);
            extreme[1] = _mm512_max_ps(sum[i][1], extreme[1]);
        } else if constexpr (E == Extreme::lowest) {
            extreme[0] = _mm512_min_ps(sum[i][0], extreme[0]);
            extreme[1] = _mm512_min_ps(sum[i][1], extreme[1]);
        }
    }
}

// What one thread keeps between blocks.
struct BlockBuffers {
    std::vector<std::uint32_t> queries;  // the block's queries as B's panel: dPairs x 32
    std::vector<float> scores;           // S^T: one span's keys (whole panels) x 32
    std::vector<std::uint32_t> weights;  // e^(s - largest) as B's panel: the span's key pairs x 32
    std::vector<float> output;           // O^T: value panels of 14 channels x 32, in 32-bit sums

    static std::uint32_t* aligned(std::vector<std::uint32_t>& v, std::size_t words) {
        v.resize(words + 16);
        auto* p = v.data();
        return p + (16 - (reinterpret_cast<std::uintptr_t>(p) / 4) % 16) % 16;
    }
};

struct Shapes {
    std::int64_t rows, d, keys, dv;
    std::int64_t dPairs, keyPairs, keyPanels, valuePanels;
    std::int64_t spanKeys;  // keys taken at a time: whole pairs of whole panels, or all of them
    // Where the last panel of values has a line to spare, that line holds ones, so the product
    // with the values also sums each row's weights; -1 where it has none.
    std::int64_t onesLine;
};

// The exponentials of one pair of keys (second: whether the pair has its second key) for 32
// query rows, as B's pair of vectors; their sums added to `sums` where asked.
template <bool Sum>
SD_AVX512_BF16 inline void weightPair(const float* first, bool second, __m512 scaleBy, const __m512* shift,
                                      __m512* sums, std::uint32_t* out) {
    const __m512i interleave = _mm512_set_epi16(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8, 23, 7, 22, 6,
                                                21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
    for (int h = 0; h < 2; ++h) {
        const __m512 e0 = exponential2(_mm512_fmsub_ps(_mm512_loadu_ps(first + 16 * h), scaleBy, shift[h]));
        const __m512 e1 = second ? exponential2(_mm512_fmsub_ps(_mm512_loadu_ps(first + tileColumns + 16 * h), scaleBy,
                                                                      shift[h]))
                                 : _mm512_setzero_ps();
        if constexpr (Sum) sums[h] = _mm512_add_ps(sums[h], _mm512_add_ps(e0, e1));
        // Both rounded at once (e1 into the high half), then each lane's two values side by side.
        const __m512i pair = _mm512_permutexvar_epi16(interleave, reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(e1, e0)));
        _mm512_store_si512(out + 16 * h, pair);
    }
}

// One block of up to 32 query rows of one head (`queryRowStride` apart), from its packed keys and
// values, into `out` (rows of dv values, `outRowStride` apart). Keys are taken a span at a time,
// so that a span's scores and weights stay in the core's first caches: each span's largest scores
// are those so far where none of its own is larger; where one is, the sums so far are scaled down
// by the exponential of the difference first.
SD_AVX512_BF16 void attendBlock(const Shapes& s, const c10::BFloat16* queries, std::int64_t queryRowStride,
                                std::int64_t blockRows, const std::uint32_t* packedKeys,
                                const std::uint32_t* packedValues, float scale, BlockBuffers& buffers,
                                c10::BFloat16* out, std::int64_t outRowStride) {
    std::uint32_t* q = BlockBuffers::aligned(buffers.queries, static_cast<std::size_t>(s.dPairs * tileColumns));
    packPanel(queries, queryRowStride, 1, 0, blockRows, s.d, tileColumns, q);
    const std::int64_t spanPanels = panels(s.spanKeys, tileRows), spanPairs = (s.spanKeys + 1) / 2;
    buffers.scores.resize(static_cast<std::size_t>(spanPanels * tileRows * tileColumns));
    float* scores = buffers.scores.data();
    std::uint32_t* weights = BlockBuffers::aligned(buffers.weights, static_cast<std::size_t>(spanPairs * tileColumns));
    buffers.output.resize(static_cast<std::size_t>(s.valuePanels * tileRows * tileColumns));
    float* output = buffers.output.data();

    // e^(scale s - largest) = 2^(s scale log2 e - largest log2 e): the shift is the largest scaled
    // score, the largest score or, for a negative scale, the smallest. Infinite largest values give
    // NaN (inf - inf), as a softmax of them does; NaNs are left to the sums.
    constexpr float log2e = 1.44269504088896341f;
    const __m512 scaleBy = _mm512_set1_ps(scale * log2e);
    const bool negative = scale < 0;
    const bool summed = s.onesLine < 0;
    __m512 shift[2], sums[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()};
    for (std::int64_t key0 = 0; key0 < s.keys; key0 += s.spanKeys) {
        const bool first = key0 == 0;
        const std::int64_t keys = std::min(s.spanKeys, s.keys - key0);
        const std::int64_t panel0 = key0 / tileRows, pair0 = key0 / 2;
        const std::int64_t keyPanels = panels(keys, tileRows), keyPairs = (keys + 1) / 2;

        // Scores, transposed: whole panels of 14 keys, the rows past the last key unused. The
        // extreme of each query row (a column here) comes from the registers of whole panels and
        // from the valid rows of a last partial one.
        __m512 extreme[2];
        for (int h = 0; h < 2; ++h) extreme[h] = _mm512_set1_ps(negative ? std::numeric_limits<float>::infinity()
                                                                         : -std::numeric_limits<float>::infinity());
        const std::int64_t wholePanels = keys / tileRows;
        for (std::int64_t panel = 0; panel < wholePanels; ++panel) {
            const std::uint32_t* a = packedKeys + (panel0 + panel) * s.dPairs * tileRows;
            float* tileScores = scores + panel * tileRows * tileColumns;
            if (negative) tile<tileRows, Extreme::lowest>(a, q, s.dPairs, tileScores, extreme);
            else tile<tileRows, Extreme::highest>(a, q, s.dPairs, tileScores, extreme);
        }
        if (wholePanels < keyPanels) {
            float* tileScores = scores + wholePanels * tileRows * tileColumns;
            tile<tileRows>(packedKeys + (panel0 + wholePanels) * s.dPairs * tileRows, q, s.dPairs, tileScores);
            for (std::int64_t r = 0; r < keys - wholePanels * tileRows; ++r) {
                for (int h = 0; h < 2; ++h) {
                    const __m512 x = _mm512_loadu_ps(tileScores + r * tileColumns + 16 * h);
                    extreme[h] = negative ? _mm512_min_ps(x, extreme[h]) : _mm512_max_ps(x, extreme[h]);
                }
            }
        }
        // The span's shift, and the sums so far scaled to it where it rose.
        for (int h = 0; h < 2; ++h) {
            const __m512 spanShift = _mm512_mul_ps(extreme[h], scaleBy);
            if (first) {
                shift[h] = spanShift;
                continue;
            }
            const __m512 raised = _mm512_max_ps(shift[h], spanShift);
            if (_mm512_cmp_ps_mask(raised, shift[h], _CMP_NEQ_UQ) != 0) {
                const __m512 factor = exponential2(_mm512_sub_ps(shift[h], raised));
                sums[h] = _mm512_mul_ps(sums[h], factor);
                for (std::int64_t line = 0; line < s.valuePanels * tileRows; ++line) {
                    float* sum = output + line * tileColumns + 16 * h;
                    _mm512_storeu_ps(sum, _mm512_mul_ps(_mm512_loadu_ps(sum), factor));
                }
            }
            shift[h] = raised;
        }

        // The weights, as pairs of keys for the product with the values. Each row's sum comes
        // from that product where a line of ones is packed there (the sum of the very weights
        // rounded to bfloat16), else it is summed here.
        const std::int64_t wholePairs = keys / 2;
        for (std::int64_t p = 0; p < wholePairs; ++p) {
            if (summed) weightPair<true>(scores + 2 * p * tileColumns, true, scaleBy, shift, sums, weights + p * tileColumns);
            else weightPair<false>(scores + 2 * p * tileColumns, true, scaleBy, shift, sums, weights + p * tileColumns);
        }
        if (wholePairs < keyPairs)
            weightPair<true>(scores + 2 * wholePairs * tileColumns, false, scaleBy, shift, sums, weights + wholePairs * tileColumns);

        // O^T += V^T P^T over the span's keys, panel by panel of 14 value channels.
        for (std::int64_t panel = 0; panel < s.valuePanels; ++panel) {
            const std::uint32_t* a = packedValues + (panel * s.keyPairs + pair0) * tileRows;
            float* sum = output + panel * tileRows * tileColumns;
            if (first) tile<tileRows>(a, weights, keyPairs, sum);
            else tile<tileRows, Extreme::none, true>(a, weights, keyPairs, sum);
        }
    }

    // Each row divided by its sum as it is written.
    float inverse[tileColumns];
    const float* rowSums = summed ? nullptr : output + ((s.valuePanels - 1) * tileRows + s.onesLine) * tileColumns;
    for (int h = 0; h < 2; ++h) {
        const __m512 sum = summed ? sums[h] : _mm512_loadu_ps(rowSums + 16 * h);
        _mm512_storeu_ps(inverse + 16 * h, _mm512_div_ps(_mm512_set1_ps(1.0f), sum));
    }
    for (std::int64_t j = 0; j < blockRows; ++j) {
        c10::BFloat16* row = out + j * outRowStride;
        for (std::int64_t c = 0; c < s.dv; ++c) row[c] = c10::BFloat16(output[c * tileColumns + j] * inverse[j]);
    }
}

#pragma GCC diagnostic pop

#endif

}  // namespace

bool spansBlockAttentionKeys() { return spansKeys.load(); }
void setSpansBlockAttentionKeys(bool spans) { spansKeys.store(spans); }

at::Tensor blockAttentionBFloat16(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, float scale,
                                  const CancellationToken* token, bool mergeHeads) {
    TORCH_CHECK(hasBFloat16Kernels(), "the bfloat16 kernels need AVX-512 with bfloat16 dot products");
    TORCH_CHECK(q.dim() == 4 && k.dim() == 4 && v.dim() == 4 && q.scalar_type() == at::kBFloat16 &&
                    k.scalar_type() == at::kBFloat16 && v.scalar_type() == at::kBFloat16 && q.stride(3) == 1,
                "block attention takes bfloat16 queries, keys and values of four axes, the queries' channels adjacent");
    const std::int64_t batch = q.size(0), perBatch = q.size(1), heads = batch * perBatch;
    TORCH_CHECK(k.size(0) == batch && v.size(0) == batch && k.size(1) == perBatch && v.size(1) == perBatch &&
                    k.size(2) == q.size(3) && v.size(2) == k.size(3),
                "block attention's operands disagree in their shapes");
    Shapes s{q.size(2), q.size(3), k.size(3), v.size(3), 0, 0, 0, 0, 0, -1};
    s.spanKeys = spansKeys.load() && s.keys > spanKeys ? spanKeys : s.keys;
    s.dPairs = (s.d + 1) / 2;
    s.keyPairs = (s.keys + 1) / 2;
    s.keyPanels = panels(s.keys, tileRows);
    s.valuePanels = panels(s.dv, tileRows);
    if (s.dv % tileRows != 0) s.onesLine = s.dv % tileRows;
    // Head t is head t % perBatch of batch entry t / perBatch.
    auto headAt = [perBatch](const at::Tensor& t, std::int64_t head) {
        return (head / perBatch) * t.stride(0) + (head % perBatch) * t.stride(1);
    };
    // Merged: (batch, rows, heads x dv), head h of a batch entry at channel h dv.
    at::Tensor out = mergeHeads ? at::empty({batch, s.rows, perBatch * s.dv}, q.options())
                                : at::empty({batch, perBatch, s.rows, s.dv}, q.options());
    const std::int64_t mergedUnit = mergeHeads ? perBatch : 1;
    const std::int64_t outRowStride = mergedUnit * s.dv;
    auto headOutput = [&](std::int64_t head, std::int64_t row0) {
        return ((head / mergedUnit) * s.rows + row0) * outRowStride + (head % mergedUnit) * s.dv;
    };
    if (heads == 0 || s.rows == 0 || s.dv == 0) return out;
#if defined(__x86_64__)
    // Keys as A's panels of 14 keys over pairs of channels; values as A's panels of 14 value
    // channels over pairs of keys. (Packed as 32-bit words in an int tensor: the runtime's
    // allocator aligns it to 64 bytes.)
    const std::int64_t keyWords = s.keyPanels * s.dPairs * tileRows, valueWords = s.valuePanels * s.keyPairs * tileRows;
    const at::Tensor packed = at::empty({heads * (keyWords + valueWords)}, at::kInt);
    auto* packedData = reinterpret_cast<std::uint32_t*>(packed.data_ptr<int>());
    const auto* keys = k.data_ptr<c10::BFloat16>();
    const auto* values = v.data_ptr<c10::BFloat16>();
    const bool inference = c10::InferenceMode::is_enabled();
    at::parallel_for(0, heads * (s.keyPanels + s.valuePanels), 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t task = begin; task < end; ++task) {
            const std::int64_t head = task / (s.keyPanels + s.valuePanels), panel = task % (s.keyPanels + s.valuePanels);
            std::uint32_t* headWords = packedData + head * (keyWords + valueWords);
            if (panel < s.keyPanels) {
                // Key n, channel c at k[head][c][n].
                packPanel(keys + headAt(k, head), k.stride(3), k.stride(2), panel * tileRows, s.keys, s.d, tileRows,
                          headWords + panel * s.dPairs * tileRows);
            } else {
                // Value channel c, key n at v[head][n][c].
                const std::int64_t p = panel - s.keyPanels;
                std::uint32_t* panelWords = headWords + keyWords + p * s.keyPairs * tileRows;
                packPanel(values + headAt(v, head), v.stride(3), v.stride(2), p * tileRows, s.dv, s.keys, tileRows,
                          panelWords);
                if (p == s.valuePanels - 1 && s.onesLine >= 0) {
                    constexpr std::uint32_t one = 0x3F80u;  // 1 in bfloat16
                    for (std::int64_t pair = 0; pair < s.keyPairs; ++pair)
                        panelWords[pair * tileRows + s.onesLine] = one | (2 * pair + 1 < s.keys ? one << 16 : 0u);
                }
            }
        }
    });
    const std::int64_t blocksPerHead = panels(s.rows, tileColumns);
    const auto* queries = q.data_ptr<c10::BFloat16>();
    auto* output = out.data_ptr<c10::BFloat16>();
    std::atomic<bool> stopped{false};
    // Blocks are handed out one at a time, in order, as threads finish their last: a thread the
    // machine slows does not hold up the rest, and the threads work on the same head at once,
    // whose keys and values they then find in the shared cache.
    const std::int64_t tasks = heads * blocksPerHead;
    std::atomic<std::int64_t> next{0};
    at::parallel_for(0, std::min<std::int64_t>(tasks, at::get_num_threads()), 1, [&](std::int64_t, std::int64_t) {
        c10::InferenceMode inferenceMode(inference);
        BlockBuffers buffers;
        for (std::int64_t task = next++; task < tasks; task = next++) {
            if (stopped.load(std::memory_order_relaxed) || (token && token->isCancelled())) {
                stopped = true;
                return;
            }
            const std::int64_t head = task / blocksPerHead, row0 = (task % blocksPerHead) * tileColumns;
            const std::uint32_t* headWords = packedData + head * (keyWords + valueWords);
            attendBlock(s, queries + headAt(q, head) + row0 * q.stride(2), q.stride(2),
                        std::min<std::int64_t>(tileColumns, s.rows - row0), headWords, headWords + keyWords, scale,
                        buffers, output + headOutput(head, row0), outRowStride);
        }
    });
    if (stopped) return {};
#else
    (void)scale, (void)token, (void)headOutput, (void)headAt;
#endif
    return out;
}

}  // namespace StableDiffusion::runtime

// Compiled with -mavx2 -mfma (CMakeLists.txt); the AVX512-VNNI kernel for that target alone.
// Entered only where the CPU has the instructions. No template or inline function of another
// header is used here: the linker could keep this file's copy of it for callers that run on any CPU.

#include "EightBitKernels.h"

#include <immintrin.h>

#include <cstring>

namespace StableDiffusion::runtime::eightbit {

namespace {

// Goes through memcpy because a row may start at any byte address. Four bytes are read whatever
// remains of the row, so a row must be readable up to a depth that is a multiple of 4.
std::int32_t fourBytes(const std::uint8_t* at) {
    std::int32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// Lets the functions so marked use AVX-512 while the rest of the file stays within AVX2 and FMA.
#define SD_AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))

// 8 rows by P panels of 16: 8 x P sums in registers, each step of 4 bytes one vpdpbusd per sum.
// The sums are named one by one: kept in an array, GCC copies them between registers every step.
#define SD_ROW_SUMS(r) __m512i s##r##0 = _mm512_setzero_si512(), s##r##1 = _mm512_setzero_si512();
// Each vector holds 16 sums, so the second panel's sums follow the first's 16 in the same row of
// c, and ldc must be at least 32 when P is 2.
#define SD_ROW_LOAD(r)                                                        \
    s##r##0 = _mm512_loadu_si512(c + r * ldc);                                \
    if (P == 2) s##r##1 = _mm512_loadu_si512(c + r * ldc + 16);
// The operand order matters: vpdpbusd takes the activations x as unsigned and the weights as
// signed. One step adds at most 4 x 255 x 127 = 129,540 in magnitude to a sum, so 32 bits hold
// 16,577 steps at the extremes, a total depth of 66,308 counting every call that accumulates into
// the same c.
#define SD_ROW_STEP(r)                                                        \
    {                                                                         \
        const __m512i x = _mm512_set1_epi32(fourBytes(a + r * lda + k));      \
        s##r##0 = _mm512_dpbusd_epi32(s##r##0, x, w0);                        \
        if (P == 2) s##r##1 = _mm512_dpbusd_epi32(s##r##1, x, w1);            \
    }
// Stores, like loads, are unaligned, so c needs only the alignment of its integers.
#define SD_ROW_STORE(r)                                                       \
    _mm512_storeu_si512(c + r * ldc, s##r##0);                                \
    if (P == 2) _mm512_storeu_si512(c + r * ldc + 16, s##r##1);

// P is a template argument so that each test of P == 2 is settled at compile time and costs
// nothing inside the depth loop.
template <int P>
SD_AVX512_VNNI void tileVNNI(std::int64_t depth, const std::uint8_t* a, std::int64_t lda, const std::int8_t* b,
                             std::int64_t panelStride, std::int32_t* c, std::int64_t ldc, bool accumulate) {
    // With two panels this makes 16 sums, which together with two weight vectors and one broadcast
    // fit in the 32 registers of AVX-512. They start at zero even where the loads below replace
    // them.
    SD_ROW_SUMS(0) SD_ROW_SUMS(1) SD_ROW_SUMS(2) SD_ROW_SUMS(3) SD_ROW_SUMS(4) SD_ROW_SUMS(5) SD_ROW_SUMS(6) SD_ROW_SUMS(7)
    if (accumulate) {
        SD_ROW_LOAD(0) SD_ROW_LOAD(1) SD_ROW_LOAD(2) SD_ROW_LOAD(3) SD_ROW_LOAD(4) SD_ROW_LOAD(5) SD_ROW_LOAD(6) SD_ROW_LOAD(7)
    }
    // With one panel b1 merely repeats b, and panelStride is not used.
    const std::int8_t* b1 = b + (P == 2 ? panelStride : 0);
    for (std::int64_t k = 0; k < depth; k += depthGroup) {
        // A group of 4 steps takes 64 bytes of panel, so k * 16 is the group's offset: k = 8 is
        // the third group, at byte 128.
        const __m512i w0 = _mm512_loadu_si512(b + k * panelColumns);
        const __m512i w1 = P == 2 ? _mm512_loadu_si512(b1 + k * panelColumns) : w0;
        SD_ROW_STEP(0) SD_ROW_STEP(1) SD_ROW_STEP(2) SD_ROW_STEP(3) SD_ROW_STEP(4) SD_ROW_STEP(5) SD_ROW_STEP(6) SD_ROW_STEP(7)
    }
    // c is written once, after the last step; until then the sums live only in locals.
    SD_ROW_STORE(0) SD_ROW_STORE(1) SD_ROW_STORE(2) SD_ROW_STORE(3) SD_ROW_STORE(4) SD_ROW_STORE(5) SD_ROW_STORE(6) SD_ROW_STORE(7)
}

#undef SD_ROW_SUMS
#undef SD_ROW_LOAD
#undef SD_ROW_STEP
#undef SD_ROW_STORE

}  // namespace

// Four rows by one panel, each row's 16 sums split over two vectors. The 8 sums, two weight
// vectors, the broadcast and the ones take 12 of the 16 registers, leaving room for the
// intermediate products.
void multiplyTileAVX2(std::int64_t depth, const std::uint8_t* a, std::int64_t lda, const std::int8_t* b, std::int32_t* c,
                      std::int64_t ldc, bool accumulate) {
    // The first digit is the row, the second the half of the panel: 0 for outputs 0 to 7, 1 for
    // outputs 8 to 15.
    __m256i c00, c01, c10, c11, c20, c21, c30, c31;
    if (accumulate) {
        c00 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 0 * ldc));
        c01 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 0 * ldc + 8));
        c10 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 1 * ldc));
        c11 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 1 * ldc + 8));
        c20 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 2 * ldc));
        c21 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 2 * ldc + 8));
        c30 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 3 * ldc));
        c31 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 3 * ldc + 8));
    } else {
        c00 = c01 = c10 = c11 = c20 = c21 = c30 = c31 = _mm256_setzero_si256();
    }
    // Multiplying by ones changes no value; it makes vpmaddwd add neighbouring 16-bit pair sums
    // into 32 bits.
    const __m256i ones = _mm256_set1_epi16(1);
    const std::uint8_t *a0 = a, *a1 = a + lda, *a2 = a + 2 * lda, *a3 = a + 3 * lda;
#pragma GCC unroll 2
    for (std::int64_t k = 0; k < depth; k += depthGroup) {
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32));
        __m256i x = _mm256_set1_epi32(fourBytes(a0 + k));
        // The unsigned activations must come first in vpmaddubsw. With four activations of 127
        // against weights of 127, each pair gives 32,258 and the two pairs add to 64,516 in 32
        // bits. An activation of 255 would make a pair 64,770, past the 32,767 a 16-bit lane
        // holds.
        c00 = _mm256_add_epi32(c00, _mm256_madd_epi16(_mm256_maddubs_epi16(x, b0), ones));
        c01 = _mm256_add_epi32(c01, _mm256_madd_epi16(_mm256_maddubs_epi16(x, b1), ones));
        x = _mm256_set1_epi32(fourBytes(a1 + k));
        c10 = _mm256_add_epi32(c10, _mm256_madd_epi16(_mm256_maddubs_epi16(x, b0), ones));
        c11 = _mm256_add_epi32(c11, _mm256_madd_epi16(_mm256_maddubs_epi16(x, b1), ones));
        x = _mm256_set1_epi32(fourBytes(a2 + k));
        c20 = _mm256_add_epi32(c20, _mm256_madd_epi16(_mm256_maddubs_epi16(x, b0), ones));
        c21 = _mm256_add_epi32(c21, _mm256_madd_epi16(_mm256_maddubs_epi16(x, b1), ones));
        x = _mm256_set1_epi32(fourBytes(a3 + k));
        c30 = _mm256_add_epi32(c30, _mm256_madd_epi16(_mm256_maddubs_epi16(x, b0), ones));
        c31 = _mm256_add_epi32(c31, _mm256_madd_epi16(_mm256_maddubs_epi16(x, b1), ones));
        // The panel pointer moves 64 bytes a group, while the rows are indexed by k from fixed
        // starts.
        b += depthGroup * panelColumns;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + 0 * ldc), c00);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + 0 * ldc + 8), c01);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + 1 * ldc), c10);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + 1 * ldc + 8), c11);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + 2 * ldc), c20);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + 2 * ldc + 8), c21);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + 3 * ldc), c30);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + 3 * ldc + 8), c31);
}

namespace {

// AVX-VNNI is asked for separately from AVX-512, since a CPU may have either without the other.
#define SD_AVX_VNNI __attribute__((target("avx2,avxvnni")))

// R rows by one panel in 2R registers of sums, each step of 4 bytes one vpdpbusd per sum: AVX2's
// tile with its three instructions a step made one. Six rows keep 12 sums in flight, enough to
// cover vpdpbusd's latency at two a cycle (8 left the 4-row tile waiting on its own sums), with the
// panel's two vectors and a broadcast row in the other 3 of the 16 registers.
template <int R>
SD_AVX_VNNI void tileAVXVNNI(std::int64_t depth, const std::uint8_t* a, std::int64_t lda, const std::int8_t* b, std::int32_t* c,
                             std::int64_t ldc, bool accumulate) {
    // The inner loops run over a constant R of at most 6, so unrolling them by 6 turns each index
    // into a constant and lets these entries stay in registers.
    __m256i s[R][2];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        s[r][0] = accumulate ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + r * ldc)) : _mm256_setzero_si256();
        s[r][1] = accumulate ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + r * ldc + 8)) : _mm256_setzero_si256();
    }
#pragma GCC unroll 2
    for (std::int64_t k = 0; k < depth; k += depthGroup) {
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32));
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m256i x = _mm256_set1_epi32(fourBytes(a + r * lda + k));
            // The _avx_ form of the intrinsic selects the VEX encoding that AVX-VNNI provides; the
            // plain name belongs to AVX512-VNNI with VL.
            s[r][0] = _mm256_dpbusd_avx_epi32(s[r][0], x, b0);
            s[r][1] = _mm256_dpbusd_avx_epi32(s[r][1], x, b1);
        }
        b += depthGroup * panelColumns;
    }
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + r * ldc), s[r][0]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + r * ldc + 8), s[r][1]);
    }
}

}  // namespace

void multiplyTileAVXVNNI(std::int64_t rows, std::int64_t depth, const std::uint8_t* a, std::int64_t lda, const std::int8_t* b,
                         std::int32_t* c, std::int64_t ldc, bool accumulate) {
    // Turns the run-time row count into a template argument. Any count other than 1 to 5 runs the
    // six-row tile, which reads six rows of a and writes six of c, so callers must stay within 1
    // to 6.
    switch (rows) {
        case 1: return tileAVXVNNI<1>(depth, a, lda, b, c, ldc, accumulate);
        case 2: return tileAVXVNNI<2>(depth, a, lda, b, c, ldc, accumulate);
        case 3: return tileAVXVNNI<3>(depth, a, lda, b, c, ldc, accumulate);
        case 4: return tileAVXVNNI<4>(depth, a, lda, b, c, ldc, accumulate);
        case 5: return tileAVXVNNI<5>(depth, a, lda, b, c, ldc, accumulate);
        default: return tileAVXVNNI<6>(depth, a, lda, b, c, ldc, accumulate);
    }
}

void multiplyTileVNNI(std::int64_t depth, const std::uint8_t* a, std::int64_t lda, const std::int8_t* b, std::int64_t panelStride,
                      int panels, std::int32_t* c, std::int64_t ldc, bool accumulate) {
    // Any count but 2 is taken as one panel.
    if (panels == 2) {
        tileVNNI<2>(depth, a, lda, b, panelStride, c, ldc, accumulate);
    } else {
        tileVNNI<1>(depth, a, lda, b, panelStride, c, ldc, accumulate);
    }
}

void rangeOf(const float* x, std::int64_t count, float& least, float& greatest) {
    // Seeding from the first value rather than from zero keeps an all-positive or all-negative
    // row's range true, and it is why count must be above 0. With fewer than 8 values the vector
    // loop is skipped and every lane still holds x[0].
    __m256 lo = _mm256_set1_ps(x[0]), hi = lo;
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        lo = _mm256_min_ps(lo, v), hi = _mm256_max_ps(hi, v);
    }
    float los[8], his[8];
    _mm256_storeu_ps(los, lo), _mm256_storeu_ps(his, hi);
    // Folds the 8 lanes into one value each before the remaining values are compared singly: 19
    // floats take two vectors and then 3 steps.
    least = los[0], greatest = his[0];
    for (int l = 1; l < 8; ++l) {
        if (los[l] < least) least = los[l];
        if (his[l] > greatest) greatest = his[l];
    }
    for (; i < count; ++i) {
        if (x[i] < least) least = x[i];
        if (x[i] > greatest) greatest = x[i];
    }
}

namespace {

// 32 values quantised into 32 bytes in order.
void quantize32(const float* x, __m256 inverse, __m256i zero, __m256i most, std::uint8_t* to) {
    __m256i v[4];
    for (int i = 0; i < 4; ++i) {
        // vcvtps2dq rounds half to even in the default rounding mode; the packs below clamp at 0.
        v[i] = _mm256_add_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + 8 * i), inverse)), zero);
        // The upper bound is applied while values are still 32 bits wide, and the lower one by the
        // unsigned pack. With an inverse of 10, zero 5 and most 127: 0.25 gives 2.5, rounded to 2,
        // then 7; 20 gives 205, cut to 127; -3 gives -25, which packs to 0.
        v[i] = _mm256_min_epi32(v[i], most);
    }
    // The packs work within 128-bit lanes: the dwords come out as v0 v1 v2 v3 low halves then high halves.
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3]));
    // Each dword holds four finished bytes. Taking 0, 4, 1, 5 and so on puts the low and high half
    // of each source vector back side by side, restoring the order of x.
    const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), ordered);
}

}  // namespace

void quantizeRow(const float* x, std::int64_t count, float inverseScale, std::int32_t zero, std::int32_t most, std::uint8_t* to) {
    const __m256 inverse = _mm256_set1_ps(inverseScale);
    const __m256i zeros = _mm256_set1_epi32(zero), mosts = _mm256_set1_epi32(most);
    std::int64_t i = 0;
    for (; i + 32 <= count; i += 32) quantize32(x + i, inverse, zeros, mosts, to + i);
    // The tail goes through the same kernel in a padded buffer, so its values round and clamp like
    // the others. For 70 values, two blocks are done in place and 6 are copied; the 26 padding
    // results are dropped, and nothing past count is read or written.
    if (i < count) {
        float rest[32] = {};
        std::uint8_t bytes[32];
        std::memcpy(rest, x + i, static_cast<std::size_t>(count - i) * sizeof(float));
        quantize32(rest, inverse, zeros, mosts, bytes);
        std::memcpy(to + i, bytes, static_cast<std::size_t>(count - i));
    }
}

void turnBytes(const std::uint8_t* from, std::int64_t fromStride, std::int64_t rows, std::int64_t columns, std::uint8_t* to,
               std::int64_t toStride) {
    // Takes bands of 16 rows, each in blocks of 16 columns, with single-byte loops for what is
    // left. The two areas must not overlap, since blocks are written before later ones are read.
    std::int64_t r0 = 0;
    for (; r0 + 16 <= rows; r0 += 16) {
        std::int64_t c0 = 0;
        for (; c0 + 16 <= columns; c0 += 16) {
            // Four rounds of interleaving row k with row k + 8 turn a block of 16 x 16.
            __m128i x[16], y[16];
            for (int k = 0; k < 16; ++k) x[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + (r0 + k) * fromStride + c0));
            // See a byte's place as 8 bits, register then position. Each round rotates them left
            // by one, so four rounds swap the halves: row 1, column 2 is 0001 0010, then 0010
            // 0100, 0100 1000, 1001 0000 and finally 0010 0001, row 2, column 1.
            for (int round = 0; round < 4; ++round) {
                for (int k = 0; k < 8; ++k) {
                    y[2 * k] = _mm_unpacklo_epi8(x[k], x[k + 8]);
                    y[2 * k + 1] = _mm_unpackhi_epi8(x[k], x[k + 8]);
                }
                // A round writes pairs of outputs over inputs still to be read, so it fills y
                // first and copies back.
                for (int k = 0; k < 16; ++k) x[k] = y[k];
            }
            // Register k now holds source column c0 + k, so it lands in that row of the
            // destination, starting at byte r0.
            for (int k = 0; k < 16; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(to + (c0 + k) * toStride + r0), x[k]);
        }
        // Columns beyond the last full 16 of this band; an image narrower than 16 is turned
        // entirely here.
        for (; c0 < columns; ++c0) {
            for (std::int64_t r = r0; r < r0 + 16; ++r) to[c0 * toStride + r] = from[r * fromStride + c0];
        }
    }
    // The last rows, fewer than 16, across all columns.
    for (; r0 < rows; ++r0) {
        for (std::int64_t c = 0; c < columns; ++c) to[c * toStride + r0] = from[r0 * fromStride + c];
    }
}

void dequantizeRow(const std::int32_t* sums, std::int64_t count, float rowScale, std::int32_t zero, const float* columnScales,
                   const std::int32_t* columnSums, const float* bias, float* out) {
    const __m256 scale = _mm256_set1_ps(rowScale);
    const __m256i zeros = _mm256_set1_epi32(zero);
    for (std::int64_t j = 0; j < count; j += 8) {
        // The last vector's lanes past `count` masked: the same instructions for every value.
        const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count - j)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        // Removes the zero point's share of each sum in exact integers, before any rounding to
        // float. Activations 130 and 126 with zero 128 and weights 3 and -2 sum to 138; the
        // weights sum to 1, and 138 - 128 = 10, the same as 2 x 3 + (-2) x (-2).
        const __m256i corrected = _mm256_sub_epi32(_mm256_maskload_epi32(sums + j, lanes),
                                                   _mm256_mullo_epi32(zeros, _mm256_maskload_epi32(columnSums + j, lanes)));
        __m256 v = _mm256_mul_ps(_mm256_mul_ps(scale, _mm256_maskload_ps(columnScales + j, lanes)), _mm256_cvtepi32_ps(corrected));
        if (bias) v = _mm256_add_ps(v, _mm256_maskload_ps(bias + j, lanes));
        // For a count of 11 the second round has only lanes 0 to 2 set, so the five floats after
        // them in out keep their values.
        _mm256_maskstore_ps(out + j, lanes, v);
    }
}

}  // namespace StableDiffusion::runtime::eightbit

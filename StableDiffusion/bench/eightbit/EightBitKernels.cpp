// Compiled with -mavx2 -mfma (bench/CMakeLists.txt); entered only where the CPU has AVX2. No
// template or inline function of another header is used here: the linker could keep this file's
// copy of it for callers that run on any CPU.

#include "EightBitKernels.h"

#include <immintrin.h>

#include <cstring>

namespace eightbit {

namespace {

// Multiplies 7-bit activations by signed 8-bit weights in AVX2 vectors, with the conversions from
// and to float32 that such a product needs. A row's range comes from rangeOf, quantizeRow turns
// the row into bytes, multiplyTile sums byte products into 32-bit integers, and dequantizeRow
// scales those sums back to floats. The zero point given to quantizeRow must be the one later
// given to dequantizeRow, which subtracts its share. No state is kept between calls. Apart from
// these, a fixed loop of the same byte instructions serves for timing; loads and stores accept
// unaligned pointers throughout.
std::int32_t fourBytes(const std::uint8_t* at) {
    std::int32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

}  // namespace

// Holds the whole 4 x 16 result in eight registers, two per row, so c is touched only before and
// after the loop. Rows of c must be at least 16 apart or the stores overlap. Depth is consumed in
// whole groups: a depth of 6 would still read 8 bytes of each row and two 64-byte groups of the
// panel, so both must be padded to a multiple of 4.
void multiplyTile(std::int64_t depth, const std::uint8_t* a, std::int64_t lda, const std::int8_t* b, std::int32_t* c,
                  std::int64_t ldc, bool accumulate) {
    __m256i c00, c01, c10, c11, c20, c21, c30, c31;
    // Accumulating lets a long depth be split over several calls. Without it c is never read, so
    // it may be uninitialised.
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
    const __m256i ones = _mm256_set1_epi16(1);
    const std::uint8_t *a0 = a, *a1 = a + lda, *a2 = a + 2 * lda, *a3 = a + 3 * lda;
#pragma GCC unroll 2
    for (std::int64_t k = 0; k < depth; k += depthGroup) {
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32));
        // The row's next four activations are repeated in all eight 32-bit lanes, so that each
        // lane meets the four weights of one output. Activations 1, 2, 3, 4 against weights 1, 1,
        // 1, -1 give pair sums 3 and -1, then 2 in 32 bits.
        __m256i x = _mm256_set1_epi32(fourBytes(a0 + k));
        // The operand order matters: maddubs reads its first argument as unsigned and its second
        // as signed, so swapping x and b0 would misread negative weights.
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
        b += depthGroup * tileColumns;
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

// x[0] is read before count is looked at, hence the need for at least one value.
void rangeOf(const float* x, std::int64_t count, float& least, float& greatest) {
    __m256 lo = _mm256_set1_ps(x[0]), hi = lo;
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        lo = _mm256_min_ps(lo, v), hi = _mm256_max_ps(hi, v);
    }
    float los[8], his[8];
    _mm256_storeu_ps(los, lo), _mm256_storeu_ps(his, hi);
    least = los[0], greatest = his[0];
    for (int l = 1; l < 8; ++l) {
        if (los[l] < least) least = los[l];
        if (his[l] > greatest) greatest = his[l];
    }
    // The values left after the last full vector: of 19, the vectors cover 16 and this loop 3.
    // Below 8 values it does all the work, starting from x[0].
    for (; i < count; ++i) {
        if (x[i] < least) least = x[i];
        if (x[i] > greatest) greatest = x[i];
    }
}

namespace {

// 32 values quantised into 32 bytes in order.
void quantize32(const float* x, __m256 inverse, __m256i zero, std::uint8_t* to) {
    // The upper bound needs its own step because the unsigned pack below saturates at 255, not
    // 127. The lower bound comes from that pack, which turns negatives into 0: with a zero point
    // of 10, a scaled 2.5 becomes 12, 140 becomes 127 and -20 becomes 0.
    const __m256i most = _mm256_set1_epi32(127);
    __m256i v[4];
    for (int i = 0; i < 4; ++i) {
        // vcvtps2dq rounds half to even in the default rounding mode.
        v[i] = _mm256_add_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + 8 * i), inverse)), zero);
        v[i] = _mm256_min_epi32(v[i], most);
    }
    // The packs work within 128-bit lanes: the dwords come out as v0 v1 v2 v3 low halves then high halves.
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3]));
    // Taking dwords 0, 4, 1, 5, 2, 6, 3, 7 puts each vector's low half beside its high half,
    // restoring the input order.
    const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), ordered);
}

}  // namespace

void quantizeRow(const float* x, std::int64_t count, float inverseScale, std::int32_t zero, std::uint8_t* to) {
    const __m256 inverse = _mm256_set1_ps(inverseScale);
    const __m256i zeros = _mm256_set1_epi32(zero);
    std::int64_t i = 0;
    for (; i + 32 <= count; i += 32) quantize32(x + i, inverse, zeros, to + i);
    if (i < count) {
        // The tail goes through a padded copy so that nothing past the end of x is read or of `to`
        // written. For 40 values, 32 go straight through and 8 through here; the padding's bytes
        // are dropped.
        float rest[32] = {};
        std::uint8_t bytes[32];
        std::memcpy(rest, x + i, static_cast<std::size_t>(count - i) * sizeof(float));
        quantize32(rest, inverse, zeros, bytes);
        std::memcpy(to + i, bytes, static_cast<std::size_t>(count - i));
    }
}

// Each stored byte is the quantised value plus the zero point, so a sum carries an excess of zero
// times its column's weight sum. With value 3, zero 10 and weight 2, the sum is 13 x 2 = 26, and
// 26 - 10 x 2 = 6 is the wanted 3 x 2.
void dequantizeRow(const std::int32_t* sums, std::int64_t count, float rowScale, std::int32_t zero, const float* columnScales,
                   const std::int32_t* columnSums, const float* bias, float* out) {
    const __m256 scale = _mm256_set1_ps(rowScale);
    const __m256i zeros = _mm256_set1_epi32(zero);
    std::int64_t j = 0;
    for (; j + 8 <= count; j += 8) {
        // The correction is made in integers, before the conversion to float, which would round
        // sums beyond 24 bits.
        const __m256i corrected = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + j)),
                                                   _mm256_mullo_epi32(zeros, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columnSums + j))));
        __m256 v = _mm256_mul_ps(_mm256_mul_ps(scale, _mm256_loadu_ps(columnScales + j)), _mm256_cvtepi32_ps(corrected));
        if (bias) v = _mm256_add_ps(v, _mm256_loadu_ps(bias + j));
        _mm256_storeu_ps(out + j, v);
    }
    for (; j < count; ++j) {
        const float v = rowScale * columnScales[j] * static_cast<float>(sums[j] - zero * columnSums[j]);
        out[j] = bias ? v + bias[j] : v;
    }
}

// The return value is 0 for any count: the weights 1 and -1 give sums that cancel in pairs, 4 and
// -4 a lane each round for the first row. It carries no measurement; the caller has to time the
// call.
std::int32_t byteProductRounds(std::int64_t rounds) {
    // Six products a round, of three rows of bytes by two of weights, each into its own sum, as
    // the micro-tile makes them. Written out in assembly: the compiler would merge products it
    // can see are alike, and its choice of registers for a loop this tight spills sums.
    const __m256i x0 = _mm256_set1_epi8(1), x1 = _mm256_set1_epi8(2), x2 = _mm256_set1_epi8(3);
    const __m256i b0 = _mm256_set1_epi8(1), b1 = _mm256_set1_epi8(-1), ones = _mm256_set1_epi16(1);
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, t0, t1;
    // The loop tests its counter only after decrementing, so entering with 0 would wrap round and
    // run on practically without end.
    if (rounds > 0) {
        // The sums and counter are read and written in place. t0 and t1 are early-clobbered
        // because they are written while inputs are still to be read, so they must not share a
        // register with one. Fourteen vector registers are in use, within AVX2's sixteen.
        asm volatile(
            "1:\n\t"
            "vpmaddubsw %[b0], %[x0], %[t0]\n\t"
            "vpmaddubsw %[b1], %[x0], %[t1]\n\t"
            "vpmaddwd %[ones], %[t0], %[t0]\n\t"
            "vpmaddwd %[ones], %[t1], %[t1]\n\t"
            "vpaddd %[t0], %[s0], %[s0]\n\t"
            "vpaddd %[t1], %[s1], %[s1]\n\t"
            "vpmaddubsw %[b0], %[x1], %[t0]\n\t"
            "vpmaddubsw %[b1], %[x1], %[t1]\n\t"
            "vpmaddwd %[ones], %[t0], %[t0]\n\t"
            "vpmaddwd %[ones], %[t1], %[t1]\n\t"
            "vpaddd %[t0], %[s2], %[s2]\n\t"
            "vpaddd %[t1], %[s3], %[s3]\n\t"
            "vpmaddubsw %[b0], %[x2], %[t0]\n\t"
            "vpmaddubsw %[b1], %[x2], %[t1]\n\t"
            "vpmaddwd %[ones], %[t0], %[t0]\n\t"
            "vpmaddwd %[ones], %[t1], %[t1]\n\t"
            "vpaddd %[t0], %[s4], %[s4]\n\t"
            "vpaddd %[t1], %[s5], %[s5]\n\t"
            "dec %[n]\n\t"
            "jnz 1b\n\t"
            : [s0] "+x"(s0), [s1] "+x"(s1), [s2] "+x"(s2), [s3] "+x"(s3), [s4] "+x"(s4), [s5] "+x"(s5), [n] "+r"(rounds),
              [t0] "=&x"(t0), [t1] "=&x"(t1)
            : [x0] "x"(x0), [x1] "x"(x1), [x2] "x"(x2), [b0] "x"(b0), [b1] "x"(b1), [ones] "x"(ones)
            : "cc");
    }
    const __m256i all = _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(s0, s1), _mm256_add_epi32(s2, s3)), _mm256_add_epi32(s4, s5));
    std::int32_t lanes[8], total = 0;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), all);
    for (const std::int32_t v : lanes) total += v;
    return total;
}

}  // namespace eightbit

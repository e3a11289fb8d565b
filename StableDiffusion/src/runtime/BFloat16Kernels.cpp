/*
 * Row kernels for softmax, gated GELU, layer normalisation and group normalisation with optional
 * SiLU, written with AVX-512 on x86-64. Values are widened to 32-bit floats, worked on 16 at a
 * time and, where the output is bfloat16, rounded once at the store; a masked step handles the
 * last count % 16 values. The public row functions check the CPU and return early on empty sizes
 * before they enter the vector code, which relies on both. softmaxBFloat16 sits on top and splits
 * a whole tensor into blocks of rows. On other architectures the same functions exist but throw,
 * so callers ask hasBFloat16Kernels first.
 */
#include "BFloat16Kernels.h"

#include "AVX512Math.h"
#include "CpuClass.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace StableDiffusion::runtime {

#if defined(__x86_64__)

// GCC 12's reductions start from a deliberately undefined vector, which its flow analysis reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

using vector::exponential;

// A bfloat16 is the upper half of a 32-bit float, so widening is exact: 0x3F80 shifted left by 16
// is 0x3F800000, which is 1.0. Lanes whose mask bit is 0 are not read from memory and come back as
// 0, so a row may end right at the edge of its buffer.
SD_AVX512_BF16 inline __m512 loadBFloat16(const c10::BFloat16* p, __mmask16 lanes) {
    const __m256i bits = _mm256_maskz_loadu_epi16(lanes, p);
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(bits), 16));
}

// The conversion rounds to the nearest bfloat16, ties to even, and flushes denormals to zero.
// Memory behind lanes whose mask bit is 0 keeps its contents.
SD_AVX512_BF16 inline void storeBFloat16(c10::BFloat16* p, __m512 v, __mmask16 lanes) {
    _mm256_mask_storeu_epi16(p, lanes, reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(v)));
}

// Per row: find the largest scaled value, store the exponentials of the differences from it in
// `scratch` while summing them, then multiply by the inverse of the sum. For 1, 2, 3 at scale 1
// the exponentials are 0.135, 0.368 and 1, their sum 1.503, the results 0.090, 0.245 and 0.665.
// `scratch` needs room for `count` floats. A row is written after it has been read in full, so
// `out` may be `in` with the same stride.
SD_AVX512_BF16 void softmaxRowsAVX512(const c10::BFloat16* in, std::int64_t inStride, c10::BFloat16* out,
                                      std::int64_t outStride, std::int64_t rows, std::int64_t count, float scale,
                                      float* scratch) {
    // For 20 values, whole is 16 and tail is 0xF, four lanes. For 32, whole is 32 and tail is 0,
    // and the masked steps are skipped.
    const std::int64_t whole = count / 16 * 16;
    const auto tail = static_cast<__mmask16>((1u << (count - whole)) - 1);
    const __m512 scaleBy = _mm512_set1_ps(scale);
    for (std::int64_t row = 0; row < rows; ++row) {
        // Strides count elements, not bytes.
        const c10::BFloat16* x = in + row * inStride;
        c10::BFloat16* y = out + row * outStride;
        // The largest of the scaled values, subtracted before the exponential.
        __m512 largest = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
        // Scaling comes before the maximum, so `top` is the maximum of what is exponentiated, even
        // for a negative scale.
        for (std::int64_t i = 0; i < whole; i += 16) {
            largest = _mm512_max_ps(largest, _mm512_mul_ps(loadBFloat16(x + i, 0xffff), scaleBy));
        }
        // Unused lanes keep their earlier maximum. Were their zeros compared too, a row of values
        // near -200 would get 0 as its top, and its exponentials would underflow to a sum of 0.
        if (tail) largest = _mm512_mask_max_ps(largest, tail, largest, _mm512_mul_ps(loadBFloat16(x + whole, tail), scaleBy));
        const float top = _mm512_reduce_max_ps(largest);
        // With an infinite top, subtracting it from itself gives NaN, so the row is filled with
        // NaN directly. This also covers a row made up entirely of minus infinity.
        if (!std::isfinite(top)) {
            const __m512 nan = _mm512_set1_ps(std::numeric_limits<float>::quiet_NaN());
            for (std::int64_t i = 0; i < whole; i += 16) storeBFloat16(y + i, nan, 0xffff);
            if (tail) storeBFloat16(y + whole, nan, tail);
            continue;
        }
        const __m512 shift = _mm512_set1_ps(top);
        __m512 sum = _mm512_setzero_ps();
        // After the shift the largest exponent is about 0, so the exponentials stay at or near 1
        // and below and the sum is at least about 1: no overflow, and no division by zero. They
        // are kept as 32-bit floats so that rounding to bfloat16 happens once, after the division.
        for (std::int64_t i = 0; i < whole; i += 16) {
            const __m512 e = exponential(_mm512_fmsub_ps(loadBFloat16(x + i, 0xffff), scaleBy, shift));
            _mm512_storeu_ps(scratch + i, e);
            sum = _mm512_add_ps(sum, e);
        }
        if (tail) {
            // Unused lanes load as 0 and would give exp(-top), for instance 1 each when top is 0.
            // They are cleared so that they add nothing to the sum.
            const __m512 e = _mm512_maskz_mov_ps(tail, exponential(_mm512_fmsub_ps(loadBFloat16(x + whole, tail), scaleBy, shift)));
            _mm512_mask_storeu_ps(scratch + whole, tail, e);
            sum = _mm512_add_ps(sum, e);
        }
        // A NaN among the values makes the sum NaN, and with it the whole row.
        const __m512 inverse = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(sum));
        for (std::int64_t i = 0; i < whole; i += 16) storeBFloat16(y + i, _mm512_mul_ps(_mm512_loadu_ps(scratch + i), inverse), 0xffff);
        if (tail) storeBFloat16(y + whole, _mm512_mul_ps(_mm512_maskz_loadu_ps(tail, scratch + whole), inverse), tail);
    }
}

// a * gelu(g) = a * g * erfc(-g / sqrt 2) / 2, erfc by the Chebyshev fit of Numerical Recipes
// (relative error under 1.2e-7 everywhere): for z = |g| / sqrt 2 and t = 1 / (1 + z / 2),
// erfc(z) = t exp(-z^2 + P(t)); erfc(-z) = 2 - erfc(z).
SD_AVX512_BF16 inline __m512 gatedGelu(__m512 a, __m512 g) {
    // The factor is 1 / sqrt 2.
    const __m512 z = _mm512_mul_ps(_mm512_abs_ps(g), _mm512_set1_ps(0.70710678118654752f));
    const __m512 t = _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_fmadd_ps(z, _mm512_set1_ps(0.5f), _mm512_set1_ps(1.0f)));
    __m512 p = _mm512_set1_ps(0.17087277f);
    // Horner's scheme, highest power first; the last coefficient is the constant term. At g = 0, t
    // is 1 and the coefficients sum to about 0, which gives erfc(0) = 1 as it should.
    for (const float c : {-0.82215223f, 1.48851587f, -1.13520398f, 0.27886807f, -0.18628806f, 0.09678418f, 0.37409196f,
                          1.00002368f, -1.26551223f}) {
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(c));
    }
    const __m512 tail = _mm512_mul_ps(t, exponential(_mm512_fnmadd_ps(z, z, p)));  // erfc(z)
    // erfc(-g / sqrt 2): erfc(z) where g <= 0, 2 - erfc(z) where g > 0.
    const __mmask16 positive = _mm512_cmp_ps_mask(g, _mm512_setzero_ps(), _CMP_GT_OQ);
    // For g = 1, tail is 0.3173 and e is 1.6827, so gelu is 0.5 x 1.6827 = 0.8413. For g = -1, e
    // stays 0.3173 and gelu is -0.1587.
    const __m512 e = _mm512_mask_sub_ps(tail, positive, _mm512_set1_ps(2.0f), tail);
    // gelu(g) first, then a: a * g / 2 can overflow where the result does not (a large a, a gate
    // far left, whose erfc is tiny or 0), and infinity times 0 is NaN.
    return _mm512_mul_ps(a, _mm512_mul_ps(_mm512_mul_ps(g, _mm512_set1_ps(0.5f)), e));
}

// Each result depends on just the two values at its own position, and both are loaded before the
// store. `out` may therefore be the same rows as `a` or `gate`, but not the same rows shifted by a
// few elements.
SD_AVX512_BF16 void gatedGeluRowsAVX512(const c10::BFloat16* a, std::int64_t aStride, const c10::BFloat16* gate,
                                        std::int64_t gateStride, c10::BFloat16* out, std::int64_t outStride,
                                        std::int64_t rows, std::int64_t count) {
    const std::int64_t whole = count / 16 * 16;
    const auto tail = static_cast<__mmask16>((1u << (count - whole)) - 1);
    for (std::int64_t row = 0; row < rows; ++row) {
        const c10::BFloat16* x = a + row * aStride;
        const c10::BFloat16* g = gate + row * gateStride;
        c10::BFloat16* y = out + row * outStride;
        for (std::int64_t i = 0; i < whole; i += 16) {
            storeBFloat16(y + i, gatedGelu(loadBFloat16(x + i, 0xffff), loadBFloat16(g + i, 0xffff)), 0xffff);
        }
        if (tail) storeBFloat16(y + whole, gatedGelu(loadBFloat16(x + whole, tail), loadBFloat16(g + whole, tail)), tail);
    }
}

// Lets one loop serve both input types. `i` counts elements of whichever type the row holds, and
// masked-off lanes are 0 either way.
SD_AVX512_BF16 inline __m512 loadRow(const void* row, bool bfloat16, std::int64_t i, __mmask16 lanes) {
    return bfloat16 ? loadBFloat16(static_cast<const c10::BFloat16*>(row) + i, lanes)
                    : _mm512_maskz_loadu_ps(lanes, static_cast<const float*>(row) + i);
}

// Sums over `count` values (bfloat16 or 32-bit) in 16 lanes: of the values, and of the squares
// of their differences from `mean`. The statistics of both normalisations.
SD_AVX512_BF16 inline __m512 laneSums(const void* x, bool bfloat16, std::int64_t count) {
    const std::int64_t whole = count / 16 * 16;
    const auto tail = static_cast<__mmask16>((1u << (count - whole)) - 1);
    __m512 sum = _mm512_setzero_ps();
    for (std::int64_t i = 0; i < whole; i += 16) sum = _mm512_add_ps(sum, loadRow(x, bfloat16, i, 0xffff));
    // The unused lanes load as 0 and leave the sum as it is.
    if (tail) sum = _mm512_add_ps(sum, loadRow(x, bfloat16, whole, tail));
    return sum;
}

SD_AVX512_BF16 inline __m512 laneSquaredDeviations(const void* x, bool bfloat16, std::int64_t count, __m512 mean) {
    const std::int64_t whole = count / 16 * 16;
    const auto tail = static_cast<__mmask16>((1u << (count - whole)) - 1);
    __m512 squares = _mm512_setzero_ps();
    for (std::int64_t i = 0; i < whole; i += 16) {
        const __m512 d = _mm512_sub_ps(loadRow(x, bfloat16, i, 0xffff), mean);
        squares = _mm512_fmadd_ps(d, d, squares);
    }
    if (tail) {
        // Unlike in the plain sum, zeros from unused lanes do harm here: each would become 0 -
        // mean. With 20 values and a mean of 3, the 12 unused lanes would add 9 each, 108 in
        // total, so the subtraction itself is masked.
        const __m512 d = _mm512_maskz_sub_ps(tail, loadRow(x, bfloat16, whole, tail), mean);
        squares = _mm512_fmadd_ps(d, d, squares);
    }
    return squares;
}

// `weight` and `bias` hold one value per element of the row, and null means a factor of 1 and an
// offset of 0. They are loaded through the same mask as the row, so neither is read past its end.
SD_AVX512_BF16 inline void normaliseInto(c10::BFloat16* row, std::int64_t i, __mmask16 lanes, __m512 x, __m512 mean,
                                         __m512 scale, const float* weight, const float* bias) {
    __m512 v = _mm512_mul_ps(_mm512_sub_ps(x, mean), scale);
    if (weight) v = _mm512_mul_ps(v, _mm512_maskz_loadu_ps(lanes, weight + i));
    if (bias) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(lanes, bias + i));
    storeBFloat16(row + i, v, lanes);
}

// The same formula as the vector path, with room for the squares: for 3e20 and -3e20 each square
// is 9e40, beyond a float but not a double, and the row comes out as 1 and -1. The sums are
// finished before the first store.
void layerNormRowInDoubles(const void* in, bool inputIsBFloat16, c10::BFloat16* out, std::int64_t count,
                           const float* weight, const float* bias, float eps) {
    const auto value = [&](std::int64_t i) -> double {
        return inputIsBFloat16 ? static_cast<float>(static_cast<const c10::BFloat16*>(in)[i]) : static_cast<const float*>(in)[i];
    };
    double sum = 0;
    for (std::int64_t i = 0; i < count; ++i) sum += value(i);
    const double mean = sum / static_cast<double>(count);
    double squares = 0;
    for (std::int64_t i = 0; i < count; ++i) squares += (value(i) - mean) * (value(i) - mean);
    const double scale = 1.0 / std::sqrt(squares / static_cast<double>(count) + eps);
    for (std::int64_t i = 0; i < count; ++i) {
        double v = (value(i) - mean) * scale;
        if (weight) v *= weight[i];
        if (bias) v += bias[i];
        out[i] = c10::BFloat16(static_cast<float>(v));
    }
}

// Normalises each row by its own mean and variance, the variance divided by `count`, not `count` -
// 1. The row 1, 2, 3, 4 has mean 2.5, variance 1.25 and scale 0.894 (for a tiny eps), and becomes
// -1.342, -0.447, 0.447, 1.342 before weight and bias.
SD_AVX512_BF16 void layerNormRowsAVX512(const void* in, bool inputIsBFloat16, std::int64_t inStride, c10::BFloat16* out,
                                        std::int64_t outStride, std::int64_t rows, std::int64_t count, const float* weight,
                                        const float* bias, float eps) {
    const std::int64_t whole = count / 16 * 16;
    const auto tail = static_cast<__mmask16>((1u << (count - whole)) - 1);
    // The input is untyped, so its stride in elements has to be turned into bytes.
    const std::size_t inBytes = inputIsBFloat16 ? 2 : 4;
    for (std::int64_t row = 0; row < rows; ++row) {
        const void* x = static_cast<const char*>(in) + row * inStride * inBytes;
        c10::BFloat16* y = out + row * outStride;
        // Two passes over the row (it stays in the first-level cache): the mean, then the squares
        // of the differences from it.
        const __m512 mean =
            _mm512_set1_ps(_mm512_reduce_add_ps(laneSums(x, inputIsBFloat16, count)) / static_cast<float>(count));
        const float variance =
            _mm512_reduce_add_ps(laneSquaredDeviations(x, inputIsBFloat16, count, mean)) / static_cast<float>(count);
        if (!std::isfinite(variance)) {
            // Values beyond about 1.8e19 square past the float range (or sum past it), though the
            // normalised row is always of modest size: such a row is done in double precision.
            // A row holding infinity or NaN comes out NaN either way.
            layerNormRowInDoubles(x, inputIsBFloat16, y, count, weight, bias, eps);
            continue;
        }
        // A positive eps under the root keeps the scale finite for a row of equal values, whose
        // variance is 0.
        const __m512 scale = _mm512_set1_ps(1.0f / std::sqrt(variance + eps));
        for (std::int64_t i = 0; i < whole; i += 16) {
            normaliseInto(y, i, 0xffff, loadRow(x, inputIsBFloat16, i, 0xffff), mean, scale, weight, bias);
        }
        if (tail) normaliseInto(y, whole, tail, loadRow(x, inputIsBFloat16, whole, tail), mean, scale, weight, bias);
    }
}

// One group: per channel, sums of 16 lanes in 32-bit floats (a channel is at most a few thousand
// values a lane), the channels' sums added in double. The group (tens of KB in a UNet) stays in
// the core's second-level cache over the three passes.
SD_AVX512_BF16 void groupNormSiLUGroupAVX512(const void* in, bool inputIsBFloat16, void* out, bool outputIsBFloat16,
                                             std::int64_t channels, std::int64_t positions, const float* weight,
                                             const float* bias, float eps, bool silu) {
    const std::int64_t whole = positions / 16 * 16;
    const auto tail = static_cast<__mmask16>((1u << (positions - whole)) - 1);
    const std::size_t inBytes = inputIsBFloat16 ? 2 : 4, outBytes = outputIsBFloat16 ? 2 : 4;
    const double count = static_cast<double>(channels * positions);
    // Channels lie one after another, `positions` values each, with no gap between them.
    auto channel = [&](std::int64_t c) { return static_cast<const char*>(in) + c * positions * inBytes; };
    double sum = 0;
    // One mean and one variance are shared by all channels of the group, while weight and bias are
    // applied per channel below.
    for (std::int64_t c = 0; c < channels; ++c) sum += _mm512_reduce_add_ps(laneSums(channel(c), inputIsBFloat16, positions));
    const double mean = sum / count;
    const __m512 meanVector = _mm512_set1_ps(static_cast<float>(mean));
    double squares = 0;
    for (std::int64_t c = 0; c < channels; ++c) {
        squares += _mm512_reduce_add_ps(laneSquaredDeviations(channel(c), inputIsBFloat16, positions, meanVector));
    }
    const double inverse = 1.0 / std::sqrt(squares / count + eps);
    const __m512 one = _mm512_set1_ps(1.0f);
    for (std::int64_t c = 0; c < channels; ++c) {
        // y = (x - mean) * (w / sd) + b, the difference first (exact where x is near the mean, as
        // a large common offset leaves it); then y / (1 + e^-y).
        const __m512 scaleVector = _mm512_set1_ps(static_cast<float>(inverse * (weight ? weight[c] : 1.0f)));
        const __m512 shiftVector = _mm512_set1_ps(bias ? bias[c] : 0.0f);
        const void* x = channel(c);
        char* y = static_cast<char*>(out) + c * positions * outBytes;
        // One loop covers full vectors and the remainder: for 20 positions it runs at 0 with all
        // lanes and at 16 with tail 0xF. For 32 it ends before tail, then 0, would be used.
        for (std::int64_t i = 0; i < positions; i += 16) {
            const __mmask16 lanes = i < whole ? static_cast<__mmask16>(0xffff) : tail;
            // With `silu`, a normalised value of 1 becomes 1 / (1 + 0.368) = 0.731; without it, v
            // is stored as it is.
            const __m512 v = _mm512_fmadd_ps(_mm512_sub_ps(loadRow(x, inputIsBFloat16, i, lanes), meanVector), scaleVector, shiftVector);
            const __m512 result =
                silu ? _mm512_div_ps(v, _mm512_add_ps(one, exponential(_mm512_sub_ps(_mm512_setzero_ps(), v)))) : v;
            if (outputIsBFloat16) {
                storeBFloat16(reinterpret_cast<c10::BFloat16*>(y) + i, result, lanes);
            } else {
                _mm512_mask_storeu_ps(reinterpret_cast<float*>(y) + i, lanes, result);
            }
        }
    }
}

#pragma GCC diagnostic pop

}  // namespace

bool hasBFloat16Kernels() { return cpuFeatures().avx512BFloat16; }

void softmaxBFloat16Rows(const c10::BFloat16* in, std::int64_t inStride, c10::BFloat16* out, std::int64_t outStride,
                         std::int64_t rows, std::int64_t count, float scale, float* scratch) {
    // Throws instead of letting the process die on an instruction the CPU does not have.
    TORCH_CHECK(hasBFloat16Kernels(), "the bfloat16 kernels need AVX-512 with bfloat16 conversions");
    // A count of 0 has no maximum to subtract, so empty input leaves before the kernel and `out`
    // is not touched.
    if (rows <= 0 || count <= 0) return;
    softmaxRowsAVX512(in, inStride, out, outStride, rows, count, scale, scratch);
}

void gatedGeluBFloat16Rows(const c10::BFloat16* a, std::int64_t aStride, const c10::BFloat16* gate,
                           std::int64_t gateStride, c10::BFloat16* out, std::int64_t outStride, std::int64_t rows,
                           std::int64_t count) {
    TORCH_CHECK(hasBFloat16Kernels(), "the bfloat16 kernels need AVX-512 with bfloat16 conversions");
    if (rows <= 0 || count <= 0) return;
    gatedGeluRowsAVX512(a, aStride, gate, gateStride, out, outStride, rows, count);
}

void layerNormRows(const void* in, bool inputIsBFloat16, std::int64_t inStride, c10::BFloat16* out,
                   std::int64_t outStride, std::int64_t rows, std::int64_t count, const float* weight, const float* bias,
                   float eps) {
    TORCH_CHECK(hasBFloat16Kernels(), "the bfloat16 kernels need AVX-512 with bfloat16 conversions");
    // The mean and variance divide by `count`, which must not be 0.
    if (rows <= 0 || count <= 0) return;
    layerNormRowsAVX512(in, inputIsBFloat16, inStride, out, outStride, rows, count, weight, bias, eps);
}

void groupNormSiLUGroup(const void* in, bool inputIsBFloat16, void* out, bool outputIsBFloat16, std::int64_t channels,
                        std::int64_t positions, const float* weight, const float* bias, float eps, bool silu) {
    TORCH_CHECK(hasBFloat16Kernels(), "the bfloat16 kernels need AVX-512 with bfloat16 conversions");
    // The group's statistics divide by channels x positions, so both have to be positive.
    if (channels <= 0 || positions <= 0) return;
    groupNormSiLUGroupAVX512(in, inputIsBFloat16, out, outputIsBFloat16, channels, positions, weight, bias, eps, silu);
}

#else

// Without x86-64 the answer is fixed, and the functions below exist so that callers still link.
bool hasBFloat16Kernels() { return false; }

void softmaxBFloat16Rows(const c10::BFloat16*, std::int64_t, c10::BFloat16*, std::int64_t, std::int64_t, std::int64_t,
                         float, float*) {
    TORCH_CHECK(false, "the bfloat16 kernels need AVX-512 with bfloat16 conversions");
}

void gatedGeluBFloat16Rows(const c10::BFloat16*, std::int64_t, const c10::BFloat16*, std::int64_t, c10::BFloat16*,
                           std::int64_t, std::int64_t, std::int64_t) {
    TORCH_CHECK(false, "the bfloat16 kernels need AVX-512 with bfloat16 conversions");
}

void layerNormRows(const void*, bool, std::int64_t, c10::BFloat16*, std::int64_t, std::int64_t, std::int64_t,
                   const float*, const float*, float) {
    TORCH_CHECK(false, "the bfloat16 kernels need AVX-512 with bfloat16 conversions");
}
void groupNormSiLUGroup(const void*, bool, void*, bool, std::int64_t, std::int64_t, const float*, const float*, float,
                        bool) {
    TORCH_CHECK(false, "the bfloat16 kernels need AVX-512 with bfloat16 conversions");
}

#endif

// Softmax over the last dimension, into a new tensor of the same shape. The CPU check is made in
// softmaxBFloat16Rows, so an empty tensor returns without it.
at::Tensor softmaxBFloat16(const at::Tensor& input) {
    TORCH_CHECK(input.scalar_type() == at::kBFloat16 && input.dim() >= 1, "softmaxBFloat16 takes bfloat16 values");
    // The pointer arithmetic below needs rows of `count` values back to back; a tensor laid out
    // otherwise is copied into that form here.
    const at::Tensor in = input.contiguous();
    at::Tensor out = at::empty(in.sizes(), in.options());
    const std::int64_t count = in.dim() == 0 ? 1 : in.size(-1);
    // Must come before the division: the last dimension may be 0.
    if (in.numel() == 0) return out;
    // The leading dimensions are folded into rows: a shape of (2, 3, 5) gives 6 rows of 5.
    const std::int64_t rows = in.numel() / count;
    const auto* source = in.data_ptr<c10::BFloat16>();
    auto* target = out.data_ptr<c10::BFloat16>();
    forRowBlocks(rows, count, [&](std::int64_t begin, std::int64_t end) {
        // Each block has its own scratch row, so blocks running at the same time cannot overwrite
        // each other's exponentials. It starts uninitialised, which is fine because each row
        // writes its exponentials before reading them back.
        std::unique_ptr<float[]> scratch(new float[count]);
        softmaxBFloat16Rows(source + begin * count, count, target + begin * count, count, end - begin, count, 1.0f, scratch.get());
    });
    return out;
}

}  // namespace StableDiffusion::runtime

#include "ChannelsLast.h"

#include "AVX512Math.h"
#include "BFloat16Kernels.h"

#include <ATen/Parallel.h>

#include <c10/util/BFloat16.h>

#include <algorithm>

namespace StableDiffusion::runtime {

namespace {

constexpr int blockChannels = 16;
constexpr int blockPixels = 32;

// What is added to each value on the way back to the plain layout, for one image: nothing, a
// value per channel and pixel (in the plain layout), or one per channel.
struct Addend {
    const std::uint16_t* values = nullptr;
    bool perChannel = false;
    std::uint16_t at(std::int64_t c, std::int64_t p, std::int64_t pixels) const {
        return perChannel ? values[c] : values[c * pixels + p];
    }
};

std::uint16_t bitsOf(float value) { return c10::BFloat16(value).x; }
float valueOf(std::uint16_t bits) { return c10::BFloat16(bits, c10::BFloat16::from_bits()); }

// One block, value by value: channels [c0, c1) by pixels [p0, p1) of one image.
void transposeValues(const std::uint16_t* in, std::uint16_t* out, std::int64_t channels, std::int64_t pixels,
                     std::int64_t c0, std::int64_t c1, std::int64_t p0, std::int64_t p1, bool toLast, Addend addend) {
    for (std::int64_t p = p0; p < p1; ++p)
        for (std::int64_t c = c0; c < c1; ++c) {
            if (toLast) out[p * channels + c] = in[c * pixels + p];
            else if (addend.values) out[c * pixels + p] = bitsOf(valueOf(in[p * channels + c]) + valueOf(addend.at(c, p, pixels)));
            else out[c * pixels + p] = in[p * channels + c];
        }
}

#if defined(__x86_64__)

// GCC 12's vector set-ups start from a deliberately undefined vector, which its flow analysis reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// A block as 16 registers: register r holds channel r's 32 pixels; lane j pixel j. Four stages
// each swap a bit of the register number (the channel's) with a bit of the lane number (the
// pixel's) across pairs of registers, so that register k ends up holding pixels 2k and 2k + 1,
// lane bit 0 the pixel's low bit and lane bits 1-4 the channel; a last permutation within each
// register puts pixel 2k's 16 channels in the low half. Each stage is its own inverse, so the
// way back runs the last permutation's inverse and then the stages in reverse order.
struct Indices {
    alignas(64) std::uint16_t stage[4][2][32];
    alignas(64) std::uint16_t toHalves[32];
    alignas(64) std::uint16_t fromHalves[32];
};

Indices makeIndices() {
    Indices n{};
    for (int s = 0; s < 4; ++s) {
        for (int second = 0; second < 2; ++second) {
            for (int lane = 0; lane < 32; ++lane) {
                const int t = (lane >> (s + 1)) & 1;
                const int source = second ? lane | (1 << (s + 1)) : lane & ~(1 << (s + 1));
                n.stage[s][second][lane] = static_cast<std::uint16_t>(source | t << 5);
            }
        }
    }
    for (int lane = 0; lane < 32; ++lane) {
        n.toHalves[lane] = static_cast<std::uint16_t>((lane >> 4) | (lane & 15) << 1);
        n.fromHalves[lane] = static_cast<std::uint16_t>((lane & 1) << 4 | lane >> 1);
    }
    return n;
}

struct Network {
    __m512i stage[4][2];
    __m512i toHalves, fromHalves;
};

SD_AVX512_BF16 inline void load(const Indices& i, Network& n) {
    for (int s = 0; s < 4; ++s)
        for (int h = 0; h < 2; ++h) n.stage[s][h] = _mm512_load_si512(i.stage[s][h]);
    n.toHalves = _mm512_load_si512(i.toHalves);
    n.fromHalves = _mm512_load_si512(i.fromHalves);
}

SD_AVX512_BF16 inline void runStage(const Network& n, int s, __m512i* r) {
    for (int a = 0; a < 16; ++a) {
        if (a & (1 << s)) continue;
        const int b = a | (1 << s);
        const __m512i first = _mm512_permutex2var_epi16(r[a], n.stage[s][0], r[b]);
        const __m512i second = _mm512_permutex2var_epi16(r[a], n.stage[s][1], r[b]);
        r[a] = first;
        r[b] = second;
    }
}

// 32 pixels from p0 of one image, channel blocks of 16 up to `whole` channels: from 16 channels
// of `pixels` values to 32 pixels of `channels` values, or back.
SD_AVX512_BF16 inline __m512 widened(__m256i bits) {
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(bits), 16));
}

// 32 bfloat16 values plus 32 others, added in 32-bit floats and rounded once, as the library
// adds two bfloat16 tensors.
SD_AVX512_BF16 inline __m512i added(__m512i values, __m512 low, __m512 high) {
    const __m512 sumLow = _mm512_add_ps(widened(_mm512_castsi512_si256(values)), low);
    const __m512 sumHigh = _mm512_add_ps(widened(_mm512_extracti64x4_epi64(values, 1)), high);
    return reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(sumHigh, sumLow));
}

SD_AVX512_BF16 void blocks(const Indices& indices, const std::uint16_t* in, std::uint16_t* out, std::int64_t channels,
                         std::int64_t pixels, std::int64_t p0, std::int64_t whole, bool toLast, Addend addend) {
    Network n;
    load(indices, n);
    for (std::int64_t c0 = 0; c0 < whole; c0 += blockChannels) {
        __m512i r[16];
        if (toLast) {
            const std::uint16_t* from = in + c0 * pixels + p0;
            std::uint16_t* to = out + p0 * channels + c0;
            for (int c = 0; c < 16; ++c) r[c] = _mm512_loadu_si512(from + c * pixels);
            for (int s = 0; s < 4; ++s) runStage(n, s, r);
            for (int k = 0; k < 16; ++k) {
                const __m512i v = _mm512_permutexvar_epi16(n.toHalves, r[k]);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + (2 * k) * channels), _mm512_castsi512_si256(v));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + (2 * k + 1) * channels), _mm512_extracti64x4_epi64(v, 1));
            }
        } else {
            const std::uint16_t* from = in + p0 * channels + c0;
            std::uint16_t* to = out + c0 * pixels + p0;
            for (int k = 0; k < 16; ++k) {
                const __m512i v = _mm512_inserti64x4(
                    _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + (2 * k) * channels))),
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + (2 * k + 1) * channels)), 1);
                r[k] = _mm512_permutexvar_epi16(n.fromHalves, v);
            }
            for (int s = 3; s >= 0; --s) runStage(n, s, r);
            if (addend.values && addend.perChannel) {
                for (int c = 0; c < 16; ++c) {
                    const __m512 v = _mm512_set1_ps(valueOf(addend.values[c0 + c]));
                    r[c] = added(r[c], v, v);
                }
            } else if (addend.values) {
                const std::uint16_t* plus = addend.values + c0 * pixels + p0;
                for (int c = 0; c < 16; ++c) {
                    const __m512i v = _mm512_loadu_si512(plus + c * pixels);
                    r[c] = added(r[c], widened(_mm512_castsi512_si256(v)), widened(_mm512_extracti64x4_epi64(v, 1)));
                }
            }
            for (int c = 0; c < 16; ++c) _mm512_storeu_si512(to + c * pixels, r[c]);
        }
    }
}

#pragma GCC diagnostic pop


#endif

void transpose(const std::uint16_t* in, std::uint16_t* out, std::int64_t images, std::int64_t channels,
               std::int64_t pixels, bool toLast, const std::uint16_t* addend = nullptr, bool perChannel = false) {
    if (images <= 0 || channels <= 0 || pixels <= 0) return;
    const std::int64_t pixelBlocks = (pixels + blockPixels - 1) / blockPixels;
    const std::int64_t wholeChannels = channels / blockChannels * blockChannels;
#if defined(__x86_64__)
    // (The registers' permutations need less than the runtime's other AVX-512 kernels; the CPUs
    // whose convolutions take this layout have those.)
    const bool vector = hasBFloat16Kernels();
    static const Indices indices = makeIndices();
#endif
    // A task is a run of 32 pixels of one image, across all its channels: the pixels' rows of
    // channels are written whole, one after the other.
    at::parallel_for(0, images * pixelBlocks, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t task = begin; task < end; ++task) {
            const std::int64_t image = task / pixelBlocks, p0 = (task % pixelBlocks) * blockPixels;
            const std::int64_t p1 = std::min(pixels, p0 + blockPixels);
            const std::uint16_t* from = in + image * channels * pixels;
            std::uint16_t* to = out + image * channels * pixels;
            const Addend plus{addend ? addend + image * channels * (perChannel ? 1 : pixels) : nullptr, perChannel};
            std::int64_t c = 0;
#if defined(__x86_64__)
            if (vector && p1 - p0 == blockPixels) {
                blocks(indices, from, to, channels, pixels, p0, wholeChannels, toLast, plus);
                c = wholeChannels;
            }
#endif
            if (c < channels) transposeValues(from, to, channels, pixels, c, channels, p0, p1, toLast, plus);
        }
    });
}

}  // namespace

void toChannelsLast(const std::uint16_t* in, std::uint16_t* out, std::int64_t images, std::int64_t channels,
                    std::int64_t pixels) {
    transpose(in, out, images, channels, pixels, true);
}

void fromChannelsLast(const std::uint16_t* in, std::uint16_t* out, std::int64_t images, std::int64_t channels,
                      std::int64_t pixels) {
    transpose(in, out, images, channels, pixels, false);
}

void fromChannelsLastAdding(const std::uint16_t* in, const std::uint16_t* addend, bool perChannel, std::uint16_t* out,
                            std::int64_t images, std::int64_t channels, std::int64_t pixels) {
    transpose(in, out, images, channels, pixels, false, addend, perChannel);
}

}  // namespace StableDiffusion::runtime

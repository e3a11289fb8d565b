#pragma once

// The MT19937 word stream and the uniform and normal rules of NumPy's legacy generator and of
// PyTorch's CPU generator, shared by the value sources and the generator classes so that both
// produce the same values call for call.

#include <StableDiffusion/RandomSource.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace StableDiffusion::mt19937 {

void seed(MersenneTwisterState& state, std::uint32_t seed);

// Refills all 624 words in place; pos becomes 0.
void regenerate(MersenneTwisterState& state);

inline std::uint32_t temper(std::uint32_t y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

inline std::uint32_t nextWord(MersenneTwisterState& state) {
    if (state.pos == MersenneTwisterState::wordCount) regenerate(state);
    return temper(state.key[static_cast<std::size_t>(state.pos++)]);
}

// --- NumPy's legacy rules

inline double numpyUniform(MersenneTwisterState& state) {
    const std::uint32_t a = nextWord(state) >> 5;
    const std::uint32_t b = nextWord(state) >> 6;
    return (a * 67108864.0 + b) * 0x1p-53;
}

// Marsaglia's polar method; the first value of a pair is kept for the next call.
double numpyGauss(MersenneTwisterState& state);

// --- PyTorch's CPU rules

inline double torchUniform53(MersenneTwisterState& state) {
    const std::uint64_t high = nextWord(state) & 0x1FFFFFu;
    const std::uint64_t low = nextWord(state);
    return static_cast<double>((high << 32) | low) * 0x1p-53;
}

inline float torchUniform24(MersenneTwisterState& state) {
    return static_cast<float>(nextWord(state) & 0xFFFFFFu) * 0x1p-24f;
}

// Box-Muller with the radius from the second uniform; the sine value is kept for the next call.
double torchGauss(MersenneTwisterState& state);

// Per-element parameters of a fill: one mean and standard deviation for all, or one each.
struct UniformParameters {
    double mean, stdev;
    double meanAt(std::size_t) const { return mean; }
    double stdevAt(std::size_t) const { return stdev; }
};
struct ElementParameters {
    std::span<const double> means, stdevs;
    double meanAt(std::size_t i) const { return means[i]; }
    double stdevAt(std::size_t i) const { return stdevs[i]; }
};

// PyTorch's tensor fill for `out.size()` values. Fewer than 16 go one by one through the cache;
// 16 or more take the block rule and leave the cache alone.
void torchNormalFill(MersenneTwisterState& state, std::span<double> out, const UniformParameters& parameters);
void torchNormalFill(MersenneTwisterState& state, std::span<double> out, const ElementParameters& parameters);

}  // namespace StableDiffusion::mt19937

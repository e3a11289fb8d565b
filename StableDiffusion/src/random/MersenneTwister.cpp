/*
 * Produces the MT19937 word stream and turns it into normals by NumPy's or PyTorch's rules. All
 * progress lives in the state passed in: the key words, the read position and one spare normal, a
 * slot that both Gauss functions use. Seeding comes first and leaves the key marked as used up, so
 * the first read regenerates it. How many words each path consumes, and in what order, is part of
 * the result, since it decides every later value.
 */
#include "random/MersenneTwister.h"

#include <algorithm>

namespace StableDiffusion::mt19937 {

namespace {

constexpr int N = MersenneTwisterState::wordCount;
constexpr int M = 397;
constexpr double twoPi = 6.283185307179586;

inline std::uint32_t twist(std::uint32_t current, std::uint32_t following, std::uint32_t far) {
    const std::uint32_t y = (current & 0x80000000u) | (following & 0x7FFFFFFFu);
    return far ^ (y >> 1) ^ ((y & 1u) ? 0x9908B0DFu : 0u);
}

// Box-Muller of one uniform pair, the radius from `radiusUniform`.
struct NormalPair {
    double cosine, sine;
};
inline NormalPair boxMuller(double radiusUniform, double angleUniform) {
    // The uniform lies in [0, 1), so 1 - u never reaches 0 and the logarithm stays finite.
    const double r = std::sqrt(std::log(1.0 - radiusUniform) * -2.0);
    const double theta = angleUniform * twoPi;
    return {r * std::cos(theta), r * std::sin(theta)};
}

// One block of 16 uniforms becomes 16 normals: element j pairs with j + 8. Each stage runs over
// all eight pairs before the next, so the independent library calls overlap instead of waiting on
// one another's results.
template <typename Parameters>
inline void transformBlock(double* d, std::size_t base, const Parameters& p) {
    double radius[8], cosine[8], sine[8];
    for (std::size_t j = 0; j < 8; ++j) radius[j] = std::log(1.0 - d[base + j]);
    for (std::size_t j = 0; j < 8; ++j) radius[j] = std::sqrt(radius[j] * -2.0);
    for (std::size_t j = 0; j < 8; ++j) {
        const double theta = d[base + j + 8] * twoPi;
        cosine[j] = std::cos(theta);
        sine[j] = std::sin(theta);
    }
    for (std::size_t j = 0; j < 8; ++j) {
        const std::size_t lower = base + j, upper = base + j + 8;
        // Overwriting in place is possible only here, once all 16 uniforms have been read.
        // Parameters are looked up by position in the whole output, not in the block.
        d[lower] = radius[j] * cosine[j] * p.stdevAt(lower) + p.meanAt(lower);
        d[upper] = radius[j] * sine[j] * p.stdevAt(upper) + p.meanAt(upper);
    }
}

// For 20 values, 20 words fill the output and elements 0 to 15 are transformed; then 4 to 19 are
// redrawn from 32 more words, so only 0 to 3 survive from the first block.
template <typename Parameters>
void fill(MersenneTwisterState& state, std::span<double> out, const Parameters& p) {
    const std::size_t count = out.size();
    if (count < 16) {
        for (std::size_t i = 0; i < count; ++i) out[i] = torchGauss(state) * p.stdevAt(i) + p.meanAt(i);
        return;
    }
    // One 24-bit uniform per element, taken straight from the key a run at a time.
    double* d = out.data();
    for (std::size_t i = 0; i < count;) {
        if (state.pos == N) regenerate(state);
        // A run ends at the end of the key or of the output, whichever comes first.
        const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(N - state.pos), count - i);
        const std::uint32_t* key = state.key.data() + state.pos;
        for (std::size_t k = 0; k < take; ++k) {
            // The same rule as torchUniform24; 24 bits fit a float exactly, so the result stays
            // below 1.
            d[i + k] = static_cast<float>(temper(key[k]) & 0xFFFFFFu) * 0x1p-24f;
        }
        state.pos += static_cast<int>(take);
        i += take;
    }
    for (std::size_t base = 0; base + 16 <= count; base += 16) transformBlock(d, base, p);
    if (count % 16 != 0) {
        // The tail is redrawn as one whole block, overwriting values already transformed.
        const std::size_t base = count - 16;
        // The tail takes 53-bit uniforms at two words each, unlike the 24-bit ones above.
        for (std::size_t j = 0; j < 16; ++j) d[base + j] = torchUniform53(state);
        transformBlock(d, base, p);
    }
}

}  // namespace

void seed(MersenneTwisterState& state, std::uint32_t seed) {
    state.key[0] = seed;
    for (std::uint32_t i = 1; i < static_cast<std::uint32_t>(N); ++i) {
        const std::uint32_t previous = state.key[i - 1];
        state.key[i] = 1812433253u * (previous ^ (previous >> 30)) + i;
    }
    // Marks every word as read, so the next draw regenerates before using the raw seed words.
    state.pos = N;
    state.nextGauss.reset();
}

void regenerate(MersenneTwisterState& state) {
    auto& key = state.key;
    int i = 0;
    for (; i < N - M; ++i) key[i] = twist(key[i], key[i + 1], key[i + M]);
    // From here the far word wraps round to the front and is one already refreshed in this pass: i
    // = 227 reads the new key[0]. The loops must therefore run in ascending order.
    for (; i < N - 1; ++i) key[i] = twist(key[i], key[i + 1], key[i + M - N]);
    key[N - 1] = twist(key[N - 1], key[0], key[M - 1]);
    state.pos = 0;
}

double numpyGauss(MersenneTwisterState& state) {
    if (state.nextGauss) {
        const double cached = *state.nextGauss;
        state.nextGauss.reset();
        return cached;
    }
    double x1, x2, r2;
    // Points outside the unit circle are rejected, as is the origin, where the logarithm and
    // division fail. Each attempt costs four words, so consumption varies.
    do {
        x1 = 2.0 * numpyUniform(state) - 1.0;
        x2 = 2.0 * numpyUniform(state) - 1.0;
        r2 = x1 * x1 + x2 * x2;
    } while (r2 >= 1.0 || r2 == 0.0);
    const double f = std::sqrt(std::log(r2) * -2.0 / r2);
    state.nextGauss = f * x1;
    return f * x2;
}

double torchGauss(MersenneTwisterState& state) {
    if (state.nextGauss) {
        const double cached = *state.nextGauss;
        state.nextGauss.reset();
        return cached;
    }
    // Separate statements fix the order of the draws: the first uniform becomes the angle, the
    // second the radius.
    const double u1 = torchUniform53(state);
    const double u2 = torchUniform53(state);
    const NormalPair pair = boxMuller(u2, u1);
    state.nextGauss = pair.sine;
    return pair.cosine;
}

void torchNormalFill(MersenneTwisterState& state, std::span<double> out, const UniformParameters& parameters) {
    fill(state, out, parameters);
}

// Both spans must be at least as long as the output, as they are indexed without a check.
void torchNormalFill(MersenneTwisterState& state, std::span<double> out, const ElementParameters& parameters) {
    fill(state, out, parameters);
}

}  // namespace StableDiffusion::mt19937

/*
 * Hashes a 64-bit seed and an optional spawn key into a pool of 32-bit words, as NumPy's
 * SeedSequence does, and derives state words from that pool; a separate helper rounds doubles to
 * six decimals. The constructor does all the mixing, and generateState only reads the pool. The
 * arithmetic relies on unsigned wraparound, and the order of hash calls is part of the result.
 */
#include <StableDiffusion/BrownianTree.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace StableDiffusion {

namespace {

// NumPy's hash-mixing constants (numpy/random/bit_generator.pyx).
constexpr std::uint32_t initA = 0x43b0d7e5u;
constexpr std::uint32_t multA = 0x931e8875u;
constexpr std::uint32_t initB = 0x8b51f9ddu;
constexpr std::uint32_t multB = 0x58f38dedu;
constexpr std::uint32_t mixMultL = 0xca01f9ddu;
constexpr std::uint32_t mixMultR = 0x4973f715u;
constexpr int xShift = 16;

// Each call advances hashConst, so equal words at different positions hash differently.
std::uint32_t hashmix(std::uint32_t value, std::uint32_t& hashConst) {
    value ^= hashConst;
    hashConst *= multA;
    value *= hashConst;
    value ^= value >> xShift;
    return value;
}

std::uint32_t mix(std::uint32_t x, std::uint32_t y) {
    std::uint32_t result = mixMultL * x - mixMultR * y;
    result ^= result >> xShift;
    return result;
}

}  // namespace

// Low word first: 0x100000002 gives {2, 1}. The loop runs at least once, so 0 gives {0} rather
// than nothing.
std::vector<std::uint32_t> SeedSequence::words(std::uint64_t value) {
    std::vector<std::uint32_t> out;
    do {
        out.push_back(static_cast<std::uint32_t>(value & 0xFFFFFFFFu));
        value >>= 32;
    } while (value != 0);
    return out;
}

SeedSequence::SeedSequence(std::uint64_t entropy, std::span<const std::vector<std::uint32_t>> spawnKey,
                           std::size_t poolSize)
    : pool_(poolSize, 0u) {
    if (poolSize == 0) throw std::invalid_argument("a seed sequence's pool holds at least one word");
    std::vector<std::uint32_t> assembled = words(entropy);
    std::size_t spawnWords = 0;
    for (const auto& number : spawnKey) spawnWords += number.size();
    // Since NumPy 1.19 a spawned sequence pads small entropy to the pool size first.
    if (spawnWords > 0 && assembled.size() < poolSize) assembled.resize(poolSize, 0u);
    // With a pool of 4, seed 5 and key word 1 make {5, 0, 0, 0, 1}; unpadded, {5, 1} would equal
    // the seed 0x100000005.
    for (const auto& number : spawnKey) assembled.insert(assembled.end(), number.begin(), number.end());

    std::uint32_t hashConst = initA;
    for (std::size_t i = 0; i < poolSize; ++i) pool_[i] = hashmix(i < assembled.size() ? assembled[i] : 0u, hashConst);
    // Updates in place: later sources read words already mixed, and the diagonal is skipped
    // without advancing hashConst.
    for (std::size_t source = 0; source < poolSize; ++source) {
        for (std::size_t target = 0; target < poolSize; ++target) {
            if (source != target) pool_[target] = mix(pool_[target], hashmix(pool_[source], hashConst));
        }
    }
    for (std::size_t source = poolSize; source < assembled.size(); ++source) {
        for (std::size_t target = 0; target < poolSize; ++target) {
            pool_[target] = mix(pool_[target], hashmix(assembled[source], hashConst));
        }
    }
}

std::vector<std::uint32_t> SeedSequence::generateState(std::size_t wordCount) const {
    std::vector<std::uint32_t> state(wordCount);
    // Restarts on each call, so repeated calls agree and a shorter state is a prefix of a longer
    // one.
    std::uint32_t hashConst = initB;
    for (std::size_t i = 0; i < wordCount; ++i) {
        std::uint32_t value = pool_[i % pool_.size()];
        value ^= hashConst;
        hashConst *= multB;
        value *= hashConst;
        value ^= value >> xShift;
        state[i] = value;
    }
    return state;
}

double roundToSixDecimals(double x) {
    if (!std::isfinite(x)) return x;
    // printf rounds the exact binary value, halves to even, as Python's round does.
    char text[512];
    // The longest finite double takes 318 characters with sign, point, six decimals and
    // terminator, so it fits.
    std::snprintf(text, sizeof text, "%.6f", x);
    return std::strtod(text, nullptr);
}

}  // namespace StableDiffusion

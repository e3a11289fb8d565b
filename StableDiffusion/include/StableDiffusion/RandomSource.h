#pragma once

// Seeded sources of normal-distributed noise for the initial latents and the VAE encoder's sample.
//
// Each source reproduces, seed for seed, the normal sequence of the reference generator it is
// named after: NumPy's legacy RandomState, PyTorch's CPU generator, and a Philox-4x32-10 counter
// generator. Every constant, word order and evaluation order in the sources is part of that
// contract, which is why the project never contracts multiplies and adds into fused operations.
//
// Sources are plain values: copying one copies its whole state, and the copies then advance
// independently. A refused call (see RandomDrawError) leaves the source exactly as it was.

#include <StableDiffusion/MLShapedArray.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace StableDiffusion {

// A draw refused because it goes beyond what a source or generator can serve. Negative or
// overflowing shapes are refused earlier, with the shaped array's ShapeError.
class RandomDrawError : public std::invalid_argument {
public:
    enum class Kind {
        countTooLarge,       // more values than one array can hold
        offsetExhausted,     // a Philox source has used its last offset
        batchTooLarge,       // one Philox batch of more than 2^32 - 1 values
        parametersTooShort,  // fewer means or standard deviations than values to draw
    };

    explicit RandomDrawError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The 624-word Mersenne Twister state behind the NumPy- and Torch-compatible sources and
// generators, with the second value of the last normal pair kept for the next request.
struct MersenneTwisterState {
    static constexpr int wordCount = 624;

    std::array<std::uint32_t, wordCount> key{};
    int pos = wordCount;  // next word to hand out; wordCount means "regenerate first"
    std::optional<double> nextGauss;

    bool operator==(const MersenneTwisterState&) const = default;
};

// Interface of the three sources; both operations advance the source's state.
class RandomSource {
public:
    virtual ~RandomSource() = default;

    virtual double nextNormal(double mean, double stdev) = 0;

    // `count` values in the order the source's reference generator produces them.
    virtual std::vector<double> normalArray(std::size_t count, double mean, double stdev) = 0;

    // normalArray of the shape's element count (1 for an empty shape), laid out row-major.
    MLShapedArray<double> normalShapedArray(const Shape& shape, double mean, double stdev);

protected:
    RandomSource() = default;
    RandomSource(const RandomSource&) = default;
    RandomSource& operator=(const RandomSource&) = default;
};

// NumPy's legacy RandomState: MT19937 words, 53-bit uniforms, Marsaglia's polar method with the
// second value cached. normalArray is successive nextNormal values, so the cache carries over
// between calls in either direction.
class NumPyRandomSource final : public RandomSource {
public:
    using State = MersenneTwisterState;

    explicit NumPyRandomSource(std::uint32_t seed);

    double nextNormal(double mean, double stdev) override;
    std::vector<double> normalArray(std::size_t count, double mean, double stdev) override;

    // Two successive words, the first in the low half.
    std::uint64_t next();

    const State& state() const { return state_; }

private:
    State state_;
};

// PyTorch's CPU generator: MT19937 words and Box-Muller pairs. Fewer than 16 values are drawn one
// at a time through the cache; 16 or more follow the block rule of its tensor fill (24-bit
// uniforms, blocks of 16 pairing element j with j + 8, a partial last block redrawn from 53-bit
// uniforms) and leave the cache alone.
class TorchRandomSource final : public RandomSource {
public:
    using State = MersenneTwisterState;

    explicit TorchRandomSource(std::uint32_t seed);

    double nextNormal(double mean, double stdev) override;
    std::vector<double> normalArray(std::size_t count, double mean, double stdev) override;

    // Two successive words, the first in the high half.
    std::uint64_t next();

    const State& state() const { return state_; }

private:
    State state_;
};

// Philox-4x32-10 with Box-Muller, one value per counter. Every batch (also one of zero values,
// and every nextNormal) uses one offset; the last offset, 2^32 - 1, is never handed out, so a
// source never repeats its noise.
class NvRandomSource final : public RandomSource {
public:
    explicit NvRandomSource(std::uint64_t seed, std::uint32_t offset = 0);

    // The single value of a batch of one.
    double nextNormal(double mean, double stdev) override;
    // One batch of `count` values; at most 2^32 - 1 of them.
    std::vector<double> normalArray(std::size_t count, double mean, double stdev) override;

    std::uint64_t seed() const { return seed_; }
    std::uint32_t offset() const { return offset_; }

private:
    std::uint64_t seed_;
    std::uint32_t offset_;
};

}  // namespace StableDiffusion

#pragma once

// Class-based random generators, shared by reference: a pipeline makes a fresh
// TorchRandomGenerator at every denoising step and every image's scheduler step of that step
// draws from the same sequence. With the same seed, TorchRandomGenerator yields the values of
// TorchRandomSource and NumPyRandomGenerator those of NumPyRandomSource, call for call.

#include <StableDiffusion/MLShapedArray.h>
#include <StableDiffusion/RandomSource.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace StableDiffusion {

class RandomGenerator {
public:
    virtual ~RandomGenerator() = default;
    RandomGenerator(const RandomGenerator&) = delete;
    RandomGenerator& operator=(const RandomGenerator&) = delete;

    // A 64-bit word made of two successive 32-bit words.
    virtual std::uint64_t next() = 0;

    virtual double nextNormal(double mean, double stdev) = 0;

    // Filled in row-major order; by default with successive nextNormal values.
    virtual MLShapedArray<double> normalShapedArray(const Shape& shape, double mean, double stdev);

    // Element i uses means[i] and stdevs[i]; both must hold at least the shape's element count.
    virtual MLShapedArray<double> normalShapedArray(const Shape& shape, std::span<const double> means,
                                                    std::span<const double> stdevs);

    double nextNormal() { return nextNormal(0.0, 1.0); }
    MLShapedArray<double> normalShapedArray(const Shape& shape) { return normalShapedArray(shape, 0.0, 1.0); }

    // Single-precision forms: the arguments are widened to doubles and the results narrowed.
    float nextNormal(float mean, float stdev);
    MLShapedArray<float> normalShapedArray(const Shape& shape, float mean, float stdev);
    MLShapedArray<float> normalShapedArray(const Shape& shape, std::span<const float> means,
                                           std::span<const float> stdevs);

protected:
    RandomGenerator() = default;
};

// The generator twin of TorchRandomSource, including its block rule for 16 or more values.
class TorchRandomGenerator final : public RandomGenerator {
public:
    using State = MersenneTwisterState;
    using RandomGenerator::nextNormal;
    using RandomGenerator::normalShapedArray;

    explicit TorchRandomGenerator(std::uint32_t seed);

    std::uint32_t nextUInt32();
    // Two successive words, the first in the high half.
    std::uint64_t next() override;
    double nextDouble();  // 53-bit uniform in [0, 1)
    float nextFloat();    // 24-bit uniform in [0, 1)
    double nextGauss();   // standard normal, through the cache
    double nextNormal(double mean, double stdev) override;

    MLShapedArray<double> normalShapedArray(const Shape& shape, double mean, double stdev) override;
    std::vector<double> normalArray(std::size_t count, double mean, double stdev);

    MLShapedArray<double> normalShapedArray(const Shape& shape, std::span<const double> means,
                                            std::span<const double> stdevs) override;
    std::vector<double> normalArray(std::size_t count, std::span<const double> means,
                                    std::span<const double> stdevs);

    const State& state() const { return state_; }

private:
    State state_;
};

// The generator twin of NumPyRandomSource; shaped arrays are successive nextNormal values.
class NumPyRandomGenerator final : public RandomGenerator {
public:
    using State = MersenneTwisterState;
    using RandomGenerator::nextNormal;
    using RandomGenerator::normalShapedArray;

    explicit NumPyRandomGenerator(std::uint32_t seed);

    std::uint32_t nextUInt32();
    // Two successive words, the first in the low half.
    std::uint64_t next() override;
    double nextDouble();  // 53-bit uniform in [0, 1)
    double nextGauss();   // standard normal, through the cache
    double nextNormal(double mean, double stdev) override;

    const State& state() const { return state_; }

private:
    State state_;
};

}  // namespace StableDiffusion

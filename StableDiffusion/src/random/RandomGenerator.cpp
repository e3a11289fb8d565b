/*
 * Turns a seeded Mersenne Twister state into uniform words, normal values and shaped arrays of
 * them, in the Torch and the NumPy convention. The shared forms take one nextNormal per element in
 * storage order, and the float ones draw in double and round at the end; the Torch generator
 * instead hands a whole double array to one fill. Draws advance state_, so results depend on the
 * order of calls. Parameter checks and allocation come before the first draw, so that a refusal
 * leaves the state as it was.
 */
#include <StableDiffusion/RandomGenerator.h>

#include "random/MersenneTwister.h"
#include "random/RandomDraw.h"

namespace StableDiffusion {

namespace {

// Longer spans pass and their surplus is ignored: for 4 values, 5 means are accepted and 3 throw.
void requireParameters(std::size_t count, std::size_t means, std::size_t stdevs) {
    if (means < count || stdevs < count) throw RandomDrawError(RandomDrawError::Kind::parametersTooShort);
}

std::vector<double> widened(std::span<const float> values) { return {values.begin(), values.end()}; }

}  // namespace

// --- Shared forms

MLShapedArray<double> RandomGenerator::normalShapedArray(const Shape& shape, double mean, double stdev) {
    std::vector<double> values = allocateDraw(scalarCountOf(shape));
    for (double& value : values) value = nextNormal(mean, stdev);
    return MLShapedArray<double>(std::move(values), shape);
}

MLShapedArray<double> RandomGenerator::normalShapedArray(const Shape& shape, std::span<const double> means,
                                                         std::span<const double> stdevs) {
    const std::size_t count = scalarCountOf(shape);
    requireParameters(count, means.size(), stdevs.size());
    std::vector<double> values = allocateDraw(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = nextNormal(means[i], stdevs[i]);
    return MLShapedArray<double>(std::move(values), shape);
}

float RandomGenerator::nextNormal(float mean, float stdev) {
    // The casts pick the double overload; without them this would call itself without end.
    return static_cast<float>(nextNormal(static_cast<double>(mean), static_cast<double>(stdev)));
}

MLShapedArray<float> RandomGenerator::normalShapedArray(const Shape& shape, float mean, float stdev) {
    return MLShapedArray<float>(normalShapedArray(shape, static_cast<double>(mean), static_cast<double>(stdev)));
}

MLShapedArray<float> RandomGenerator::normalShapedArray(const Shape& shape, std::span<const float> means,
                                                        std::span<const float> stdevs) {
    // Checked before the copies are made, so short spans cost no allocation; the double form
    // checks again.
    requireParameters(scalarCountOf(shape), means.size(), stdevs.size());
    const std::vector<double> wideMeans = widened(means), wideStdevs = widened(stdevs);
    return MLShapedArray<float>(
        normalShapedArray(shape, std::span<const double>(wideMeans), std::span<const double>(wideStdevs)));
}

// --- Torch

TorchRandomGenerator::TorchRandomGenerator(std::uint32_t seed) { mt19937::seed(state_, seed); }

std::uint32_t TorchRandomGenerator::nextUInt32() { return mt19937::nextWord(state_); }

std::uint64_t TorchRandomGenerator::next() {
    // Two statements fix the order of the draws, which the operands of | would leave open. The
    // first word is the high half: 1 then 2 gives 0x0000000100000002.
    const std::uint64_t high = mt19937::nextWord(state_);
    const std::uint64_t low = mt19937::nextWord(state_);
    return (high << 32) | low;
}

double TorchRandomGenerator::nextDouble() { return mt19937::torchUniform53(state_); }
float TorchRandomGenerator::nextFloat() { return mt19937::torchUniform24(state_); }
double TorchRandomGenerator::nextGauss() { return mt19937::torchGauss(state_); }
// A stdev of 0 still takes a draw, so the sequence that follows does not depend on the parameters.
double TorchRandomGenerator::nextNormal(double mean, double stdev) { return nextGauss() * stdev + mean; }

MLShapedArray<double> TorchRandomGenerator::normalShapedArray(const Shape& shape, double mean, double stdev) {
    return MLShapedArray<double>(normalArray(scalarCountOf(shape), mean, stdev), shape);
}

std::vector<double> TorchRandomGenerator::normalArray(std::size_t count, double mean, double stdev) {
    std::vector<double> values = allocateDraw(count);
    // One fill for the whole array; nothing here promises the values that as many nextNormal calls
    // would give.
    mt19937::torchNormalFill(state_, values, mt19937::UniformParameters{mean, stdev});
    return values;
}

MLShapedArray<double> TorchRandomGenerator::normalShapedArray(const Shape& shape, std::span<const double> means,
                                                              std::span<const double> stdevs) {
    return MLShapedArray<double>(normalArray(scalarCountOf(shape), means, stdevs), shape);
}

std::vector<double> TorchRandomGenerator::normalArray(std::size_t count, std::span<const double> means,
                                                      std::span<const double> stdevs) {
    requireParameters(count, means.size(), stdevs.size());
    std::vector<double> values = allocateDraw(count);
    mt19937::torchNormalFill(state_, values, mt19937::ElementParameters{means, stdevs});
    return values;
}

// --- NumPy

NumPyRandomGenerator::NumPyRandomGenerator(std::uint32_t seed) { mt19937::seed(state_, seed); }

std::uint32_t NumPyRandomGenerator::nextUInt32() { return mt19937::nextWord(state_); }

std::uint64_t NumPyRandomGenerator::next() {
    // The first word is the low half here, the reverse of the Torch generator: 1 then 2 gives
    // 0x0000000200000001.
    const std::uint64_t low = mt19937::nextWord(state_);
    const std::uint64_t high = mt19937::nextWord(state_);
    return (high << 32) | low;
}

double NumPyRandomGenerator::nextDouble() { return mt19937::numpyUniform(state_); }
double NumPyRandomGenerator::nextGauss() { return mt19937::numpyGauss(state_); }
double NumPyRandomGenerator::nextNormal(double mean, double stdev) { return nextGauss() * stdev + mean; }

}  // namespace StableDiffusion

/*
 * Draws normal values and 64-bit words from a seeded Mersenne Twister for the NumPy and Torch
 * sources, and holds the allocation and error that the draws share. The shaped form counts its
 * scalars and leaves the drawing to normalArray, which in both sources allocates before it touches
 * state_. Single and array draws advance the same state, so their order decides the values.
 */
#include <StableDiffusion/RandomSource.h>

#include "random/MersenneTwister.h"
#include "random/RandomDraw.h"

namespace StableDiffusion {

namespace {

const char* describe(RandomDrawError::Kind kind) {
    switch (kind) {
        case RandomDrawError::Kind::countTooLarge: return "random draw: more values than one array can hold";
        case RandomDrawError::Kind::offsetExhausted: return "random draw: the Philox source has used its last offset";
        case RandomDrawError::Kind::batchTooLarge: return "random draw: a Philox batch holds at most 2^32 - 1 values";
        case RandomDrawError::Kind::parametersTooShort:
            return "random draw: fewer means or standard deviations than values";
    }
    // Reached only by a value outside the enumerators; with no default case, compilers can warn
    // when a new Kind lacks a message.
    return "random draw: refused";
}

}  // namespace

RandomDrawError::RandomDrawError(Kind kind) : std::invalid_argument(describe(kind)), kind_(kind) {}

std::vector<double> allocateDraw(std::size_t count) {
    // Past max_size the vector would throw std::length_error; this gives callers a RandomDrawError
    // with its Kind instead. A smaller count can still fail with std::bad_alloc.
    if (count > std::vector<double>().max_size()) throw RandomDrawError(RandomDrawError::Kind::countTooLarge);
    return std::vector<double>(count);
}

MLShapedArray<double> RandomSource::normalShapedArray(const Shape& shape, double mean, double stdev) {
    const std::size_t count = scalarCountOf(shape);
    return MLShapedArray<double>(normalArray(count, mean, stdev), shape);
}

// --- NumPy

NumPyRandomSource::NumPyRandomSource(std::uint32_t seed) { mt19937::seed(state_, seed); }

double NumPyRandomSource::nextNormal(double mean, double stdev) {
    return mt19937::numpyGauss(state_) * stdev + mean;
}

std::vector<double> NumPyRandomSource::normalArray(std::size_t count, double mean, double stdev) {
    std::vector<double> values = allocateDraw(count);
    // The same expression as nextNormal, so an array of 3 continues the sequence as 3 single draws
    // would.
    for (double& value : values) value = mt19937::numpyGauss(state_) * stdev + mean;
    return values;
}

std::uint64_t NumPyRandomSource::next() {
    const std::uint64_t low = mt19937::nextWord(state_);
    const std::uint64_t high = mt19937::nextWord(state_);
    return (high << 32) | low;
}

// --- Torch

TorchRandomSource::TorchRandomSource(std::uint32_t seed) { mt19937::seed(state_, seed); }

double TorchRandomSource::nextNormal(double mean, double stdev) {
    return mt19937::torchGauss(state_) * stdev + mean;
}

std::vector<double> TorchRandomSource::normalArray(std::size_t count, double mean, double stdev) {
    std::vector<double> values = allocateDraw(count);
    mt19937::torchNormalFill(state_, values, mt19937::UniformParameters{mean, stdev});
    return values;
}

std::uint64_t TorchRandomSource::next() {
    // High word first, where the NumPy source takes the low one first.
    const std::uint64_t high = mt19937::nextWord(state_);
    const std::uint64_t low = mt19937::nextWord(state_);
    return (high << 32) | low;
}

}  // namespace StableDiffusion

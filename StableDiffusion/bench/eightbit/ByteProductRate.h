#pragma once

// The cores' own rate of AVX2 byte products (vpmaddubsw + vpmaddwd + vpaddd), which
// EightBitProductsBench sets the 8-bit products against as FusedMultiplyAddRate.h measures the
// float32 one; in a file of its own compiled for AVX2: nothing here may run where the CPU lacks it.

#include <cstdint>

namespace eightbit {

// `rounds` of six independent vpmaddubsw + vpmaddwd + vpaddd (32 byte products each), as the AVX2
// micro-tile makes them.
std::int32_t byteProductRounds(std::int64_t rounds);
inline constexpr std::int64_t byteProductsPerRound = 6 * 32;

}  // namespace eightbit

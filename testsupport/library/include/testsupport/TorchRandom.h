#pragma once

// PyTorch's own CPU normal draws, for tests that compare our generators with it in-process.

#include <cstdint>
#include <vector>

namespace testsupport {

// torch::randn of `count` values from a fresh CPU generator seeded with `seed`, in 32- or 64-bit
// floats (the two take different paths inside PyTorch).
std::vector<float> torchRandnFloat(std::uint64_t seed, std::int64_t count);
std::vector<double> torchRandnDouble(std::uint64_t seed, std::int64_t count);

}  // namespace testsupport

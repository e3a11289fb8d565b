#pragma once

// PyTorch's own arithmetic where noise must equal PyTorch's value for value: its CPU normal draw
// and its single-precision logarithm and exponential (which the library's C runtime may round
// differently in the last place).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace StableDiffusion::runtime {

// torch.randn(count) in 32-bit floats from a fresh CPU generator seeded with `seed`.
std::vector<float> torchNormals(std::uint64_t seed, std::size_t count);

// torch.log and torch.exp of a single-precision scalar tensor.
float torchLog(float x);
float torchExp(float x);

}  // namespace StableDiffusion::runtime

/*
 * Wraps PyTorch's CPU generator, logarithm and exponential so that callers get its
 * single-precision results as plain floats.
 */
#include "runtime/TorchNormals.h"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>

#include <cstring>

namespace StableDiffusion::runtime {

std::vector<float> torchNormals(std::uint64_t seed, std::size_t count) {
    std::vector<float> values(count);
    // An empty vector's data may be null, so nothing is drawn or copied for a count of 0.
    if (count == 0) return values;
    at::Generator generator = at::detail::createCPUGenerator(seed);
    const at::Tensor drawn =
        at::randn({static_cast<std::int64_t>(count)}, generator, at::TensorOptions().dtype(at::kFloat)).contiguous();
    std::memcpy(values.data(), drawn.data_ptr<float>(), count * sizeof(float));
    return values;
}

float torchLog(float x) { return at::scalar_tensor(x, at::kFloat).log().item<float>(); }

float torchExp(float x) { return at::scalar_tensor(x, at::kFloat).exp().item<float>(); }

}  // namespace StableDiffusion::runtime

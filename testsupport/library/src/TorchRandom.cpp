#include <testsupport/TorchRandom.h>

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>

namespace testsupport {

namespace {

template <typename Scalar>
std::vector<Scalar> randn(std::uint64_t seed, std::int64_t count, at::ScalarType type) {
    at::Generator generator = at::detail::createCPUGenerator(seed);
    const at::Tensor values = at::randn({count}, generator, at::TensorOptions().dtype(type)).contiguous();
    const Scalar* data = values.data_ptr<Scalar>();
    return std::vector<Scalar>(data, data + count);
}

}  // namespace

std::vector<float> torchRandnFloat(std::uint64_t seed, std::int64_t count) {
    return randn<float>(seed, count, at::kFloat);
}

std::vector<double> torchRandnDouble(std::uint64_t seed, std::int64_t count) {
    return randn<double>(seed, count, at::kDouble);
}

}  // namespace testsupport

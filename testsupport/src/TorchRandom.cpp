#include <testsupport/TorchRandom.h>

#include <torch/torch.h>

namespace testsupport {

namespace {

template <typename Scalar>
std::vector<Scalar> randn(std::uint64_t seed, std::int64_t count, torch::ScalarType type) {
    at::Generator generator = at::detail::createCPUGenerator(seed);
    const at::Tensor values = torch::randn({count}, generator, torch::TensorOptions().dtype(type)).contiguous();
    const Scalar* data = values.data_ptr<Scalar>();
    return std::vector<Scalar>(data, data + count);
}

}  // namespace

std::vector<float> torchRandnFloat(std::uint64_t seed, std::int64_t count) {
    return randn<float>(seed, count, torch::kFloat);
}

std::vector<double> torchRandnDouble(std::uint64_t seed, std::int64_t count) {
    return randn<double>(seed, count, torch::kDouble);
}

}  // namespace testsupport

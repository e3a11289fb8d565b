// Cost of the model runtime layer against calling the TorchScript module directly, and a matrix
// product that shows at once whether libtorch runs on an optimised BLAS.

#include <StableDiffusion/MLModel.h>

#include <testsupport/ModelFolder.h>

#include "PipelineOverhead.h"

#include <benchmark/benchmark.h>
#include <c10/core/InferenceMode.h>
#include <torch/script.h>

#include <chrono>
#include <cstdio>

namespace RuntimeBench {

using namespace StableDiffusion;

namespace {

// Two one-operation TorchScript models are written to a temporary folder on first use and then
// timed. The convolution runs both through MLModel and straight through the torch module on the
// same input values, and the ratio of the two means shows what the layer adds. The matrix product
// runs through MLModel alone and is reported as a rate. Here the 3x3 kernel with stride 1 and
// padding 1 keeps the 64x64 size, so the declared output shape equals the input shape.
const testsupport::TinyModel convModel{
    "def forward(self, sample):\n"
    "    return torch.conv2d(sample, self.weight, self.bias, [1, 1], [1, 1])\n",
    {{"sample", {2, 4, 64, 64}}},
    {{"out", {2, 4, 64, 64}}},
    {{"weight", {4, 4, 3, 3}, 0, 0.2, 1}, {"bias", {4}, 0, 0.1, 2}},
};

const testsupport::TinyModel matmulModel{
    "def forward(self, a, b):\n    return torch.mm(a, b)\n",
    {{"a", {2048, 2048}}, {"b", {2048, 2048}}},
    {{"c", {2048, 2048}}},
};

struct Fixture {
    // Must stay the first member: the two initializers below write into this folder, and members
    // are destroyed in reverse order.
    testsupport::TemporaryDirectory dir;
    std::filesystem::path conv = testsupport::writeModelFolder(dir / "Conv.mlmodelc", convModel);
    std::filesystem::path matmul = testsupport::writeModelFolder(dir / "MatMul.mlmodelc", matmulModel);
};

// Built on the first call and kept until exit, so the model folders are written once for both
// benchmarks.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Values repeat every 97 elements and stay in [0, 1): index 96 gives 96/97, index 97 gives 0
// again.
MLShapedArray<float> ramp(Shape shape) {
    return MLShapedArray<float>::filled(std::move(shape), [](std::span<float> b) {
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i % 97) / 97.f;
    });
}

// Returns the mean time of one call, so repeats must be above zero.
double seconds(auto&& body, int repeats) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i) body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repeats;
}

void BM_ConvThroughLayerVsDirect(benchmark::State& state) {
    auto model = MLModel::load(fixture().conv, {});
    auto input = ramp({2, 4, 64, 64});
    MLFeatureProvider features({{"sample", MLMultiArray(input)}});

    auto module = torch::jit::load((fixture().conv / "model.pt").string());
    module.eval();
    // from_blob borrows the memory without copying, so input has to outlive tensor. The const_cast
    // only satisfies its signature; the convolution just reads the data.
    at::Tensor tensor = torch::from_blob(const_cast<float*>(input.scalars().data()), {2, 4, 64, 64});
    auto direct = [&] {
        // Keeps autograd bookkeeping out of the direct call.
        c10::InferenceMode guard;
        benchmark::DoNotOptimize(module.forward({tensor}).toTensor());
    };
    auto layer = [&] { benchmark::DoNotOptimize(model->prediction(features)); };
    for (int i = 0; i < 3; ++i) { direct(); layer(); }  // warm both executors

    double layerTime = 0, directTime = 0;
    for (auto _ : state) {
        // Interleaved in the same run so machine noise falls on both sides alike.
        layerTime += seconds(layer, 10);
        directTime += seconds(direct, 10);
    }
    // Each seconds() result is already a mean over 10 calls, so dividing the sum by the iterations
    // gives the time of one call.
    state.counters["layer_ms"] = 1e3 * layerTime / state.iterations();
    state.counters["direct_ms"] = 1e3 * directTime / state.iterations();
    state.counters["ratio"] = layerTime / directTime;
}

void BM_MatrixProduct2048(benchmark::State& state) {
    auto model = MLModel::load(fixture().matmul, {});
    MLFeatureProvider features({{"a", MLMultiArray(ramp({2048, 2048}))}, {"b", MLMultiArray(ramp({2048, 2048}))}});
    // An untimed first call keeps one-off start-up work out of the rate.
    model->prediction(features);
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(features));
    // An n x n product takes about n³ multiplications and n³ additions, here 2 x 2048³, or 17.18
    // billion per iteration. Starting with 2.0 makes the whole product a double; 2048³ is 2³³ and
    // would overflow an int.
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * 2048 * 2048 * 2048 * state.iterations() / 1e9,
                                                   benchmark::Counter::kIsRate);
}

void registerBenchmarks() {
    benchmark::RegisterBenchmark("BM_ConvThroughLayerVsDirect", BM_ConvThroughLayerVsDirect)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_MatrixProduct2048", BM_MatrixProduct2048)->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    return pipelinebench::runBenchmarks(argc, argv);
}

}  // namespace RuntimeBench

KAVRO_BENCH_PROGRAM(RuntimeBench);

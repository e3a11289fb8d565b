// Latent noise of 16x128x128 values from our sources against PyTorch's own CPU randn of the same
// shape. Each iteration times both sides back to back, so machine noise falls on them alike; the
// `ratio` counter is ours / libtorch's randn (target for the Torch-compatible source: at most 2).

#include <StableDiffusion/RandomSource.h>

#include "PipelineOverhead.h"

#include <benchmark/benchmark.h>
#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>

#include <chrono>
#include <cstdint>

namespace RandomBench {

using namespace StableDiffusion;

namespace {

const Shape latentShape{16, 128, 128};
constexpr std::size_t latentCount = 16 * 128 * 128;
constexpr int repeats = 5;

double seconds(auto&& body) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i) body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repeats;
}

void torchRandn() {
    at::Generator generator = at::detail::createCPUGenerator(1234);
    benchmark::DoNotOptimize(at::randn({16, 128, 128}, generator, at::kFloat));
}

template <typename Source>
void BM_SourceVsTorchRandn(benchmark::State& state) {
    auto ours = [] {
        Source source(1234);
        benchmark::DoNotOptimize(source.normalArray(latentCount, 0.0, 1.0));
    };
    ours();
    torchRandn();
    double oursTime = 0, torchTime = 0;
    for (auto _ : state) {
        oursTime += seconds(ours);
        torchTime += seconds(torchRandn);
    }
    state.counters["ours_ms"] = 1e3 * oursTime / state.iterations();
    state.counters["randn_ms"] = 1e3 * torchTime / state.iterations();
    state.counters["ratio"] = oursTime / torchTime;
}

// The shaped form that the pipelines call, for its cost over the plain array.
void BM_TorchShapedLatent(benchmark::State& state) {
    for (auto _ : state) {
        TorchRandomSource source(1234);
        benchmark::DoNotOptimize(source.normalShapedArray(latentShape, 0.0, 1.0));
    }
}

void registerBenchmarks() {
    benchmark::RegisterBenchmark("BM_SourceVsTorchRandn<TorchRandomSource>", BM_SourceVsTorchRandn<TorchRandomSource>)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SourceVsTorchRandn<NumPyRandomSource>", BM_SourceVsTorchRandn<NumPyRandomSource>)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SourceVsTorchRandn<NvRandomSource>", BM_SourceVsTorchRandn<NvRandomSource>)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_TorchShapedLatent", BM_TorchShapedLatent)->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    return pipelinebench::runBenchmarks(argc, argv);
}

}  // namespace RandomBench

KAVRO_BENCH_PROGRAM(RandomBench);

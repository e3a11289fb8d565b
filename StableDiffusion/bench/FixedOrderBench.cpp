// What summing every float32 value in one order at any thread count costs: SD 1.5's products,
// 1 x 1 convolutions and SiLUs at 512² (a guided batch of two), each made by the runtime's
// fixed-order operations and by the library's own, called alternately in the same run on the
// runtime's threads. Reports the ratio of the medians (fixed order / library) per operation.

#include <runtime/FixedOrderProducts.h>

#include "PipelineOverhead.h"

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

namespace FixedOrderBench {

using pipelinebench::median;
using pipelinebench::now;

namespace {

// Read only when a benchmark body runs, so main may set it after registration but must do so
// before runBenchmarks.
bool smokeRun = false;

struct Operation {
    std::string name;
    // Builds the operands once and returns two closures over them, fixed order first and library
    // second. BM_FixedOrderAgainstLibrary unpacks the pair by position, so swapping them would
    // invert the reported ratio.
    std::function<std::pair<std::function<at::Tensor()>, std::function<at::Tensor()>>(int scale)> make;
};

// Sizes divided by `d` in a smoke run.
std::vector<Operation> operations() {
    using Pair = std::pair<std::function<at::Tensor()>, std::function<at::Tensor()>>;
    return {
        {"linear_8192x320x320", [](int d) -> Pair {
             // The 8192 rows of the name are 2 x 4096; a smoke run with d = 8 leaves 2 x 512 =
             // 1024. Weights are outputs x inputs, as at::linear takes them.
             auto x = at::randn({2, 4096 / d, 320}), w = at::randn({320, 320}), b = at::randn({320});
             // Capturing by value copies tensor handles, not data: both closures read the same
             // storage and keep it alive after the maker returns.
             return {[=] { return StableDiffusion::runtime::fixedOrderLinear(x, w, b); }, [=] { return at::linear(x, w, b); }};
         }},
        {"linear_8192x320x2560", [](int d) -> Pair {
             auto x = at::randn({2, 4096 / d, 320}), w = at::randn({2560, 320}), b = at::randn({2560});
             return {[=] { return StableDiffusion::runtime::fixedOrderLinear(x, w, b); }, [=] { return at::linear(x, w, b); }};
         }},
        {"linear_8192x1280x320", [](int d) -> Pair {
             auto x = at::randn({2, 4096 / d, 1280}), w = at::randn({320, 1280}), b = at::randn({320});
             return {[=] { return StableDiffusion::runtime::fixedOrderLinear(x, w, b); }, [=] { return at::linear(x, w, b); }};
         }},
        {"linear_154x768x1280", [](int) -> Pair {
             // 2 x 77 = 154 rows, small enough that `d` is ignored, and no bias on either side.
             auto x = at::randn({2, 77, 768}), w = at::randn({1280, 768});
             return {[=] { return StableDiffusion::runtime::fixedOrderLinear(x, w, {}); }, [=] { return at::linear(x, w); }};
         }},
        {"conv1x1_2x640x32x32_to_320", [](int d) -> Pair {
             auto x = at::randn({2, 640, 32 / d, 32 / d}), w = at::randn({320, 640, 1, 1}), b = at::randn({320});
             // The explicit {1}, {0}, {1}, 1 match at::conv2d's default stride, padding, dilation
             // and groups, so both sides do the same convolution.
             return {[=] { return StableDiffusion::runtime::fixedOrderConv2d(x, w, b, {1}, {0}, {1}, 1); },
                     [=] { return at::conv2d(x, w, b); }};
         }},
        {"scores_16x4096x40x4096", [](int d) -> Pair {
             // Both long sides shrink with `d`, so d = 8 cuts the work by 64, not 8. At full size
             // the result alone is 16 x 4096 x 4096 floats, 1 GiB.
             auto q = at::randn({16, 4096 / d, 40}), k = at::randn({16, 40, 4096 / d});
             return {[=] { return StableDiffusion::runtime::fixedOrderMatmul(q, k, 0.158); },
                     [=] { return at::baddbmm(at::empty({16, 4096 / d, 4096 / d}), q, k, 0, 0.158); }};
         }},
        {"weighted_values_16x4096x4096x40", [](int d) -> Pair {
             auto p = at::rand({16, 4096 / d, 4096 / d}), v = at::randn({16, 4096 / d, 40});
             return {[=] { return StableDiffusion::runtime::fixedOrderMatmul(p, v); }, [=] { return at::matmul(p, v); }};
         }},
        {"silu_2x320x64x64", [](int d) -> Pair {
             auto x = at::randn({2, 320, 64 / d, 64 / d});
             return {[=] { return StableDiffusion::runtime::siluInFixedChunks(x); }, [=] { return at::silu(x); }};
         }},
    };
}

// Times one operation both ways. Operands are made here rather than at registration, so only the
// running benchmark holds its tensors.
void BM_FixedOrderAgainstLibrary(benchmark::State& state, const Operation& operation) {
    c10::InferenceMode inference;
    // Reseeding per benchmark gives the same inputs whichever benchmarks ran before.
    at::manual_seed(1);
    const auto [fixed, library] = operation.make(smokeRun ? 8 : 1);
    // One untimed call of each keeps first-call costs out of the samples.
    fixed();
    library();
    std::vector<double> fixedTimes, libraryTimes;
    for (auto _ : state) {
        // Each iteration takes one sample of each kind back to back, so a drift in the host's
        // speed weighs on both medians.
        for (const bool first : {true, false}) {
            const double start = now();
            // The result is a temporary destroyed at the end of this statement, so releasing it is
            // timed on both sides.
            benchmark::DoNotOptimize(first ? fixed() : library());
            (first ? fixedTimes : libraryTimes).push_back(now() - start);
        }
    }
    state.counters["fixed_ms"] = median(fixedTimes) * 1e3;
    state.counters["library_ms"] = median(libraryTimes) * 1e3;
    // Above 1 the fixed order is slower: 12 ms against 10 ms gives 1.2. The benchmark library's
    // own time column covers both calls together, so these counters are the figures to read.
    state.counters["fixed_over_library"] = median(fixedTimes) / median(libraryTimes);
    state.counters["threads"] = at::get_num_threads();
}

void registerBenchmarks() {
    static const std::vector<Operation> all = operations();
    for (const auto& operation : all) {
        benchmark::RegisterBenchmark(("BM_FixedOrderAgainstLibrary/" + operation.name).c_str(), BM_FixedOrderAgainstLibrary,
                                     operation)
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    smokeRun = pipelinebench::isSmokeRun(argc, argv);
    return pipelinebench::runBenchmarks(argc, argv);
}

}  // namespace FixedOrderBench

KAVRO_BENCH_PROGRAM(FixedOrderBench);

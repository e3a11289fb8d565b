// Float32 attention at the shapes SD 1.5, SDXL and the VAE run: the runtime's blocks against the
// path a CPU without AVX2 takes (the library's products around its softmax, blocks of rows), and on
// an AVX-512 CPU the blocks' 16-lane kernels against their 8-lane ones, called alternately in the
// same run through the operators the loaded graphs call. Each reports the ratios of the medians
// and each path's share of the cores' float32 fused multiply-add rate, measured in the same run on
// as many threads.

#include <runtime/AttentionSlicing.h>
#include <runtime/Float32BlockAttention.h>
#include <runtime/LargeBufferAllocator.h>
#include <runtime/CpuClass.h>
#include <runtime/PackedProducts.h>

#include "FusedMultiplyAddRate.h"
#include "PipelineOverhead.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <c10/core/InferenceMode.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Float32AttentionBench {

using pipelinebench::median;
using pipelinebench::now;

namespace {

bool smokeRun = false;

// Floating-point operations a second of the cores' fused multiply-adds on the runtime's thread
// count (a multiply and an add counted apart).
double multiplyAddRate() {
    int lanes = 0;
    return benchrates::fusedMultiplyAddPeak(at::get_num_threads(), smokeRun ? 1'000'000 : 50'000'000, lanes);
}

struct Shape {
    const char* name;
    std::int64_t batch, heads, rows, keys, d;
    bool splitHeads;  // heads as views of the projections (the UNet's), or one head whole (the VAE's)
};

const std::vector<Shape> shapes{
    {"sd15_self_64x64_8x40", 2, 8, 4096, 4096, 40, true},
    {"sd15_cross_64x64_77keys_8x40", 2, 8, 4096, 77, 40, true},
    {"sd15_self_32x32_8x80", 2, 8, 1024, 1024, 80, true},
    {"sd15_cross_32x32_77keys_8x80", 2, 8, 1024, 77, 80, true},
    {"sd15_self_16x16_8x160", 2, 8, 256, 256, 160, true},
    {"sd15_self_8x8_8x160", 2, 8, 64, 64, 160, true},
    {"sdxl_self_32x32_10x64", 2, 10, 1024, 1024, 64, true},
    {"sdxl_cross_64x64_77keys_5x64", 2, 5, 4096, 77, 64, true},
    {"vae_512_one_head_of_512", 1, 1, 4096, 4096, 512, false},
    {"vae_1024_one_head_of_512", 1, 1, 16384, 16384, 512, false},
};

void BM_Float32Attention(benchmark::State& state, const Shape& shape) {
    c10::InferenceMode inference;
    if (!StableDiffusion::runtime::cpuHasAVX2AndFMA()) {
        state.SkipWithError("this CPU has no AVX2 and FMA: only the library's path runs");
        return;
    }
    const std::int64_t cut = smokeRun ? 16 : 1;
    const std::int64_t b = shape.batch, h = shape.heads, r = std::max<std::int64_t>(shape.rows / cut, 1),
                       n = std::max<std::int64_t>(shape.keys / cut, 1), d = shape.d;
    at::manual_seed(1);
    auto& dispatcher = c10::Dispatcher::singleton();
    std::function<at::Tensor()> call;
    if (shape.splitHeads) {
        // As the UNet's graph calls it: projections (batch, rows, heads x d) viewed as heads.
        const at::Tensor q = at::randn({b, r, h * d}), k = at::randn({b, n, h * d}), v = at::randn({b, n, h * d});
        auto heads = [&](const at::Tensor& t, std::int64_t rows) { return t.view({b, rows, h, d}).transpose(1, 2); };
        const auto split = dispatcher.findSchemaOrThrow("sdruntime::attention_split_heads", "")
                               .typed<at::Tensor(const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                                 const c10::optional<at::Scalar>&, c10::optional<at::ScalarType>,
                                                 at::IntArrayRef, at::IntArrayRef, at::IntArrayRef, at::IntArrayRef,
                                                 at::IntArrayRef)>();
        const double scale = 1 / std::sqrt(double(d));
        call = [=] {
            return split.call(heads(q, r), heads(k, n), heads(v, n), at::Scalar(scale), c10::nullopt, {b * h, r, d},
                              {b * h, n, d}, {b * h, n, d}, {b, h, r, d}, {b, r, h * d});
        };
    } else {
        // As the VAE's graph calls it: one head, keys transposed.
        const at::Tensor q = at::randn({b, r, d}), k = at::randn({b, n, d}), v = at::randn({b, n, d});
        const auto byRows = dispatcher.findSchemaOrThrow("sdruntime::attention_by_rows", "")
                                .typed<at::Tensor(const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                                  const c10::optional<at::Scalar>&, c10::optional<at::ScalarType>)>();
        const double scale = 1 / std::sqrt(double(d));
        call = [=] { return byRows.call(q, k.transpose(1, 2), v, at::Scalar(scale), c10::nullopt); };
    }
    // The blocks in 16-lane vectors where the CPU has them, and in 8-lane ones as on an AVX2 CPU.
    const bool wide = StableDiffusion::runtime::wideProductKernelsRun();
    auto run = [&](bool blocks, bool narrow = false) {
        StableDiffusion::runtime::setUsesFloat32BlockAttention(blocks);
        const StableDiffusion::runtime::CpuClassScope cpu(narrow ? StableDiffusion::runtime::CpuClass::avx2
                                                                 : StableDiffusion::runtime::CpuClass::native);
        const double start = now();
        benchmark::DoNotOptimize(call());
        return now() - start;
    };
    run(true);
    run(false);
    if (wide) run(true, true);
    const double rate = multiplyAddRate();
    std::vector<double> blockTimes, libraryTimes, narrowTimes;
    for (auto _ : state) {
        blockTimes.push_back(run(true));
        libraryTimes.push_back(run(false));
        if (wide) narrowTimes.push_back(run(true, true));
    }
    StableDiffusion::runtime::setUsesFloat32BlockAttention(true);
    const double flops = 2.0 * double(b * h) * double(r) * double(n) * double(2 * d);
    state.counters["blocks_ms"] = median(blockTimes) * 1e3;
    state.counters["library_ms"] = median(libraryTimes) * 1e3;
    state.counters["blocks_over_library"] = median(blockTimes) / median(libraryTimes);
    state.counters["blocks_share_of_fma"] = flops / median(blockTimes) / rate;
    state.counters["library_share_of_fma"] = flops / median(libraryTimes) / rate;
    if (wide) {
        state.counters["eight_lane_ms"] = median(narrowTimes) * 1e3;
        state.counters["sixteen_over_eight_lanes"] = median(blockTimes) / median(narrowTimes);
    }
    state.counters["fma_tflops"] = rate / 1e12;
    state.counters["threads"] = at::get_num_threads();
}

void registerBenchmarks() {
    for (const auto& shape : shapes) {
        benchmark::RegisterBenchmark((std::string("BM_Float32Attention/") + shape.name).c_str(), BM_Float32Attention, shape)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            // Medians of seven pairs: on a shared host one pair says little.
            ->Iterations(smokeRun ? 1 : 7);
    }
}

}  // namespace

int main(int argc, char** argv) {
    smokeRun = pipelinebench::isSmokeRun(argc, argv);
    // Large buffers as the runtime keeps them once a model is loaded: a call's packed operands and
    // results are not fresh pages each time, so both paths are timed as the application runs them.
    StableDiffusion::runtime::useLargeBufferAllocator(true);
    registerBenchmarks();
    return pipelinebench::runBenchmarks(argc, argv);
}

}  // namespace Float32AttentionBench

KAVRO_BENCH_PROGRAM(Float32AttentionBench);

// Whether 8-bit products pay against the packed float32 ones: SD 1.5's large linear layers and a
// 3x3 convolution (a guided batch of two), each called alternately in the same run on a weight
// packed from float16, in float32 (inside a FloatProductsScope) and in 8 bits (its 8-bit form,
// EightBitProducts.h: weights in signed bytes per output channel, activations quantised at each
// call inside the time measured, per row or per image, on the kernels this CPU runs: AVX512-VNNI,
// AVX-VNNI where it has that alone or `--avx-vnni` asks for it, or AVX2 where it has no VNNI or
// `--avx2` asks for it; either flag also keeps the float32 products to their 8-lane kernels, as on
// a CPU without AVX-512).
// Each reports its time over the float32 one, the AVX2 byte products' share of the cores' own rate
// of them and the float32 product's share of the cores' float32 rate (both rates measured in the
// same run), and the 8-bit result's departure from the float32 one (RMS of the difference over RMS
// of the float32 result) on random inputs of the ranges SD's layers see (a linear layer's also on
// inputs without outlier features).

#include "eightbit/ByteProductRate.h"

#include <runtime/CpuClass.h>
#include <runtime/EightBitProducts.h>
#include <runtime/PackedProducts.h>

#include "FusedMultiplyAddRate.h"
#include "PipelineOverhead.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace EightBitProductsBench {

using pipelinebench::median;
using pipelinebench::now;

namespace {

namespace packed = StableDiffusion::runtime::packed;
namespace bytes = StableDiffusion::runtime::eightbit;

bool smokeRun = false;

// ---------------------------------------------------------------------------------------------
// The benchmarks

// The cores' float32 rate and their rate of byte products (two operations a product, as
// multiply-adds count), on as many threads as the runtime uses.
double floatRate = 0, byteRate = 0;

// Each rate is the best of ten short measurements, the two kinds alternating: on a shared host a
// single measurement can land in another process's burst, which would put shares above 1 or move
// the two peaks' ratio from run to run.
void measureRates() {
    const std::int64_t threads = at::get_num_threads(), rounds = smokeRun ? 100'000 : 3'000'000;
    for (int attempt = 0; attempt < 10; ++attempt) {
        int lanes = 0;
        floatRate = std::max(floatRate, benchrates::fusedMultiplyAddPeak(threads, rounds, lanes));
        std::atomic<std::int32_t> sink{0};
        std::vector<std::thread> cores;
        const double start = now();
        for (std::int64_t t = 0; t < threads; ++t) cores.emplace_back([&] { sink += eightbit::byteProductRounds(rounds); });
        for (auto& core : cores) core.join();
        byteRate = std::max(byteRate, double(threads) * double(rounds) * eightbit::byteProductsPerRound * 2 / (now() - start));
    }
}

double relativeError(const at::Tensor& got, const at::Tensor& reference) {
    const at::Tensor difference = (got.to(at::kDouble) - reference.to(at::kDouble));
    return std::sqrt(difference.pow(2).sum().item<double>() / reference.to(at::kDouble).pow(2).sum().item<double>());
}

// The inputs linear layers see: about unit scale after a layer norm, with one feature in 64 eight
// times as large (the outlier features of transformer activations), which the per-row scale pays for.
at::Tensor linearInput(std::int64_t rows, std::int64_t features) {
    at::Tensor x = at::randn({rows, features});
    x.slice(1, 0, features, 64).mul_(8);
    return x;
}

struct Made {
    std::function<at::Tensor()> eightBit, float32;
    double multiplyAdds;
    // A linear layer's departure on inputs without outlier features (none for a convolution).
    std::function<double()> errorWithoutOutliers;
};

// The product on a weight packed from `stored` with its 8-bit form: in 8 bits, or in float32 inside
// a scope.
struct Products {
    std::shared_ptr<packed::PackedWeight> weight;
    std::function<at::Tensor(const at::Tensor&)> call;
    at::Tensor inEightBits(const at::Tensor& x) const { return call(x); }
    at::Tensor inFloat32(const at::Tensor& x) const {
        bytes::FloatProductsScope float32;
        return call(x);
    }
};

Products productsOf(std::unique_ptr<packed::PackedWeight> weight, std::function<at::Tensor(const packed::PackedWeight&, const at::Tensor&)> call) {
    Products p;
    p.weight = std::move(weight);
    p.weight->eightBit = bytes::quantized(*p.weight);
    if (!p.weight->eightBit) throw std::runtime_error("the 8-bit products do not take this weight");
    p.call = [w = p.weight, call](const at::Tensor& x) { return call(*w, x); };
    return p;
}

Made linear(std::int64_t rows, std::int64_t inputs, std::int64_t outputs, bool gated) {
    const at::Tensor x = linearInput(rows, inputs);
    const at::Tensor stored = (at::randn({outputs, inputs}) * 0.05).to(at::kHalf), bias = at::randn({outputs}) * 0.1;
    const Products p = productsOf(packed::packLinearWeight(stored, gated), [=](const packed::PackedWeight& w, const at::Tensor& input) {
        if (gated) return packed::multiplyGated(w, input, bias);
        bool added = false;
        return packed::multiply(w, input, bias, {}, added);
    });
    return {[=] { return p.inEightBits(x); }, [=] { return p.inFloat32(x); }, double(rows) * inputs * outputs,
            [=] {
                const at::Tensor plain = at::randn({rows, inputs});
                return relativeError(p.inEightBits(plain), p.inFloat32(plain));
            }};
}

// After a group norm and SiLU, as SD's 3x3 convolutions see their inputs; a 1x1 one's as a
// transformer's projections see them, with the channels last where `channelsLast`.
Made convolution(std::int64_t batch, std::int64_t channels, std::int64_t side, std::int64_t outputs, std::int64_t kernel = 3,
                 bool channelsLast = false) {
    at::Tensor x = at::silu(at::randn({batch, channels, side, side}));
    if (channelsLast) x = x.contiguous(at::MemoryFormat::ChannelsLast);
    const at::Tensor stored = (at::randn({outputs, channels, kernel, kernel}) * 0.02).to(at::kHalf), bias = at::randn({outputs}) * 0.1;
    const Products p = productsOf(packed::packConvolutionWeight(stored), [=](const packed::PackedWeight& w, const at::Tensor& input) {
        bool added = false;
        return packed::convolve(w, input, bias, {1}, {kernel / 2}, {1}, 1, {}, added);
    });
    return {[=] { return p.inEightBits(x); }, [=] { return p.inFloat32(x); },
            double(batch) * side * side * outputs * channels * kernel * kernel, {}};
}

struct Operation {
    std::string name;
    std::function<Made(int d)> make;  // sizes divided by `d` in a smoke run
};

std::vector<Operation> operations() {
    return {
        {"linear_8192x320x320", [](int d) { return linear(8192 / d, 320, 320, false); }},
        {"linear_gated_8192x320x2560", [](int d) { return linear(8192 / d, 320, 2560, true); }},
        {"linear_2048x640x640", [](int d) { return linear(2048 / d, 640, 640, false); }},
        {"linear_512x1280x1280", [](int d) { return linear(512 / d, 1280, 1280, false); }},
        {"linear_154x768x320", [](int) { return linear(154, 768, 320, false); }},
        {"conv3x3_2x640x32x32", [](int d) { return convolution(2, 640, 32 / d, 640); }},
        {"conv3x3_2x320x64x64", [](int d) { return convolution(2, 320, 64 / d, 320); }},
        {"conv1x1_2x320x64x64", [](int d) { return convolution(2, 320, 64 / d, 320, 1); }},
        {"conv1x1_channels_last_2x320x64x64", [](int d) { return convolution(2, 320, 64 / d, 320, 1, true); }},
    };
}

void BM_EightBitAgainstFloat32(benchmark::State& state, const Operation& operation) {
    c10::InferenceMode inference;
    at::manual_seed(1);
    if (floatRate == 0) measureRates();
    const Made made = operation.make(smokeRun ? 8 : 1);
    const double error = relativeError(made.eightBit(), made.float32());
    if (made.errorWithoutOutliers) state.counters["relative_rms_error_without_outliers"] = made.errorWithoutOutliers();
    std::vector<double> eightBitTimes, floatTimes;
    for (auto _ : state) {
        for (const bool first : {true, false}) {
            const double start = now();
            benchmark::DoNotOptimize(first ? made.eightBit() : made.float32());
            (first ? eightBitTimes : floatTimes).push_back(now() - start);
        }
    }
    const double eightBit = median(eightBitTimes), float32 = median(floatTimes);
    state.counters["eight_bit_ms"] = eightBit * 1e3;
    state.counters["float32_ms"] = float32 * 1e3;
    state.counters["eight_bit_over_float32"] = eightBit / float32;
    state.counters["eight_bit_share_of_avx2_byte_rate"] = 2 * made.multiplyAdds / eightBit / byteRate;
    state.counters["float32_share_of_fma_rate"] = 2 * made.multiplyAdds / float32 / floatRate;
    state.counters["byte_rate_over_fma_rate"] = byteRate / floatRate;
    state.counters["fma_rate_gflops"] = floatRate / 1e9;
    state.counters["byte_rate_gops"] = byteRate / 1e9;
    state.counters["relative_rms_error"] = error;
    state.counters["threads"] = at::get_num_threads();
}

void registerBenchmarks() {
    static const std::vector<Operation> all = operations();
    for (const auto& operation : all) {
        benchmark::RegisterBenchmark(("BM_EightBitAgainstFloat32/" + operation.name).c_str(), BM_EightBitAgainstFloat32, operation)
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    smokeRun = pipelinebench::isSmokeRun(argc, argv);
    // The float32 kernels need AVX2, FMA and F16C, the 8-bit ones AVX2.
    if (!StableDiffusion::runtime::packedProductKernelsRun() || bytes::byteProducts() == bytes::ByteProducts::none) {
        std::printf("This CPU lacks AVX2, FMA or F16C: neither kernel runs here.\n");
        return 0;
    }
    std::vector<char*> rest;
    std::optional<StableDiffusion::runtime::CpuClassScope> narrower;
    for (int i = 0; i < argc; ++i) {
        // Either runs as a CPU of that class without AVX-512 would: all its kernels (as KAVRO_CPU does).
        if (std::strcmp(argv[i], "--avx2") == 0 || std::strcmp(argv[i], "--avx-vnni") == 0) {
            narrower.emplace(std::strcmp(argv[i], "--avx2") == 0 ? StableDiffusion::runtime::CpuClass::avx2
                                                                 : StableDiffusion::runtime::CpuClass::avxVnni);
        } else {
            rest.push_back(argv[i]);
        }
    }
    std::printf("8-bit kernels: %s\n", bytes::instructionsOf(bytes::byteProducts()));
    return pipelinebench::runBenchmarks(static_cast<int>(rest.size()), rest.data());
}

}  // namespace EightBitProductsBench

KAVRO_BENCH_PROGRAM(EightBitProductsBench);

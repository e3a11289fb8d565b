// The packed float32 kernels on SD 1.5's convolutions and linear layers at 512² (a guided batch
// of two) and its autoencoder's (128 x 128 pixels, about a band's worth, at 128 and 256
// channels), weights at 16 bits: each call's time against the library's own (at::conv2d / at::linear on the weights widened to 32 bits), called
// alternately in the same run on the runtime's threads, and the share of the cores' float32
// fused multiply-add rate it reaches, that rate measured in the same run.

#include <runtime/PackedProducts.h>

#include "FusedMultiplyAddRate.h"
#include "PipelineOverhead.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace PackedProductsBench {

using pipelinebench::median;
using pipelinebench::now;

namespace {

bool smokeRun = false;

// The cores' float32 rate on as many threads as the runtime uses (flop/s, two per lane).
double fusedMultiplyAddRate() {
    int lanes = 0;
    return benchrates::fusedMultiplyAddPeak(at::get_num_threads(), smokeRun ? 1'000'000 : 30'000'000, lanes);
}

struct Operation {
    std::string name;
    // Sizes divided by `d` in a smoke run; the two calls and the product's multiply-adds.
    std::function<std::tuple<std::function<at::Tensor()>, std::function<at::Tensor()>, double>(int d)> make;
};

using Made = std::tuple<std::function<at::Tensor()>, std::function<at::Tensor()>, double>;

// `channelsLast`: the input's pixels with their channels last, as a transformer's rows seen as pixels.
Made convolution(std::int64_t batch, std::int64_t channels, std::int64_t side, std::int64_t outputs, std::int64_t kernel,
                 std::int64_t stride, bool channelsLast = false) {
    const std::int64_t padding = kernel / 2;
    const at::Tensor x = channelsLast ? at::randn({batch, side * side, channels}).transpose(1, 2).view({batch, channels, side, side})
                                      : at::randn({batch, channels, side, side});
    const at::Tensor stored = (at::randn({outputs, channels, kernel, kernel}) * 0.05).to(at::kHalf);
    const at::Tensor wide = stored.to(at::kFloat), bias = at::randn({outputs});
    auto packed = std::shared_ptr<StableDiffusion::runtime::packed::PackedWeight>(
        StableDiffusion::runtime::packed::packConvolutionWeight(stored));
    const std::int64_t out = (side + 2 * padding - kernel) / stride + 1;
    const double macs = double(batch) * outputs * out * out * channels * kernel * kernel;
    return {[=] {
                bool added = false;
                return StableDiffusion::runtime::packed::convolve(*packed, x, bias, {stride}, {padding}, {1}, 1, {}, added);
            },
            [=] { return at::conv2d(x, wide, bias, stride, padding); }, macs};
}

Made linear(std::int64_t rows, std::int64_t inputs, std::int64_t outputs, bool gated) {
    const at::Tensor x = at::randn({rows, inputs});
    const at::Tensor stored = (at::randn({outputs, inputs}) * 0.05).to(at::kHalf);
    const at::Tensor wide = stored.to(at::kFloat), bias = at::randn({outputs});
    auto packed = std::shared_ptr<StableDiffusion::runtime::packed::PackedWeight>(
        StableDiffusion::runtime::packed::packLinearWeight(stored, gated));
    const double macs = double(rows) * inputs * outputs;
    if (gated) {
        return {[=] { return StableDiffusion::runtime::packed::multiplyGated(*packed, x, bias); },
                [=] {
                    const auto halves = at::linear(x, wide, bias).chunk(2, -1);
                    return at::mul(halves[0], at::gelu(halves[1]));
                },
                macs};
    }
    return {[=] {
                bool added = false;
                return StableDiffusion::runtime::packed::multiply(*packed, x, bias, {}, added);
            },
            [=] { return at::linear(x, wide, bias); }, macs};
}

std::vector<Operation> operations() {
    return {
        {"conv3x3_2x320x64x64", [](int d) { return convolution(2, 320, 64 / d, 320, 3, 1); }},
        {"conv3x3_2x640x32x32", [](int d) { return convolution(2, 640, 32 / d, 640, 3, 1); }},
        {"conv3x3_2x1280x16x16", [](int d) { return convolution(2, 1280 / d, 16, 1280, 3, 1); }},
        {"conv3x3_2x1280x8x8", [](int d) { return convolution(2, 1280 / d, 8, 1280, 3, 1); }},
        {"conv3x3_stride2_2x320x64x64", [](int d) { return convolution(2, 320, 64 / d, 320, 3, 2); }},
        {"conv3x3_stride2_2x640x32x32", [](int d) { return convolution(2, 640, 32 / d, 640, 3, 2); }},
        {"conv3x3_stride2_2x1280x16x16", [](int d) { return convolution(2, 1280 / d, 16, 1280, 3, 2); }},
        {"conv1x1_2x320x64x64_to_320", [](int d) { return convolution(2, 320, 64 / d, 320, 1, 1); }},
        {"conv1x1_2x640x32x32_to_640", [](int d) { return convolution(2, 640, 32 / d, 640, 1, 1); }},
        {"conv1x1_2x1280x16x16_to_1280", [](int d) { return convolution(2, 1280 / d, 16, 1280, 1, 1); }},
        {"conv1x1_2x1280x8x8_to_1280", [](int d) { return convolution(2, 1280 / d, 8, 1280, 1, 1); }},
        {"conv1x1_2x2560x8x8_to_1280", [](int d) { return convolution(2, 2560 / d, 8, 1280, 1, 1); }},
        {"conv1x1_2x2560x16x16_to_1280", [](int d) { return convolution(2, 2560 / d, 16, 1280, 1, 1); }},
        {"conv1x1_2x1920x32x32_to_640", [](int d) { return convolution(2, 1920 / d, 32, 640, 1, 1); }},
        {"conv1x1_2x640x32x32_to_320", [](int d) { return convolution(2, 640, 32 / d, 320, 1, 1); }},
        {"conv1x1_2x960x64x64_to_320", [](int d) { return convolution(2, 960, 64 / d, 320, 1, 1); }},
        {"conv1x1_rows_2x320x64x64_to_320", [](int d) { return convolution(2, 320, 64 / d, 320, 1, 1, true); }},
        {"conv1x1_rows_2x640x32x32_to_640", [](int d) { return convolution(2, 640, 32 / d, 640, 1, 1, true); }},
        {"conv1x1_rows_2x1280x16x16_to_1280", [](int d) { return convolution(2, 1280 / d, 16, 1280, 1, 1, true); }},
        {"vae_conv1x1_1x512x128x128_to_256", [](int d) { return convolution(1, 512, 128 / d, 256, 1, 1); }},
        {"vae_conv1x1_1x256x128x128_to_128", [](int d) { return convolution(1, 256, 128 / d, 128, 1, 1); }},
        {"vae_conv3x3_1x128x128x128", [](int d) { return convolution(1, 128, 128 / d, 128, 3, 1); }},
        {"vae_conv3x3_1x256x128x128", [](int d) { return convolution(1, 256, 128 / d, 256, 3, 1); }},
        {"linear_8192x320x320", [](int d) { return linear(8192 / d, 320, 320, false); }},
        {"linear_gated_8192x320x2560", [](int d) { return linear(8192 / d, 320, 2560, true); }},
        {"linear_8192x1280x320", [](int d) { return linear(8192 / d, 1280, 320, false); }},
        {"linear_2048x640x640", [](int d) { return linear(2048 / d, 640, 640, false); }},
        {"linear_512x1280x1280", [](int d) { return linear(512 / d, 1280, 1280, false); }},
        {"linear_154x768x320", [](int) { return linear(154, 768, 320, false); }},
    };
}

double rate = 0;

void BM_PackedAgainstLibrary(benchmark::State& state, const Operation& operation) {
    c10::InferenceMode inference;
    at::manual_seed(1);
    if (rate == 0) rate = fusedMultiplyAddRate();
    const auto [packed, library, macs] = operation.make(smokeRun ? 8 : 1);
    packed();
    library();
    std::vector<double> packedTimes, libraryTimes;
    for (auto _ : state) {
        for (const bool first : {true, false}) {
            const double start = now();
            benchmark::DoNotOptimize(first ? packed() : library());
            (first ? packedTimes : libraryTimes).push_back(now() - start);
        }
    }
    state.counters["packed_ms"] = median(packedTimes) * 1e3;
    state.counters["library_ms"] = median(libraryTimes) * 1e3;
    state.counters["packed_over_library"] = median(packedTimes) / median(libraryTimes);
    state.counters["share_of_fma_rate"] = 2 * macs / median(packedTimes) / rate;
    state.counters["library_share"] = 2 * macs / median(libraryTimes) / rate;
    state.counters["threads"] = at::get_num_threads();
}

void registerBenchmarks() {
    static const std::vector<Operation> all = operations();
    for (const auto& operation : all) {
        benchmark::RegisterBenchmark(("BM_PackedAgainstLibrary/" + operation.name).c_str(), BM_PackedAgainstLibrary, operation)
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    smokeRun = pipelinebench::isSmokeRun(argc, argv);
    if (!StableDiffusion::runtime::packedProductKernelsRun()) {
        std::printf("This CPU lacks AVX2, FMA or F16C: the packed kernels do not run here.\n");
        return 0;
    }
    return pipelinebench::runBenchmarks(argc, argv);
}

}  // namespace PackedProductsBench

KAVRO_BENCH_PROGRAM(PackedProductsBench);

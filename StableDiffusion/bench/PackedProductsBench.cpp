// The packed float32 kernels on SD 1.5's convolutions and linear layers at 512² (a guided batch
// of two) and its autoencoder's (128 x 128 pixels, about a band's worth, at 128 and 256
// channels), weights at 16 bits: each call's time against the library's own (at::conv2d / at::linear on the weights widened to 32 bits), called
// alternately in the same run on the runtime's threads, and the share of the cores' float32
// fused multiply-add rate it reaches, that rate measured in the same run. Then the 3 x 3
// convolutions of stride 1 of SD 1.5's UNet and decoder (whole, and as the decoder's bands call
// them) by Winograd's minimal filtering in tiles of 4 and of 2 against the direct packed product,
// in turn, with the share of the rate each reaches counted in the direct product's multiply-adds
// ("direct-equivalent"), the tile the packed path chooses for the shape, and each way's error
// against the convolution in double at the shape's channels. Where the CPU has AVX-512, the
// packed calls (and tiles of 4) are also timed with the 16-lane kernels withheld, in the same
// rounds.

#include <runtime/CpuClass.h>
#include <runtime/PackedProducts.h>
#include <runtime/WinogradConvolution.h>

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

// A 3 x 3 convolution of stride 1 of `rows` x `side` pixels with padding (py, 1), weights at 16
// bits: by Winograd in tiles of 4 and of 2, and by the direct product; the multiply-adds of the
// direct product; the tile the packed path chooses (0: the direct product).
struct WinogradCase {
    std::function<at::Tensor(int m)> call;
    double macs;
    int chosen;
    // The same channels on a 12 x 12 picture of one image, against at::conv2d in double: each
    // way's root mean square departure over the output's, and its largest over the output's largest.
    std::function<std::pair<double, double>(int m)> error;
};

struct WinogradOperation {
    std::string name;
    std::function<WinogradCase(int d)> make;
};

WinogradCase winogradAgainstDirect(std::int64_t batch, std::int64_t channels, std::int64_t rows, std::int64_t side,
                                   std::int64_t outputs, std::int64_t py) {
    namespace packed = StableDiffusion::runtime::packed;
    const at::Tensor x = at::randn({batch, channels, rows, side});
    const at::Tensor stored = (at::randn({outputs, channels, 3, 3}) * 0.05).to(at::kHalf), bias = at::randn({outputs});
    auto weight = std::shared_ptr<packed::PackedWeight>(packed::packConvolutionWeight(stored));
    const std::int64_t outRows = rows + 2 * py - 2;
    const double macs = double(batch) * outputs * outRows * side * channels * 9;
    return {[=](int m) {
                if (m == 0) {
                    packed::winograd::setWinogradWithheld(true);
                    bool added = false;
                    at::Tensor out = packed::convolve(*weight, x, bias, {1}, {py, 1}, {1}, 1, {}, added);
                    packed::winograd::setWinogradWithheld(false);
                    return out;
                }
                at::Tensor out = at::empty({batch, outputs, outRows, side});
                packed::winograd::convolve(*weight, x, py, 1, m, bias.data_ptr<float>(), nullptr, false, out);
                return out;
            },
            macs, packed::winograd::tileFor(*weight, batch, outRows, side), [=](int m) {
                const at::Tensor small = at::randn({1, channels, 12, 12});
                const at::Tensor exact = at::conv2d(small.to(at::kDouble), stored.to(at::kDouble), bias.to(at::kDouble), 1, 1);
                at::Tensor out = at::empty({1, outputs, 12, 12});
                if (m == 0) {
                    packed::winograd::setWinogradWithheld(true);
                    bool added = false;
                    out = packed::convolve(*weight, small, bias, {1}, {1}, {1}, 1, {}, added);
                    packed::winograd::setWinogradWithheld(false);
                } else {
                    packed::winograd::convolve(*weight, small, 1, 1, m, bias.data_ptr<float>(), nullptr, false, out);
                }
                const at::Tensor departure = out.to(at::kDouble) - exact;
                return std::pair<double, double>{departure.norm().item<double>() / exact.norm().item<double>(),
                                                 departure.abs().max().item<double>() / exact.abs().max().item<double>()};
            }};
}

std::vector<WinogradOperation> winogradOperations() {
    return {
        {"unet_2x320x64x64", [](int d) { return winogradAgainstDirect(2, 320, 64 / d, 64 / d, 320, 1); }},
        {"unet_2x640x32x32", [](int d) { return winogradAgainstDirect(2, 640, 32 / d, 32 / d, 640, 1); }},
        {"unet_2x1280x16x16", [](int d) { return winogradAgainstDirect(2, 1280 / d, 16, 16, 1280, 1); }},
        {"unet_2x2560x16x16_to_1280", [](int d) { return winogradAgainstDirect(2, 2560 / d, 16, 16, 1280, 1); }},
        {"unet_2x1920x16x16_to_1280", [](int d) { return winogradAgainstDirect(2, 1920 / d, 16, 16, 1280, 1); }},
        {"unet_2x1920x32x32_to_640", [](int d) { return winogradAgainstDirect(2, 1920 / d, 32, 32, 640, 1); }},
        {"unet_2x1280x32x32_to_640", [](int d) { return winogradAgainstDirect(2, 1280 / d, 32, 32, 640, 1); }},
        {"unet_2x960x32x32_to_640", [](int d) { return winogradAgainstDirect(2, 960 / d, 32, 32, 640, 1); }},
        {"unet_2x960x64x64_to_320", [](int d) { return winogradAgainstDirect(2, 960, 64 / d, 64, 320, 1); }},
        {"unet_2x640x64x64_to_320", [](int d) { return winogradAgainstDirect(2, 640, 64 / d, 64, 320, 1); }},
        {"unet_2x1280x8x8", [](int d) { return winogradAgainstDirect(2, 1280 / d, 8, 8, 1280, 1); }},
        {"unet_2x2560x8x8_to_1280", [](int d) { return winogradAgainstDirect(2, 2560 / d, 8, 8, 1280, 1); }},
        {"unet_1x1280x8x8", [](int d) { return winogradAgainstDirect(1, 1280 / d, 8, 8, 1280, 1); }},
        {"unet_1x320x64x64", [](int d) { return winogradAgainstDirect(1, 320, 64 / d, 64 / d, 320, 1); }},
        {"unet_1x640x32x32", [](int d) { return winogradAgainstDirect(1, 640, 32 / d, 32 / d, 640, 1); }},
        {"unet_1x1280x16x16", [](int d) { return winogradAgainstDirect(1, 1280 / d, 16, 16, 1280, 1); }},
        {"decoder_1x512x64x64", [](int d) { return winogradAgainstDirect(1, 512, 64 / d, 64 / d, 512, 1); }},
        {"decoder_1x512x128x128", [](int d) { return winogradAgainstDirect(1, 512, 128 / d, 128 / d, 512, 1); }},
        {"decoder_1x256x256x256", [](int d) { return winogradAgainstDirect(1, 256, 256 / d, 256 / d, 256, 1); }},
        {"decoder_1x128x512x512", [](int d) { return winogradAgainstDirect(1, 128, 512 / d, 512 / d, 128, 1); }},
        // The bands: 32 MB of input rows each, two rows of the neighbours' (or zeros) included.
        {"decoder_band_1x256x130x256", [](int d) { return winogradAgainstDirect(1, 256, 130 / d, 256 / d, 256, 0); }},
        {"decoder_band_1x256x66x512_to_128", [](int d) { return winogradAgainstDirect(1, 256, 66 / d, 512 / d, 128, 0); }},
        {"decoder_band_1x128x130x512", [](int d) { return winogradAgainstDirect(1, 128, 130 / d, 512 / d, 128, 0); }},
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
    // Where the CPU has AVX-512, the packed call with the 16-lane kernels withheld too.
    const bool wide = StableDiffusion::runtime::wideProductKernelsRun();
    auto eightLanes = [&] {
        const StableDiffusion::runtime::CpuClassScope avx2(StableDiffusion::runtime::CpuClass::avx2);
        return packed();
    };
    std::vector<double> packedTimes, libraryTimes, eightLaneTimes;
    for (auto _ : state) {
        for (const bool first : {true, false}) {
            const double start = now();
            benchmark::DoNotOptimize(first ? packed() : library());
            (first ? packedTimes : libraryTimes).push_back(now() - start);
        }
        if (wide) {
            const double start = now();
            benchmark::DoNotOptimize(eightLanes());
            eightLaneTimes.push_back(now() - start);
        }
    }
    if (wide) {
        state.counters["wide_over_eight_lane"] = median(packedTimes) / median(eightLaneTimes);
        state.counters["eight_lane_share"] = 2 * macs / median(eightLaneTimes) / rate;
    }
    state.counters["packed_ms"] = median(packedTimes) * 1e3;
    state.counters["library_ms"] = median(libraryTimes) * 1e3;
    state.counters["packed_over_library"] = median(packedTimes) / median(libraryTimes);
    state.counters["share_of_fma_rate"] = 2 * macs / median(packedTimes) / rate;
    state.counters["library_share"] = 2 * macs / median(libraryTimes) / rate;
    state.counters["threads"] = at::get_num_threads();
}

void BM_WinogradAgainstDirect(benchmark::State& state, const WinogradOperation& operation) {
    c10::InferenceMode inference;
    at::manual_seed(1);
    if (rate == 0) rate = fusedMultiplyAddRate();
    const WinogradCase made = operation.make(smokeRun ? 8 : 1);
    std::vector<double> times[3], eightLaneTimes;
    const int tiles[3] = {0, 4, 2};
    for (const int m : tiles) made.call(m);
    // Where the CPU has AVX-512, tiles of 4 with the 16-lane kernels withheld too.
    const bool wide = StableDiffusion::runtime::wideProductKernelsRun();
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            const double start = now();
            benchmark::DoNotOptimize(made.call(tiles[i]));
            times[i].push_back(now() - start);
        }
        if (wide) {
            const StableDiffusion::runtime::CpuClassScope avx2(StableDiffusion::runtime::CpuClass::avx2);
            const double start = now();
            benchmark::DoNotOptimize(made.call(4));
            eightLaneTimes.push_back(now() - start);
        }
    }
    if (wide) {
        state.counters["tiles4_wide_over_eight_lane"] = median(times[1]) / median(eightLaneTimes);
        state.counters["tiles4_eight_lane_share"] = 2 * made.macs / median(eightLaneTimes) / rate;
    }
    const double direct = median(times[0]), four = median(times[1]), two = median(times[2]);
    state.counters["direct_ms"] = direct * 1e3;
    state.counters["tiles4_over_direct"] = four / direct;
    state.counters["tiles2_over_direct"] = two / direct;
    state.counters["chosen_tile"] = made.chosen;
    state.counters["direct_share"] = 2 * made.macs / direct / rate;
    state.counters["tiles4_share"] = 2 * made.macs / four / rate;
    state.counters["tiles2_share"] = 2 * made.macs / two / rate;
    state.counters["threads"] = at::get_num_threads();
    const char* names[3] = {"direct", "tiles4", "tiles2"};
    for (int i = 0; i < 3; ++i) {
        const auto [rms, largest] = made.error(tiles[i]);
        state.counters[std::string(names[i]) + "_rms_error"] = rms;
        state.counters[std::string(names[i]) + "_max_error"] = largest;
    }
}

void registerBenchmarks() {
    static const std::vector<Operation> all = operations();
    for (const auto& operation : all) {
        benchmark::RegisterBenchmark(("BM_PackedAgainstLibrary/" + operation.name).c_str(), BM_PackedAgainstLibrary, operation)
            ->Unit(benchmark::kMillisecond);
    }
    static const std::vector<WinogradOperation> winograd = winogradOperations();
    for (const auto& operation : winograd) {
        benchmark::RegisterBenchmark(("BM_WinogradAgainstDirect/" + operation.name).c_str(), BM_WinogradAgainstDirect, operation)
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

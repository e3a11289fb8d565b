// Image to planar float tensor and back, each against plain copies made in the same run, so the
// ratios stay meaningful on a noisy machine. "ratio" compares with copying the image's RGBA bytes;
// the tensor holds three times as many bytes, so "ratio_tensor_copy" compares with copying that
// many.

#include <StableDiffusion/CGImage.h>

#include "PipelineOverhead.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace ImageTensorBench {

using namespace StableDiffusion;

namespace {

CGImage testImage(int size) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 37) ^ (i >> 9));
    for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
    return CGImage(size, size, static_cast<std::size_t>(size) * 4, std::move(pixels));
}

double seconds(auto&& body, int repeats) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i) body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repeats;
}

// Times `convert`, a copy of the image's bytes and a copy of as many bytes as the float tensor
// holds, interleaved, and reports the conversion as a ratio to each copy.
template <typename Convert>
void compareWithCopy(benchmark::State& state, const CGImage& image, Convert convert) {
    const auto bytes = image.pixels();
    std::vector<std::uint8_t> destination(bytes.size());
    auto copy = [&] {
        std::memcpy(destination.data(), bytes.data(), bytes.size());
        benchmark::ClobberMemory();
    };
    const std::size_t tensorBytes = 3 * sizeof(float) * static_cast<std::size_t>(image.width()) *
                                    static_cast<std::size_t>(image.height());
    std::vector<std::uint8_t> tensorSource(tensorBytes, 1), tensorDestination(tensorBytes);
    auto copyTensor = [&] {
        std::memcpy(tensorDestination.data(), tensorSource.data(), tensorBytes);
        benchmark::ClobberMemory();
    };
    for (int i = 0; i < 3; ++i) { copy(); copyTensor(); convert(); }

    double convertTime = 0, copyTime = 0, copyTensorTime = 0;
    for (auto _ : state) {
        convertTime += seconds(convert, 5);
        copyTime += seconds(copy, 5);
        copyTensorTime += seconds(copyTensor, 5);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["convert_ms"] = 1e3 * convertTime / n;
    state.counters["copy_ms"] = 1e3 * copyTime / n;
    state.counters["ratio"] = convertTime / copyTime;
    state.counters["ratio_tensor_copy"] = convertTime / copyTensorTime;
}

void BM_ImageToPlanarTensor(benchmark::State& state) {
    const CGImage image = testImage(static_cast<int>(state.range(0)));
    compareWithCopy(state, image, [&] { benchmark::DoNotOptimize(image.planarRGBShapedArray(-1, 1)); });
}

void BM_PlanarTensorToImage(benchmark::State& state) {
    const CGImage image = testImage(static_cast<int>(state.range(0)));
    const MLShapedArray<float> tensor = image.planarRGBShapedArray(-1, 1);
    compareWithCopy(state, image, [&] { benchmark::DoNotOptimize(CGImage::fromShapedArray(tensor)); });
}

void registerBenchmarks() {
    benchmark::RegisterBenchmark("BM_ImageToPlanarTensor", BM_ImageToPlanarTensor)
        ->Arg(512)
        ->Arg(1024)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_PlanarTensorToImage", BM_PlanarTensorToImage)
        ->Arg(512)
        ->Arg(1024)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    return pipelinebench::runBenchmarks(argc, argv);
}

}  // namespace ImageTensorBench

KAVRO_BENCH_PROGRAM(ImageTensorBench);

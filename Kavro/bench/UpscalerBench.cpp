// The upscaler against its model: one upscale (fit, predict, read back, crop) beside the model's
// prediction alone on the same input, in one run. "small" and "standin" use a conv stand-in of
// Real-ESRGAN's arithmetic (3 × 3 convolutions, then a × 4 pixel shuffle); "bundled" runs the
// bundled models the build made (a 512 × 512 picture to 2048 × 2048, and the NSFW check of that
// picture against the classifier's prediction alone). Counters: the upscale relative to the
// prediction, peak resident growth, resident growth after switching models (only one stays), and
// the NSFW check's latency per image. The upscale runs in windows (four of 352² for a 512² input,
// 1.89 times the pixels of one call) so that a cancel waits one window at most: its ratio to the
// one-call prediction shows what the windows cost, and `window_share` what a cancel waits at most
// as a share of that one call.

#include "BenchMain.h"
#include "MemoryProbe.h"

#include "core/engine/BundledModels.h"
#include "core/engine/NSFWDetector.h"
#include "core/engine/Upscaler.h"
#include "testsupport/ModelFolder.h"

#include <benchmark/benchmark.h>

#include <QImage>

#include <StableDiffusion/MLModel.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace UpscalerBench {

namespace {

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// `side` × `side` in, 4 × side out, `channels` wide.
testsupport::TinyModel convUpscaler(int side, int channels)
{
    const std::string c = std::to_string(channels);
    return {"def forward(self, x):\n"
            "    y = torch.relu(torch.conv2d(x, self.w1, self.b1, 1, 1))\n"
            "    y = torch.relu(torch.conv2d(y, self.w2, self.b2, 1, 1))\n"
            "    y = torch.conv2d(y, self.w3, self.b3, 1, 1)\n"
            "    return torch.sigmoid(torch.pixel_shuffle(y, 4))\n",
            {{"input", {1, 3, side, side}}},
            {{"output", {1, 3, 4 * side, 4 * side}}},
            {{"w1", {channels, 3, 3, 3}, 0, 0.2, 1},
             {"b1", {channels}, 0.01},
             {"w2", {channels, channels, 3, 3}, 0, 0.05, 2},
             {"b2", {channels}, 0.01},
             {"w3", {48, channels, 3, 3}, 0, 0.05, 3},
             {"b3", {48}, 0.0}}};
}

QImage picture(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(x % 256, y % 256, (x + y) % 256));
    return image;
}

void Upscale(benchmark::State& state, int side, int channels, int width, int height)
{
    testsupport::TemporaryDirectory folder;
    using namespace Kavro;
    testsupport::writeModelFolder(bundledModelPath(folder.path(), generalUpscalerModelName), convUpscaler(side, channels));
    testsupport::writeModelFolder(bundledModelPath(folder.path(), animeUpscalerModelName), convUpscaler(side, channels));
    testsupport::writeModelFolder(bundledModelPath(folder.path(), nsfwModelName),
                                  {"def forward(self, image):\n"
                                   "    m = torch.conv2d(image, self.w, None, 2, 1).mean()\n"
                                   "    return torch.stack([1.0 - torch.sigmoid(m), torch.sigmoid(m)]).reshape(1, 2)\n",
                                   {{"image", {1, 3, 224, 224}}},
                                   {{"probs", {1, 2}}},
                                   {{"w", {16, 3, 3, 3}, 0, 0.1, 4}},
                                   {"SFW", "NSFW"}});

    const auto image = makeImageHandle(picture(width, height));
    Upscaler upscaler(folder.path());
    const bench::MemoryProbe memory;
    upscaler.performUpscale(image, UpscalerModel::general);  // loads, warms up
    const auto model = ImageToImageModel::load(bundledModelPath(folder.path(), generalUpscalerModelName));
    const auto input = model->input(*image);
    model->model().prediction(input);

    double upscaleSeconds = 0, predictionSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(upscaler.performUpscale(image, UpscalerModel::general));
        upscaleSeconds += secondsSince(start);
        start = Clock::now();
        benchmark::DoNotOptimize(model->model().prediction(input));
        predictionSeconds += secondsSince(start);
    }
    const double peak = memory.growthMiB();

    const bench::MemoryProbe switching;
    upscaler.performUpscale(image, UpscalerModel::anime);
    const double afterSwitch = bench::statusKiB("VmRSS") / 1024.0;

    const NSFWDetector detector(bundledModelPath(folder.path(), nsfwModelName));
    const int checks = 5;
    const auto start = Clock::now();
    for (int i = 0; i < checks; ++i)
        benchmark::DoNotOptimize(detector.detect(*image));
    const double nsfwSeconds = secondsSince(start) / checks;

    state.counters["upscale_vs_prediction"] = upscaleSeconds / predictionSeconds;  // windows: about 1.9
    state.counters["peak_growth_MiB"] = peak;
    state.counters["rss_after_switch_MiB"] = afterSwitch;
    state.counters["switch_growth_MiB"] = switching.growthMiB();
    state.counters["nsfw_ms_per_image"] = nsfwSeconds * 1000;
}

// The models the build made, as the app runs them.
void Bundled(benchmark::State& state)
{
    using namespace Kavro;
    const std::filesystem::path folder = KAVRO_BUILT_BUNDLED_MODELS;
    if (!missingBundledModels(folder).empty()) {
        state.SkipWithError("the bundled models were not built");
        return;
    }
    const auto image = makeImageHandle(picture(512, 512));
    Upscaler upscaler(folder);
    const bench::MemoryProbe memory;
    const auto upscaled = upscaler.performUpscale(image, UpscalerModel::general);  // loads, warms up
    if (!upscaled || upscaled->size() != QSize(2048, 2048)) {
        state.SkipWithError("the general upscaler did not give 2048 x 2048");
        return;
    }
    const auto model = ImageToImageModel::load(bundledModelPath(folder, generalUpscalerModelName));
    const auto input = model->input(*image);
    model->model().prediction(input);

    double upscaleSeconds = 0, predictionSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(upscaler.performUpscale(image, UpscalerModel::general));
        upscaleSeconds += secondsSince(start);
        start = Clock::now();
        benchmark::DoNotOptimize(model->model().prediction(input));
        predictionSeconds += secondsSince(start);
    }
    state.counters["upscale_vs_prediction"] = upscaleSeconds / predictionSeconds;  // windows: about 1.9
    const auto spans = tileSpans(512, Upscaler::tiling.side, Upscaler::tiling.margin).size();
    state.counters["window_share"] = upscaleSeconds / double(spans * spans) / predictionSeconds;
    state.counters["upscale_s"] = upscaleSeconds / state.iterations();
    state.counters["peak_growth_MiB"] = memory.growthMiB();

    // The NSFW check of the same picture against the classifier's prediction alone.
    const NSFWDetector detector(bundledModelPath(folder, nsfwModelName));
    const auto classifier = StableDiffusion::MLModel::load(bundledModelPath(folder, nsfwModelName),
                                                           StableDiffusion::MLModelConfiguration{});
    const StableDiffusion::MLFeatureProvider classifierInput(
        {{"image", StableDiffusion::MLMultiArray(StableDiffusion::MLShapedArray<float>(
                       std::vector<float>(3 * 224 * 224, 0.5f), {1, 3, 224, 224}))}});
    detector.detect(*image);
    classifier->prediction(classifierInput);
    const int checks = 20;
    double checkSeconds = 0, classifierSeconds = 0;
    for (int i = 0; i < checks; ++i) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(detector.detect(*image));
        checkSeconds += secondsSince(start);
        start = Clock::now();
        benchmark::DoNotOptimize(classifier->prediction(classifierInput));
        classifierSeconds += secondsSince(start);
    }
    state.counters["nsfw_check_vs_prediction"] = checkSeconds / classifierSeconds;  // target <= 1.2
    state.counters["nsfw_ms_per_image"] = checkSeconds / checks * 1000;

    const bench::MemoryProbe switching;
    upscaler.performUpscale(image, UpscalerModel::anime);
    state.counters["switch_growth_MiB"] = switching.growthMiB();
}

// The anime model the build made: its four windows against its one call on the same 512²
// picture, both in 32-bit floats with the 8-bit switch off (a first call in mixed precision may
// settle either instance on bfloat16, which would compare precisions rather than windows).
void BundledAnimeWindows(benchmark::State& state)
{
    using namespace Kavro;
    const std::filesystem::path folder = KAVRO_BUILT_BUNDLED_MODELS;
    if (!missingBundledModels(folder).empty()) {
        state.SkipWithError("the bundled models were not built");
        return;
    }
    const StableDiffusion::MLModelConfiguration float32{StableDiffusion::MLComputeUnits::cpuOnly, nullptr,
                                                        /*eightBitProducts=*/false};
    const auto path = bundledModelPath(folder, animeUpscalerModelName);
    const auto windowed = ImageToImageModel::load(path, Upscaler::tiling, float32);
    const auto whole = ImageToImageModel::load(path, std::nullopt, float32);
    const QImage image = picture(512, 512);
    double windowedSeconds = 0, wholeSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(windowed->predict(image));
        windowedSeconds += secondsSince(start);
        start = Clock::now();
        benchmark::DoNotOptimize(whole->predict(image));
        wholeSeconds += secondsSince(start);
    }
    state.counters["windows_vs_one_call"] = windowedSeconds / wholeSeconds;  // about 1.9
    state.counters["window_share"] = windowedSeconds / windowed->tileCount() / wholeSeconds;
    state.counters["one_call_s"] = wholeSeconds / state.iterations();
}

// The two bundled models' one-call time per output pixel, each in mixed precision, in 32-bit
// floats with the 8-bit switch off and, where the CPU has byte products, in 32-bit floats with
// their 8-bit layers (every call after a first one that settles the precision): what bfloat16 and
// the 8-bit layers gain on each,
// and how the anime model's cost per pixel compares with the general one's. A model whose
// mixed / float32 ratio is far above the other's runs an operation or shape bfloat16 serves badly.
void BundledPerPixel(benchmark::State& state)
{
    using namespace Kavro;
    const std::filesystem::path folder = KAVRO_BUILT_BUNDLED_MODELS;
    if (!missingBundledModels(folder).empty()) {
        state.SkipWithError("the bundled models were not built");
        return;
    }
    const QImage image = picture(512, 512);
    struct Timed {
        const char* name;
        std::string model;
        StableDiffusion::MLModelConfiguration configuration;
        double seconds = 0;
        bool mixed = false;
    };
    using StableDiffusion::MLComputeUnits;
    const StableDiffusion::MLModelConfiguration mixed{MLComputeUnits::all};
    const StableDiffusion::MLModelConfiguration float32{MLComputeUnits::cpuOnly, nullptr, /*eightBitProducts=*/false};
    const StableDiffusion::MLModelConfiguration eightBit{MLComputeUnits::cpuOnly, nullptr, /*eightBitProducts=*/true};
    std::vector<Timed> runs{{"general_mixed", generalUpscalerModelName, mixed},
                            {"general_fp32", generalUpscalerModelName, float32},
                            {"anime_mixed", animeUpscalerModelName, mixed},
                            {"anime_fp32", animeUpscalerModelName, float32}};
    const bool withEightBit = StableDiffusion::cpuRunsEightBitProducts();
    if (withEightBit) {
        runs.push_back({"general_eight_bit", generalUpscalerModelName, eightBit});
        runs.push_back({"anime_eight_bit", animeUpscalerModelName, eightBit});
    }
    for (auto _ : state) {
        for (auto& run : runs) {
            const auto model = ImageToImageModel::load(bundledModelPath(folder, run.model), std::nullopt,
                                                       run.configuration);
            const auto input = model->input(image);
            model->model().prediction(input);  // settles the precision
            run.mixed = model->model().precision() == StableDiffusion::MLModelPrecision::bfloat16Mixed;
            const auto start = Clock::now();
            benchmark::DoNotOptimize(model->model().prediction(input));
            run.seconds += secondsSince(start);
        }
    }
    const double megapixels = 2048.0 * 2048.0 / 1e6 * double(state.iterations());
    for (const auto& run : runs)
        state.counters[std::string(run.name) + "_ms_per_MP"] = run.seconds / megapixels * 1000;
    state.counters["general_mixed_over_fp32"] = runs[0].seconds / runs[1].seconds;
    state.counters["anime_mixed_over_fp32"] = runs[2].seconds / runs[3].seconds;
    state.counters["anime_over_general_mixed"] = runs[2].seconds / runs[0].seconds;
    state.counters["anime_over_general_fp32"] = runs[3].seconds / runs[1].seconds;
    state.counters["both_settled_mixed"] = runs[0].mixed && runs[2].mixed;
    if (withEightBit) {
        state.counters["general_eight_bit_over_fp32"] = runs[4].seconds / runs[1].seconds;
        state.counters["anime_eight_bit_over_fp32"] = runs[5].seconds / runs[3].seconds;
    }
}

void registerBenchmarks()
{
    benchmark::RegisterBenchmark("Upscale/small", Upscale, 32, 8, 32, 48)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Upscale/standin", Upscale, 512, 64, 512, 768)
        ->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Bundled", Bundled)->Iterations(2)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BundledAnimeWindows", BundledAnimeWindows)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BundledPerPixel", BundledPerPixel)->Iterations(1)->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv)
{
    registerBenchmarks();
    return bench::runSpecified(argc, argv);
}

}  // namespace UpscalerBench

KAVRO_BENCH_PROGRAM(UpscalerBench);

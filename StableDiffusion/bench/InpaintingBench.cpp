// What a mask costs: a masked run against an image-to-image run of the same size, strength and
// steps, in the same run, on the generated benchmark folder (a VAE encoder added). The masked run
// does the same model calls; what it adds is a blend of the latents after each step and one
// composite of the decoded image.

#include <StableDiffusion/Inpainting.h>
#include <StableDiffusion/Scheduler.h>
#include <StableDiffusion/StableDiffusionPipeline.h>

#include <testsupport/ModelFolder.h>
#include <testsupport/SDBenchFolder.h>

#include "PipelineOverhead.h"

#include <ATen/Context.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <filesystem>

namespace InpaintingBench {

using namespace StableDiffusion;
using pipelinebench::now;

namespace {

bool smokeRun = false;

const testsupport::SDBenchSize& size() { return smokeRun ? testsupport::sdBenchMiniature : testsupport::sdBenchRealistic; }

int imageSide() { return size().latent * 8; }

struct Folder {
    testsupport::TemporaryDirectory dir;
    std::filesystem::path path = dir.path();
    Folder() {
        testsupport::writeSDBenchFolder(path, size());
        const int side = imageSide();
        // Mean and log-variance from 8 × 8 pixel blocks: cheap next to the UNet, as a real
        // encoder is next to its steps, and the same for both runs.
        testsupport::writeModelFolder(path / "VAEEncoder.mlmodelc",
                                      testsupport::TinyModel{"def forward(self, image):\n"
                                                             "    m = torch.avg_pool2d(image, [8, 8])\n"
                                                             "    mean = torch.cat([m, m[:, 0:1]], 1)\n"
                                                             "    return torch.cat([mean, torch.zeros_like(mean) - 4.0], 1)\n",
                                                             {{"image", {1, 3, side, side}}},
                                                             {{"latent_dist", {1, 8, size().latent, size().latent}}}});
    }
};

Folder& folder() {
    static Folder f;
    return f;
}

CGImage patterned(int side, bool mask) {
    CGImage image(side, side);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            if (mask) {
                // A centred square, a quarter of the picture.
                const bool in = x >= side / 4 && x < 3 * side / 4 && y >= side / 4 && y < 3 * side / 4;
                const std::uint8_t v = in ? 255 : 0;
                image.setPixel(x, y, v, v, v, 255);
            } else {
                image.setPixel(x, y, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(x ^ y), 255);
            }
        }
    }
    return image;
}

PipelineConfiguration request(bool masked) {
    PipelineConfiguration c("a photo of a cat sitting on a red sofa");
    c.negativePrompt = "blurry";
    c.stepCount = size().steps * 2;
    c.strength = 0.5f;
    c.seed = 7;
    c.schedulerType = StableDiffusionScheduler::dpmSolverMultistepScheduler;
    c.useDenoisedIntermediates = true;
    c.disableSafety = true;
    c.startingImage = patterned(imageSide(), false);
    if (masked) {
        c.maskImage = patterned(imageSide(), true);
        c.maskBlur = 8;
    }
    return c;
}

// The median times of two requests run in turn on one loaded pipeline, after a warm-up of the
// first. Each goes first every other time, so neither always runs on what the other left behind,
// and the machine's load falls on both alike.
std::pair<double, double> alternatingMedians(benchmark::State& state, const PipelineConfiguration& a,
                                             const PipelineConfiguration& b) {
    StableDiffusionPipeline pipeline(folder().path, {});
    pipeline.loadResources();
    benchmark::DoNotOptimize(pipeline.generateImages(a, {}));  // warm-up
    std::vector<double> aTimes, bTimes;
    const auto timed = [&](const PipelineConfiguration& c, std::vector<double>& times) {
        const double start = now();
        benchmark::DoNotOptimize(pipeline.generateImages(c, {}));
        times.push_back(now() - start);
    };
    for (auto _ : state) {
        if (aTimes.size() % 2 == 0) {
            timed(a, aTimes);
            timed(b, bTimes);
        } else {
            timed(b, bTimes);
            timed(a, aTimes);
        }
    }
    return {pipelinebench::median(aTimes), pipelinebench::median(bTimes)};
}

// Masked against plain image-to-image; the ratio of their medians is the figure.
void BM_MaskedAgainstImageToImage(benchmark::State& state) {
    const PipelineConfiguration plain = request(false), masked = request(true);
    const auto [plainMedian, maskedMedian] = alternatingMedians(state, plain, masked);
    state.counters["img2img_s"] = plainMedian;
    state.counters["masked_s"] = maskedMedian;
    state.counters["masked_over_img2img"] = maskedMedian / plainMedian;
    std::printf("image-to-image %.3f s, masked %.3f s at %d x %d, %d steps: masked / image-to-image = %.3f (target <= 1.05)\n",
                plainMedian, maskedMedian, imageSide(), imageSide(), plain.stepCount / 2, maskedMedian / plainMedian);
}

// "Only masked" on a small area of a large picture: a 128-pixel square of a picture twice the
// model's side is cut out with its padding, generated at the model's size and pasted back. It
// should cost what an image-to-image run at the model's own size costs, not what the large
// picture would.
void BM_OnlyMaskedAgainstModelSize(benchmark::State& state) {
    const int large = imageSide() * 2;
    const int area = std::max(8, large / 8);
    PipelineConfiguration onlyMasked = request(false);
    onlyMasked.startingImage = patterned(large, false);
    CGImage mask(large, large);
    for (int y = 0; y < large; ++y) {
        for (int x = 0; x < large; ++x) {
            const bool in = x >= large / 2 && x < large / 2 + area && y >= large / 3 && y < large / 3 + area;
            const std::uint8_t v = in ? 255 : 0;
            mask.setPixel(x, y, v, v, v, 255);
        }
    }
    onlyMasked.maskImage = std::move(mask);
    onlyMasked.onlyMasked = true;
    const auto [plainMedian, onlyMaskedMedian] = alternatingMedians(state, request(false), onlyMasked);
    state.counters["img2img_model_size_s"] = plainMedian;
    state.counters["only_masked_s"] = onlyMaskedMedian;
    state.counters["only_masked_over_model_size"] = onlyMaskedMedian / plainMedian;
    std::printf("image-to-image at %d x %d %.3f s, only masked (%d-pixel area of %d x %d) %.3f s: ratio = %.3f (target about 1)\n",
                imageSide(), imageSide(), plainMedian, area, large, large, onlyMaskedMedian, onlyMaskedMedian / plainMedian);
}

// What a masked run does besides the models' work, alone: the mask read, binarised and scaled to
// the latents, a blend of the latents per step and the composite of the decoded image. Against
// the run's tens of seconds this is what the 5 % must hold; on a loaded machine the end-to-end
// ratio above wanders by more than that.
void BM_MaskWorkAlone(benchmark::State& state) {
    const PipelineConfiguration masked = request(true);
    const CGImage generated = patterned(imageSide(), false);
    for (auto _ : state) {
        const auto latentMask = maskForLatents(binarisedMask(maskWeights(*masked.maskImage)), size().latent, size().latent);
        MLShapedArray<float> latents(0.5f, Shape{1, 4, size().latent, size().latent});
        for (int step = 0; step < masked.stepCount / 2; ++step) {
            latents = weightedSum({0.9, 0.1}, {latents, latents});
            benchmark::DoNotOptimize(latents);
        }
        benchmark::DoNotOptimize(latentMask);
        benchmark::DoNotOptimize(compositedOverGuide(generated, *masked.startingImage, *masked.maskImage, masked.maskBlur));
    }
}

void registerBenchmarks() {
    benchmark::RegisterBenchmark("BM_MaskedAgainstImageToImage", BM_MaskedAgainstImageToImage)
        ->Iterations(8)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_OnlyMaskedAgainstModelSize", BM_OnlyMaskedAgainstModelSize)
        ->Iterations(6)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_MaskWorkAlone", BM_MaskWorkAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    smokeRun = pipelinebench::isSmokeRun(argc, argv);
    // As in the pipeline benchmark: subnormal floats from the generated weights cost alike in both.
    at::globalContext().setFlushDenormal(true);
    return pipelinebench::runBenchmarks(argc, argv);
}

}  // namespace InpaintingBench

KAVRO_BENCH_PROGRAM(InpaintingBench);

// What the SD pipeline costs beyond its models, and how much memory its reduce-memory mode saves.
//
// The model folder is generated: a conv UNet of about 100M parameters on 4 × 64 × 64 latents, a
// text encoder and a decoder of about 26M parameters each. A smoke run (a minimum time below
// 0.1 s, as CI uses) builds a miniature of the same folder so that it stays quick.

#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/StableDiffusionPipeline.h>

#include <testsupport/ModelFolder.h>
#include <testsupport/SDBenchFolder.h>

#include "PipelineOverhead.h"

#include <ATen/Context.h>
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace PipelineBench {

using namespace StableDiffusion;
using pipelinebench::now;
using pipelinebench::ramp;
using pipelinebench::statusField;

namespace {

bool smokeRun = false;

using Size = testsupport::SDBenchSize;

const Size& size() { return smokeRun ? testsupport::sdBenchMiniature : testsupport::sdBenchRealistic; }

struct Folder {
    testsupport::TemporaryDirectory dir;
    std::filesystem::path path = dir.path();
    Folder() { testsupport::writeSDBenchFolder(path, size()); }
};

Folder& folder() {
    static Folder f;
    return f;
}

PipelineConfiguration request() {
    PipelineConfiguration c(smokeRun ? "a cat" : "a photo of a cat sitting on a red sofa");
    c.negativePrompt = "blurry";
    c.stepCount = size().steps;
    c.seed = 7;
    c.schedulerType = StableDiffusionScheduler::dpmSolverMultistepScheduler;
    c.useDenoisedIntermediates = true;
    return c;
}

// The model predictions a generation makes, run straight on the models with inputs of the same
// shapes: what the pipeline could not do without.
struct ModelReplay {
    std::unique_ptr<MLModel> text = MLModel::load(folder().path / "TextEncoder.mlmodelc", {});
    std::unique_ptr<MLModel> unet = MLModel::load(folder().path / "Unet.mlmodelc", {});
    std::unique_ptr<MLModel> decoder = MLModel::load(folder().path / "VAEDecoder.mlmodelc", {});

    double run(int unetCalls) const {
        const Size& s = size();
        const double start = now();
        MLFeatureProvider ids({{"input_ids", MLMultiArray(ramp({1, s.tokens}))}});
        for (int i = 0; i < 2; ++i) benchmark::DoNotOptimize(text->prediction(ids));
        MLBatchProvider unetBatch({MLFeatureProvider({
            {"sample", MLMultiArray(ramp({2, 4, s.latent, s.latent}))},
            {"timestep", MLMultiArray(ramp({2}))},
            {"encoder_hidden_states", MLMultiArray(ramp({2, s.textChannels, 1, s.tokens}))},
        })});
        for (int i = 0; i < unetCalls; ++i) benchmark::DoNotOptimize(unet->predictions(unetBatch));
        MLBatchProvider decoderBatch({MLFeatureProvider({{"z", MLMultiArray(ramp({1, 4, s.latent, s.latent}))}})});
        benchmark::DoNotOptimize(decoder->predictions(decoderBatch));
        return now() - start;
    }
};

void BM_PipelineOverhead(benchmark::State& state) {
    StableDiffusionPipeline pipeline(folder().path, {});
    pipeline.loadResources();
    ModelReplay replay;
    pipelinebench::reportOverhead(state, "SD", pipeline, request(),
                                  [&](int steps) { return replay.run(steps); });
}

// Resident sizes from the kernel, in bytes.
// Resets the peak resident size to the current one.
bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

struct PeakGrowth {
    double bytes;
    bool exact;  // false: sampled at each step, so a short peak inside a load can be missed
};

PeakGrowth peakGrowth(bool reduceMemory) {
    malloc_trim(0);
    const std::size_t baseline = statusField("VmRSS:").value_or(0);
    const bool exact = resetPeak();
    std::size_t sampled = baseline;
    {
        StableDiffusionPipeline pipeline(folder().path, {}, {}, false, reduceMemory);
        pipeline.loadResources();
        benchmark::DoNotOptimize(pipeline.generateImages(request(), [&](const PipelineProgress&) {
            sampled = std::max(sampled, statusField("VmRSS:").value_or(0));
            return true;
        }));
        sampled = std::max(sampled, statusField("VmRSS:").value_or(0));
    }
    const std::size_t peak = exact ? statusField("VmHWM:").value_or(sampled) : sampled;
    return {static_cast<double>(peak) - static_cast<double>(baseline), exact};
}

void BM_PeakMemory(benchmark::State& state) {
    // A warm-up run first: one-time allocations of the runtime belong to no mode.
    peakGrowth(false);
    PeakGrowth reduced{}, full{};
    for (auto _ : state) {
        reduced = peakGrowth(true);
        full = peakGrowth(false);
    }
    const double largest = static_cast<double>(std::filesystem::file_size(folder().path / "Unet.mlmodelc" / "model.pt"));
    const double mb = 1024.0 * 1024.0;
    state.counters["largest_model_MB"] = largest / mb;
    state.counters["reduce_peak_MB"] = reduced.bytes / mb;
    state.counters["full_peak_MB"] = full.bytes / mb;
    state.counters["reduce_over_largest"] = reduced.bytes / largest;
    std::printf("peak resident growth over baseline%s: reduceMemory %.0f MB, all loaded %.0f MB; largest model %.0f MB; "
                "reduceMemory / largest = %.2f (target <= 1.25)\n",
                reduced.exact ? "" : " (sampled per step)", reduced.bytes / mb, full.bytes / mb, largest / mb,
                reduced.bytes / largest);
}

void registerBenchmarks() {
    benchmark::RegisterBenchmark("BM_PipelineOverhead", BM_PipelineOverhead)
        ->Iterations(3)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_PeakMemory", BM_PeakMemory)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    smokeRun = pipelinebench::isSmokeRun(argc, argv);
    // The generated weights drive some activations into subnormal floats, whose arithmetic is
    // many times slower; how many depends on the inputs, and the replay cannot feed the run's own
    // latents. Flushing them to zero in both makes the comparison one of like with like.
    at::globalContext().setFlushDenormal(true);
    return pipelinebench::runBenchmarks(argc, argv);
}

}  // namespace PipelineBench

KAVRO_BENCH_PROGRAM(PipelineBench);

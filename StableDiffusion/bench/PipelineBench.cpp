// What the SD pipeline costs beyond its models, and how much memory its reduce-memory mode saves.
//
// The model folder is generated: a conv UNet of about 100M parameters on 4 × 64 × 64 latents, a
// text encoder and a decoder of about 26M parameters each. A smoke run (a minimum time below
// 0.1 s, as CI uses) builds a miniature of the same folder so that it stays quick.

#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/StableDiffusionPipeline.h>

#include <testsupport/ModelFolder.h>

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

using namespace StableDiffusion;
using testsupport::Feature;
using testsupport::Parameter;
using testsupport::TinyModel;
using pipelinebench::now;
using pipelinebench::ramp;

namespace {

bool smokeRun = false;

struct Size {
    int latent;                // latent height and width
    int tokens;                // prompt tokens
    int textChannels;          // text encoder width
    std::vector<int> levels;   // UNet channels at each resolution, the deepest last
    int blocks;                // feed-forward blocks at the deepest resolution
    int blockWidth;            // their inner width
    int textTableColumns;      // text encoder's pooled projection
    int decoderTableColumns;   // decoder's pooled projection
    int steps;
};

const Size realistic{64, 77, 768, {128, 256, 512, 1024}, 11, 4096, 32768, 6144, 20};
const Size miniature{16, 8, 16, {8, 16}, 1, 32, 64, 64, 3};

const Size& size() { return smokeRun ? miniature : realistic; }

Parameter uniform(const std::string& name, std::vector<std::int64_t> shape, std::int64_t fanIn, std::uint64_t seed) {
    return {name, std::move(shape), 0, 1.0 / std::sqrt(static_cast<double>(fanIn)), seed};
}

std::string str(int v) { return std::to_string(v); }

TinyModel textEncoderModel(const Size& s) {
    const int c = s.textChannels;
    return TinyModel{
        "def forward(self, input_ids):\n"
        "    h = (input_ids * 0.001).unsqueeze(2) * self.embedding\n"
        "    h = torch.tanh(torch.matmul(h, self.w1))\n"
        "    pooled = torch.matmul(h.mean(1), self.table)\n"
        "    return h + pooled[:, 0:" + str(c) + "].unsqueeze(1)\n",
        {{"input_ids", {1, s.tokens}}},
        {{"last_hidden_state", {1, s.tokens, c}}},
        {uniform("embedding", {c}, 1, 1), uniform("w1", {c, c}, c, 2),
         uniform("table", {c, s.textTableColumns}, c, 3)},
    };
}

// Strided convolutions down to the deepest resolution, the text and timestep added there, a
// stack of feed-forward blocks over its pixels (where most parameters live, as in a real UNet's
// transformer blocks), then back up with nearest upsampling and 1x1 convolutions.
TinyModel unetModel(const Size& s) {
    const int depth = static_cast<int>(s.levels.size());
    const int bottom = s.levels.back();
    const int side = s.latent >> (depth - 1);
    std::vector<Parameter> parameters;
    std::uint64_t seed = 10;
    std::string body =
        "def forward(self, sample, timestep, encoder_hidden_states):\n"
        "    text = torch.matmul(encoder_hidden_states.mean([2, 3]), self.text_projection)\n"
        "    x = torch.conv2d(sample, self.w_in, self.b_in, [1, 1], [1, 1])\n";
    parameters.push_back(uniform("text_projection", {s.textChannels, bottom}, s.textChannels, seed++));
    parameters.push_back(uniform("w_in", {s.levels[0], 4, 3, 3}, 36, seed++));
    parameters.push_back(uniform("b_in", {s.levels[0]}, 36, seed++));
    for (int i = 1; i < depth; ++i) {
        const std::string w = "w_down" + str(i), b = "b_down" + str(i);
        body += "    x = torch.silu(torch.conv2d(x, self." + w + ", self." + b + ", [2, 2], [1, 1]))\n";
        parameters.push_back(uniform(w, {s.levels[i], s.levels[i - 1], 3, 3}, s.levels[i - 1] * 9, seed++));
        parameters.push_back(uniform(b, {s.levels[i]}, s.levels[i - 1] * 9, seed++));
    }
    body += "    x = x + (text + timestep.view(2, 1) * 0.001).view(2, " + str(bottom) + ", 1, 1)\n"
            "    h = x.flatten(2).transpose(1, 2)\n";
    for (int i = 0; i < s.blocks; ++i) {
        const std::string k = str(i);
        body += "    h = h + torch.matmul(torch.silu(torch.matmul(h, self.w_in" + k + ") + self.b_in" + k +
                "), self.w_out" + k + ")\n";
        parameters.push_back(uniform("w_in" + k, {bottom, s.blockWidth}, bottom, seed++));
        parameters.push_back(uniform("b_in" + k, {s.blockWidth}, bottom, seed++));
        parameters.push_back(uniform("w_out" + k, {s.blockWidth, bottom}, s.blockWidth, seed++));
    }
    body += "    x = h.transpose(1, 2).reshape(2, " + str(bottom) + ", " + str(side) + ", " + str(side) + ")\n";
    for (int i = depth - 1; i >= 1; --i) {
        const std::string w = "w_up" + str(i), b = "b_up" + str(i);
        const int upSide = s.latent >> (i - 1);
        body += "    x = torch.upsample_nearest2d(x, [" + str(upSide) + ", " + str(upSide) + "])\n"
                "    x = torch.silu(torch.conv2d(x, self." + w + ", self." + b + "))\n";
        parameters.push_back(uniform(w, {s.levels[i - 1], s.levels[i], 1, 1}, s.levels[i], seed++));
        parameters.push_back(uniform(b, {s.levels[i - 1]}, s.levels[i], seed++));
    }
    body += "    return torch.conv2d(x, self.w_out, self.b_out, [1, 1], [1, 1])\n";
    parameters.push_back(uniform("w_out", {4, s.levels[0], 3, 3}, s.levels[0] * 9, seed++));
    parameters.push_back(uniform("b_out", {4}, s.levels[0] * 9, seed++));
    return TinyModel{body,
                     {{"sample", {2, 4, s.latent, s.latent}},
                      {"timestep", {2}},
                      {"encoder_hidden_states", {2, s.textChannels, 1, s.tokens}}},
                     {{"noise_pred", {2, 4, s.latent, s.latent}}},
                     parameters};
}

// Eight-fold nearest upsampling behind a small convolution, with a pooled projection that holds
// most of the parameters.
TinyModel decoderModel(const Size& s) {
    const int side = s.latent * 8;
    return TinyModel{
        "def forward(self, z):\n"
        "    x = torch.conv2d(z, self.w_in, self.b_in, [1, 1], [1, 1])\n"
        "    pooled = torch.matmul(x.mean([2, 3]).repeat(1, " + str(s.decoderTableColumns / 32) + "), self.table)\n"
        "    x = x + pooled[:, 0:32].view(1, 32, 1, 1)\n"
        "    x = torch.conv2d(x, self.w_out, self.b_out)\n"
        "    x = torch.upsample_nearest2d(x, [" + str(side) + ", " + str(side) + "])\n"
        "    return torch.tanh(x)\n",
        {{"z", {1, 4, s.latent, s.latent}}},
        {{"image", {1, 3, side, side}}},
        {uniform("w_in", {32, 4, 3, 3}, 36, 40), uniform("b_in", {32}, 36, 41),
         uniform("table", {s.decoderTableColumns, 4096}, s.decoderTableColumns, 42),
         uniform("w_out", {3, 32, 1, 1}, 32, 43), uniform("b_out", {3}, 32, 44)},
    };
}

void writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

struct Folder {
    testsupport::TemporaryDirectory dir;
    std::filesystem::path path = dir.path();
    Folder() {
        std::string vocabulary = R"({"<|startoftext|>": 0, "<|endoftext|>": 1)";
        int id = 2;
        for (char c = 'a'; c <= 'z'; ++c) {
            vocabulary += ", \"" + std::string(1, c) + "\": " + str(id++);
            vocabulary += ", \"" + std::string(1, c) + "</w>\": " + str(id++);
        }
        writeText(path / "vocab.json", vocabulary + "}");
        writeText(path / "merges.txt", "#version: 0.2\n");
        testsupport::writeModelFolder(path / "TextEncoder.mlmodelc", textEncoderModel(size()));
        testsupport::writeModelFolder(path / "Unet.mlmodelc", unetModel(size()));
        testsupport::writeModelFolder(path / "VAEDecoder.mlmodelc", decoderModel(size()));
    }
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
BENCHMARK(BM_PipelineOverhead)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

// Resident sizes from the kernel, in bytes.
std::optional<std::size_t> statusField(const char* name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name, 0) == 0) return std::stoull(line.substr(std::strlen(name))) * 1024;
    }
    return std::nullopt;
}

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
BENCHMARK(BM_PeakMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    smokeRun = pipelinebench::isSmokeRun(argc, argv);
    // The generated weights drive some activations into subnormal floats, whose arithmetic is
    // many times slower; how many depends on the inputs, and the replay cannot feed the run's own
    // latents. Flushing them to zero in both makes the comparison one of like with like.
    at::globalContext().setFlushDenormal(true);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

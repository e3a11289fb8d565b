// Share of an SDXL generation with refiner spent outside model predictions.
//
// Two model folders of the same tensor shapes (77 tokens of 768 + 1280 channels, 4 × 64 × 64
// latents, 512 × 512 images): in one the UNets and the decoder do realistic arithmetic (conv
// networks of millions of generated weights), in the other every model does next to
// nothing. Each iteration runs the same 20-step generation on both. The cheap run's time is the
// pipeline's own work plus its trivial model calls, so it errs high; divided by the realistic run's
// time it bounds the share of a real generation spent outside the models. The target is 2 %.
//
// The hand-over unloads the base UNet and loads the refiner in every run, and the next run loads
// the base again; those loads are reported on their own, as their share of the realistic run.
//
// A smoke run (--benchmark_min_time below 0.01) builds the realistic models an eighth as wide.

#include <StableDiffusion/StableDiffusionXLPipeline.h>

#include <testsupport/ModelFolder.h>

#include "PipelineOverhead.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace PipelineXLBench {

using namespace StableDiffusion;
using testsupport::Feature;
using testsupport::Parameter;
using testsupport::TinyModel;

namespace {

constexpr int tokens = 77;
constexpr int channels1 = 768;
constexpr int channels2 = 1280;
constexpr int latent = 64;
constexpr int image = 512;
constexpr int steps = 20;

int widthDivisor = 1;

void writeTokenizer(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "merges.txt") << "#version: 0.2\n";
    std::string vocabulary = "{\"<|startoftext|>\": 49406, \"<|endoftext|>\": 49407, \"!\": 0";
    for (char c = 'a'; c <= 'z'; ++c) {
        vocabulary += ", \"" + std::string(1, c) + "</w>\": " + std::to_string(c - 'a' + 1);
    }
    std::ofstream(folder / "vocab.json") << vocabulary << "}";
}

TinyModel textEncoder(int channels, int pooled, std::uint64_t seed) {
    return {"def forward(self, input_ids):\n"
            "    hidden = (input_ids / 50000.0).unsqueeze(2) * self.scale\n"
            "    return (hidden, hidden[:, " + std::to_string(tokens - 1) + ", 0:" + std::to_string(pooled) + "])\n",
            {{"input_ids", {1, tokens}}},
            {{"hidden_embeds", {1, tokens, channels}}, {"pooled_outputs", {1, pooled}}},
            {{"scale", {channels}, 0, 1.0, seed}}};
}

std::vector<Feature> unetInputs(int hiddenChannels, int timeIds) {
    return {{"sample", {2, 4, latent, latent}},
            {"timestep", {2}},
            {"encoder_hidden_states", {2, hiddenChannels, 1, tokens}},
            {"text_embeds", {2, channels2}},
            {"time_ids", {2, timeIds}}};
}

const char* const unetSignature =
    "def forward(self, sample, timestep, encoder_hidden_states, text_embeds, time_ids):\n";

// Down to a quarter of the latent size, two wide convolutions there, and back up: about 7M
// weights and 8 GFLOP per batch of two.
TinyModel realisticUnet(int hiddenChannels, int timeIds, std::uint64_t seed) {
    const std::int64_t c1 = 160 / widthDivisor, c2 = 320 / widthDivisor, c3 = 640 / widthDivisor;
    return {std::string(unetSignature) +
                "    cond = torch.mm(encoder_hidden_states.mean(dim=[2, 3]), self.wc) + torch.mm(text_embeds, self.wt)\n"
                "    cond = cond + time_ids.mean(dim=1, keepdim=True) * 0.0001 + timestep.view(2, 1) * 0.001\n"
                "    h = torch.conv2d(sample, self.w0, None, [1, 1], [1, 1])\n"
                "    h = torch.relu(torch.conv2d(h, self.w1, None, [2, 2], [1, 1]))\n"
                "    h = h + cond.view(2, " + std::to_string(c2) + ", 1, 1)\n"
                "    h = torch.relu(torch.conv2d(h, self.w2, None, [2, 2], [1, 1]))\n"
                "    h = torch.relu(torch.conv2d(h, self.w3, None, [1, 1], [1, 1]))\n"
                "    h = h.repeat_interleave(4, dim=2).repeat_interleave(4, dim=3)\n"
                "    return torch.conv2d(h, self.w4, None, [1, 1], [1, 1]) * 0.01 + sample * 0.1\n",
            unetInputs(hiddenChannels, timeIds),
            {{"noise_pred", {2, 4, latent, latent}}},
            {{"wc", {hiddenChannels, c2}, 0, 0.01, seed},
             {"wt", {channels2, c2}, 0, 0.01, seed + 1},
             {"w0", {c1, 4, 3, 3}, 0, 0.1, seed + 2},
             {"w1", {c2, c1, 3, 3}, 0, 0.02, seed + 3},
             {"w2", {c3, c2, 3, 3}, 0, 0.015, seed + 4},
             {"w3", {c3, c3, 3, 3}, 0, 0.01, seed + 5},
             {"w4", {4, c3, 3, 3}, 0, 0.01, seed + 6}}};
}

TinyModel cheapUnet(int hiddenChannels, int timeIds) {
    return {std::string(unetSignature) +
                "    cond = encoder_hidden_states[:, 0, 0, 0] + text_embeds[:, 0] + time_ids[:, 0] + timestep\n"
                "    return sample * 0.1 + cond.view(2, 1, 1, 1) * 0.0001\n",
            unetInputs(hiddenChannels, timeIds),
            {{"noise_pred", {2, 4, latent, latent}}}};
}

TinyModel realisticDecoder() {
    const std::int64_t c = 64 / widthDivisor;
    return {"def forward(self, z):\n"
            "    h = torch.relu(torch.conv2d(z, self.w0, None, [1, 1], [1, 1]))\n"
            "    h = h.repeat_interleave(8, dim=2).repeat_interleave(8, dim=3)\n"
            "    return torch.tanh(torch.conv2d(h, self.w1, None, [1, 1], [1, 1]))\n",
            {{"z", {1, 4, latent, latent}}},
            {{"image", {1, 3, image, image}}},
            {{"w0", {c, 4, 3, 3}, 0, 0.1, 40}, {"w1", {3, c, 3, 3}, 0, 0.05, 41}}};
}

TinyModel cheapDecoder() {
    return {"def forward(self, z):\n"
            "    return torch.tanh(z[:, 0:3]).repeat_interleave(8, dim=2).repeat_interleave(8, dim=3)\n",
            {{"z", {1, 4, latent, latent}}},
            {{"image", {1, 3, image, image}}}};
}

std::filesystem::path writeFolder(const std::filesystem::path& folder, bool realistic) {
    writeTokenizer(folder);
    testsupport::writeModelFolder(folder / "TextEncoder.mlmodelc", textEncoder(channels1, channels1, 1));
    testsupport::writeModelFolder(folder / "TextEncoder2.mlmodelc", textEncoder(channels2, channels2, 2));
    const int both = channels1 + channels2;
    testsupport::writeModelFolder(folder / "Unet.mlmodelc", realistic ? realisticUnet(both, 6, 10) : cheapUnet(both, 6));
    testsupport::writeModelFolder(folder / "UnetRefiner.mlmodelc",
                                  realistic ? realisticUnet(channels2, 5, 20) : cheapUnet(channels2, 5));
    testsupport::writeModelFolder(folder / "VAEDecoder.mlmodelc", realistic ? realisticDecoder() : cheapDecoder());
    return folder;
}

struct Fixture {
    testsupport::TemporaryDirectory dir;
    StableDiffusionXLPipeline realistic{writeFolder(dir / "realistic", true)};
    StableDiffusionXLPipeline cheap{writeFolder(dir / "cheap", false)};
};

PipelineConfiguration configuration(int stepCount) {
    PipelineConfiguration configuration("a photo of a red fox in the snow");
    configuration.negativePrompt = "blurry";
    configuration.stepCount = stepCount;
    configuration.seed = 42;
    configuration.schedulerType = StableDiffusionScheduler::dpmSolverMultistepScheduler;
    configuration.encoderScaleFactor = 0.13025f;
    configuration.decoderScaleFactor = 0.13025f;
    configuration.useDenoisedIntermediates = true;
    return configuration;
}

double secondsOf(auto&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SDXLWithRefinerOutsideModels(benchmark::State& state) {
    Fixture fixture;
    fixture.realistic.loadResources();
    fixture.cheap.loadResources();
    const auto request = configuration(steps);
    const auto keepGoing = [](const PipelineProgress& progress) {
        benchmark::DoNotOptimize(progress.currentLatentSamples.data());
        return true;
    };
    // Both runs once, so each model's executor has seen its inputs before the measured runs.
    for (auto* pipeline : {&fixture.realistic, &fixture.cheap}) pipeline->generateImages(configuration(4), keepGoing);

    double realisticTime = 0, cheapTime = 0, loadTime = 0;
    for (auto _ : state) {
        // Interleaved in the same run so machine noise falls on both sides alike.
        realisticTime += secondsOf([&] { benchmark::DoNotOptimize(fixture.realistic.generateImages(request, keepGoing)); });
        cheapTime += secondsOf([&] { benchmark::DoNotOptimize(fixture.cheap.generateImages(request, keepGoing)); });
        // The loads every run makes: the refiner at the hand-over, the base UNet at the next start.
        state.PauseTiming();
        loadTime += secondsOf([&] {
            fixture.realistic.unetRefiner()->models()[0]->loadResources();
            fixture.realistic.unet().models()[0]->loadResources();
        });
        unloadResources(fixture.realistic.unetRefiner()->models());
        unloadResources(fixture.realistic.unet().models());
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["generation_s"] = realisticTime / runs;
    state.counters["outside_models_ms"] = 1e3 * cheapTime / runs;
    state.counters["outside_share_pct"] = 100.0 * cheapTime / realisticTime;
    state.counters["handover_loads_pct"] = 100.0 * loadTime / realisticTime;
}

void registerBenchmarks() {
    benchmark::RegisterBenchmark("BM_SDXLWithRefinerOutsideModels", BM_SDXLWithRefinerOutsideModels)
        ->Unit(benchmark::kSecond)
        ->Iterations(1)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    for (int i = 1; i < argc; ++i) {
        constexpr const char* flag = "--benchmark_min_time=";
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0 && std::atof(argv[i] + std::strlen(flag)) < 0.01) {
            widthDivisor = 8;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace PipelineXLBench

KAVRO_BENCH_PROGRAM(PipelineXLBench);

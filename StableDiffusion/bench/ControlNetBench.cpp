// One ControlNet's cost: Stable Diffusion 1.5 at its real size (an imported folder of random
// weights) generating with one SD 1.5-size ControlNet against the same folder without it,
// alternately in the same run. Reports the time per step of each and their ratio (target <= 1.6:
// a ControlNet call is about half a UNet call; its hint encoder embeds the control image once per
// run, before the first step) and the peak resident growth of each run, with
// the ControlNet's weights beside it (target: the ControlNet run's peak at most the plain peak
// plus the ControlNet's weights and 10 %).
//
// KAVRO_BENCH_CONTROLNET_FOLDER names a folder to keep the imported model and ControlNet in
// between runs (otherwise they are written in a temporary folder for the run).

#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/StableDiffusionPipeline.h>

#include <testsupport/Checkpoints.h>
#include <testsupport/ControlNets.h>
#include <testsupport/ModelFolder.h>
#include <testsupport/SDBenchFolder.h>

#include "PipelineOverhead.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ControlNetBench {

using namespace StableDiffusion;
using pipelinebench::now;
using pipelinebench::statusField;
namespace fs = std::filesystem;

using pipelinebench::resetPeakResident;

namespace {

bool smokeRun = false;

const testsupport::SDCheckpointSize miniature{{32, 64}, {false, true}, 64, 2, 1000, {32, 32, 32, 32}, false};

void GenerateWithOneControlNet(benchmark::State& state) {
    testsupport::TemporaryDirectory dir;
    const char* given = std::getenv("KAVRO_BENCH_CONTROLNET_FOLDER");
    const fs::path root = given && !smokeRun ? fs::path(given) : dir.path();
    const fs::path model = root / "Model";
    const fs::path controlNets = root / "controlnet";
    const auto& size = smokeRun ? miniature : testsupport::sd15CheckpointSize;
    const int side = smokeRun ? 256 : 512;
    CheckpointImportOptions options;
    options.tokenizerFolder = dir / "tokenizer";
    options.imageSize = side;
    if (!fs::exists(model / "Unet.mlmodelc")) {
        const fs::path checkpoint = dir / "checkpoint.safetensors";
        testsupport::writeSDCheckpoint(checkpoint, size, at::kHalf, 11);
        testsupport::writeSDBenchTokenizer(dir / "tokenizer");
        importCheckpoint(checkpoint, model, options);
        fs::remove(checkpoint);
    }
    if (!fs::exists(controlNets / "bench.mlmodelc")) {
        const fs::path file = dir / "controlnet.safetensors";
        testsupport::writeSafeTensors(file, testsupport::controlNetTensors(size, at::kHalf, 12));
        importCheckpoint(file, controlNets / "bench.mlmodelc", options);
        fs::remove(file);
    }
    std::error_code error;
    if (!fs::exists(model / "controlnet", error)) fs::create_directory_symlink(controlNets, model / "controlnet");
    double controlNetBytes = static_cast<double>(fs::file_size(controlNets / "bench.mlmodelc" / "model.pt"));
    if (const fs::path hint = controlNets / "bench.mlmodelc" / "HintEncoder.mlmodelc" / "model.pt"; fs::exists(hint, error)) {
        controlNetBytes += static_cast<double>(fs::file_size(hint));
    }

    CGImage control(side, side);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) control.setPixel(x, y, (x / 16 + y / 16) % 2 ? 255 : 0, 0, 0, 255);
    }
    const int steps = smokeRun ? 2 : 4;
    const MLModelConfiguration configuration{MLComputeUnits::all};
    double plainStep = 0, controlledStep = 0;
    std::size_t plainPeak = 0, controlledPeak = 0;
    int rounds = 0;
    for (auto _ : state) {
        for (const bool controlled : {false, true}) {
            const std::size_t before = statusField("VmRSS:").value_or(0);
            resetPeakResident();
            StableDiffusionPipeline pipeline(model, controlled ? std::vector<std::string>{"bench"} : std::vector<std::string>{},
                                             configuration, /*disableSafety=*/true);
            PipelineConfiguration request("a house by a lake");
            request.stepCount = steps;
            request.seed = 3;
            request.schedulerType = StableDiffusionScheduler::dpmSolverMultistepScheduler;
            if (controlled) request.controlNetInputs = {control};
            // Steps are timed between progress reports, leaving out loading, text and decoding.
            std::vector<double> reports;
            benchmark::DoNotOptimize(pipeline.generateImages(request, [&](const PipelineProgress&) {
                reports.push_back(now());
                return true;
            }));
            const double perStep = reports.size() > 1 ? (reports.back() - reports.front()) / static_cast<double>(reports.size() - 1) : 0;
            const std::size_t peak = statusField("VmHWM:").value_or(0) - before;
            (controlled ? controlledStep : plainStep) += perStep;
            (controlled ? controlledPeak : plainPeak) = std::max(controlled ? controlledPeak : plainPeak, peak);
        }
        ++rounds;
    }
    state.counters["step_plain_s"] = plainStep / rounds;
    state.counters["step_controlnet_s"] = controlledStep / rounds;
    state.counters["step_ratio"] = plainStep > 0 ? controlledStep / plainStep : 0;
    state.counters["peak_plain_MiB"] = static_cast<double>(plainPeak) / (1 << 20);
    state.counters["peak_controlnet_MiB"] = static_cast<double>(controlledPeak) / (1 << 20);
    state.counters["controlnet_weights_MiB"] = controlNetBytes / (1 << 20);
    state.counters["peak_over_plain_plus_weights_and_10pc"] =
        static_cast<double>(controlledPeak) / ((static_cast<double>(plainPeak) + controlNetBytes) * 1.1);
}

void registerBenchmarks() {
    benchmark::RegisterBenchmark("GenerateWithOneControlNet", GenerateWithOneControlNet)
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
}

}  // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    smokeRun = pipelinebench::isSmokeRun(argc, argv);
    return pipelinebench::runBenchmarks(argc, argv);
}

}  // namespace ControlNetBench

KAVRO_BENCH_PROGRAM(ControlNetBench);

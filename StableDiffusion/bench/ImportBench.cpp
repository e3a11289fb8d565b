// Importing a Stable Diffusion 1.5 checkpoint at its real size (2.13 GB at 16 bits, random weights
// in the original single-file layout), and an SDXL base (6.9 GB), against copying the same file,
// alternately in the same run, each until its bytes are on the disk. Reports the import / copy
// time ratio (target <= 3: the import is bound by reading and writing), the part of the import
// spent stating and compiling the graphs, and the peak resident memory the import adds (targets:
// 1.5 GB for SD 1.5, 3 GB for SDXL).
//
// The import's last stage, the mixed-precision check, is measured apart (PrecisionCheckByStage): on
// a folder imported without it, the check as the import runs it, its time split by the model
// checked (each one's call in 32-bit floats and in mixed precision; "between" is loading, holding
// weights and the pipeline's own work), against one UNet call at the folder's size in each
// precision once the check is done (a step with guidance: target check <= two such calls in
// each precision, `check_over_two_steps_each` <= 1).
//
// KAVRO_BENCH_CHECKPOINT and KAVRO_BENCH_XL_CHECKPOINT name the checkpoints to use, written there
// first when they do not exist (otherwise each is written in a temporary folder for the run). The
// generation figures of the imported folder come from GenerationPerProcessBench with
// KAVRO_BENCH_SD_FOLDER set to the folder this benchmark leaves when KAVRO_BENCH_KEEP_IMPORT names
// where to put it.

#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/ImportPrecisionCheck.h>
#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/PrecisionDecisions.h>

#include <testsupport/Checkpoints.h>
#include <testsupport/ModelFolder.h>
#include <testsupport/SDBenchFolder.h>

#include "PipelineOverhead.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

namespace ImportBench {

using namespace StableDiffusion;
using pipelinebench::now;
using pipelinebench::statusField;
namespace fs = std::filesystem;

using pipelinebench::resetPeakResident;

namespace {

bool smokeRun = false;

const testsupport::SDCheckpointSize miniature{{32, 64}, {true, false}, 64, 2, 1000, {32, 32, 32, 32}, false};
const testsupport::SDCheckpointSize miniatureXL{{64, 128}, {false, true}, 64, 2, 1000, {32, 32, 32, 32}, false, 6, 128, 2, {1, 2}};

// The checkpoint to import (the one KAVRO_BENCH_CHECKPOINT or KAVRO_BENCH_XL_CHECKPOINT names,
// written there first when missing; else one of this run's own) and the import's options.
struct BenchCheckpoint {
    explicit BenchCheckpoint(bool xl) {
        const char* given = std::getenv(xl ? "KAVRO_BENCH_XL_CHECKPOINT" : "KAVRO_BENCH_CHECKPOINT");
        checkpoint = given && !smokeRun ? fs::path(given) : dir / "checkpoint.safetensors";
        if (!fs::exists(checkpoint)) {
            const auto& size = smokeRun ? (xl ? miniatureXL : miniature) : (xl ? testsupport::sdxlCheckpointSize : testsupport::sd15CheckpointSize);
            testsupport::writeSDCheckpoint(checkpoint, size, at::kHalf, 11);
        }
        testsupport::writeSDBenchTokenizer(dir / "tokenizer");
        options.tokenizerFolder = dir / "tokenizer";
        options.imageSize = smokeRun ? 256 : xl ? 1024 : 512;
    }

    testsupport::TemporaryDirectory dir;
    fs::path checkpoint;
    CheckpointImportOptions options;
};

// The peak resident size counts from here on.
void ImportAgainstCopy(benchmark::State& state) {
    const bool xl = state.range(0) == 1;
    const BenchCheckpoint bench(xl);
    const auto& [dir, checkpoint, options] = bench;

    double copyTime = 0, importTime = 0, graphTime = 0;
    std::size_t peakGrowth = 0;
    int rounds = 0;
    for (auto _ : state) {
        const fs::path copy = dir / "copy.safetensors";
        const fs::path out = dir / "Imported";
        // Both sides read the checkpoint from the page cache the previous side left warm, and both
        // end with their bytes on the disk: the import flushes what it writes before it puts the
        // folder in place, so the copy is flushed too.
        double start = now();
        fs::copy_file(checkpoint, copy);
        if (const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
        copyTime += now() - start;
        fs::remove(copy);

        const std::size_t before = statusField("VmRSS:").value_or(0);
        resetPeakResident();
        start = now();
        double firstBytes = 0;
        importCheckpoint(checkpoint, out, options, [&](const CheckpointImportProgress& progress) {
            if (progress.bytesDone > 0 && firstBytes == 0) firstBytes = now();
            return true;
        });
        importTime += now() - start;
        graphTime += firstBytes > 0 ? firstBytes - start : 0;
        peakGrowth = std::max(peakGrowth, statusField("VmHWM:").value_or(0) - before);
        ++rounds;
        const char* keep = std::getenv(xl ? "KAVRO_BENCH_KEEP_XL_IMPORT" : "KAVRO_BENCH_KEEP_IMPORT");
        if (keep && !smokeRun && !fs::exists(keep)) {
            fs::rename(out, keep);
        } else {
            fs::remove_all(out);
        }
    }
    state.counters["copy_s"] = copyTime / rounds;
    state.counters["import_s"] = importTime / rounds;
    state.counters["import_over_copy"] = importTime / copyTime;
    state.counters["before_first_write_s"] = graphTime / rounds;
    state.counters["peak_growth_MiB"] = static_cast<double>(peakGrowth) / (1 << 20);
    state.counters["checkpoint_MiB"] = static_cast<double>(fs::file_size(checkpoint)) / (1 << 20);
}

// One call of the model at its declared shapes: noise for its inputs, a mid-schedule timestep.
// The time of the second of two calls.
double secondCallTime(const fs::path& model, MLComputeUnits units) {
    const auto loaded = MLModel::load(model, MLModelConfiguration{units});
    std::mt19937 draw(5);
    std::normal_distribution<float> normal;
    MLFeatureProvider input;
    for (const auto& declared : loaded->modelDescription().inputs) {
        MLShapedArray<float> values(0.0f, declared.shape);
        for (auto& v : values.mutableScalars()) v = declared.name == "timestep" ? 500.0f : normal(draw);
        input.set(declared.name, MLMultiArray(values));
    }
    loaded->prediction(input);
    const double start = now();
    loaded->prediction(input);
    return now() - start;
}

void PrecisionCheckByStage(benchmark::State& state) {
    if (!cpuHasNativeBFloat16()) {
        state.SkipWithError("the check runs only where the CPU has native bfloat16");
        return;
    }
    const bool xl = state.range(0) == 1;
    const BenchCheckpoint bench(xl);
    const auto& [dir, checkpoint, options] = bench;
    const CheckpointArchitecture architecture = xl ? CheckpointArchitecture::stableDiffusionXL : CheckpointArchitecture::stableDiffusion1;

    std::map<std::string, double> byModel;
    double conversion = 0, check = 0, mixedStep = 0, float32Step = 0;
    int rounds = 0;
    for (auto _ : state) {
        const fs::path out = dir / "Imported";
        double start = now();
        importCheckpoint(checkpoint, out, options, {});
        conversion += now() - start;

        std::mutex mutex;
        std::map<std::string, double> started;
        setPrecisionCheckObserver([&](const fs::path& model, PrecisionCheckEvent event) {
            std::lock_guard lock(mutex);
            const std::string name = model.stem().string();
            if (event == PrecisionCheckEvent::started) started[name] = now();
            else byModel[name] += now() - started[name];
        });
        start = now();
        const CheckpointCheckResult checked = checkImportedPrecision({out, architecture});
        if (checked.outcome != CheckpointCheckResult::Outcome::passed) {
            state.SkipWithError(("the check did not pass: " + checked.message).c_str());
            return;
        }
        check += now() - start;
        setPrecisionCheckObserver({});

        // How many kernel shapes each record keeps for a load to create.
        for (const auto& entry : fs::directory_iterator(out)) {
            std::ifstream record(entry.path() / "precision.json");
            if (!record) continue;
            const auto parsed = nlohmann::json::parse(record, nullptr, false);
            if (parsed.is_object() && parsed.contains("kernels") && parsed["kernels"].is_array()) {
                state.counters["kernels_" + entry.path().stem().string()] = static_cast<double>(parsed["kernels"].size());
            }
        }
        mixedStep += secondCallTime(out / "Unet.mlmodelc", MLComputeUnits::all);
        float32Step += secondCallTime(out / "Unet.mlmodelc", MLComputeUnits::cpuOnly);
        fs::remove_all(out);
        ++rounds;
    }
    double checked = 0;
    for (const auto& [name, seconds] : byModel) {
        state.counters["check_" + name + "_s"] = seconds / rounds;
        checked += seconds;
    }
    state.counters["conversion_s"] = conversion / rounds;
    state.counters["check_s"] = check / rounds;
    state.counters["check_between_s"] = (check - checked) / rounds;
    state.counters["unet_mixed_step_s"] = mixedStep / rounds;
    state.counters["unet_float32_step_s"] = float32Step / rounds;
    state.counters["check_over_two_steps_each"] = check / (2 * (mixedStep + float32Step));
}

// 0: SD 1.5, 1: SDXL base.
void registerBenchmarks() {
    benchmark::RegisterBenchmark("ImportAgainstCopy", ImportAgainstCopy)
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kSecond)
        ->Iterations(2);
    benchmark::RegisterBenchmark("PrecisionCheckByStage", PrecisionCheckByStage)
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
}

}  // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    smokeRun = pipelinebench::isSmokeRun(argc, argv);
    return pipelinebench::runBenchmarks(argc, argv);
}

}  // namespace ImportBench

KAVRO_BENCH_PROGRAM(ImportBench);

// Importing a Stable Diffusion 1.5 checkpoint at its real size (2.13 GB at 16 bits, random weights
// in the original single-file layout) against copying the same file, alternately in the same run.
// Reports the import / copy time ratio (target <= 3: the import is bound by reading and writing),
// the part of the import spent stating and compiling the graphs, and the peak resident memory
// the import adds (target <= 1.5 GB).
//
// KAVRO_BENCH_CHECKPOINT names the checkpoint to use, written there first when it does not exist
// (otherwise one is written in a temporary folder for the run). The generation figures of the imported folder
// come from GenerationPerProcessBench with KAVRO_BENCH_SD_FOLDER set to the folder this benchmark
// leaves when KAVRO_BENCH_KEEP_IMPORT names where to put it.

#include <StableDiffusion/CheckpointImporter.h>

#include <testsupport/Checkpoints.h>
#include <testsupport/ModelFolder.h>
#include <testsupport/SDBenchFolder.h>

#include "PipelineOverhead.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace StableDiffusion;
using pipelinebench::now;
using pipelinebench::statusField;
namespace fs = std::filesystem;

namespace {

bool smokeRun = false;

const testsupport::SDCheckpointSize miniature{{32, 64}, {true, false}, 64, 2, 1000, {32, 32, 32, 32}, false};

// The peak resident size counts from here on.
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

void ImportAgainstCopy(benchmark::State& state) {
    testsupport::TemporaryDirectory dir;
    fs::path checkpoint;
    const char* given = std::getenv("KAVRO_BENCH_CHECKPOINT");
    checkpoint = given && !smokeRun ? fs::path(given) : dir / "checkpoint.safetensors";
    if (!fs::exists(checkpoint)) {
        testsupport::writeSDCheckpoint(checkpoint, smokeRun ? miniature : testsupport::sd15CheckpointSize, at::kHalf, 11);
    }
    testsupport::writeSDBenchTokenizer(dir / "tokenizer");
    CheckpointImportOptions options;
    options.tokenizerFolder = dir / "tokenizer";
    options.imageSize = smokeRun ? 256 : 512;

    double copyTime = 0, importTime = 0, graphTime = 0;
    std::size_t peakGrowth = 0;
    int rounds = 0;
    for (auto _ : state) {
        const fs::path copy = dir / "copy.safetensors";
        const fs::path out = dir / "Imported";
        // Both sides read the checkpoint from the page cache the previous side left warm.
        double start = now();
        fs::copy_file(checkpoint, copy);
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
        if (const char* keep = std::getenv("KAVRO_BENCH_KEEP_IMPORT"); keep && !smokeRun && !fs::exists(keep)) {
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

}  // namespace

BENCHMARK(ImportAgainstCopy)->Unit(benchmark::kSecond)->Iterations(2);

int main(int argc, char** argv) {
    smokeRun = pipelinebench::isSmokeRun(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

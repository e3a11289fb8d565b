// A rescan of the installed models over the desktop catalogue (40 of its entries installed)
// against a bare lstat loop over the same folder paths, in one run, both on the main thread.
// Counter: the rescan's time relative to the loop's.

#include "BenchMain.h"
#include "core/shell/AppServices.h"
#include "core/engine/GenerationContext.h"
#include "core/preparation/ModelCache.h"
#include "core/preparation/PipelineLoader.h"
#include "core/preparation/WorkerModelManager.h"
#include "platform/ConsoleLog.h"
#include "testsupport/AppFixtures.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>

namespace WorkerScanBench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void Rescan(benchmark::State& state, int entries)
{
    // Declared first so that it is destroyed last, after the services, context and manager that
    // were built on it.
    testsupport::TemporaryAppRoot root;
    Kavro::AppServices services(testsupport::appParts(root, testsupport::fixedProfile()));
    Kavro::GenerationContext context(services.defaults(), services.profile(), &services.settings());
    Kavro::ModelCache& cache = services.modelCache();
    const auto catalogue = services.catalogue().allModels();
    const auto units = context.computeUnits();

    std::vector<fs::path> paths;
    for (const Kavro::ModelInfo& model : *catalogue) {
        if (int(paths.size()) == entries)
            break;
        // The folder name depends on the attention variant for `units`, and the same `units` go to
        // the scan below, so both loops concern the same variant of each model. Paths follow
        // catalogue order and stop at `entries`.
        paths.push_back(root.paths().sdModelsFolder() / model.packageName(Kavro::attentionVariant(units, model)));
    }
    // Every eighth entry installed: 40 of the desktop's 337.
    for (std::size_t i = 0; i < paths.size(); i += 8) {
        // Each item is made as an empty directory, the two vocabulary files included, and the call
        // creates the model's folder on the way.
        for (const char* item : {"Unet.mlmodelc", "VAEDecoder.mlmodelc", "TextEncoder.mlmodelc", "vocab.json", "merges.txt"})
            fs::create_directories(paths[i] / item);
    }
    // Built once, after the folders exist and outside the timed part, so every iteration rescans
    // with the same manager.
    Kavro::WorkerModelManager manager(services, context, cache);

    double scanSeconds = 0, loopSeconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const QStringList found = manager.scanModelsFolder(units);
        scanSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(found);

        const auto loopStart = Clock::now();
        int present = 0;
        struct stat info;
        // Paths that were not created make lstat fail and add 0, but the failed lookup still costs
        // time and belongs to the baseline.
        for (const fs::path& path : paths)
            present += ::lstat(path.c_str(), &info) == 0;
        loopSeconds += std::chrono::duration<double>(Clock::now() - loopStart).count();
        benchmark::DoNotOptimize(present);
    }
    // Both sums cover the same iterations, so the iteration count cancels out.
    state.counters["time_vs_lstat_loop"] = scanSeconds / loopSeconds;
    state.counters["entries"] = double(catalogue->size());
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    // An empty sink drops console messages, keeping their output cost out of the timings.
    Kavro::setConsoleSink([](const std::string&) {});
    benchmark::RegisterBenchmark("Rescan/small", Rescan, 337)->Iterations(5)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Rescan/desktop", Rescan, 337)->Unit(benchmark::kMicrosecond);
    return bench::runSpecified(argc, argv);
}

}  // namespace WorkerScanBench

KAVRO_BENCH_PROGRAM(WorkerScanBench);

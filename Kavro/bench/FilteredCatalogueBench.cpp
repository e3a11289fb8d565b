// The "installed" filter over the desktop catalogue with a cold installed-answer cache (40 of
// its entries installed), run on a worker as the app runs it, against a bare lstat loop over the
// same folder paths in the same run. Counter: the filter's time relative to the loop's.

#include "BenchMain.h"
#include "core/shell/AppServices.h"
#include "core/catalogue/FilteredModels.h"
#include "core/engine/GenerationContext.h"
#include "core/preparation/ModelCache.h"
#include "core/preparation/PipelineLoader.h"
#include "platform/ConsoleLog.h"
#include "platform/MainPoster.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/FileContents.h"

#include <QCoreApplication>
#include <QThread>

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace FilteredCatalogueBench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void InstalledFilter(benchmark::State& state)
{
    testsupport::TemporaryAppRoot root;
    Kavro::AppServices services(testsupport::appParts(root, testsupport::fixedProfile()));
    Kavro::FilteredModels& filtered = services.filteredModels();
    filtered.setModelFilterOption(Kavro::ModelFilterOption::downloaded);
    const auto catalogue = services.catalogue().allModels();
    const auto units = services.generationContext().computeUnits();

    std::vector<fs::path> paths;
    for (const Kavro::ModelInfo& model : *catalogue)
        paths.push_back(root.paths().sdModelsFolder() / model.packageName(Kavro::attentionVariant(units, model)));
    // An installed folder holds a model's items; an empty one is not installed.
    for (std::size_t i = 0; i < paths.size(); i += 8)
        testsupport::writeModelFolderItems(paths[i]);

    QThread* const mainThread = QThread::currentThread();
    double filterSeconds = 0, loopSeconds = 0;
    std::size_t kept = 0;
    for (auto _ : state) {
        services.modelCache().clear();
        // Not QFuture::result(): it runs a task that has not started on the waiting thread. The
        // time is the filter's own, without the hop to the worker.
        std::promise<std::pair<std::size_t, double>> result;
        auto answer = result.get_future();
        Kavro::globalPool().start([&] {
            if (QThread::currentThread() == mainThread) {
                std::fputs("the filter ran on the main thread\n", stderr);
                std::abort();
            }
            const auto start = Clock::now();
            const std::size_t size = filtered.filteredModels(true).size();
            result.set_value({size, std::chrono::duration<double>(Clock::now() - start).count()});
        });
        const auto [size, seconds] = answer.get();
        kept = size;
        filterSeconds += seconds;

        const auto loopStart = Clock::now();
        int present = 0;
        struct stat info;
        for (const fs::path& path : paths)
            present += ::lstat(path.c_str(), &info) == 0;
        loopSeconds += std::chrono::duration<double>(Clock::now() - loopStart).count();
        benchmark::DoNotOptimize(present);
        // The revalidation of the user models posts to the main thread.
        QCoreApplication::processEvents();
    }
    if (kept != (paths.size() + 7) / 8)
        state.SkipWithError("the filter found another set of installed models");
    state.counters["time_vs_lstat_loop"] = filterSeconds / loopSeconds;
    state.counters["entries"] = double(catalogue->size());
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    Kavro::setConsoleSink([](const std::string&) {});
    benchmark::RegisterBenchmark("InstalledFilter/small", InstalledFilter)->Iterations(5)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("InstalledFilter/desktop", InstalledFilter)->Unit(benchmark::kMicrosecond);
    return bench::runSpecified(argc, argv);
}

}  // namespace FilteredCatalogueBench

KAVRO_BENCH_PROGRAM(FilteredCatalogueBench);

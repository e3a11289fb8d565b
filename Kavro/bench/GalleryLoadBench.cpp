// Gallery load of a small and a large gallery (twice the items), in one run. Counters: the large
// load's time relative to the small one's (at most 2.3: linear), and the main thread's share of
// the large load (publishing the finished list: at most 5 %). Half of the items name image files
// that exist, so the existence checks run as in a real gallery.

#include "BenchMain.h"
#include "core/shell/GalleryStore.h"
#include "platform/ConsoleLog.h"
#include "platform/MainPoster.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/FileContents.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <chrono>

namespace GalleryLoadBench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void writeGallery(const fs::path& file, const fs::path& images, int count)
{
    std::vector<Kavro::Item> items;
    for (int i = 0; i < count; ++i) {
        Kavro::Item item;
        item.id = QUuid::createUuid();
        item.prompt = QStringLiteral("a lighthouse on a cliff at dusk, oil painting, number %1").arg(i);
        item.stylePrompt = "cinematic lighting";
        item.negativePrompt = "blurry";
        item.stepCount = 25;
        item.seed = std::uint32_t(i) * 2654435761u;
        item.guidanceScale = 7.5f;
        item.dateSaved = double((i * 7919) % count);
        item.modelID = "kavroArtist_6bit_512";
        item.processing = "CPU, GPU";
        item.scheduler = "DPM Solver Multistep (DPM-Solver++)";
        item.schedulerTimeSpacing = "Karras";
        item.imageURL = QUrl::fromLocalFile(
            QString::fromStdString((images / ("image" + std::to_string(i % 200) + (i % 2 ? ".png" : ".gone"))).string()));
        items.push_back(std::move(item));
    }
    Kavro::writeGalleryFile(file, items);
}

void GalleryLoad(benchmark::State& state, int smallCount)
{
    const int largeCount = 2 * smallCount;
    testsupport::TemporaryAppRoot root;
    const fs::path images = root.root() / "images";
    fs::create_directories(images);
    for (int i = 0; i < 200; ++i)
        testsupport::writeFile(images / ("image" + std::to_string(i) + ".png"), "png");
    const fs::path smallFile = root.root() / "small.json";
    const fs::path largeFile = root.root() / "large.json";
    writeGallery(smallFile, images, smallCount);
    writeGallery(largeFile, images, largeCount);

    const auto quiet = Kavro::setConsoleSink([](const std::string&) {});
    double smallSeconds = 0, largeSeconds = 0, mainSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(Kavro::loadGalleryFile(smallFile, false));
        smallSeconds += secondsSince(start);

        start = Clock::now();
        auto loaded = Kavro::loadGalleryFile(largeFile, false);
        largeSeconds += secondsSince(start);
        // A fresh store, as at start-up: nothing published yet.
        state.PauseTiming();
        auto store = std::make_unique<Kavro::ItemViewModel>(testsupport::inMemoryDefaults(), root.paths().applicationSupport());
        state.ResumeTiming();
        start = Clock::now();
        store->applyLoadedGallery(std::move(loaded));
        mainSeconds += secondsSince(start);
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    Kavro::setConsoleSink(quiet);
    state.counters["large_vs_small"] = largeSeconds / smallSeconds;  // at most 2.3
    state.counters["main_thread_share"] = mainSeconds / (largeSeconds + mainSeconds);  // at most 0.05
    state.counters["ms_large"] = 1000 * largeSeconds / double(state.iterations());
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::RegisterBenchmark("GalleryLoad/small", GalleryLoad, 100)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("GalleryLoad/10000_vs_20000", GalleryLoad, 10000)
        ->Unit(benchmark::kMillisecond)->Iterations(5);
    const int status = bench::runSpecified(argc, argv);
    // Each store started a background load; they post their results before the application
    // object goes, not after.
    Kavro::globalPool().waitForDone();
    return status;
}

}  // namespace GalleryLoadBench

KAVRO_BENCH_PROGRAM(GalleryLoadBench);

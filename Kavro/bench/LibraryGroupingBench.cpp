// One library refresh over 2,000 and over 4,000 sample items against the desktop catalogue, in
// one run. Counter: the large refresh's time relative to the small one's (at most 2.3: linear).
// A second case types ten keystrokes in one burst and counts the publications (one).

#include "BenchMain.h"
#include "core/library/LibraryGrouping.h"
#include "core/library/LibraryRefresher.h"
#include "platform/MainPoster.h"
#include "testsupport/AppFixtures.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <chrono>

namespace LibraryGroupingBench {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never runs backwards, so a system time change during a run cannot produce a
// negative duration.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The two inputs of one grouping call. KeystrokeBurst hands the models over through a callback
// instead, which is why they sit beside the snapshot.
struct Library {
    Kavro::LibrarySnapshot snapshot;
    Kavro::ModelList filteredModels;
};

// Apart from the random ids, the items depend only on the count, so libraries of different sizes
// differ in length and not in kind.
Library makeLibrary(int itemCount, const QString& search = {})
{
    const auto catalogue = Kavro::BuiltInCatalogue::bundled();
    const auto models = std::make_shared<const Kavro::ModelList>(catalogue->macList());
    std::vector<Kavro::Item> items;
    items.reserve(std::size_t(itemCount));
    for (int i = 0; i < itemCount; ++i) {
        Kavro::Item item;
        item.id = QUuid::createUuid();
        item.prompt = QStringLiteral("sample %1").arg(i);
        // 7919 is prime, so for the counts used here every item gets its own date, in scattered
        // order: with 2000 items, items 0, 1 and 2 get 0, 1919 and 1838. The product is an int and
        // would overflow beyond about 271,000 items.
        item.dateSaved = double((i * 7919) % itemCount);
        // The items cycle through the catalogue, so each model gets a nearly equal share. The
        // catalogue must not be empty, or the remainder divides by zero.
        item.modelID = QString::fromStdString((*models)[std::size_t(i) % models->size()].modelId);
        // The .invalid domain is reserved and never resolves.
        item.imageURL = QUrl(QStringLiteral("https://x.invalid/%1.jpg").arg(i));
        items.push_back(std::move(item));
    }
    Library library;
    // Shared and const, so copying a snapshot copies a pointer and not the items.
    library.snapshot.items = std::make_shared<const std::vector<Kavro::Item>>(std::move(items));
    library.snapshot.allModels = models;
    library.snapshot.fallbackModel = catalogue->role("libraryFallback");
    library.snapshot.viewingdModelID = QString();
    library.snapshot.searchTextActive = search;
    library.filteredModels = *models;
    return library;
}

// Both libraries are built before the loop, and both sizes are timed in each iteration, so a slow
// spell of the machine tends to weigh on both sides of the ratio.
void LibraryRefresh(benchmark::State& state, int smallCount, const char* search)
{
    const Library small = makeLibrary(smallCount, search);
    const Library large = makeLibrary(2 * smallCount, search);
    double smallSeconds = 0;
    double largeSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(Kavro::groupLibraryItems(small.snapshot, small.filteredModels));
        smallSeconds += secondsSince(start);
        start = Clock::now();
        benchmark::DoNotOptimize(Kavro::groupLibraryItems(large.snapshot, large.filteredModels));
        largeSeconds += secondsSince(start);
    }
    // A ratio of sums, so the iteration count cancels out: 10 ms against 21 ms gives 2.1.
    state.counters["large_over_small"] = largeSeconds / smallSeconds;
    state.counters["small_ms"] = 1000 * smallSeconds / double(state.iterations());
}

// Ten keystrokes as fast as they come; only the last refresh publishes.
void KeystrokeBurst(benchmark::State& state, int itemCount)
{
    const Library library = makeLibrary(itemCount);
    int published = 0;
    for (auto _ : state) {
        // The callback refers to the library outside the loop, which outlives the refresher.
        Kavro::LibraryRefresher refresher([&library] { return library.filteredModels; });
        // Reset in each iteration, so the counter reports the last burst and not a sum over all of
        // them.
        published = 0;
        QString text;
        for (const char letter : std::string("lighthouse")) {
            text += QLatin1Char(letter);
            Kavro::LibrarySnapshot snapshot = library.snapshot;
            snapshot.searchTextActive = text;
            snapshot.refreshSections = false;
            refresher.refresh(snapshot, [&published](const Kavro::LibraryGroupingResult&) { ++published; });
        }
        while (refresher.isFetching())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        // The superseded refreshes still end on the pool; their results are dropped.
        Kavro::globalPool().waitForDone();
        // Drained only once the pool is idle: in the other order a late worker could still post a
        // result after the queue was emptied.
        testsupport::runMainQueueUntilIdle();
    }
    state.counters["publications"] = published;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    benchmark::RegisterBenchmark("LibraryRefresh/small", LibraryRefresh, 200, "")->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("LibraryRefresh/full", LibraryRefresh, 2000, "")->Unit(benchmark::kMillisecond);
    // The prompts read "sample 0", "sample 1" and so on, so none of them contains this search
    // text.
    benchmark::RegisterBenchmark("LibraryRefresh/full_search", LibraryRefresh, 2000, "kavro")->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("KeystrokeBurst/small", KeystrokeBurst, 200)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("KeystrokeBurst/full", KeystrokeBurst, 2000)->Unit(benchmark::kMillisecond);
    return bench::runSpecified(argc, argv);
}

}  // namespace LibraryGroupingBench

KAVRO_BENCH_PROGRAM(LibraryGroupingBench);

// A loopback download through Downloader against curl fetching the same bytes from the same
// server, in one run. Counters: each one's speed, ours as a fraction of curl's, progress values
// per second, and the resident-memory growth of our download.

#include "BenchMain.h"
#include "MemoryProbe.h"

#include "core/preparation/Downloader.h"
#include "testsupport/LoopbackHttpServer.h"
#include "testsupport/ModelFolder.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace DownloadBench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Times our download and curl's in turn within each iteration, so both meet the same server and
// much the same host load.
void Download(benchmark::State& state, std::uint64_t size)
{
    testsupport::LoopbackHttpServer server;
    server.route("/model.zip", testsupport::HttpReply{.patternLength = size});
    testsupport::TemporaryDirectory folder;
    const std::string curlCommand = "curl -sf -o " + (folder / "curl.zip").string() + " "
        + server.url("/model.zip").toString().toStdString();

    double ours = 0, curl = 0, growth = 0;
    int progressValues = 0;
    for (auto _ : state) {
        // Both files go before the clock starts, so neither download meets an earlier one's
        // output; removing a missing file is no error, which the first iteration relies on.
        fs::remove(folder / "ours.zip");
        fs::remove(folder / "curl.zip");

        // Declared outside the block below so that it outlives the subscription that counts into
        // it; atomic because the callback need not run on this thread.
        std::atomic<int> values{0};
        const bench::MemoryProbe memory;
        const auto start = Clock::now();
        {
            Kavro::Downloader downloader(server.url("/model.zip"), folder / "ours.zip");
            auto counting = downloader.downloadState().subscribe([&](const Kavro::Downloader::DownloadState& s) {
                // A state still at fraction zero isn't counted, so the figure covers only reported
                // progress.
                if (s.kind() == Kavro::Downloader::DownloadState::Kind::downloading && s.fraction() > 0)
                    ++values;
            });
            // Blocks the benchmark thread, while the main thread stays free to run the event loop.
            downloader.waitUntilDone();
        }
        // Read after the block closes, so tearing down the subscription and the downloader counts
        // in our time.
        const double oursSeconds = secondsSince(start);
        growth = std::max(growth, memory.growthMiB());

        const auto curlStart = Clock::now();
        // With -f an HTTP error gives a non-zero exit instead of a saved error page. Curl's time
        // includes starting the shell and the process.
        if (std::system(curlCommand.c_str()) != 0)
            state.SkipWithError("curl failed");
        curl += secondsSince(curlStart);

        if (fs::file_size(folder / "ours.zip") != size)
            state.SkipWithError("short download");
        // Only our download becomes the benchmark's time; curl's run is kept to the counters.
        state.SetIterationTime(oursSeconds);
        ours += oursSeconds;
        progressValues += values;
    }
    const double bytes = double(size) * double(state.iterations());
    state.counters["ours_MiBps"] = bytes / ours / (1 << 20);
    state.counters["curl_MiBps"] = bytes / curl / (1 << 20);
    // The byte counts are equal, so the speed ratio is the inverse time ratio: curl 2 s against
    // ours 4 s gives 0.5.
    state.counters["speed_vs_curl"] = curl / ours;
    state.counters["progress_per_s"] = progressValues / ours;
    state.counters["rss_growth_MiB"] = growth;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("Download/small", Download, std::uint64_t(4) << 20)
        ->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Download/256MiB", Download, std::uint64_t(256) << 20)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    return bench::runWithEventLoop(argc, argv);
}

}  // namespace DownloadBench

KAVRO_BENCH_PROGRAM(DownloadBench);

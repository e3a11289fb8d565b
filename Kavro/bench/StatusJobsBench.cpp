// Decoding of status-jobs replies of a small and a large number of full jobs, in one run. The
// decode must be linear: the time per job of the large reply within 1.2x that of the small one.
// Counters: both times per job, their ratio, and the resident-memory growth per job of the large
// reply (body, parsed document and records together).

#include "BenchMain.h"
#include "MemoryProbe.h"

#include "core/account/RestReplies.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace StatusJobsBench {

namespace {

using Clock = std::chrono::steady_clock;

// Builds a reply body whose jobs all have the same fields. The index is spliced into five places,
// so a job grows by five bytes for each extra digit of its index, and the large body carries
// slightly more text per job than the small one.
QByteArray statusJobsBody(int jobCount)
{
    std::string body = R"({"jobs":[)";
    for (int i = 0; i < jobCount; ++i) {
        const std::string n = std::to_string(i);
        // The comma goes before each job except the first, since JSON allows none after the last
        // element. A count of 0 gives an empty `jobs` array.
        if (i > 0)
            body += ',';
        body += R"({"id":"job-)" + n + R"(","imgID":"img-)" + n + R"(","worker":{"id":"worker-7"},)"
                R"("createTime":1734170000)" + n + R"(,"startTime":1734170001,"updateTime":1734170002,"endTime":1734170003,)"
                R"("status":"completed","reason":"","performedSteps":25,"triggeredNSFWFilter":false,"seedUsed":)" + n +
                R"(,"costActual":{"costInRenderSec":12.5,"costInUSD":0.0125,"costInToken":0.4},"network":"main",)"
                R"("parentRequest":{"id":"request-)" + n + R"(","artist":{"id":"artist-1"},"model":{"id":"m","name":"Model"},)"
                R"("imageCount":4,"stepCount":25,"previewCount":2,"hasGuideImage":true,"denoiseStrength":0.75,)"
                R"("controlNetId":"cn","costEstimate":{"rate":{"costPerBaseHQRenderInUSD":0.01,"tokenMarkePriceUSD":0.03,)"
                R"("costPerRenderSecUSD":0.001,"costPerRenderSecToken":0.03,"network":"main","networkCostMultiplier":1.5},)"
                R"("quote":{"model":{"weight":1,"secPerStep":0.5,"secPerPreview":0.2,"secForCN":1},)"
                R"("job":{"costInRenderSec":12,"costInUSD":0.012,"costInToken":0.4,"calculatedStepCount":25},)"
                R"("project":{"costInRenderSec":48,"costInUSD":0.048,"costInToken":1.6}}},)"
                R"("costActual":{"costInRenderSec":50,"costInUSD":0.05,"costInToken":1.7},"createTime":1734170000,)"
                R"("updateTime":1734170010,"endTime":1734170020,"status":"completed","reason":"","network":"main"},"isTest":false})";
    }
    body += "]}";
    return QByteArray::fromStdString(body);
}

// Times the decode alone: the clock is read again before the count is checked and before `reply`
// is destroyed.
double secondsToDecode(const QByteArray& body, int jobCount)
{
    const auto start = Clock::now();
    const auto reply = Kavro::RestCoding::decodeReply<Kavro::StatusJobsData>(body);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A decode that dropped jobs would look fast, so a wrong count throws instead of giving a
    // time.
    if (int(reply.jobs->size()) != jobCount)
        throw std::logic_error("wrong job count");
    return seconds;
}

void StatusJobs(benchmark::State& state, int smallCount, int largeCount)
{
    const QByteArray smallBody = statusJobsBody(smallCount);
    double smallTotal = 0, largeTotal = 0, growthMiB = 0;
    for (auto _ : state) {
        smallTotal += secondsToDecode(smallBody, smallCount);
        // The probe starts before the large body is built, so the body's own memory counts towards
        // the growth. The small body already exists by then and stays out of it.
        const bench::MemoryProbe memory;
        const QByteArray largeBody = statusJobsBody(largeCount);
        largeTotal += secondsToDecode(largeBody, largeCount);
        // Keeps the largest growth instead of a sum, as a later iteration can reuse memory the
        // process already holds and show less.
        growthMiB = std::max(growthMiB, memory.growthMiB());
    }
    // The totals cover all iterations, hence the second division. For example, 0.5 s over 5
    // iterations of 10000 jobs is 0.00001 s per job, shown as 10 us.
    const double smallPerJob = smallTotal / smallCount / double(state.iterations());
    const double largePerJob = largeTotal / largeCount / double(state.iterations());
    state.counters["us_per_job_small"] = smallPerJob * 1e6;
    state.counters["us_per_job_large"] = largePerJob * 1e6;
    state.counters["large_vs_small_per_job"] = largePerJob / smallPerJob;  // must stay within 1.2
    state.counters["peak_rss_KiB_per_job"] = growthMiB * 1024 / largeCount;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("StatusJobs/small", StatusJobs, 10, 100)->Unit(benchmark::kMillisecond);
    // The large reply has ten times the jobs of the small one, so a decode with quadratic cost
    // would push the ratio towards 10. The iteration count is pinned to 5 instead of being chosen
    // by the library.
    benchmark::RegisterBenchmark("StatusJobs/1000_vs_10000", StatusJobs, 1000, 10000)
        ->Unit(benchmark::kMillisecond)->Iterations(5);
    return bench::runSpecified(argc, argv);
}

}  // namespace StatusJobsBench

KAVRO_BENCH_PROGRAM(StatusJobsBench);

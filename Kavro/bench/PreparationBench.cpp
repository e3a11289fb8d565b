// A whole model preparation (download from loopback, unpack, load with a stand-in pipeline)
// against `curl` followed by `unzip -q` on the same archive, in one run. Counters: ours relative
// to curl and unzip together, and the resident-memory growth of the preparation.

#include "BenchMain.h"
#include "MemoryProbe.h"

#include "core/preparation/PipelineLoader.h"
#include "platform/ConsoleLog.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/CatalogueFixture.h"
#include "testsupport/FakePipelines.h"
#include "testsupport/LoopbackHttpServer.h"
#include "testsupport/ZipFixture.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

namespace PreparationBench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Weights do not compress: stored parts of random bytes, as a model package mostly is.
std::string packageArchive(const std::string& top, std::uint64_t size)
{
    // The size is split evenly: 4 MiB gives eight parts of 512 KiB, 256 MiB gives eight of 32 MiB.
    constexpr int parts = 8;
    std::vector<testsupport::ZipEntry> entries{testsupport::zipFolder(top + "/"),
                                               testsupport::zipFolder(top + "/Unet.mlmodelc/")};
    // The fixed seed gives the same bytes on every run, so figures from separate runs compare the
    // same archive.
    std::mt19937_64 random(7);
    for (int index = 0; index < parts; ++index) {
        testsupport::ZipEntry entry{.name = top + "/Unet.mlmodelc/weight" + std::to_string(index) + ".bin"};
        entry.data.resize(size / parts);
        // Fills whole 8-byte words only. A 512 KiB part takes 65536 of them with nothing left
        // over; keep new sizes divisible by 64 so that this holds.
        for (std::size_t i = 0; i + 8 <= entry.data.size(); i += 8) {
            const std::uint64_t value = random();
            std::memcpy(entry.data.data() + i, &value, 8);
        }
        entries.push_back(std::move(entry));
    }
    return testsupport::zipArchiveBytes(entries);
}

void Prepare(benchmark::State& state, std::uint64_t size)
{
    const Kavro::ModelInfo model = testsupport::sampleModel("coreml-bench");
    const std::string package = model.packageName(Kavro::AttentionVariant::splitEinsumV2);
    testsupport::LoopbackHttpServer server;
    // The package name serves as both the route's file name and the archive's top folder, so the
    // two must change together.
    server.route("/models/" + package + ".zip", testsupport::HttpReply{.body = packageArchive(package, size)});
    // Set on every call, because each call has its own server and Google Benchmark may call a row
    // without fixed iterations several times.
    qputenv("KAVRO_MODEL_BASE", server.url("/models/").toString().toUtf8());

    testsupport::TemporaryAppRoot root;
    testsupport::TemporaryDirectory theirs;
    // -f turns an HTTP error into a failing exit status, and && then keeps unzip from running, so
    // either tool's failure reaches the check on std::system.
    const std::string command = "curl -sf -o " + (theirs / "m.zip").string() + " "
        + server.url("/models/" + package + ".zip").toString().toStdString() + " && unzip -q -d "
        + (theirs / "out").string() + " " + (theirs / "m.zip").string();
    const auto factory = std::make_shared<testsupport::RecordingPipelineFactory>();

    double ours = 0, reference = 0, growth = 0;
    for (auto _ : state) {
        // Clears what the previous iteration left on both sides, so each one downloads and unpacks
        // afresh.
        fs::remove_all(root.paths().sdModelsFolder());
        fs::remove_all(theirs.path());
        // remove_all took the folder itself too, and curl does not create the folder for its -o
        // file.
        fs::create_directories(theirs.path());

        const bench::MemoryProbe memory;
        const auto start = Clock::now();
        {
            // The inner scope drops the loader and the future before the clock is read, so
            // releasing them counts towards our time.
            auto loader = std::make_shared<Kavro::PipelineLoader>(
                model, Kavro::MLComputeUnits::cpuOnly, true, UINT32_MAX,
                Kavro::PipelineLoader::Environment{root.paths(), testsupport::fixedProfile(), factory});
            auto future = loader->preparePipeline({});
            future.waitForFinished();
            // A failed preparation shows up as a finished future that holds no result.
            if (future.resultCount() == 0)
                state.SkipWithError("preparation failed");
        }
        const double oursSeconds = secondsSince(start);
        // Keeps the largest growth of any iteration, read before the reference commands start.
        growth = std::max(growth, memory.growthMiB());

        const auto referenceStart = Clock::now();
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("curl or unzip failed");
        reference += secondsSince(referenceStart);

        // Only our time is reported for the row; the clearing and the curl and unzip pass stay out
        // of it.
        state.SetIterationTime(oursSeconds);
        ours += oursSeconds;
    }
    // A ratio of sums over all iterations: 6 s of ours against 5 s of theirs gives 1.2.
    state.counters["time_vs_curl_unzip"] = ours / reference;
    state.counters["rss_growth_MiB"] = growth;
}

}  // namespace

int main(int argc, char** argv)
{
    Kavro::setConsoleSink([](const std::string&) {});  // the preparation's own lines would bury the figures
    benchmark::RegisterBenchmark("Prepare/small", Prepare, std::uint64_t(4) << 20)
        ->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Prepare/256MiB", Prepare, std::uint64_t(256) << 20)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    return bench::runWithEventLoop(argc, argv);
}

}  // namespace PreparationBench

KAVRO_BENCH_PROGRAM(PreparationBench);

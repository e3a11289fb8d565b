// The app's import of a checkpoint (its services and the import job: the conversion on the job's
// thread while the main loop turns, the catalogue entry saved at the end) against the command-line
// tool's (the library's import on the calling thread), alternately in the same run. Counters: the
// app's time relative to the tool's (target <= 1.1: the screen adds nothing to the work) and the
// longest gap between two turns of the main loop while the app imports (target <= 50 ms), seen
// by a 0 ms timer, which fires once on every turn.
//
// /real: Stable Diffusion 1.5 at its real size, 16 bits; KAVRO_BENCH_CHECKPOINT names the file,
// written there first when it does not exist (otherwise one is written in a temporary folder).
// /small (the smoke run): a miniature checkpoint.

#include "BenchMain.h"

#include "core/preparation/ModelImport.h"
#include "core/shell/AppServices.h"
#include "platform/ConsoleLog.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/CatalogueFixture.h"
#include "testsupport/Checkpoints.h"
#include "testsupport/SDBenchFolder.h"

#include <StableDiffusion/ImportPrecisionCheck.h>

#include <QEventLoop>
#include <QCoreApplication>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace ModelImportBench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const testsupport::SDCheckpointSize miniature{{32, 64}, {true, false}, 64, 2, 1000, {32, 32, 32, 32}, false};

// The longest gap between turns of the main loop (seen by a 0 ms timer) while `loop` runs, and
// when it ended, in seconds from the start.
struct LoopTurns {
    explicit LoopTurns(QEventLoop& loop)
    {
        timer.setInterval(0);
        QObject::connect(&timer, &QTimer::timeout, &loop, [this] {
            const auto now = Clock::now();
            const double gap = std::chrono::duration<double>(now - last).count();
            if (gap > longest) {
                longest = gap;
                longestEndedAt = std::chrono::duration<double>(now - start).count();
            }
            last = now;
        });
    }
    void begin()
    {
        start = last = Clock::now();
        timer.start();
    }
    void end() { timer.stop(); }

    QTimer timer;
    Clock::time_point start, last;
    double longest = 0, longestEndedAt = 0;
};

// The same loop with nothing to do for `seconds`: how long a turn can wait for the processor on
// this machine as it is loaded now, the measure the gaps above are read against.
double idleLongestGap(double seconds)
{
    QEventLoop loop;
    LoopTurns turns(loop);
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    turns.begin();
    loop.exec();
    turns.end();
    return turns.longest;
}

void importAgainstTool(benchmark::State& state, bool realSize)
{
    testsupport::TemporaryAppRoot root;
    auto appParts = testsupport::appParts(root, testsupport::fixedProfile(Kavro::DeviceIdiom::desktop));
    appParts.builtInCatalogue = testsupport::fixtureCatalogue();
    Kavro::AppServices services(appParts);

    const char* given = std::getenv("KAVRO_BENCH_CHECKPOINT");
    const fs::path checkpoint = given && realSize ? fs::path(given) : root.root() / "checkpoint.safetensors";
    if (!fs::exists(checkpoint))
        testsupport::writeSDCheckpoint(checkpoint, realSize ? testsupport::sd15CheckpointSize : miniature, at::kHalf, 11);
    const fs::path tokenizer = root.root() / "tokenizer";
    testsupport::writeSDBenchTokenizer(tokenizer);
    const int imageSize = realSize ? 512 : 256;

    StableDiffusion::CheckpointImportOptions toolOptions;
    toolOptions.tokenizerFolder = tokenizer;
    toolOptions.imageSize = imageSize;
    toolOptions.check = StableDiffusion::importPrecisionCheck();  // as both the app and the tool import by default
    const fs::path toolOutput = root.root() / "tool-output";

    Kavro::ModelImportJob job(
        Kavro::ModelImportJob::Parts{&services.catalogue(), services.paths().sdModelsFolder(), tokenizer});

    double tool = 0, app = 0, longestGap = 0, longestGapAt = 0, idleGap = 0;
    int round = 0;
    for (auto _ : state) {
        ++round;
        // Each side reads the checkpoint from the page cache the other left warm.
        const auto toolStart = Clock::now();
        StableDiffusion::importCheckpoint(checkpoint, toolOutput, toolOptions,
                                          [](const StableDiffusion::CheckpointImportProgress&) { return true; });
        tool += secondsSince(toolStart);
        fs::remove_all(toolOutput);

        const std::string modelId = "user-bench-" + std::to_string(round);
        const Kavro::ModelImportRequest request{checkpoint, "Bench " + std::to_string(round),
                                                Kavro::ModelImportKind::standard, imageSize};
        QEventLoop loop;
        QString failure;
        bool done = false;
        QObject::connect(&job, &Kavro::ModelImportJob::finished, &loop, [&] { done = true; loop.quit(); });
        QObject::connect(&job, &Kavro::ModelImportJob::failed, &loop, [&](const QString& text) {
            failure = text;
            loop.quit();
        });
        QObject::connect(&job, &Kavro::ModelImportJob::cancelled, &loop, [&] { loop.quit(); });
        LoopTurns turns(loop);
        const auto appStart = Clock::now();
        if (!job.start(request, modelId)) {
            state.SkipWithError("the app's import did not start");
            break;
        }
        turns.begin();
        loop.exec();
        turns.end();
        app += secondsSince(appStart);
        if (!done) {
            state.SkipWithError(failure.isEmpty() ? "the app's import was cancelled" : qPrintable(failure));
            break;
        }
        if (turns.longest > longestGap) {
            longestGap = turns.longest;
            longestGapAt = turns.longestEndedAt / secondsSince(appStart);
        }
        fs::remove_all(Kavro::importedModelFolder(services.paths().sdModelsFolder(), modelId));
        idleGap = std::max(idleGap, idleLongestGap(realSize ? 2.0 : 0.1));
    }
    if (tool > 0) {
        state.counters["tool_s"] = tool / round;
        state.counters["app_s"] = app / round;
        state.counters["app_over_tool"] = app / tool;
        state.counters["longest_loop_gap_ms"] = longestGap * 1000;
        // Where in the app's import the longest gap ended, as a part of its time.
        state.counters["longest_gap_at"] = longestGapAt;
        state.counters["idle_loop_gap_ms"] = idleGap * 1000;
    }
}

void BM_ModelImport_real(benchmark::State& state) { importAgainstTool(state, true); }
void BM_ModelImport_small(benchmark::State& state) { importAgainstTool(state, false); }

}  // namespace

int main(int argc, char** argv)
{
    Kavro::setConsoleSink([](const std::string&) {});  // the import's own lines would bury the figures
    QCoreApplication application(argc, argv);
    benchmark::RegisterBenchmark("ModelImport/real", BM_ModelImport_real)->Unit(benchmark::kSecond)->Iterations(3);
    benchmark::RegisterBenchmark("ModelImport/small", BM_ModelImport_small)->Unit(benchmark::kMillisecond)->Iterations(3);
    return bench::runSpecified(argc, argv);
}

}  // namespace ModelImportBench

KAVRO_BENCH_PROGRAM(ModelImportBench);

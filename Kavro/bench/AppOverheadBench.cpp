// What the app adds around the pipeline: a generation driven through the app's own path (the
// app's GenerationContext running it on a Kavro::Pipeline, with the bundled safety filter and the
// previews the desktop shows, its stores updated on the main thread) against the library pipeline
// alone on the same folder with the same prompt, steps, seed and guidance. Each process loads the
// folder and makes two generations, its first after the start and its second; app and pipeline
// processes alternate in pairs, which goes first turning each pair, so the shared host's drift
// weighs on both:
// - app_share_pct: (app - pipeline) / app over each pair's second generations, the median; target
//   <= 3 % on a real-size SD 1.5 folder;
// - app_first_over_second: the app's first generation after a start over its second, the median;
//   target <= 1.05 (the pipeline's own beside it);
// - app_first_share_pct: the same share over the first generations.
// The app's processes load the model and then the safety filter, as the app's loader does, and
// share one application-support folder, as the app's starts do; one process before the pairs is
// the app's first start on this computer, whose safety filter checks its precision and keeps the
// decision there (reported, not in the ratios): no later start checks it.
//
// KAVRO_BENCH_SD_FOLDER names a model folder (tools/WriteSD15SizeFolder writes one of SD 1.5's
// size); else the generated benchmark folder is used (a miniature in the smoke run).
// KAVRO_BENCH_SD_STEPS sets the steps (20 by default), KAVRO_BENCH_APP_PAIRS the pairs (3). The
// safety filter is the build's bundled classifier (KAVRO_BUNDLED_MODELS names another folder of
// bundled models); without one the runs have the filter off and say so.

#include "BenchMain.h"
#include "core/engine/BundledModels.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/Pipeline.h"
#include "core/shell/AppServices.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/SDBenchFolder.h"

#include <StableDiffusion/StableDiffusionPipeline.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFutureWatcher>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace Kavro;
namespace Library = StableDiffusion;
namespace fs = std::filesystem;

const char* appFlag = "--app-process";
const char* pipelineFlag = "--pipeline-process";
bool smokeRun = false;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

int positiveSetting(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    return value && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

int stepCount() { return smokeRun ? testsupport::sdBenchMiniature.steps : positiveSetting("KAVRO_BENCH_SD_STEPS", 20); }

const QString prompt = QStringLiteral("a photo of a cat sitting on a red sofa");
const QString negativePrompt = QStringLiteral("blurry");

// The library pipeline as the app's loader makes it on a desktop with memory enough: every model
// resident, the compute units' mixed precision where the CPU has it.
std::shared_ptr<Library::StableDiffusionPipeline> loadedPipeline(const std::string& folder)
{
    auto pipeline = std::make_shared<Library::StableDiffusionPipeline>(folder, std::vector<std::string>{},
                                                                       Library::MLModelConfiguration{}, false, false);
    pipeline->loadResources();
    return pipeline;
}

void writeFigures(const std::string& out, double first, double second)
{
    std::ofstream(out) << nlohmann::json{{"first_s", first}, {"second_s", second}}.dump() << "\n";
}

// One app process: the app's hub runs two generations, each timed from the generate call until
// its outcome and the store steps it posted are through.
int runAppProcess(const std::string& folder, bool safety, int steps, const std::string& out)
{
    GenerationContext& hub = GenerationContext::shared();
    auto library = loadedPipeline(folder);
    // As the app's loader does once a model has loaded.
    if (safety)
        AppServices::prepareSafetyFilter();
    hub.setPipeline(std::make_shared<Pipeline>(std::move(library), 0xFFFFFFFFu, PipelineModelKind::sd));
    hub.setPositivePrompt(prompt);
    hub.setStylePrompt(QString());
    hub.setNegativePrompt(negativePrompt);
    hub.setSteps(static_cast<float>(steps));
    hub.setSeed(7);
    hub.setGuidanceScale(7.5f);
    hub.setDisableSafety(!safety);
    double seconds[2] = {0, 0};
    for (double& s : seconds) {
        const double start = now();
        QFutureWatcher<GenerationOutcome> watcher;
        QEventLoop loop;
        QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
        watcher.setFuture(hub.generate());
        if (!watcher.isFinished())
            loop.exec();
        QCoreApplication::processEvents();
        s = now() - start;
        const GenerationOutcome outcome = watcher.result();  // rethrows the run's error
        if (!outcome.image || outcome.safetyCheckFailed) {
            std::fprintf(stderr, "the app's run made no image\n");
            return 1;
        }
    }
    writeFigures(out, seconds[0], seconds[1]);
    return 0;
}

// One pipeline process: the same two generations on the library pipeline alone.
int runPipelineProcess(const std::string& folder, int steps, const std::string& out)
{
    const auto pipeline = loadedPipeline(folder);
    Library::PipelineConfiguration configuration(prompt.toStdString());
    configuration.negativePrompt = negativePrompt.toStdString();
    configuration.stepCount = steps;
    configuration.seed = 7;
    configuration.guidanceScale = 7.5f;
    configuration.useDenoisedIntermediates = true;
    configuration.schedulerType = Library::StableDiffusionScheduler::dpmSolverMultistepScheduler;
    double seconds[2] = {0, 0};
    for (double& s : seconds) {
        const double start = now();
        const auto images = pipeline->generateImages(configuration, [](const Library::PipelineProgress&) { return true; });
        s = now() - start;
        if (images.size() != 1 || !images.front())
            return 1;
    }
    writeFigures(out, seconds[0], seconds[1]);
    return 0;
}

// Runs this program as a child with `arguments` and the file it writes its figures to.
std::optional<nlohmann::json> childProcess(std::vector<std::string> arguments)
{
    testsupport::TemporaryDirectory dir;
    const std::string out = (dir / "figures.json").string();
    const std::string program = "/proc/self/exe";
    arguments.insert(arguments.begin(), program);
    arguments.push_back(out);
    std::vector<char*> argv;
    for (auto& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    pid_t child = 0;
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return std::nullopt;
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    std::ifstream in(out);
    auto figures = nlohmann::json::parse(in, nullptr, false);
    if (figures.is_discarded())
        return std::nullopt;
    return figures;
}

fs::path bundledModels()
{
    if (const char* given = std::getenv("KAVRO_BUNDLED_MODELS"))
        return given;
    return KAVRO_BUILT_BUNDLED_MODELS;
}

void BM_AppOverhead(benchmark::State& state)
{
    testsupport::TemporaryDirectory dir, support;
    std::string folder;
    if (const char* given = std::getenv("KAVRO_BENCH_SD_FOLDER"); given && !smokeRun) {
        folder = given;
    } else {
        testsupport::writeSDBenchFolder(dir / "model", smokeRun ? testsupport::sdBenchMiniature : testsupport::sdBenchRealistic);
        folder = (dir / "model").string();
    }
    const fs::path bundled = bundledModels();
    const bool safety = fs::exists(bundledModelPath(bundled, nsfwModelName) / "model.pt");
    // The app's processes find their application-support folder and the bundled models where a
    // start of the app does.
    setenv("KAVRO_APP_SUPPORT", support.path().c_str(), 1);
    setenv("KAVRO_BUNDLED_MODELS", bundled.c_str(), 1);
    const int steps = stepCount();
    const int pairs = smokeRun ? 1 : positiveSetting("KAVRO_BENCH_APP_PAIRS", 3);
    const std::string safetyArgument = safety ? "safety" : "no-safety";
    const auto app = [&] { return childProcess({appFlag, folder, safetyArgument, std::to_string(steps)}); };
    const auto alone = [&] { return childProcess({pipelineFlag, folder, std::to_string(steps)}); };

    std::optional<nlohmann::json> firstStart;
    std::vector<double> shares, firstShares, appRatios, pipelineRatios;
    for (auto _ : state) {
        firstStart = app();
        for (int pair = 0; pair < pairs; ++pair) {
            std::optional<nlohmann::json> a, p;
            if (pair % 2 == 0) {
                a = app();
                p = alone();
            } else {
                p = alone();
                a = app();
            }
            if (!a || !p)
                continue;
            const auto figure = [](const nlohmann::json& r, const char* key) { return r[key].get<double>(); };
            shares.push_back(100 * (figure(*a, "second_s") - figure(*p, "second_s")) / figure(*a, "second_s"));
            firstShares.push_back(100 * (figure(*a, "first_s") - figure(*p, "first_s")) / figure(*a, "first_s"));
            appRatios.push_back(figure(*a, "first_s") / figure(*a, "second_s"));
            pipelineRatios.push_back(figure(*p, "first_s") / figure(*p, "second_s"));
        }
    }
    if (!firstStart || shares.size() != static_cast<std::size_t>(pairs)) {
        state.SkipWithError("an app or pipeline process failed");
        return;
    }
    state.counters["app_share_pct"] = median(shares);             // target <= 3
    state.counters["app_first_over_second"] = median(appRatios);  // target <= 1.05
    state.counters["pipeline_first_over_second"] = median(pipelineRatios);
    state.counters["app_first_share_pct"] = median(firstShares);
    std::printf("App overhead, %d steps, %d pairs of processes on %s (safety filter %s): the app's share of a second "
                "generation %.2f %% (target <= 3 %%), of a first %.2f %%; first / second: app %.3f (target <= 1.05), "
                "pipeline alone %.3f; the app's first start on this computer: first generation %.2f s, second %.2f s\n",
                steps, pairs, folder.c_str(), safety ? "on" : "off: no bundled classifier", median(shares),
                median(firstShares), median(appRatios), median(pipelineRatios), (*firstStart)["first_s"].get<double>(),
                (*firstStart)["second_s"].get<double>());
    std::fflush(stdout);
}
BENCHMARK(BM_AppOverhead)->Name("AppOverhead/small")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_AppOverhead)->Name("AppOverhead/full")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc == 6 && std::strcmp(argv[1], appFlag) == 0)
        return runAppProcess(argv[2], std::strcmp(argv[3], "safety") == 0, std::atoi(argv[4]), argv[5]);
    if (argc == 5 && std::strcmp(argv[1], pipelineFlag) == 0)
        return runPipelineProcess(argv[2], std::atoi(argv[3]), argv[4]);
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).find("/small") != std::string_view::npos)
            smokeRun = true;
    return bench::runSpecified(argc, argv);
}

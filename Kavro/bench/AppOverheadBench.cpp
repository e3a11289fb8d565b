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
// The app's processes load the model and then the safety filter on a thread that ends, as the
// app's loader does, and share one application-support folder, as the app's starts do; one
// process before the pairs is the app's first start on this computer, whose safety filter checks
// its precision and keeps the decision there, and which learns the model's preview colours and
// keeps them in the model folder (reported, not in the ratios): no later start checks or learns
// them again.
// Where the app's time goes is reported beside the ratios, each stage's median over the app's
// processes: the library's own work, the work between steps (previews, their safety checks and
// publishing; of it the full decodes a start makes before it knows the preview colours), the
// safety checks and all that is outside the library.
//
// KAVRO_BENCH_SD_FOLDER names a model folder (tools/WriteSD15SizeFolder writes one of SD 1.5's
// size); else the generated benchmark folder is used (a miniature in the smoke run).
// KAVRO_BENCH_SD_STEPS sets the steps (20 by default), KAVRO_BENCH_APP_PAIRS the pairs (3). The
// safety filter is the build's bundled classifier (KAVRO_BUNDLED_MODELS names another folder of
// bundled models); without one the runs have the filter off and say so.

#include "BenchMain.h"
#include "core/engine/BundledModels.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/NSFWDetector.h"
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
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace AppOverheadBench {

namespace {

using namespace Kavro;
namespace Library = StableDiffusion;
namespace fs = std::filesystem;

const char* appFlag = "--app-process";
const char* pipelineFlag = "--pipeline-process";
bool smokeRun = false;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Pages this process has faulted in so far: a run that meets its buffers afresh faults them in.
double faultsSoFar()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_minflt + usage.ru_majflt);
}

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
std::shared_ptr<Library::StableDiffusionPipeline> loadedPipeline(const std::string& folder,
                                                                 std::shared_ptr<Library::MLWeightChangesSlot> weightChanges)
{
    Library::MLModelConfiguration configuration;
    configuration.weightChanges = std::move(weightChanges);
    auto pipeline = std::make_shared<Library::StableDiffusionPipeline>(folder, std::vector<std::string>{}, configuration,
                                                                       false, false);
    pipeline->loadResources();
    return pipeline;
}

void writeFigures(const std::string& out, const double (&seconds)[2], const double (&faults)[2],
                  const nlohmann::json& stages = nullptr)
{
    std::ofstream(out) << nlohmann::json{{"first_s", seconds[0]}, {"second_s", seconds[1]}, {"first_faults", faults[0]},
                                         {"second_faults", faults[1]}, {"stages", stages}}
                              .dump()
                       << "\n";
}

// Where an app run's time goes, summed over one generation: the library's own work (its steps,
// encoders and decode), the app's work between the steps (previews, their checks, publishing),
// the full decodes made for previews, the safety checks. Summing is all the timing does, so the
// split costs nothing measurable.
struct StageTimes {
    std::atomic<double> library{0}, betweenSteps{0}, previewDecodes{0}, checks{0}, checkFaults{0};
    std::atomic<int> checkCount{0};

    static void add(std::atomic<double>& to, double seconds) { to.store(to.load() + seconds); }
    nlohmann::json figures(double total) const
    {
        const double between = betweenSteps.load(), decodes = previewDecodes.load(), checked = checks.load();
        return {{"library_s", library.load() - between},
                {"between_steps_s", between},
                {"preview_decodes_s", decodes},
                {"checks_s", checked},
                {"checks", checkCount.load()},
                {"check_faults", checkFaults.load()},
                {"outside_library_s", total - library.load()}};
    }
    void reset()
    {
        library = betweenSteps = previewDecodes = checks = checkFaults = 0;
        checkCount = 0;
    }
};

// The library pipeline with its calls timed for the split; everything else passes through.
class TimedLibraryPipeline final : public Library::StableDiffusionPipelineProtocol {
public:
    TimedLibraryPipeline(std::shared_ptr<Library::StableDiffusionPipelineProtocol> inner, StageTimes& times)
        : inner_(std::move(inner)), times_(times)
    {
    }
    void loadResources() override { inner_->loadResources(); }
    void unloadResources() noexcept override { inner_->unloadResources(); }
    bool canSafetyCheck() const override { return inner_->canSafetyCheck(); }
    Library::PipelineImages generateImages(const Library::PipelineConfiguration& configuration,
                                           const Library::PipelineProgressHandler& handler) const override
    {
        const double start = now();
        auto images = inner_->generateImages(configuration, [&](const Library::PipelineProgress& progress) {
            const double at = now();
            // The step's decodes for previews go through this pipeline too.
            Library::PipelineProgress timed = progress;
            timed.pipeline = std::make_shared<TimedLibraryPipeline>(progress.pipeline, times_);
            const bool go = handler(timed);
            StageTimes::add(times_.betweenSteps, now() - at);
            return go;
        });
        StageTimes::add(times_.library, now() - start);
        return images;
    }
    Library::PipelineImages decodeToImages(const std::vector<Library::MLShapedArray<float>>& latents,
                                           const Library::PipelineConfiguration& configuration) const override
    {
        const double start = now();
        auto images = inner_->decodeToImages(latents, configuration);
        StageTimes::add(times_.previewDecodes, now() - start);
        return images;
    }

private:
    std::shared_ptr<Library::StableDiffusionPipelineProtocol> inner_;
    StageTimes& times_;
};

// The app's safety filter with its checks timed.
class TimedClassifier final : public ContentClassifier {
public:
    explicit TimedClassifier(StageTimes& times) : inner_(NSFWDetector::shared()), times_(times) {}
    bool isAvailable() const override { return inner_.isAvailable(); }
    std::string modelFolder() const override { return inner_.modelFolder(); }
    std::string loadError() const override { return inner_.loadError(); }
    NSFWDetector::DetectionResult check(const QImage& image) const override
    {
        const double start = now(), faultsBefore = faultsSoFar();
        auto result = inner_.check(image);
        StageTimes::add(times_.checks, now() - start);
        StageTimes::add(times_.checkFaults, faultsSoFar() - faultsBefore);
        ++times_.checkCount;
        return result;
    }

private:
    DetectorClassifier inner_;
    StageTimes& times_;
};

// One app process: the app's hub runs two generations, each timed from the generate call until
// its outcome and the store steps it posted are through.
int runAppProcess(const std::string& folder, bool safety, int steps, const std::string& out)
{
    GenerationContext& hub = GenerationContext::shared();
    auto weightChanges = std::make_shared<Library::MLWeightChangesSlot>();
    // The model and then the safety filter load on a thread that ends, as the app's loader's do.
    std::shared_ptr<Library::StableDiffusionPipeline> library;
    std::thread([&] {
        library = loadedPipeline(folder, weightChanges);
        if (safety)
            AppServices::prepareSafetyFilter();
    }).join();
    static StageTimes times;
    Pipeline::Services services;
    services.classifier = std::make_shared<TimedClassifier>(times);
    auto pipeline = std::make_shared<Pipeline>(std::make_shared<TimedLibraryPipeline>(std::move(library), times), 0xFFFFFFFFu,
                                               PipelineModelKind::sd, std::move(services));
    pipeline->setWeightChanges(weightChanges, folder);
    hub.setPipeline(std::move(pipeline));
    hub.setPositivePrompt(prompt);
    hub.setStylePrompt(QString());
    hub.setNegativePrompt(negativePrompt);
    hub.setSteps(static_cast<float>(steps));
    hub.setSeed(7);
    hub.setGuidanceScale(7.5f);
    hub.setDisableSafety(!safety);
    double seconds[2] = {0, 0}, faults[2] = {0, 0};
    nlohmann::json stages = nlohmann::json::array();
    for (int run = 0; run < 2; ++run) {
        double& s = seconds[run];
        times.reset();
        const double faultsBefore = faultsSoFar();
        const double start = now();
        QFutureWatcher<GenerationOutcome> watcher;
        QEventLoop loop;
        QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
        watcher.setFuture(hub.generate());
        if (!watcher.isFinished())
            loop.exec();
        QCoreApplication::processEvents();
        s = now() - start;
        faults[run] = faultsSoFar() - faultsBefore;
        stages.push_back(times.figures(s));
        const GenerationOutcome outcome = watcher.result();  // rethrows the run's error
        if (!outcome.image || outcome.safetyCheckFailed) {
            std::fprintf(stderr, "the app's run made no image\n");
            return 1;
        }
    }
    writeFigures(out, seconds, faults, stages);
    return 0;
}

// One pipeline process: the same two generations on the library pipeline alone, on a thread of
// their own as the app's runs are: on a loaded host the same generations on the process's main
// thread took 2 to 2.7 times as long, which would say nothing of what the app adds.
int runPipelineProcess(const std::string& folder, int steps, const std::string& out)
{
    const auto pipeline = loadedPipeline(folder, std::make_shared<Library::MLWeightChangesSlot>());
    Library::PipelineConfiguration configuration(prompt.toStdString());
    configuration.negativePrompt = negativePrompt.toStdString();
    configuration.stepCount = steps;
    configuration.seed = 7;
    configuration.guidanceScale = 7.5f;
    configuration.useDenoisedIntermediates = true;
    configuration.schedulerType = Library::StableDiffusionScheduler::dpmSolverMultistepScheduler;
    double seconds[2] = {0, 0}, faults[2] = {0, 0};
    bool made = true;
    std::thread([&] {
        for (int run = 0; run < 2 && made; ++run) {
            const double faultsBefore = faultsSoFar();
            const double start = now();
            try {
                const auto images =
                    pipeline->generateImages(configuration, [](const Library::PipelineProgress&) { return true; });
                made = images.size() == 1 && images.front();
            } catch (const std::exception& error) {
                std::fprintf(stderr, "the pipeline's run failed: %s\n", error.what());
                made = false;
            }
            seconds[run] = now() - start;
            faults[run] = faultsSoFar() - faultsBefore;
        }
    }).join();
    if (!made)
        return 1;
    writeFigures(out, seconds, faults);
    return 0;
}

// Runs this program as a child with `arguments` and the file it writes its figures to.
std::optional<nlohmann::json> childProcess(std::vector<std::string> arguments)
{
    testsupport::TemporaryDirectory dir;
    const std::string out = (dir / "figures.json").string();
    const std::string program = "/proc/self/exe";
    // The executable runs the program its first argument names.
    arguments.insert(arguments.begin(), "AppOverheadBench");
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
    // The app's stage split of each first and second generation, and the pipeline's own times.
    std::vector<nlohmann::json> firstStages, secondStages;
    std::vector<double> pipelineFirsts, pipelineSeconds;
    std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> faults;  // app's, pipeline's
    for (auto _ : state) {
        // The app's first start knows nothing the model taught an earlier one.
        std::error_code ignored;
        fs::remove(fs::path(folder) / "VAEDecoder.mlmodelc" / PreviewMaker::keptColoursFile, ignored);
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
            pipelineFirsts.push_back(figure(*p, "first_s"));
            pipelineSeconds.push_back(figure(*p, "second_s"));
            for (const char* key : {"first_faults", "second_faults"}) {
                faults[key].first.push_back(figure(*a, key));
                faults[key].second.push_back(figure(*p, key));
            }
            if ((*a)["stages"].is_array() && (*a)["stages"].size() == 2) {
                firstStages.push_back((*a)["stages"][0]);
                secondStages.push_back((*a)["stages"][1]);
            }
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
    // Where the app's time goes: each stage's median over the app's processes, beside the
    // pipeline alone's whole generation.
    const auto split = [](const std::vector<nlohmann::json>& runs, double pipelineAlone) {
        const auto stage = [&](const char* key) {
            std::vector<double> values;
            for (const auto& run : runs)
                values.push_back(run[key].get<double>());
            return median(values);
        };
        return std::make_tuple(pipelineAlone, stage("library_s"), stage("between_steps_s"), stage("preview_decodes_s"),
                               stage("checks_s"), stage("checks"), stage("outside_library_s"));
    };
    for (const auto& [name, runs, alone] : {std::make_tuple("first", &firstStages, median(pipelineFirsts)),
                                            std::make_tuple("second", &secondStages, median(pipelineSeconds))}) {
        if (runs->empty())
            continue;
        const auto [pipelineAlone, library, between, decodes, checks, checkCount, outside] = split(*runs, alone);
        std::printf("  the app's %s generation, medians: pipeline alone %.3f s; in the app the library %.3f s, between "
                    "steps %.3f s (of it full decodes for previews %.3f s), %.0f safety checks %.3f s, outside the "
                    "library %.3f s\n",
                    name, pipelineAlone, library, between, decodes, checkCount, checks, outside);
    }
    std::vector<double> checkFaults;
    for (const auto& run : secondStages)
        checkFaults.push_back(run.value("check_faults", 0.0));
    std::printf("  page faults, medians: first generation app %.0f, pipeline alone %.0f; second app %.0f (of it the "
                "safety checks' own %.0f), pipeline alone %.0f\n",
                median(faults["first_faults"].first), median(faults["first_faults"].second),
                median(faults["second_faults"].first), median(checkFaults),
                median(faults["second_faults"].second));
    std::fflush(stdout);
}

void registerBenchmarks()
{
    benchmark::RegisterBenchmark("AppOverhead/small", BM_AppOverhead)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
    benchmark::RegisterBenchmark("AppOverhead/full", BM_AppOverhead)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc == 6 && std::strcmp(argv[1], appFlag) == 0)
        return runAppProcess(argv[2], std::strcmp(argv[3], "safety") == 0, std::atoi(argv[4]), argv[5]);
    if (argc == 5 && std::strcmp(argv[1], pipelineFlag) == 0)
        return runPipelineProcess(argv[2], std::atoi(argv[3]), argv[4]);
    smokeRun = bench::selectsSmokeRun(argc, argv);
    registerBenchmarks();
    return bench::runSpecified(argc, argv);
}

}  // namespace AppOverheadBench

KAVRO_BENCH_PROGRAM(AppOverheadBench);

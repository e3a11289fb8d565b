// Whole generations through StableDiffusionPipeline, each pair in a process of its own as the
// application starts one: the first generation of a process against its second, per-step time and
// resident memory, in float32 (`cpuOnly`) and in mixed precision (where the CPU has native
// bfloat16), the latter also with `reduceMemory` (each stage's models unloaded when it ends), all
// in one run.
//
// The model folder is the one named by KAVRO_BENCH_SD_FOLDER (a real model; KAVRO_BENCH_SD_STEPS
// sets the step count, 8 by default), else the generated bench folder. Mixed precision is first
// checked in a process of its own, which records the decision beside each model; the processes
// measured then load straight into it. Before that process, the decision an earlier run recorded
// (precision.json in each *.mlmodelc of the folder) is removed, so that it always checks.
//
// KAVRO_BENCH_BASELINE names the same benchmark built from other code (the code before a change):
// its mixed-precision generation processes then alternate with this build's, on
// KAVRO_BENCH_BASELINE_FOLDER when given (a folder of its own keeps each build's recorded
// decisions apart) or on the same folder, and the per-step times are compared.
//
// Targets, on the generated folder: first / second generation <= 1.15 with the decision
// recorded; mixed per-step time <= 0.55x float32's; weights resident in mixed <= 0.6x float32's.

#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/StableDiffusionPipeline.h>

#include <runtime/PrecisionRecord.h>
#include <testsupport/ModelFolder.h>
#include <testsupport/SDBenchFolder.h>

#include "PipelineOverhead.h"

#include <ATen/Context.h>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

using namespace StableDiffusion;
using pipelinebench::median;
using pipelinebench::now;
using pipelinebench::statusField;

namespace {

bool smokeRun = false;
const char* childFlag = "--generation-process";

int stepCount() {
    if (std::getenv("KAVRO_BENCH_SD_FOLDER")) {
        const char* steps = std::getenv("KAVRO_BENCH_SD_STEPS");
        return steps && std::atoi(steps) > 0 ? std::atoi(steps) : 8;
    }
    return (smokeRun ? testsupport::sdBenchMiniature : testsupport::sdBenchRealistic).steps;
}

PipelineConfiguration request(int steps) {
    PipelineConfiguration c("a photo of a cat sitting on a red sofa");
    c.negativePrompt = "blurry";
    c.stepCount = steps;
    c.seed = 7;
    c.guidanceScale = 7.5f;
    c.schedulerType = StableDiffusionScheduler::dpmSolverMultistepScheduler;
    return c;
}

// ---------------------------------------------------------------------------------------------
// One process: load, two generations, figures written to a file as JSON.

int runGenerationProcess(const std::string& folder, const std::string& units, bool reduceMemory, int steps,
                         const std::string& out) {
    at::globalContext().setFlushDenormal(true);
    const std::size_t baseline = statusField("VmRSS:").value_or(0);
    MLModelConfiguration configuration{units == "cpuOnly" ? MLComputeUnits::cpuOnly : MLComputeUnits::all};
    const double loadStart = now();
    StableDiffusionPipeline pipeline(folder, {}, configuration, false, reduceMemory);
    pipeline.loadResources();
    const double loaded = now() - loadStart;
    const std::size_t afterLoad = statusField("VmRSS:").value_or(0);
    auto generation = [&](std::vector<double>& stepTimes) {
        double last = now();
        const double start = last;
        benchmark::DoNotOptimize(pipeline.generateImages(request(steps), [&](const PipelineProgress&) {
            const double t = now();
            stepTimes.push_back(t - last);
            last = t;
            return true;
        }));
        return now() - start;
    };
    std::vector<double> firstSteps, secondSteps;
    const double first = generation(firstSteps);
    const std::size_t between = statusField("VmRSS:").value_or(0);
    const double second = generation(secondSteps);
    const nlohmann::json result{
        {"load_s", loaded},
        {"first_s", first},
        {"second_s", second},
        {"first_step_s", firstSteps.empty() ? 0.0 : firstSteps.front()},
        {"step_s", median(secondSteps)},
        {"baseline_bytes", baseline},
        {"after_load_bytes", afterLoad},
        {"between_bytes", between},
        {"peak_bytes", statusField("VmHWM:").value_or(0)},
        {"mixed", pipeline.unet().models().front()->perform([](const MLModel& m) {
             return m.precision() == MLModelPrecision::bfloat16Mixed;
         })},
    };
    std::ofstream(out) << result.dump() << "\n";
    return 0;
}

// Runs one generation process and returns its figures.
std::optional<nlohmann::json> generationProcess(const std::string& folder, const char* units, bool reduceMemory = false,
                                                std::string program = "/proc/self/exe") {
    testsupport::TemporaryDirectory dir;
    const std::string out = (dir / "result.json").string();
    const std::string steps = std::to_string(stepCount());
    std::vector<std::string> args{program, childFlag, folder, units, reduceMemory ? "reduce" : "keep", steps, out};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    pid_t child = 0;
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    std::ifstream in(out);
    auto result = nlohmann::json::parse(in, nullptr, false);
    if (result.is_discarded()) return std::nullopt;
    return result;
}

// Removes the precision decisions recorded beside the folder's models.
void forgetRecordedPrecision(const std::string& folder) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().extension() == ".mlmodelc") {
            std::filesystem::remove(entry.path() / runtime::precisionRecordFile, ec);
        }
    }
}

struct Folder {
    testsupport::TemporaryDirectory dir;
    std::string path;
    Folder() {
        if (const char* given = std::getenv("KAVRO_BENCH_SD_FOLDER")) {
            path = given;
        } else {
            path = dir.path().string();
            testsupport::writeSDBenchFolder(dir.path(), smokeRun ? testsupport::sdBenchMiniature : testsupport::sdBenchRealistic);
        }
    }
};

void BM_GenerationPerProcess(benchmark::State& state) {
    static Folder folder;
    const bool native = cpuHasNativeBFloat16();
    // The mixed-precision check, once, in a process of its own; its figures show what a process
    // pays when the decision is not yet recorded.
    std::optional<nlohmann::json> checking;
    if (native) {
        forgetRecordedPrecision(folder.path);
        checking = generationProcess(folder.path, "all");
    }

    const char* baselineProgram = std::getenv("KAVRO_BENCH_BASELINE");
    const char* baselineFolder = std::getenv("KAVRO_BENCH_BASELINE_FOLDER");
    const std::string baselinePath = baselineFolder ? baselineFolder : folder.path;
    std::vector<nlohmann::json> fp32, mixed, reduced, baseline;
    for (auto _ : state) {
        if (auto r = generationProcess(folder.path, "cpuOnly")) fp32.push_back(*r);
        if (native) {
            if (auto r = generationProcess(folder.path, "all")) mixed.push_back(*r);
            if (baselineProgram) {
                if (auto r = generationProcess(baselinePath, "all", false, baselineProgram)) baseline.push_back(*r);
            }
            if (auto r = generationProcess(folder.path, "all", true)) reduced.push_back(*r);
        }
    }
    if (fp32.empty() || (native && (mixed.empty() || reduced.empty()))) {
        state.SkipWithError("a generation process failed");
        return;
    }
    const double mb = 1024.0 * 1024.0;
    auto figure = [](const std::vector<nlohmann::json>& runs, const char* key) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(r[key].get<double>());
        return median(v);
    };
    auto report = [&](const char* name, const std::vector<nlohmann::json>& runs) {
        const double first = figure(runs, "first_s"), second = figure(runs, "second_s");
        std::printf("  %-8s load %.2f s; first generation %.2f s (its first step %.2f s), second %.2f s, first / second "
                    "= %.3f; per step %.3f s; resident: %.0f MB after load, %.0f MB between generations (%.0f MB over "
                    "the process before loading), peak %.0f MB\n",
                    name, figure(runs, "load_s"), first, figure(runs, "first_step_s"), second, first / second,
                    figure(runs, "step_s"), figure(runs, "after_load_bytes") / mb, figure(runs, "between_bytes") / mb,
                    (figure(runs, "between_bytes") - figure(runs, "baseline_bytes")) / mb, figure(runs, "peak_bytes") / mb);
        state.counters[std::string(name) + "_first_over_second"] = first / second;
        state.counters[std::string(name) + "_step_s"] = figure(runs, "step_s");
        state.counters[std::string(name) + "_peak_MB"] = figure(runs, "peak_bytes") / mb;
    };
    std::printf("Generation, %d steps, one process per pair of generations:\n", stepCount());
    report("float32", fp32);
    if (!native) {
        std::printf("  this CPU has no native bfloat16; every compute unit runs float32\n");
        return;
    }
    report("mixed", mixed);
    report("reduced", reduced);
    if (checking) {
        std::printf("  mixed, decision not yet recorded: first generation %.2f s (its first step %.2f s), second %.2f s\n",
                    (*checking)["first_s"].get<double>(), (*checking)["first_step_s"].get<double>(),
                    (*checking)["second_s"].get<double>());
    }
    const double firstOverSecond = figure(mixed, "first_s") / figure(mixed, "second_s");
    const double stepRatio = figure(mixed, "step_s") / figure(fp32, "step_s");
    const double residentRatio = (figure(mixed, "between_bytes") - figure(mixed, "baseline_bytes")) /
                                 (figure(fp32, "between_bytes") - figure(fp32, "baseline_bytes"));
    if (!baseline.empty()) {
        report("baseline", baseline);
        const double overBaseline = figure(mixed, "step_s") / figure(baseline, "step_s");
        state.counters["mixed_step_over_baseline"] = overBaseline;
        std::printf("Generation: mixed per step, this build / baseline = %.3f\n", overBaseline);
    }
    state.counters["mixed_step_over_fp32"] = stepRatio;
    state.counters["mixed_resident_over_fp32"] = residentRatio;
    std::printf("Generation: mixed first / second = %.3f (target <= 1.15); mixed / float32 per step = %.3f (target <= "
                "0.55); resident between generations, mixed / float32 = %.3f (target <= 0.6)%s\n",
                firstOverSecond, stepRatio, residentRatio,
                mixed.front().value("mixed", false) ? "" : "; the UNet fell back to float32");
    std::fflush(stdout);
}
BENCHMARK(BM_GenerationPerProcess)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::strcmp(argv[1], childFlag) == 0) {
        return runGenerationProcess(argv[2], argv[3], std::strcmp(argv[4], "reduce") == 0, std::atoi(argv[5]), argv[6]);
    }
    smokeRun = pipelinebench::isSmokeRun(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

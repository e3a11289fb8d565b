#pragma once

// What the pipeline benchmarks share: a smoke-run switch, model inputs, the process's resident
// memory, and the same-run measurement of a generation against the bare model predictions it makes.

#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/MLShapedArray.h>
#include <StableDiffusion/StableDiffusionPipelineProtocol.h>

#include "testsupport/BenchPrograms.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pipelinebench {

// A minimum time below 0.1 s is CI's smoke run: benchmarks then build miniature models.
inline bool isSmokeRun(int argc, char** argv) {
    constexpr const char* flag = "--benchmark_min_time=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0 && std::atof(argv[i] + std::strlen(flag)) < 0.1) {
            return true;
        }
    }
    return false;
}

// Runs the benchmarks registered, refusing arguments the library does not know; a benchmark
// program's main ends with it.
inline int runBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// A field of /proc/self/status given in kB ("VmRSS:", "VmHWM:"), in bytes; none where the system
// does not report it.
inline std::optional<std::size_t> statusField(const char* name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name, 0) == 0) return std::stoull(line.substr(std::strlen(name))) * 1024;
    }
    return std::nullopt;
}

inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Values in -1...1 that are not all alike, so no model can take a shortcut.
inline StableDiffusion::MLShapedArray<float> ramp(StableDiffusion::Shape shape) {
    return StableDiffusion::MLShapedArray<float>::filled(std::move(shape), [](std::span<float> b) {
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i % 101) / 50.0f - 1.0f;
    });
}

// One generation in seconds; `steps` becomes the number of steps it reported.
inline double timedGeneration(const StableDiffusion::StableDiffusionPipelineProtocol& pipeline,
                              const StableDiffusion::PipelineConfiguration& configuration, int& steps) {
    steps = 0;
    const double start = now();
    benchmark::DoNotOptimize(pipeline.generateImages(configuration, [&](const StableDiffusion::PipelineProgress&) {
        ++steps;
        return true;
    }));
    return now() - start;
}

// Generations of `pipeline` alternated with `replay(steps)`, which runs the model predictions of
// that many steps straight on the models and returns seconds: the machine's noise falls on both
// alike. Reports the medians as the share of a generation spent outside the models.
template <typename Replay>
void reportOverhead(benchmark::State& state, const char* name,
                    const StableDiffusion::StableDiffusionPipelineProtocol& pipeline,
                    const StableDiffusion::PipelineConfiguration& configuration, Replay&& replay) {
    int steps = 0;
    timedGeneration(pipeline, configuration, steps);  // warm both paths before measuring
    replay(steps);
    std::vector<double> totals, models;
    for (auto _ : state) {
        totals.push_back(timedGeneration(pipeline, configuration, steps));
        models.push_back(replay(steps));
    }
    const double total = median(totals), inModels = median(models);
    const double outside = 100.0 * (total - inModels) / total;
    state.counters["steps"] = steps;
    state.counters["generation_s"] = total;
    state.counters["models_s"] = inModels;
    state.counters["outside_models_pct"] = outside;
    std::printf("%s pipeline overhead: %d steps, generation %.3f s, model predictions %.3f s, outside models %.2f%% "
                "(target <= 2%%)\n",
                name, steps, total, inModels, outside);
}

// Starts the kernel's count of this process's peak resident memory afresh.
inline void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One precision a benchmark runs a model in: its name in reports, its key in counters and how a
// model loads in it.
struct Precision {
    const char* name;
    const char* key;
    StableDiffusion::MLModelConfiguration configuration;
};

// Each precision this CPU runs, float32 first: float32 with the 8-bit switch off, float32 with its
// 8-bit layers (`cpuOnly` as the app runs it, where the CPU has byte products) and mixed precision
// (where it has native bfloat16). The 8-bit one is left out where `eightBit` is false.
inline std::vector<Precision> precisions(bool eightBit = true) {
    using StableDiffusion::MLComputeUnits;
    std::vector<Precision> all{{"float32", "fp32", {MLComputeUnits::cpuOnly, nullptr, false}}};
    if (eightBit && StableDiffusion::cpuRunsEightBitProducts()) {
        all.push_back({"8-bit", "eight_bit", {MLComputeUnits::cpuOnly, nullptr, true}});
    }
    if (StableDiffusion::cpuHasNativeBFloat16()) all.push_back({"mixed", "mixed", {MLComputeUnits::all}});
    return all;
}

// The precision's name as a loaded model ran it: mixed precision its check turned down says so.
inline std::string ranAs(const Precision& precision, const StableDiffusion::MLModel& model) {
    if (precision.configuration.computeUnits == StableDiffusion::MLComputeUnits::all &&
        model.precision() != StableDiffusion::MLModelPrecision::bfloat16Mixed) {
        return std::string(precision.name) + " (its check kept float32)";
    }
    return precision.name;
}

// The precision of that name, for a child process handed the name; none for another name.
inline std::optional<Precision> precisionNamed(std::string_view name) {
    for (auto& precision : precisions()) {
        if (name == precision.name) return precision;
    }
    return std::nullopt;
}

}  // namespace pipelinebench

// One scheduler step over a 16x128x128 latent, as a ratio to one a·x + y pass over arrays of the
// same size measured in the same run (the floor any step that reads its inputs must pay).
//
// Every step returns fresh arrays. Each case runs twice: with a warm heap, where memory freed by
// earlier steps is reused as in a running app, and with a cold heap, where every latent-sized
// buffer is a new mapping whose pages fault in on first touch. On virtual machines the faults
// can cost far more than the arithmetic, so the two figures are reported apart.

#include <StableDiffusion/DPMSolverMultistepScheduler.h>
#include <StableDiffusion/DiscreteFlowScheduler.h>
#include <StableDiffusion/LCMScheduler.h>
#include <StableDiffusion/PNDMScheduler.h>
#include <StableDiffusion/RandomGenerator.h>

#include "PipelineOverhead.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <utility>

namespace SchedulerBench {

using namespace StableDiffusion;

namespace {

const Shape latentShape{1, 16, 128, 128};

MLShapedArray<float> latent(float phase) {
    return MLShapedArray<float>::filled(latentShape, [phase](std::span<float> b) {
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::sin(0.001f * static_cast<float>(i) + phase);
    });
}

double seconds(const std::function<void()>& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

enum Heap { warmHeap = 0, coldHeap = 1 };

void useHeap(benchmark::State& state) {
    if (state.range(0) == warmHeap) {
        mallopt(M_MMAP_THRESHOLD, 256 << 20);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        mallopt(M_TOP_PAD, 64 << 20);
        state.SetLabel("warm heap");
    } else {
        mallopt(M_MMAP_THRESHOLD, 128 << 10);
        mallopt(M_TRIM_THRESHOLD, 128 << 10);
        mallopt(M_TOP_PAD, 0);
        state.SetLabel("cold heap");
    }
}

struct Arrays {
    MLShapedArray<float> x = latent(0.0f);
    MLShapedArray<float> y = latent(1.0f);
};

void axpyPass(Arrays& arrays) {
    const float* x = arrays.x.scalars().data();
    auto y = arrays.y.mutableScalars();
    const float a = 0.999f;
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = a * x[i] + y[i];
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
}

// Builds a scheduler, takes `warmUp` untimed steps so the measured ones run in their steady
// state (full multistep history, second order), then times `measured` steps, each followed by
// one a·x + y pass so that machine noise falls on both alike.
void measureSteps(benchmark::State& state, const std::function<std::unique_ptr<Scheduler>()>& make,
                  std::size_t warmUp, std::size_t measured) {
    useHeap(state);
    Arrays arrays;
    const auto output = latent(2.0f);
    double stepTime = 0, axpyTime = 0;
    std::size_t steps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto scheduler = make();
        const auto timesteps = scheduler->calculateTimesteps(std::nullopt);
        auto sample = latent(3.0f);
        std::size_t k = 0;
        for (; k < warmUp; ++k) {
            TorchRandomGenerator generator(7);
            sample = scheduler->step(output, timesteps[k], sample, &generator);
        }
        state.ResumeTiming();
        for (; k < warmUp + measured; ++k) {
            auto generator = std::make_unique<TorchRandomGenerator>(7);  // the pipelines' fresh generator
            stepTime += seconds([&] { sample = scheduler->step(output, timesteps[k], sample, generator.get()); });
            axpyTime += seconds([&] { axpyPass(arrays); });
            ++steps;
        }
    }
    state.counters["step_ms"] = 1e3 * stepTime / static_cast<double>(steps);
    state.counters["axpy_ms"] = 1e3 * axpyTime / static_cast<double>(steps);
    state.counters["ratio"] = stepTime / axpyTime;
}

void BM_PNDMStep(benchmark::State& state) {
    measureSteps(state, [] { return std::make_unique<PNDMScheduler>(50); }, 5, 8);
}

void BM_DPMSolverMultistepStep(benchmark::State& state) {
    measureSteps(state, [] { return std::make_unique<DPMSolverMultistepScheduler>(25); }, 2, 8);
}

void BM_DPMSolverMultistepKarrasStep(benchmark::State& state) {
    measureSteps(state, [] {
        return std::make_unique<DPMSolverMultistepScheduler>(25, 1000, BetaSchedule::scaledLinear,
                                                             TimeStepSpacing::karras);
    }, 2, 8);
}

void BM_LCMStep(benchmark::State& state) {
    measureSteps(state, [] { return std::make_unique<LCMScheduler>(std::nullopt, 8, 100); }, 1, 6);
}

// The same step on a one-entry schedule, which draws no noise: the scheduler's own arithmetic.
void BM_LCMStepWithoutNoiseDraw(benchmark::State& state) {
    measureSteps(state, [] { return std::make_unique<LCMScheduler>(std::nullopt, 1, 50); }, 0, 1);
}

void BM_DiscreteFlowStep(benchmark::State& state) {
    measureSteps(state, [] { return std::make_unique<DiscreteFlowScheduler>(28); }, 1, 8);
}

// The generator's share of an LCM step: one standard-normal latent, against the same pass.
void BM_TorchNormalLatentDraw(benchmark::State& state) {
    useHeap(state);
    Arrays arrays;
    double drawTime = 0, axpyTime = 0;
    for (auto _ : state) {
        TorchRandomGenerator generator(7);
        drawTime += seconds([&] { benchmark::DoNotOptimize(generator.normalShapedArray(latentShape)); });
        axpyTime += seconds([&] { axpyPass(arrays); });
    }
    state.counters["draw_ms"] = 1e3 * drawTime / static_cast<double>(state.iterations());
    state.counters["axpy_ms"] = 1e3 * axpyTime / static_cast<double>(state.iterations());
    state.counters["ratio"] = drawTime / axpyTime;
}

void registerBenchmarks() {
    const std::pair<const char*, void (*)(benchmark::State&)> benchmarks[] = {
        {"BM_PNDMStep", BM_PNDMStep},
        {"BM_DPMSolverMultistepStep", BM_DPMSolverMultistepStep},
        {"BM_DPMSolverMultistepKarrasStep", BM_DPMSolverMultistepKarrasStep},
        {"BM_LCMStep", BM_LCMStep},
        {"BM_LCMStepWithoutNoiseDraw", BM_LCMStepWithoutNoiseDraw},
        {"BM_DiscreteFlowStep", BM_DiscreteFlowStep},
        {"BM_TorchNormalLatentDraw", BM_TorchNormalLatentDraw},
    };
    for (const auto& [name, function] : benchmarks) {
        benchmark::RegisterBenchmark(name, function)->Arg(warmHeap)->Arg(coldHeap)->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    return pipelinebench::runBenchmarks(argc, argv);
}

}  // namespace SchedulerBench

KAVRO_BENCH_PROGRAM(SchedulerBench);

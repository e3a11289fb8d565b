// What fusing the sums after held products saves: a UNet's residual block and transformer
// residuals at SD 1.5's widest level (a 3 x 3 convolution of 320 channels at 64 x 64 plus the
// timestep embedding, one plus its input, a linear layer of 4096 rows plus its input), loaded
// with the sums fused and apart, called alternately in the same run in mixed precision. Reports
// the ratio of the medians (fused / apart). Skipped where the CPU has no native bfloat16.

#include <StableDiffusion/MLModel.h>

#include <runtime/HeldProducts.h>
#include <testsupport/ModelFolder.h>

#include "PipelineOverhead.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace ResidualSumBench {

using namespace StableDiffusion;
using pipelinebench::median;
using pipelinebench::now;

namespace {

bool smokeRun = false;

MLFeatureProvider normalInputs(const MLModelDescription& description) {
    std::mt19937 random(3);
    std::normal_distribution<float> normal;
    MLFeatureProvider features;
    for (const auto& input : description.inputs) {
        features.set(input.name, MLMultiArray(MLShapedArray<float>::filled(input.shape, [&](std::span<float> values) {
                         for (auto& v : values) v = normal(random);
                     })));
    }
    return features;
}

void BM_SumsAfterHeldProductsFusedAgainstApart(benchmark::State& state) {
    if (!cpuHasNativeBFloat16()) {
        state.SkipWithError("mixed precision needs native bfloat16");
        return;
    }
    const int channels = smokeRun ? 32 : 320, side = smokeRun ? 8 : 64;
    const auto c = std::to_string(channels);
    testsupport::TemporaryDirectory dir;
    const auto folder = testsupport::writeModelFolder(
        dir / "Sums.mlmodelc",
        {"def forward(self, x, t):\n"
         "    e = torch.linear(t, self.tw)\n"
         "    h = torch.conv2d(x, self.w1, self.b1, [1, 1], [1, 1]) + e.unsqueeze(2).unsqueeze(3)\n"
         "    h = torch.conv2d(h, self.w2, self.b2, [1, 1], [1, 1]) + h\n"
         "    r = h.flatten(2).transpose(1, 2).contiguous()\n"
         "    return torch.linear(r, self.l, self.lb) + r\n",
         {{"x", {2, channels, side, side}}, {"t", {2, 1280}}},
         {{"out", {2, side * side, channels}}},
         {{"tw", {channels, 1280}, 0, 0.03, 1},
          {"w1", {channels, channels, 3, 3}, 0, 0.02, 2},
          {"b1", {channels}, 0, 0.02, 3},
          {"w2", {channels, channels, 3, 3}, 0, 0.02, 4},
          {"b2", {channels}, 0, 0.02, 5},
          {"l", {channels, channels}, 0, 0.05, 6},
          {"lb", {channels}, 0, 0.05, 7}}});
    const MLModelConfiguration mixed{MLComputeUnits::all};
    runtime::setFusesResidualSums(false);
    auto apart = MLModel::load(folder, mixed);
    runtime::setFusesResidualSums(true);
    auto fused = MLModel::load(folder, mixed);
    const auto inputs = normalInputs(fused->modelDescription());
    for (const auto* model : {fused.get(), apart.get()}) {
        model->prediction(inputs);  // the precision check
        model->prediction(inputs);
    }
    std::vector<double> fusedTimes, apartTimes;
    for (auto _ : state) {
        for (const auto* model : {fused.get(), apart.get()}) {
            const double start = now();
            benchmark::DoNotOptimize(model->prediction(inputs));
            (model == fused.get() ? fusedTimes : apartTimes).push_back(now() - start);
        }
    }
    state.counters["fused_ms"] = median(fusedTimes) * 1e3;
    state.counters["apart_ms"] = median(apartTimes) * 1e3;
    state.counters["fused_over_apart"] = median(fusedTimes) / median(apartTimes);
}

void registerBenchmarks() {
    benchmark::RegisterBenchmark("BM_SumsAfterHeldProductsFusedAgainstApart", BM_SumsAfterHeldProductsFusedAgainstApart)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    smokeRun = pipelinebench::isSmokeRun(argc, argv);
    return pipelinebench::runBenchmarks(argc, argv);
}

}  // namespace ResidualSumBench

KAVRO_BENCH_PROGRAM(ResidualSumBench);

// What the cancel points cost: one UNet call with a cancel point after every convolution and
// matrix product, against the same call on the same module and weights without them, alternated
// in the same run, as the runtime runs it (inlined, traced convolutions rewritten, attention
// sliced, in mixed bfloat16 where the CPU has native bfloat16, inside a cancellation scope whose
// token is never cancelled). Reports the ratio of the medians (target < 1.01) and the points.
// `OneCancelPoint` times a point alone, for an estimate that a loaded machine's noise cannot hide.
//
// The UNet is KAVRO_BENCH_SD_FOLDER's (real size: an imported SD 1.5 or the folder
// WriteSD15SizeFolder writes); without it, the generated benchmark UNet, at miniature size in
// CI's smoke run.

#include <StableDiffusion/MLModel.h>

#include <runtime/AttentionSlicing.h>
#include <runtime/CancelPoints.h>
#include <runtime/GraphRewrites.h>
#include <runtime/LargeBufferAllocator.h>
#include <runtime/MixedPrecision.h>
#include <runtime/WeightPrecision.h>
#include <testsupport/ModelFolder.h>
#include <testsupport/SDBenchFolder.h>

#include "PipelineOverhead.h"

#include <benchmark/benchmark.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <torch/csrc/jit/api/function_impl.h>
#include <torch/csrc/jit/passes/autocast.h>
#include <torch/csrc/jit/passes/dead_code_elimination.h>
#include <torch/csrc/jit/passes/inliner.h>
#include <torch/csrc/jit/runtime/graph_executor.h>
#include <torch/script.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace CancelPointsBench {

using namespace StableDiffusion;
using pipelinebench::median;
using pipelinebench::now;

namespace {

bool smokeRun = false;

void BM_UnetCallWithCancelPoints(benchmark::State& state) {
    std::optional<testsupport::TemporaryDirectory> generated;
    std::filesystem::path unet;
    if (const char* folder = std::getenv("KAVRO_BENCH_SD_FOLDER")) {
        unet = std::filesystem::path(folder) / "Unet.mlmodelc";
    } else {
        generated.emplace();
        unet = testsupport::writeModelFolder(
            *generated / "Unet.mlmodelc",
            testsupport::sdBenchUnet(smokeRun ? testsupport::sdBenchMiniature : testsupport::sdBenchRealistic));
    }
    // As the runtime sets itself up.
    at::set_num_threads(runtimeThreadCount());
    runtime::useLargeBufferAllocator(true);
    torch::jit::setAutocastMode(false);

    const auto description = readModelDescription(unet / "model.json");
    auto module = torch::jit::load((unet / "model.pt").string(), torch::kCPU);
    module.eval();
    auto graph = module.get_method("forward").graph();
    torch::jit::Inline(*graph);
    runtime::rewriteTracedConvolutions(*graph);
    runtime::sliceAttention(graph);
    const bool mixed = precisionFor(MLComputeUnits::all, cpuHasNativeBFloat16()) == MLModelPrecision::bfloat16Mixed;
    runtime::holdWeights(module, *graph, mixed ? runtime::ProductWeights::bfloat16 : runtime::ProductWeights::float32);

    auto withPoints = graph->copy();
    const int points = runtime::insertCancelPoints(*withPoints);
    torch::jit::GraphFunction plain("plain", graph->copy(), nullptr);
    torch::jit::GraphFunction stoppable("stoppable", withPoints, nullptr);

    torch::manual_seed(1);
    std::vector<c10::IValue> inputs{module._ivalue()};
    for (const auto& input : description.inputs) {
        std::vector<std::int64_t> shape(input.shape.begin(), input.shape.end());
        inputs.emplace_back(input.name == "timestep" ? torch::full(shape, 500.0f) : torch::randn(shape));
    }

    const CancellationToken token;
    const MLCancellationScope scope(token);
    auto timed = [&](torch::jit::GraphFunction& function) {
        c10::InferenceMode inference;
        torch::jit::GraphOptimizerEnabledGuard asLoaded(false);
        std::optional<runtime::MixedPrecisionScope> reduced;
        if (mixed) reduced.emplace();
        torch::jit::Stack stack(inputs);
        const double start = now();
        function.run(stack);
        return now() - start;
    };
    // One call of each first: the first call of a graph builds its execution plan.
    timed(plain);
    timed(stoppable);
    std::vector<double> with, without;
    bool stoppableFirst = false;
    for (auto _ : state) {
        if (stoppableFirst) with.push_back(timed(stoppable));
        without.push_back(timed(plain));
        if (!stoppableFirst) with.push_back(timed(stoppable));
        stoppableFirst = !stoppableFirst;
        state.SetIterationTime(with.back() + without.back());
    }
    state.counters["with/without"] = median(with) / median(without);
    state.counters["s/call"] = median(without);
    state.counters["points"] = points;
    state.counters["bfloat16"] = mixed;
}

// One cancel point alone, in a graph of nothing else on a tiny tensor: its cost times the points
// of a call, against the call's time, is the overhead without the noise of a loaded machine.
void BM_OneCancelPoint(benchmark::State& state) {
    constexpr int points = 1000;
    auto graph = std::make_shared<torch::jit::Graph>();
    torch::jit::Value* value = graph->addInput("x");
    value->setType(c10::TensorType::get());
    for (int i = 0; i < points; ++i) value = graph->insert(c10::aten::matmul, {value, value});
    graph->registerOutput(value);
    runtime::insertCancelPoints(*graph);
    for (auto* node : graph->nodes()) {
        if (node->kind() == c10::aten::matmul) node->output()->replaceAllUsesWith(node->input(0));
    }
    torch::jit::EliminateDeadCode(graph);
    int left = 0;
    for (auto* node : graph->nodes()) left += node->kind() == c10::Symbol::fromQualString("sdruntime::cancel_point");
    torch::jit::GraphFunction function("points", graph, nullptr);
    const CancellationToken token;
    const MLCancellationScope scope(token);
    c10::InferenceMode inference;
    torch::jit::GraphOptimizerEnabledGuard asLoaded(false);
    const auto x = torch::ones({1});
    for (auto _ : state) {
        torch::jit::Stack stack{x};
        function.run(stack);
    }
    state.SetItemsProcessed(state.iterations() * points);
    state.counters["points"] = left;
}

void registerBenchmarks() {
    benchmark::RegisterBenchmark("BM_UnetCallWithCancelPoints", BM_UnetCallWithCancelPoints)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_OneCancelPoint", BM_OneCancelPoint);
}

}  // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    smokeRun = pipelinebench::isSmokeRun(argc, argv);
    return pipelinebench::runBenchmarks(argc, argv);
}

}  // namespace CancelPointsBench

KAVRO_BENCH_PROGRAM(CancelPointsBench);

// Predictions stopped mid-call by their thread's cancellation scope, the model unharmed, and the
// cancel points that make it possible changing no result.

#include "GraphRuns.h"

#include <StableDiffusion/MLModel.h>

#include <runtime/AttentionSlicing.h>
#include <runtime/CancelPoints.h>
#include <runtime/BFloat16Kernels.h>
#include <runtime/HeldProducts.h>
#include <testsupport/ModelFolder.h>

#include <torch/csrc/jit/passes/dead_code_elimination.h>
#include <torch/csrc/jit/passes/inliner.h>
#include <torch/script.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include <cstring>
#include <future>
#include <thread>

using namespace StableDiffusion;
using testsupport::ModelHook;
using testsupport::TemporaryDirectory;
using testsupport::TinyModel;

namespace {

// Two products with a hook between them, and one after.
const TinyModel hookedProducts{
    "def forward(self, x):\n"
    "    a = testsupport.reached(torch.matmul(x, self.w))\n"
    "    b = torch.matmul(a, self.w)\n"
    "    return testsupport.reached(b) + 1.0\n",
    {{"x", {8, 8}}},
    {{"y", {8, 8}}},
    {{"w", {8, 8}, 0, 0.5, 3}}};

MLFeatureProvider inputOf(const std::vector<float>& values, Shape shape) {
    return MLFeatureProvider({{"x", MLMultiArray(MLShapedArray<float>(values, std::move(shape)))}});
}

std::vector<float> ramp(std::size_t count) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = 0.01f * static_cast<float>(i % 97) - 0.3f;
    return values;
}

std::vector<float> outputOf(const MLFeatureProvider& result, const std::string& name) {
    return result.featureValue(name)->shapedArray<float>().scalarsCopy();
}

struct CancelledCall {
    std::exception_ptr failure;  // null: the call finished
    int reached = 0;             // how often the call reached the hook
};

// Runs `input` through `model` on another thread under `token`, which this thread cancels while
// the call waits at its first hook. A call reaching the hook more than `giveUpAfter` times fails
// there, so one that runs on ends rather than hangs.
CancelledCall cancelAtFirstHook(const MLModel& model, const MLFeatureProvider& input, const CancellationToken& token,
                                int giveUpAfter = std::numeric_limits<int>::max()) {
    std::promise<void> reachedFirst, cancelled;
    auto cancelledFuture = cancelled.get_future();
    ModelHook hook([&](int count) {
        if (count > giveUpAfter) throw std::runtime_error("the call ran on after the cancel");
        if (count != 1) return;
        reachedFirst.set_value();
        cancelledFuture.wait();
    });
    CancelledCall call;
    std::thread predicting([&] {
        const MLCancellationScope scope(token);
        try {
            model.prediction(input);
        } catch (...) {
            call.failure = std::current_exception();
        }
    });
    reachedFirst.get_future().wait();
    token.cancel();
    cancelled.set_value();
    predicting.join();
    call.reached = hook.reached();
    return call;
}

}  // namespace

// Cancelled from another thread while the call is between its two products: the call stops at
// the next product instead of finishing, a call made under the cancelled token does not start, and
// the model then gives exactly what a model never cancelled gives, in the same precision (also
// when the cancelled call was mixed precision's first, on trial, where the CPU runs it).
TEST(PredictionCancellation, ACallCancelledMidwayStopsThereAndTheModelRunsOnUnharmed) {
    TemporaryDirectory dir;
    const auto folder = testsupport::writeModelFolder(dir / "Hooked.mlmodelc", hookedProducts);
    const auto input = inputOf(ramp(64), {8, 8});
    std::vector<MLComputeUnits> units{MLComputeUnits::cpuOnly};
    if (cpuHasNativeBFloat16()) units.push_back(MLComputeUnits::all);
    for (const auto unit : units) {
        SCOPED_TRACE(static_cast<int>(unit));
        std::vector<float> expected;
        MLModelPrecision expectedPrecision;
        {
            auto untouched = MLModel::load(folder, MLModelConfiguration{unit});
            expected = outputOf(untouched->prediction(input), "y");
            expectedPrecision = untouched->precision();
        }

        auto model = MLModel::load(folder, MLModelConfiguration{unit});
        CancellationToken token;
        {
            const CancelledCall call = cancelAtFirstHook(*model, input, token);
            ASSERT_TRUE(call.failure) << "the cancelled call finished";
            try {
                std::rethrow_exception(call.failure);
            } catch (const MLModelError& error) {
                EXPECT_EQ(error.kind(), MLModelError::Kind::cancelled) << error.what();
                EXPECT_TRUE(isCancellation(error));
                EXPECT_NE(std::string(error.what()).find("Hooked.mlmodelc was cancelled"), std::string::npos) << error.what();
            }
            EXPECT_EQ(call.reached, 1) << "the call ran past the product after the cancel";

            // Under a token already cancelled, a call does not even start.
            ModelHook hook([](int) {});
            const MLCancellationScope scope(token);
            try {
                model->prediction(input);
                ADD_FAILURE() << "a call under a cancelled token ran";
            } catch (const MLModelError& error) {
                EXPECT_EQ(error.kind(), MLModelError::Kind::cancelled);
            }
            EXPECT_EQ(hook.reached(), 0);
        }

        // No scope on this thread any more: the next call runs whole.
        const auto after = outputOf(model->prediction(input), "y");
        ASSERT_EQ(after.size(), expected.size());
        EXPECT_EQ(std::memcmp(after.data(), expected.data(), after.size() * sizeof(float)), 0);
        EXPECT_EQ(model->precision(), expectedPrecision);

        // Scopes nest: leaving an inner one brings back the outer one's token.
        CancellationToken outer, inner;
        outer.cancel();
        const MLCancellationScope outerScope(outer);
        { const MLCancellationScope innerScope(inner); EXPECT_NO_THROW(model->prediction(input)); }
        EXPECT_THROW(model->prediction(input), MLModelError);
    }
}

// A program that loops over the cheapest operations, with no product anywhere, stops at the end of
// the iteration a cancel falls in: each loop below would otherwise run for hours (the hook gives
// up after a hundred iterations, so a loop that runs on fails rather than hangs).
TEST(PredictionCancellation, EveryLoopStopsAtTheIterationACancelFallsIn) {
    TemporaryDirectory dir;
    struct Case {
        const char* why;
        std::string source;
    };
    const Case cases[] = {
        {"a counted loop", "def forward(self, x):\n    for i in range(1000000000000):\n        x = testsupport.reached(x + 1.0)\n    return x\n"},
        {"a loop on a condition",
         "def forward(self, x):\n    i = 0\n    while i >= 0:\n        x = testsupport.reached(x - 1.0)\n        i += 1\n    return x\n"},
        {"a loop inside a loop of a method it calls, inside a branch",
         "def step(self, x):\n    for j in range(1000000):\n        x = testsupport.reached(x * 1.0)\n    return x\n"
         "def forward(self, x):\n    if bool(x.sum() < 1000.0):\n        for i in range(1000000):\n            x = self.step(x)\n    return x\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const auto folder = testsupport::writeModelFolder(dir / "Looping.mlmodelc", TinyModel{c.source, {{"x", {4}}}, {{"y", {4}}}, {}});
        auto model = MLModel::load(folder, MLModelConfiguration{MLComputeUnits::cpuOnly});
        CancellationToken token;
        const CancelledCall call = cancelAtFirstHook(*model, inputOf({1, 2, 3, 4}, {4}), token, 100);
        ASSERT_TRUE(call.failure) << "the cancelled call finished";
        try {
            std::rethrow_exception(call.failure);
        } catch (const MLModelError& error) {
            EXPECT_EQ(error.kind(), MLModelError::Kind::cancelled) << error.what();
        }
        EXPECT_EQ(call.reached, 1);
        std::filesystem::remove_all(folder);
    }
}

// A cancel point after every convolution and product, in loops too (sliced attention), kept by
// dead-code elimination; a model runs with them to the same bits as the program as stored.
TEST(PredictionCancellation, CancelPointsFollowEveryProductAndChangeNoResult) {
    TemporaryDirectory dir;
    const auto folder = testsupport::writeModelFolder(
        dir / "Mixed.mlmodelc",
        {"def forward(self, x):\n"
         "    c = torch._convolution(x, self.k, self.kb, [1, 1], [1, 1], [1, 1], False, [0, 0], 1, False, False, True, True)\n"
         "    c = torch.conv2d(torch.relu(c), self.k, None, [1, 1], [1, 1])\n"
         "    t = c.view(2, 4, 64).transpose(1, 2)\n"
         "    q = torch.linear(t, self.wq)\n"
         "    p = torch.softmax(torch.bmm(q, t.transpose(1, 2)) * 0.5, -1)\n"
         "    o = torch.bmm(p, t)\n"
         "    return torch.matmul(o, self.wo).transpose(1, 2).reshape(2, 4, 8, 8) + x\n",
         {{"x", {2, 4, 8, 8}}},
         {{"y", {2, 4, 8, 8}}},
         {{"k", {4, 4, 3, 3}, 0, 0.3, 1}, {"kb", {4}, 0, 0.1, 2}, {"wq", {4, 4}, 0, 0.5, 3}, {"wo", {4, 4}, 0, 0.5, 4}}});

    const auto values = ramp(2 * 4 * 8 * 8);
    auto program = torch::jit::load((folder / "model.pt").string());
    const auto stored = program.forward({torch::from_blob(const_cast<float*>(values.data()), {2, 4, 8, 8})}).toTensor().contiguous();
    const graphruns::PlainFloat32Products plain;
    auto model = MLModel::load(folder, MLModelConfiguration{MLComputeUnits::cpuOnly});
    // The attention on the library's products, as the program computes it; on the runtime's own
    // float32 blocks, where the CPU has them, within their bound.
    runtime::setUsesFloat32BlockAttention(false);
    const auto got = outputOf(model->prediction(inputOf(values, {2, 4, 8, 8})), "y");
    runtime::setUsesFloat32BlockAttention(true);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(stored.numel()));
    EXPECT_EQ(std::memcmp(got.data(), stored.data_ptr<float>(), got.size() * sizeof(float)), 0);
    const auto onBlocks = outputOf(model->prediction(inputOf(values, {2, 4, 8, 8})), "y");
    const at::Tensor blocksOut = at::from_blob(const_cast<float*>(onBlocks.data()), stored.sizes()).to(at::kDouble);
    EXPECT_LE((blocksOut - stored.to(at::kDouble)).norm().item<double>() / stored.to(at::kDouble).norm().item<double>(), 1e-6);

    auto graph = program.get_method("forward").graph()->copy();
    torch::jit::Inline(*graph);
    EXPECT_EQ(runtime::insertCancelPoints(*graph), 6);  // _convolution, conv2d, linear, bmm, bmm, matmul
    torch::jit::EliminateDeadCode(graph);
    EXPECT_EQ(runtime::removeCancelPoints(*graph), 6);

    // As a model runs it: the convolution and linear layer of module weights held for the kernels.
    auto held = program.get_method("forward").graph()->copy();
    torch::jit::Inline(*held);
    EXPECT_EQ(runtime::holdConvolutions(*held) + runtime::holdLinearLayers(*held), 2);
    EXPECT_EQ(runtime::insertCancelPoints(*held), 6);
}

// One attention of many rows is a single operation that took seconds at full size: it stops
// between its blocks of rows once cancelled, sliced or not, rather than at the product after it.
TEST(PredictionCancellation, AttentionStopsBetweenItsBlocksOfRows) {
    const auto attention = c10::Dispatcher::singleton()
                               .findSchemaOrThrow("sdruntime::attention_by_rows", "")
                               .typed<at::Tensor(const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                                 const c10::optional<at::Scalar>&, c10::optional<at::ScalarType>)>();
    const auto merged = c10::Dispatcher::singleton()
                            .findSchemaOrThrow("sdruntime::attention_heads_merged", "")
                            .typed<at::Tensor(const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                              const c10::optional<at::Scalar>&, c10::optional<at::ScalarType>,
                                              at::IntArrayRef, at::IntArrayRef)>();
    const auto split = c10::Dispatcher::singleton()
                           .findSchemaOrThrow("sdruntime::attention_split_heads", "")
                           .typed<at::Tensor(const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                             const c10::optional<at::Scalar>&, c10::optional<at::ScalarType>,
                                             at::IntArrayRef, at::IntArrayRef, at::IntArrayRef, at::IntArrayRef,
                                             at::IntArrayRef)>();
    const at::Tensor q = at::randn({2, 512, 64}), k = at::randn({2, 64, 512}), v = at::randn({2, 512, 64});
    struct Case {
        const char* name;
        std::function<at::Tensor()> run;
    };
    std::vector<Case> cases{
        {"by blocks", [&] { return attention.call(q, k, v, at::Scalar(0.125), c10::nullopt); }},
        {"in slices", [&] { return attention.call(q, k, v, at::Scalar(0.125), at::kFloat); }},
    };
    // In bfloat16 on the runtime's own products, whose threads read the caller's token, the heads
    // merged or not.
    if (runtime::hasBFloat16Kernels()) {
        const at::Tensor q16 = q.to(at::kBFloat16), k16 = k.to(at::kBFloat16), v16 = v.to(at::kBFloat16);
        cases.push_back({"on the runtime's products",
                         [=] { return attention.call(q16, k16, v16, at::Scalar(0.125), c10::nullopt); }});
        cases.push_back({"on the runtime's products, heads merged", [=] {
                             return merged.call(q16, k16, v16, at::Scalar(0.125), c10::nullopt, {1, 2, 512, 64},
                                                {1, 512, 128});
                         }});
        // Heads as views of (batch, rows, heads x channels) projections.
        auto heads = [](const at::Tensor& t) { return t.view({1, 512, 2, 64}).transpose(1, 2); };
        const at::Tensor qp = heads(at::randn({1, 512, 128}).to(at::kBFloat16)),
                         kp = heads(at::randn({1, 512, 128}).to(at::kBFloat16)),
                         vp = heads(at::randn({1, 512, 128}).to(at::kBFloat16));
        cases.push_back({"on the runtime's products, heads split by views", [=] {
                             return split.call(qp, kp, vp, at::Scalar(0.125), c10::nullopt, {2, 512, 64}, {2, 512, 64},
                                               {2, 512, 64}, {1, 2, 512, 64}, {1, 512, 128});
                         }});
    }
    // In float32 on the runtime's own blocks ("by blocks" above too), heads merged or split by views.
    if (runtime::usesFloat32BlockAttention()) {
        cases.push_back({"on float32 blocks, heads merged", [=] {
                             return merged.call(q, k, v, at::Scalar(0.125), c10::nullopt, {1, 2, 512, 64}, {1, 512, 128});
                         }});
        auto heads = [](const at::Tensor& t) { return t.view({1, 512, 2, 64}).transpose(1, 2); };
        const at::Tensor qp = heads(at::randn({1, 512, 128})), kp = heads(at::randn({1, 512, 128})),
                         vp = heads(at::randn({1, 512, 128}));
        cases.push_back({"on float32 blocks, heads split by views", [=] {
                             return split.call(qp, kp, vp, at::Scalar(0.125), c10::nullopt, {2, 512, 64}, {2, 512, 64},
                                               {2, 512, 64}, {1, 2, 512, 64}, {1, 512, 128});
                         }});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CancellationToken token;
        const MLCancellationScope scope(token);
        EXPECT_NO_THROW(c.run());
        EXPECT_FALSE(runtime::takeStopAtCancelPoint());
        token.cancel();
        EXPECT_THROW(c.run(), std::runtime_error);
        EXPECT_TRUE(runtime::takeStopAtCancelPoint());
    }
}

// A model's load under a cancelled token stops before its weights are read, and says so as a
// cancellation; the same model then loads whole.
TEST(PredictionCancellation, ALoadUnderACancelledTokenStopsAndSaysSo) {
    TemporaryDirectory dir;
    const auto folder = testsupport::writeModelFolder(dir / "Loaded.mlmodelc", hookedProducts);
    CancellationToken token;
    token.cancel();
    {
        const MLCancellationScope scope(token);
        try {
            MLModel::load(folder, MLModelConfiguration{MLComputeUnits::cpuOnly});
            ADD_FAILURE() << "loaded under a cancelled token";
        } catch (const MLModelError& error) {
            EXPECT_EQ(error.kind(), MLModelError::Kind::cancelled) << error.what();
        }
    }
    EXPECT_NO_THROW(MLModel::load(folder, MLModelConfiguration{MLComputeUnits::cpuOnly}));
}

// Attention rewritten at load into slices of query rows: which graphs are rewritten, which are
// left alone, and that the sliced graph computes what the whole one does.

#include <StableDiffusion/MLModel.h>

#include <runtime/AttentionSlicing.h>
#include <runtime/GatedActivation.h>
#include <runtime/GraphRewrites.h>
#include <runtime/MixedPrecision.h>
#include <runtime/NormalisedActivation.h>
#include <testsupport/ModelFolder.h>

#include "GraphRuns.h"

#include <ATen/ATen.h>
#include <ATen/record_function.h>
#include <torch/csrc/jit/ir/irparser.h>
#include <torch/csrc/jit/passes/inliner.h>
#include <torch/csrc/jit/runtime/interpreter.h>
#include <torch/script.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace StableDiffusion;

namespace {

// Sets the slice budget for one test.
class SliceBudget {
public:
    // The old budget is read in the initialiser, before the body replaces it. Restoring it in the
    // destructor covers a test that leaves early on a failed ASSERT.
    explicit SliceBudget(std::size_t bytes) : previous_(runtime::attentionSliceBudget()) {
        runtime::setAttentionSliceBudget(bytes);
    }
    ~SliceBudget() { runtime::setAttentionSliceBudget(previous_); }

private:
    std::size_t previous_;
};

// Counts, while alive, the sliced attentions run on this thread and the slices they run.
class SlicingCalls {
public:
    SlicingCalls() {
        // The counts belong to the thread, not to the object, so they restart here, before the
        // callback is registered, and nothing is added to old totals. Two objects alive at once on
        // a thread would share these counts, and the second would reset the first's.
        attentions_ = slices_ = 0;
        handle_ = at::addThreadLocalCallback(at::RecordFunctionCallback(&count).scopes({at::RecordScope::FUNCTION}));
    }
    ~SlicingCalls() { at::removeCallback(handle_); }
    SlicingCalls(const SlicingCalls&) = delete;
    SlicingCalls& operator=(const SlicingCalls&) = delete;

    int attentions() const { return attentions_; }
    int slices() const { return slices_; }

private:
    // Runs at the start of each recorded call and tells operators apart by name. Names are C
    // strings, so they are compared by content; a null context is returned because nothing is
    // carried over to the end of the call.
    static std::unique_ptr<at::ObserverContext> count(const at::RecordFunction& call) {
        if (std::strcmp(call.name(), "sdruntime::attention_row_slices") == 0 ||
            std::strcmp(call.name(), "sdruntime::attention_by_rows") == 0 ||
            std::strcmp(call.name(), "sdruntime::attention_heads_merged") == 0 ||
            std::strcmp(call.name(), "sdruntime::attention_split_heads") == 0) {
            ++attentions_;
        }
        if (std::strcmp(call.name(), "sdruntime::query_rows") == 0) ++slices_;
        return nullptr;
    }

    // Static because the callback is a plain function with no object to reach, and thread_local to
    // match the thread-local registration.
    static thread_local int attentions_;
    static thread_local int slices_;
    at::CallbackHandle handle_;
};
thread_local int SlicingCalls::attentions_ = 0;
thread_local int SlicingCalls::slices_ = 0;

using graphruns::parse;
using graphruns::relativeDifference;
using graphruns::run;

// Values in [-1, 1), fixed by shape and seed: the seed is set before each draw, so the order in
// which tests or calls run does not change them.
at::Tensor values(std::vector<std::int64_t> shape, int seed) {
    at::manual_seed(seed);
    return at::rand(shape) * 2 - 1;
}

// Graphs as tracing records them (constants inline, keys transposed in the graph).
const std::string header =
    "  %m1 : int = prim::Constant[value=-1]()\n"
    "  %m2 : int = prim::Constant[value=-2]()\n"
    "  %none : NoneType = prim::Constant()\n"
    "  %kt : Tensor = aten::transpose(%k, %m1, %m2)\n";

// One graph with the inputs it runs on, in the order of its parameters. A count of 0 marks a near
// miss, which the rewrite must leave untouched.
struct Form {
    const char* name;
    std::string ir;
    std::vector<at::Tensor> inputs;
    int rewritten;  // attentions the rewrite finds
};

// The numbers of query rows (12) and keys (10) and the widths of queries (8) and values (6) all
// differ, so mixing up two axes fails or changes the shape of the result.
std::vector<Form> forms() {
    const auto q = values({4, 12, 8}, 1), k = values({4, 10, 8}, 2), v = values({4, 10, 6}, 3);
    const auto q4 = values({2, 2, 12, 8}, 4), k4 = values({2, 2, 10, 8}, 5), v4 = values({2, 2, 10, 6}, 6);
    // In the forms to be rewritten the softmax runs over the last axis, the keys, so the
    // probabilities of one query row depend on no other row; that is what permits computing rows
    // in slices. The added and scaling tensors differ in how they meet the rows: [4, 12, 10] and
    // [12, 10] have rows of their own and must be cut along with the queries, while [4, 1, 10] and
    // the zero-dimensional divisor apply to every slice as they are.
    return {
        {"baddbmm with scale, then bmm (nothing added)",
         "graph(%q : Tensor, %k : Tensor, %v : Tensor, %added : Tensor):\n" + header +
             "  %beta : int = prim::Constant[value=0]()\n"
             "  %alpha : float = prim::Constant[value=0.35355]()\n"
             "  %s : Tensor = aten::baddbmm(%added, %q, %kt, %beta, %alpha)\n"
             "  %p : Tensor = aten::softmax(%s, %m1, %none)\n"
             "  %o : Tensor = aten::bmm(%p, %v)\n"
             "  return (%o)\n",
         // Traced attention passes an uninitialised tensor with beta 0: it must not show.
         {q, k, v, at::full({4, 12, 10}, std::numeric_limits<float>::quiet_NaN())},
         1},
        {"baddbmm adding a bias with its own rows, probabilities converted, then bmm",
         "graph(%q : Tensor, %k : Tensor, %v : Tensor, %added : Tensor):\n" + header +
             "  %one : int = prim::Constant[value=1]()\n"
             "  %alpha : float = prim::Constant[value=0.35355]()\n"
             "  %float : int = prim::Constant[value=6]()\n"
             "  %false : bool = prim::Constant[value=0]()\n"
             "  %s : Tensor = aten::baddbmm(%added, %q, %kt, %one, %alpha)\n"
             "  %p0 : Tensor = aten::softmax(%s, %m1, %none)\n"
             "  %p : Tensor = aten::to(%p0, %float, %false, %false, %none)\n"
             "  %o : Tensor = aten::bmm(%p, %v)\n"
             "  return (%o)\n",
         {q, k, v, values({4, 12, 10}, 7)},
         1},
        {"baddbmm adding a bias broadcast over rows",
         "graph(%q : Tensor, %k : Tensor, %v : Tensor, %added : Tensor):\n" + header +
             "  %one : int = prim::Constant[value=1]()\n"
             "  %alpha : float = prim::Constant[value=0.35355]()\n"
             "  %s : Tensor = aten::baddbmm(%added, %q, %kt, %one, %alpha)\n"
             "  %p : Tensor = aten::softmax(%s, %m1, %none)\n"
             "  %o : Tensor = aten::bmm(%p, %v)\n"
             "  return (%o)\n",
         {q, k, v, values({4, 1, 10}, 8)},
         1},
        {"matmul times a number, then matmul, heads in their own axis",
         "graph(%q : Tensor, %k : Tensor, %v : Tensor):\n" + header +
             "  %scale : float = prim::Constant[value=0.35355]()\n"
             "  %s0 : Tensor = aten::matmul(%q, %kt)\n"
             "  %s : Tensor = aten::mul(%s0, %scale)\n"
             "  %p : Tensor = aten::softmax(%s, %m1, %none)\n"
             "  %o : Tensor = aten::matmul(%p, %v)\n"
             "  return (%o)\n",
         {q4, k4, v4},
         1},
        {"bmm times a tensor with its own rows, then bmm",
         "graph(%q : Tensor, %k : Tensor, %v : Tensor, %scale : Tensor):\n" + header +
             "  %s0 : Tensor = aten::bmm(%q, %kt)\n"
             "  %s : Tensor = aten::mul(%s0, %scale)\n"
             "  %p : Tensor = aten::softmax(%s, %m1, %none)\n"
             "  %o : Tensor = aten::bmm(%p, %v)\n"
             "  return (%o)\n",
         {q, k, v, values({12, 10}, 9)},
         1},
        {"bmm divided by a one-element tensor, then matmul",
         "graph(%q : Tensor, %k : Tensor, %v : Tensor, %scale : Tensor):\n" + header +
             "  %s0 : Tensor = aten::bmm(%q, %kt)\n"
             "  %s : Tensor = aten::div(%s0, %scale)\n"
             "  %p : Tensor = aten::softmax(%s, %m1, %none)\n"
             "  %o : Tensor = aten::matmul(%p, %v)\n"
             "  return (%o)\n",
         {q, k, v, at::full({}, 2.83)},
         1},
        {"unscaled bmm, then bmm, twice in one graph",
         "graph(%q : Tensor, %k : Tensor, %v : Tensor):\n" + header +
             "  %s : Tensor = aten::bmm(%q, %kt)\n"
             "  %p : Tensor = aten::softmax(%s, %m1, %none)\n"
             "  %o : Tensor = aten::bmm(%p, %v)\n"
             "  %s2 : Tensor = aten::bmm(%q, %kt)\n"
             "  %p2 : Tensor = aten::softmax(%s2, %m1, %none)\n"
             "  %o2 : Tensor = aten::bmm(%p2, %v)\n"
             "  %r : Tensor = aten::mul(%o2, %o)\n"
             "  return (%r)\n",
         {q, k, v},
         2},
        // Near misses: a softmax over the query rows cannot be split by rows, and scores or
        // probabilities needed elsewhere must exist whole.
        {"softmax over the rows",
         "graph(%q : Tensor, %k : Tensor, %v : Tensor):\n" + header +
             "  %s : Tensor = aten::bmm(%q, %kt)\n"
             "  %one : int = prim::Constant[value=1]()\n"
             "  %p : Tensor = aten::softmax(%s, %one, %none)\n"
             "  %o : Tensor = aten::bmm(%p, %v)\n"
             "  return (%o)\n",
         {q, k, v},
         0},
        {"scores used again",
         "graph(%q : Tensor, %k : Tensor, %v : Tensor):\n" + header +
             "  %s : Tensor = aten::bmm(%q, %kt)\n"
             "  %p : Tensor = aten::softmax(%s, %m1, %none)\n"
             "  %o : Tensor = aten::bmm(%p, %v)\n"
             "  %x : Tensor = aten::sum(%s, %none)\n"
             "  %r : Tensor = aten::mul(%o, %x)\n"
             "  return (%r)\n",
         {q, k, v},
         0},
        {"probabilities returned",
         "graph(%q : Tensor, %k : Tensor, %v : Tensor):\n" + header +
             "  %scale : float = prim::Constant[value=0.35355]()\n"
             "  %s0 : Tensor = aten::bmm(%q, %kt)\n"
             "  %s : Tensor = aten::mul(%s0, %scale)\n"
             "  %p : Tensor = aten::softmax(%s, %m1, %none)\n"
             "  %o : Tensor = aten::bmm(%p, %v)\n"
             "  %r : (Tensor, Tensor) = prim::TupleConstruct(%o, %p)\n"
             "  return (%r)\n",
         {q, k, v},
         0},
    };
}

}  // namespace

TEST(AttentionSlicing, EachTracedFormIsRewrittenAndComputesTheSameAndNearMissesStayUnchanged) {
    for (const auto& form : forms()) {
        // The rewrite changes its graph in place, so the form is parsed twice and the first graph
        // stays as the reference.
        auto whole = parse(form.ir);
        auto sliced = parse(form.ir);
        const std::string before = sliced->toString();
        EXPECT_EQ(runtime::sliceAttention(sliced), form.rewritten) << form.name;
        if (form.rewritten == 0) {
            EXPECT_EQ(sliced->toString(), before) << form.name;
            continue;
        }
        // The reference runs once per form, directly in the interpreter. The stack goes in holding
        // the inputs and comes back holding the outputs, so back() is the graph's single result.
        const auto expected = [&] {
            auto out = torch::jit::Stack(form.inputs.begin(), form.inputs.end());
            torch::jit::Code code(whole, "whole");
            torch::jit::InterpreterState(code).run(out);
            return out.back().toTensor();
        }();
        // 12 query rows against 10 keys in 4 heads: budgets for all rows at once, 3 slices of 4,
        // 4 slices of 3 and 12 of 1.
        const std::int64_t rowBytes = 4 * 10 * 4;
        // On the runtime's float32 blocks (where the CPU has them) and on the library's products,
        // whose one slice is the whole product to the bit.
        for (const std::int64_t rowsPerSlice : {12, 4, 3, 1}) {
            for (const bool blocks : {true, false}) {
                // One row of scores takes 4 heads * 10 keys * 4 bytes = 160 bytes, so 4 rows per
                // slice give a budget of 640 and 12 / 4 = 3 slices.
                SliceBudget budget(static_cast<std::size_t>(rowsPerSlice * rowBytes));
                runtime::setUsesFloat32BlockAttention(blocks);
                const auto out = run(sliced, form.inputs);
                // Switched back before the checks, because a failed ASSERT leaves the test and
                // would carry the setting into later ones.
                runtime::setUsesFloat32BlockAttention(true);
                const std::string name = std::string(form.name) + (blocks ? ", on blocks" : ", on the library's products");
                ASSERT_EQ(out.sizes(), expected.sizes()) << name;
                EXPECT_LE(relativeDifference(out, expected), 1e-6) << name << ", " << rowsPerSlice << " rows per slice";
                // Bitwise equality is asked for one slice on the library's products, where the
                // same product is computed on the same operands; several slices, or the block
                // kernels, may round differently.
                if (rowsPerSlice == 12 && !blocks) {
                    EXPECT_TRUE(out.equal(expected)) << name << ": one slice is the whole product";
                }
            }
        }
    }
}

TEST(AttentionSlicing, SlicesAreSizedFromTheRowsAndTheirScores) {
    struct Case {
        std::int64_t rows, bytesPerRow;
        std::size_t budget;
        runtime::RowSlices expected;
        const char* why;
    };
    // The expected numbers follow from two divisions rounded up. With f rows fitting the budget,
    // at least 1, count is rows / f and step is rows / count. For {10, 100, 350} f is 3, so count
    // is 4 and step 10 / 4 = 3. For {4097, 1, 256} f is 256, count 17 and step 241, and 17 * 241
    // is exactly 4097. In the first row 64 MiB / 262144 bytes gives f = 256 and 16 slices.
    const Case cases[] = {
        {4096, 16 * 4096 * 4, std::size_t(64) << 20, {4096, 256, 16}, "SD 1.5 self-attention at 64 x 64, batch 2"},
        {4096, 16 * 77 * 4, std::size_t(64) << 20, {4096, 4096, 1}, "its cross-attention fits whole"},
        {1024, 16 * 1024 * 4, std::size_t(64) << 20, {1024, 1024, 1}, "32 x 32 self-attention fits whole"},
        {10, 100, 350, {10, 3, 4}, "uneven: the slices stay as even as the rows allow"},
        {4097, 1, 256, {4097, 241, 17}, "one row over a whole number of slices adds a slice, not a one-row tail"},
        {7, 100, 10, {7, 1, 7}, "a row over the budget still runs, one row at a time"},
        {1, 1 << 30, 1, {1, 1, 1}, "a single row is never split"},
    };
    for (const auto& c : cases) {
        const auto got = runtime::rowSlicesFor(c.rows, c.bytesPerRow, c.budget);
        EXPECT_EQ(got.rows, c.expected.rows) << c.why;
        EXPECT_EQ(got.step, c.expected.step) << c.why;
        EXPECT_EQ(got.count, c.expected.count) << c.why;
    }
}

TEST(AttentionSlicing, ALoadedModelRunsItsCalledAttentionInSlicesWithinTheBound) {
    // Attention in a method of its own, as traced modules call their submodules.
    testsupport::TemporaryDirectory dir;
    // The input [2, 64, 16] is projected and split into 2 heads of 8 channels, which share the
    // first axis with the batch: 2 * 2 = 4, giving queries, keys and values of [4, 64, 8]. The
    // result is folded back to [2, 64, 16] and added to x, so forward itself holds nothing but the
    // call and the sum.
    const auto folder = testsupport::writeModelFolder(
        dir / "Unet.mlmodelc",
        {"def attend(self, x):\n"
         "    q = torch.matmul(x, self.wq).view(2, 64, 2, 8).transpose(1, 2).reshape(4, 64, 8)\n"
         "    k = torch.matmul(x, self.wk).view(2, 64, 2, 8).transpose(1, 2).reshape(4, 64, 8)\n"
         "    v = torch.matmul(x, self.wv).view(2, 64, 2, 8).transpose(1, 2).reshape(4, 64, 8)\n"
         "    p = torch.softmax(torch.bmm(q, k.transpose(1, 2)) * 0.35355339, -1)\n"
         "    return torch.bmm(p, v).view(2, 2, 64, 8).transpose(1, 2).reshape(2, 64, 16)\n"
         "def forward(self, x):\n"
         "    return x + self.attend(x)\n",
         {{"x", {2, 64, 16}}},
         {{"out", {2, 64, 16}}},
         {{"wq", {16, 16}, 0, 0.5, 1}, {"wk", {16, 16}, 0, 0.5, 2}, {"wv", {16, 16}, 0, 0.5, 3}}});
    const auto x = values({2, 64, 16}, 10);
    at::Tensor expected;
    {
        // The reference is the module as saved, loaded by the library without MLModel, so the
        // load's rewrites cannot reach it.
        auto module = torch::jit::load((folder / "model.pt").string());
        expected = module.forward({x}).toTensor();
    }
    MLShapedArray<float> input(std::vector<float>(x.data_ptr<float>(), x.data_ptr<float>() + x.numel()), {2, 64, 16});
    MLFeatureProvider features({{"x", MLMultiArray(input)}});
    struct Case {
        MLComputeUnits units;
        double bound;
    };
    // Mixed precision where the CPU runs it natively; its first call also runs in 32-bit floats.
    std::vector<Case> cases{{MLComputeUnits::cpuOnly, 1e-5}};
    // bfloat16 keeps 8 significant bits, a relative rounding of about 0.004, so this case needs a
    // bound of its own rather than 1e-5.
    if (cpuHasNativeBFloat16()) cases.push_back({MLComputeUnits::all, bfloat16ErrorBound});
    for (const auto& c : cases) {
        // All rows at once, and blocks of a row or two.
        for (const auto& [budget, slices] : {std::pair{std::size_t(1) << 20, 1}, std::pair{std::size_t(4 * 64 * 4 * 5), 13}}) {
            // One row of float32 scores takes 4 * 64 keys * 4 bytes = 1024 bytes. The first budget
            // of 1 MiB therefore holds all 64 rows, and the second, five times 1024, holds 5, from
            // which 64 / 5 rounded up gives 13 slices. The slice count is used in the message
            // alone.
            SliceBudget limit(budget);
            auto model = MLModel::load(folder, MLModelConfiguration{c.units});
            // Created after the load, so that only attentions run by the prediction are counted.
            SlicingCalls calls;
            const auto out = model->prediction(features).featureValue("out")->shapedArray<float>();
            // from_blob only borrows the memory of out, and clone gives the tensor its own. The
            // const_cast is there because from_blob takes a non-const pointer; nothing here writes
            // through it.
            const auto got = at::from_blob(const_cast<float*>(out.scalars().data()), {2, 64, 16}).clone();
            const std::string name =
                std::string(nameOf(model->precision())) + ", in " + std::to_string(slices) + (slices == 1 ? " slice" : " slices");
            EXPECT_LE(relativeDifference(got, expected), c.bound) << name;
            // A lower bound, since one prediction may run the graph more than once. Without this
            // check a load that skipped the rewrite would still pass on its values.
            EXPECT_GE(calls.attentions(), 1) << name << ": the loaded model runs the sliced attention";
        }
    }
    // The attention is found once the call is inlined, as the load does.
    auto module = torch::jit::load((folder / "model.pt").string());
    auto graph = module.get_method("forward").graph();
    // Before inlining, forward holds a call node in place of the softmax and products, so the
    // pattern has nothing to match. Inline then copies the body of attend into the same graph,
    // which makes it match.
    EXPECT_EQ(runtime::sliceAttention(graph), 0);
    torch::jit::Inline(*graph);
    EXPECT_EQ(runtime::sliceAttention(graph), 1);
}

TEST(AttentionSlicing, HeadsMergedAfterTheAttentionAreWrittenInPlaceWithTheSameValues) {
    // The transformer's attention as the importer writes it: batch and heads in one axis, then
    // viewed as (batch, heads, rows, channels), heads and rows swapped, rows of heads x channels.
    const std::string tail =
        "  %scale : float = prim::Constant[value=0.35355]()\n"
        "  %s0 : Tensor = aten::matmul(%q, %kt)\n"
        "  %s : Tensor = aten::mul(%s0, %scale)\n"
        "  %p : Tensor = aten::softmax(%s, %m1, %none)\n"
        "  %o : Tensor = aten::matmul(%p, %v)\n"
        "  %two : int = prim::Constant[value=2]()\n"
        "  %one : int = prim::Constant[value=1]()\n"
        "  %heads : int = prim::Constant[value=3]()\n"
        "  %rows : int = prim::Constant[value=40]()\n"
        "  %width : int = prim::Constant[value=6]()\n"
        "  %merged : int = prim::Constant[value=18]()\n"
        "  %shape4 : int[] = prim::ListConstruct(%two, %heads, %rows, %width)\n"
        "  %shape3 : int[] = prim::ListConstruct(%two, %m1, %merged)\n"
        "  %o4 : Tensor = aten::view(%o, %shape4)\n"
        "  %t : Tensor = aten::transpose(%o4, %one, %two)\n"
        "  %r : Tensor = aten::reshape(%t, %shape3)\n";
    // With batch 2 and 3 heads the attention gives [6, 40, 6]; the view makes it [2, 3, 40, 6],
    // the transpose [2, 40, 3, 6] and the reshape [2, 40, 18].
    const std::string ir = "graph(%q : Tensor, %k : Tensor, %v : Tensor):\n" + header + tail + "  return (%r)\n";
    // The heads read again elsewhere: the attention's result must stay as it was.
    const std::string readAgain = "graph(%q : Tensor, %k : Tensor, %v : Tensor):\n" + header + tail +
                                  "  %again : Tensor = aten::add(%r, %o4, %one)\n  return (%again)\n";
    auto whole = parse(ir);
    auto merged = parse(ir);
    ASSERT_EQ(runtime::sliceAttention(merged), 1);
    EXPECT_EQ(runtime::mergeAttentionHeads(*merged), 1);
    auto other = parse(readAgain);
    ASSERT_EQ(runtime::sliceAttention(other), 1);
    // Merging would write the result straight into its final layout and %o4 would no longer exist
    // for the add, so the match is refused. This graph is rewritten but never run: [2, 40, 18] and
    // [2, 3, 40, 6] do not broadcast.
    EXPECT_EQ(runtime::mergeAttentionHeads(*other), 0);

    const std::vector<at::Tensor> inputs{values({6, 40, 8}, 21), values({6, 30, 8}, 22), values({6, 30, 6}, 23)};
    // Computed before the mixed-precision scope opens below, so the reference is in 32-bit floats
    // for both comparisons.
    const auto expected = run(whole, inputs);
    // In 32-bit floats the operations as written.
    EXPECT_LE(relativeDifference(run(merged, inputs), expected), 1e-6);
    if (!cpuHasNativeBFloat16()) return;
    runtime::MixedPrecisionScope mixed;
    // Sliced but not merged, so the heads are still moved by separate operations. The merge
    // changes where values are written and not how they are computed, so the two must be equal to
    // the bit, while the float reference is only met within the bfloat16 bound.
    auto unmerged = parse(ir);
    runtime::sliceAttention(unmerged);
    const auto got = run(merged, inputs);
    EXPECT_EQ(got.sizes(), expected.sizes());
    EXPECT_TRUE(got.equal(run(unmerged, inputs))) << "the merged heads are the attention's values, in their places";
    EXPECT_LE(relativeDifference(got, expected), bfloat16ErrorBound);
}

TEST(AttentionSlicing, HeadsSplitFromTheProjectionsByViewsAreReadWhereTheyLie) {
    // The importer's attention whole: each projection (batch, rows, heads x channels) viewed as
    // heads, heads and rows swapped and copied to (batch x heads, rows, channels), keys transposed.
    auto split = [](const std::string& name, const std::string& rows) {
        // Writes the five nodes that split one projection. For the queries, %xq of [2, 40, 24] is
        // viewed as [2, 40, 3, 8], swapped to [2, 3, 40, 8] and reshaped to [6, 40, 8]. After the
        // swap the memory no longer lies in that order, so the reshape has to copy; these copies
        // are what the rewrite can leave out.
        return "  %" + name + "s4 : int[] = prim::ListConstruct(%two, %" + rows + ", %heads, %width)\n"
               "  %" + name + "v : Tensor = aten::view(%x" + name + ", %" + name + "s4)\n"
               "  %" + name + "t : Tensor = aten::transpose(%" + name + "v, %one, %two)\n"
               "  %" + name + "s3 : int[] = prim::ListConstruct(%batchHeads, %" + rows + ", %width)\n"
               "  %" + name + " : Tensor = aten::reshape(%" + name + "t, %" + name + "s3)\n";
    };
    // WRITE is a placeholder, not graph syntax, and must be replaced before parsing. It stands
    // after the three copies and before the attention, so a write put there changes a projection
    // whose heads have already been copied.
    const std::string body =
        "  %m1 : int = prim::Constant[value=-1]()\n"
        "  %none : NoneType = prim::Constant()\n"
        "  %one : int = prim::Constant[value=1]()\n"
        "  %two : int = prim::Constant[value=2]()\n"
        "  %heads : int = prim::Constant[value=3]()\n"
        "  %batchHeads : int = prim::Constant[value=6]()\n"
        "  %rows : int = prim::Constant[value=40]()\n"
        "  %keys : int = prim::Constant[value=30]()\n"
        "  %width : int = prim::Constant[value=8]()\n"
        "  %merged : int = prim::Constant[value=24]()\n"
        "  %scale : float = prim::Constant[value=0.35355]()\n" +
        split("q", "rows") + split("k", "keys") + split("v", "keys") +
        "WRITE"
        "  %kt : Tensor = aten::transpose(%k, %one, %two)\n"
        "  %s0 : Tensor = aten::matmul(%q, %kt)\n"
        "  %s : Tensor = aten::mul(%s0, %scale)\n"
        "  %p : Tensor = aten::softmax(%s, %m1, %none)\n"
        "  %o : Tensor = aten::matmul(%p, %v)\n"
        "  %shape4 : int[] = prim::ListConstruct(%two, %heads, %rows, %width)\n"
        "  %shape3 : int[] = prim::ListConstruct(%two, %m1, %merged)\n"
        "  %o4 : Tensor = aten::view(%o, %shape4)\n"
        "  %t : Tensor = aten::transpose(%o4, %one, %two)\n"
        "  %r : Tensor = aten::reshape(%t, %shape3)\n";
    // Fills in the placeholder and the returned values. An empty write gives the plain graph; the
    // attention's result must come first in the list, because the runs below read the first
    // output.
    auto graphOf = [&](const std::string& write, const std::string& result) {
        std::string ir = "graph(%xq : Tensor, %xk : Tensor, %xv : Tensor):\n" + body + "  return (" + result + ")\n";
        ir.replace(ir.find("WRITE"), 5, write);
        return ir;
    };
    const auto count = [](const std::shared_ptr<torch::jit::Graph>& graph, const char* kind) {
        const auto symbol = c10::Symbol::fromQualString(kind);
        return std::count_if(graph->nodes().begin(), graph->nodes().end(),
                             [&](const torch::jit::Node* node) { return node->kind() == symbol; });
    };
    // split says whether the copies may go. Returned queries have to exist as a tensor of their
    // own. For the written keys, mul_ doubles %xk after %k was copied from it, so reading the
    // heads from %xk would give the attention doubled keys.
    struct Case {
        const char* name;
        std::string ir;
        bool split;
    };
    // Copied queries also read elsewhere, or keys written between their copy and the attention:
    // the copies stay.
    const std::vector<Case> cases{
        {"read by the attention alone", graphOf("", "%r"), true},
        {"queries also returned", graphOf("", "%r, %q"), false},
        {"keys written after their copy", graphOf("  %written : Tensor = aten::mul_(%xk, %two)\n", "%r"), false}};
    const std::vector<at::Tensor> inputs{values({2, 40, 24}, 31), values({2, 30, 24}, 32), values({2, 30, 24}, 33)};
    auto runAll = [&](const std::shared_ptr<torch::jit::Graph>& graph) {
        torch::jit::Code code(graph, "attention");
        std::vector<at::Tensor> copies;
        for (const auto& t : inputs) copies.push_back(t.clone());  // one case writes to an input
        torch::jit::Stack stack(copies.begin(), copies.end());
        torch::jit::InterpreterState(code).run(stack);
        return stack.front().toTensor();  // the attention's result, the graph's first output
    };
    for (const auto& c : cases) {
        auto whole = parse(c.ir);
        auto rewritten = parse(c.ir);
        ASSERT_EQ(runtime::sliceAttention(rewritten), 1) << c.name;
        ASSERT_EQ(runtime::mergeAttentionHeads(*rewritten), 1) << c.name;
        EXPECT_EQ(count(rewritten, "sdruntime::attention_split_heads"), c.split ? 1 : 0) << c.name;
        // The graph starts with four reshapes, one for each of queries, keys and values and one
        // that merges the result. Merging takes the last away, so 3 remain when the copies stay
        // and 0 when they go.
        EXPECT_EQ(count(rewritten, "aten::reshape"), c.split ? 0 : 3) << c.name << ": the copies left out";
        const auto expected = runAll(whole);
        EXPECT_LE(relativeDifference(runAll(rewritten), expected), 1e-6) << c.name << ", in 32-bit floats";
        if (!cpuHasNativeBFloat16()) continue;
        // Ends with the loop pass, so the next case computes its reference in 32-bit floats again.
        // The one above was computed before the scope for the same reason.
        runtime::MixedPrecisionScope mixed;
        auto sliced = parse(c.ir);
        runtime::sliceAttention(sliced);
        const auto got = runAll(rewritten);
        EXPECT_TRUE(got.equal(runAll(sliced))) << c.name << ": the same values as from the copies";
        EXPECT_LE(relativeDifference(got, expected), bfloat16ErrorBound) << c.name;
    }
}

TEST(AttentionSlicing, ScoresScaledByTheirProductAgreeWithAProductThenAMultiplication) {
    // At sizes the BLAS computes (not the small-product kernel) and with heads in their own axis,
    // queries and keys as the importer's attention and SD3's give them.
    const auto ir =
        "graph(%q : Tensor, %k : Tensor, %v : Tensor):\n" + header +
        "  %scale : float = prim::Constant[value=0.15811388300841897]()\n"
        "  %s0 : Tensor = aten::matmul(%q, %kt)\n"
        "  %s : Tensor = aten::mul(%s0, %scale)\n"
        "  %p : Tensor = aten::softmax(%s, %m1, %none)\n"
        "  %o : Tensor = aten::matmul(%p, %v)\n"
        "  return (%o)\n";
    auto whole = parse(ir);
    auto rewritten = parse(ir);
    ASSERT_EQ(runtime::sliceAttention(rewritten), 1);
    // The scores take 16 * 96 * 77 * 4 = 473088 bytes, far below 1 GiB, so the rows run as one
    // slice and slicing plays no part in any difference.
    SliceBudget oneSlice(std::size_t(1) << 30);
    const auto heads = values({2, 96, 8, 40}, 11).transpose(1, 2);  // [2, 8, 96, 40], not contiguous
    for (const auto& q : {values({16, 96, 40}, 12), heads}) {
        const auto k = q.dim() == 3 ? values({16, 77, 40}, 13) : values({2, 77, 8, 40}, 13).transpose(1, 2);
        const auto v = q.dim() == 3 ? values({16, 77, 40}, 14) : values({2, 77, 8, 40}, 14).transpose(1, 2);
        const auto expected = run(whole, {q, k, v});
        const auto got = run(rewritten, {q, k, v});
        ASSERT_EQ(got.sizes(), expected.sizes());
        // The same arithmetic up to the order of summation, which the BLAS picks by the threads it has.
        EXPECT_LE(relativeDifference(got, expected), 1e-6) << q.dim() << " axes";
    }
}

// A rewrite moves reads from its first matched node to its last: with a write to an operand in
// between (an in-place product here), the graph is left alone, since the result would change. A
// traced convolution whose lists have one element stays as traced unless its weight is known to be
// 1-D's (such lists stand for every axis of a 2-D one).
TEST(GraphRewrites, LeaveAMatchAloneWhenItCannotProveIt) {
    // The gate is read by gelu, the first matched node, and the product comes last. Fused, the
    // gate would be read at the product, after the write that doubles it.
    const std::string gated =
        "graph(%a : Tensor, %gate : Tensor):\n"
        "  %none : str = prim::Constant[value=\"none\"]()\n"
        "  %two : int = prim::Constant[value=2]()\n"
        "  %g : Tensor = aten::gelu(%gate, %none)\n"
        "WRITE"
        "  %y : Tensor = aten::mul(%a, %g)\n"
        "  return (%y)\n";
    const std::string normed =
        "graph(%x : Tensor, %w : Tensor, %b : Tensor):\n"
        "  %groups : int = prim::Constant[value=2]()\n"
        "  %eps : float = prim::Constant[value=1e-05]()\n"
        "  %off : bool = prim::Constant[value=0]()\n"
        "  %two : int = prim::Constant[value=2]()\n"
        "  %n : Tensor = aten::group_norm(%x, %groups, %w, %b, %eps, %off)\n"
        "WRITE"
        "  %y : Tensor = aten::silu(%n)\n"
        "  return (%y)\n";
    // Here the write goes to %v, which is read by the final matmul alone; a write to this operand
    // is expected to be refused as well.
    const std::string attention =
        "graph(%q : Tensor, %k : Tensor, %v : Tensor):\n" + header +
        "  %two : int = prim::Constant[value=2]()\n"
        "  %s : Tensor = aten::matmul(%q, %kt)\n"
        "  %p : Tensor = aten::softmax(%s, %m1, %none)\n"
        "WRITE"
        "  %o : Tensor = aten::matmul(%p, %v)\n"
        "  return (%o)\n";
    const auto with = [](std::string ir, const std::string& write) { return ir.replace(ir.find("WRITE"), 5, write); };
    struct Case {
        const char* why;
        std::string ir;
        std::function<int(std::shared_ptr<torch::jit::Graph>&)> rewrite;
        std::string write;
    };
    const std::vector<Case> cases{
        {"gated GELU", gated, [](auto& g) { return runtime::fuseGatedGelu(*g); }, "  %w : Tensor = aten::mul_(%gate, %two)\n"},
        {"group norm and SiLU", normed, [](auto& g) { return runtime::fuseGroupNormSiLU(*g); }, "  %w : Tensor = aten::mul_(%x, %two)\n"},
        {"attention by rows", attention, [](auto& g) { return runtime::sliceAttention(g); }, "  %w : Tensor = aten::mul_(%v, %two)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The control: the same graph without the write must match once. Otherwise a 0 below could
        // come from a pattern that never matches.
        auto clean = parse(with(c.ir, ""));
        EXPECT_EQ(c.rewrite(clean), 1);
        auto written = parse(with(c.ir, c.write));
        EXPECT_EQ(c.rewrite(written), 0);
    }

    // Builds a new graph on each call, since one gets a type and both are passed to a rewrite that
    // may change them.
    const auto traced = [] {
        return parse(std::string("graph(%x : Tensor, %w : Tensor, %b : Tensor):\n"
               "  %one : int = prim::Constant[value=1]()\n"
               "  %zero : int = prim::Constant[value=0]()\n"
               "  %false : bool = prim::Constant[value=0]()\n"
               "  %ones : int[] = prim::ListConstruct(%one)\n"
               "  %zeros : int[] = prim::ListConstruct(%zero)\n"
               "  %y : Tensor = aten::_convolution(%x, %w, %b, %ones, %zeros, %ones, %false, %zeros, %one, %false, %false, %false, %false)\n"
               "  return (%y)\n"));
    };
    auto unknown = traced();
    EXPECT_EQ(runtime::rewriteTracedConvolutions(*unknown), 0) << "a weight of unknown rank";
    auto oneD = traced();
    // The weight has 4 output channels, 3 input channels and a kernel of 5, and three axes mean a
    // 1-D convolution. The type has to be set before the rewrite looks at it; the parsed text says
    // no more than Tensor.
    oneD->inputs()[1]->setType(c10::TensorType::createContiguous(at::kFloat, at::kCPU, {4, 3, 5}));
    EXPECT_EQ(runtime::rewriteTracedConvolutions(*oneD), 1);
    const at::Tensor x = at::randn({1, 3, 8, 8}), w = at::randn({4, 3, 3, 3}), b = at::randn({4});
    // The weight here has four axes, so the lists' single elements apply to height and width
    // alike: stride 1, padding 0, dilation 1. These are also conv2d's defaults, hence exact
    // equality; the result is [1, 4, 6, 6].
    EXPECT_TRUE(run(unknown, {x, w, b}).equal(at::conv2d(x, w, b))) << "the 2-D convolution still runs as one";
}

// The runtime's own bfloat16 kernels (softmax, gated GELU, layer normalisation), the graph
// rewrites that use them, and attention by blocks of rows run on the whole thread pool.

#include <runtime/AttentionSlicing.h>
#include <runtime/GatedActivation.h>
#include <runtime/MixedPrecision.h>
#include <runtime/NormalisedActivation.h>
#include <runtime/BFloat16Kernels.h>
#include <runtime/BlockAttention.h>

#include <StableDiffusion/CancellationToken.h>

#include <StableDiffusion/MLModel.h>
#include <testsupport/ModelFolder.h>

#include "GraphRuns.h"

#include <ATen/ATen.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/Parallel.h>
#include <ATen/record_function.h>
#include <torch/csrc/jit/ir/irparser.h>
#include <torch/csrc/jit/ir/subgraph_matcher.h>
#include <torch/csrc/jit/runtime/interpreter.h>
#include <torch/script.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace StableDiffusion;

namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

// Each value within half a bfloat16 step of softmax(scale * x) computed in double precision (the
// value rounded once, with a little room for the single-precision arithmetic before rounding).
void expectRoundedOnce(const at::Tensor& got, const at::Tensor& input, double scale, const std::string& name) {
    const auto exact = at::softmax(input.to(at::kDouble) * scale, -1);
    const auto error = (got.to(at::kDouble) - exact).abs();
    const auto allowed = exact.abs() * (std::ldexp(1.0, -8) * 1.01) + 1e-38;
    const auto over = (error > allowed).sum().item<std::int64_t>();
    EXPECT_EQ(over, 0) << name << ": largest error " << error.max().item<double>();
}

}  // namespace

TEST(BFloat16Softmax, EachValueIsTheDoublePrecisionSoftmaxRoundedOnce) {
    if (!runtime::hasBFloat16Kernels()) GTEST_SKIP() << "this CPU lacks AVX-512 with bfloat16 conversions";
    // Row lengths around the 16-lane vectors and the attention's own (77 text tokens, 4,096
    // latent positions); scales of attention, of none, and a negative one.
    for (const std::int64_t count : {1, 7, 16, 33, 77, 4096}) {
        for (const double scale : {1.0, 0.158113883, -2.0}) {
            at::manual_seed(count);
            const std::string name = std::to_string(count) + " values, scale " + std::to_string(scale);
            // Three rows, a row apart by more than its length, as a block of a wider buffer is.
            const auto buffer = (at::randn({3, count + 5}) * 6).to(at::kBFloat16);
            const auto input = buffer.narrow(1, 0, count);
            auto out = at::empty({3, count}, input.options());
            std::vector<float> scratch(count);
            runtime::softmaxBFloat16Rows(input.data_ptr<c10::BFloat16>(), count + 5, out.data_ptr<c10::BFloat16>(), count,
                                         3, count, static_cast<float>(scale), scratch.data());
            expectRoundedOnce(out, input, scale, name);
            // In place, row by row, gives the same.
            auto inPlace = input.clone();
            runtime::softmaxBFloat16Rows(inPlace.data_ptr<c10::BFloat16>(), count, inPlace.data_ptr<c10::BFloat16>(), count,
                                         3, count, static_cast<float>(scale), scratch.data());
            EXPECT_TRUE(inPlace.equal(out)) << name << ", in place";
        }
    }
    // The tensor form over the last axis, in parallel over the rows.
    const auto scores = (at::randn({2, 8, 300, 77}) * 4).to(at::kBFloat16);
    expectRoundedOnce(runtime::softmaxBFloat16(scores), scores, 1.0, "[2, 8, 300, 77]");
}

TEST(BFloat16Softmax, MaskedAndNonFiniteRowsComeOutAsTheLibrarysSoftmaxGivesThem) {
    if (!runtime::hasBFloat16Kernels()) GTEST_SKIP() << "this CPU lacks AVX-512 with bfloat16 conversions";
    struct Case {
        const char* name;
        std::vector<float> row;
    };
    const std::vector<Case> cases{
        {"masked keys are exactly 0", {1, -infinity, 2, -infinity, 0.5, -infinity, -infinity, 3, 1, 1, 1, 1, 1, 1, 1, 1, -infinity, 2}},
        {"a value far below the largest underflows to 0", {0, -200, 0, 0}},
        {"every key masked", {-infinity, -infinity, -infinity}},
        {"an infinite score", {1, infinity, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {"a NaN score", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, notANumber, 1}},
    };
    for (const auto& c : cases) {
        const auto count = static_cast<std::int64_t>(c.row.size());
        const auto input = at::tensor(c.row).to(at::kBFloat16).view({1, count});
        const auto expected = at::softmax(input.to(at::kFloat), -1).to(at::kBFloat16);
        const auto got = runtime::softmaxBFloat16(input);
        EXPECT_TRUE(at::isnan(got).equal(at::isnan(expected))) << c.name << ": " << got << " against " << expected;
        if (!at::isnan(expected).any().item<bool>()) {
            EXPECT_TRUE(got.masked_select(expected == 0).eq(0).all().item<bool>()) << c.name;
            expectRoundedOnce(got, input, 1.0, c.name);
        }
    }
}

TEST(AttentionByRows, RunsOnEveryThreadOfThePoolAndAgreesWithTheWholeProduct) {
    // The blocks of rows are shared out by the tensor runtime's parallel loop, which runs on the
    // calling thread alone unless the runtime is built with OpenMP: count the threads the
    // products ran on.
    static std::mutex mutex;
    static std::set<std::thread::id> threads;
    threads.clear();
    auto handle = at::addGlobalCallback(at::RecordFunctionCallback([](const at::RecordFunction& call) -> std::unique_ptr<at::ObserverContext> {
        if (std::strcmp(call.name(), "aten::mm") == 0) {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        }
        return nullptr;
    }).scopes({at::RecordScope::FUNCTION}));

    const std::string ir =
        "graph(%q : Tensor, %k : Tensor, %v : Tensor):\n"
        "  %m1 : int = prim::Constant[value=-1]()\n"
        "  %m2 : int = prim::Constant[value=-2]()\n"
        "  %none : NoneType = prim::Constant()\n"
        "  %scale : float = prim::Constant[value=0.25]()\n"
        "  %kt : Tensor = aten::transpose(%k, %m1, %m2)\n"
        "  %s0 : Tensor = aten::bmm(%q, %kt)\n"
        "  %s : Tensor = aten::mul(%s0, %scale)\n"
        "  %p : Tensor = aten::softmax(%s, %m1, %none)\n"
        "  %o : Tensor = aten::bmm(%p, %v)\n"
        "  return (%o)\n";
    using graphruns::run;
    auto whole = graphruns::parse(ir);
    auto rewritten = graphruns::parse(ir);
    ASSERT_EQ(runtime::sliceAttention(rewritten), 1);

    at::manual_seed(3);
    const std::vector<at::Tensor> inputs{at::randn({4, 512, 16}), at::randn({4, 384, 16}), at::randn({4, 384, 24})};
    const auto expected = run(whole, inputs);
    const int previous = at::get_num_threads();
    at::set_num_threads(4);
    // The library's products, as a CPU without AVX2 runs float32 attention (the runtime's own
    // float32 blocks call none).
    runtime::setUsesFloat32BlockAttention(false);
    const auto sliced = run(rewritten, inputs);
    runtime::setUsesFloat32BlockAttention(true);
    std::size_t used = 0;
    {
        std::lock_guard lock(mutex);
        used = threads.size();
        threads.clear();
    }
    at::Tensor mixed;
    if (cpuHasNativeBFloat16()) {
        runtime::MixedPrecisionScope scope;
        mixed = run(rewritten, inputs);
    }
    at::set_num_threads(previous);
    at::removeCallback(handle);

    EXPECT_GT(used, 1u) << "the blocks ran on one thread";
    EXPECT_LE(graphruns::relativeDifference(sliced, expected), 1e-6);
    if (mixed.defined()) {
        EXPECT_EQ(mixed.scalar_type(), at::kBFloat16);
        EXPECT_LE(graphruns::relativeDifference(mixed, expected), bfloat16ErrorBound);
    }
}

TEST(BlockAttention, AgreesWithTheDoublePrecisionAttentionOfTheSameOperands) {
    if (!runtime::hasBFloat16Kernels()) GTEST_SKIP() << "this CPU lacks AVX-512 with bfloat16 dot products";
    struct Case {
        std::int64_t batch, heads, rows, d, keys, dv;
        double scale;
        bool keysTransposed;  // keys as the transpose of a (heads, keys, d) tensor, as traced
        bool rising = false;  // later keys ever larger: exponentials over a wide range
        bool split = false;   // every operand a view of a (batch, rows, heads x channels) projection
    };
    // Blocks of 32 rows and panels of 14 keys or channels, full and partial; odd channel and key
    // counts (77 text tokens); one key; one row; a negative scale. Value channels that fill their
    // last panel (28) leave no line for the weights' sums, which are then summed apart. Heads
    // split from projections by views, as a transformer's attention reads them. Keys over several
    // spans, the last one partial, with scores rising from span to span (each span's largest
    // larger than all before it) or falling under a negative scale; either way of taking keys.
    const std::vector<Case> cases{{1, 2, 70, 40, 77, 40, 0.158113883, true},   {1, 3, 33, 3, 1, 5, 1.0, false},
                                  {1, 1, 1, 160, 29, 160, -0.5, true},         {2, 1, 64, 80, 300, 24, 0.111803399, false},
                                  {1, 1, 96, 64, 1024, 64, 0.125, true},       {1, 2, 40, 16, 700, 16, 1.0, false, true},
                                  {1, 2, 45, 20, 33, 28, -0.2, true},          {2, 3, 70, 40, 77, 40, 0.158, true, false, true},
                                  {2, 5, 33, 10, 45, 10, 0.3, true, false, true},
                                  {1, 2, 50, 40, 1000, 40, 0.158, true, true}, {1, 1, 35, 40, 253, 28, -0.3, false, true, true},
                                  {1, 1, 40, 16, 2000, 16, 0.7, false, true}};
    const bool spans = runtime::spansBlockAttentionKeys();
    for (const bool spanned : {true, false})
    for (const auto& c : cases) {
        runtime::setSpansBlockAttentionKeys(spanned);
        const std::string name = std::string(spanned ? "spans, " : "all keys, ") + std::to_string(c.batch) + " x " + std::to_string(c.heads) + " heads, " +
                                 std::to_string(c.rows) + " rows, " + std::to_string(c.d) + " channels, " +
                                 std::to_string(c.keys) + " keys" + (c.split ? ", split by views" : "");
        at::manual_seed(c.keys);
        auto operand = [&](std::int64_t lines, std::int64_t channels, double scale) {
            if (!c.split) return (at::randn({c.batch, c.heads, lines, channels}) * scale).to(at::kBFloat16);
            return (at::randn({c.batch, lines, c.heads * channels}) * scale)
                .to(at::kBFloat16)
                .view({c.batch, lines, c.heads, channels})
                .transpose(1, 2);
        };
        auto q = operand(c.rows, c.d, 2);
        if (c.rising) q = q.abs();
        auto k = c.keysTransposed ? operand(c.keys, c.d, 2).transpose(2, 3)
                                  : (at::randn({c.batch, c.heads, c.d, c.keys}) * 2).to(at::kBFloat16);
        if (c.rising) k = (k.to(at::kFloat).abs() * at::linspace(0.1, 4, c.keys)).to(at::kBFloat16);
        const auto v = operand(c.keys, c.dv, 1);
        const auto got = runtime::blockAttentionBFloat16(q, k, v, static_cast<float>(c.scale), nullptr);
        ASSERT_TRUE(got.defined()) << name;
        ASSERT_EQ(got.sizes(), (std::vector<std::int64_t>{c.batch, c.heads, c.rows, c.dv})) << name;
        auto flat = [](const at::Tensor& t) { return t.to(at::kDouble).flatten(0, 1); };
        const auto p = at::softmax(at::bmm(flat(q), flat(k)) * c.scale, -1);
        const auto exact = at::bmm(p, flat(v)).view(got.sizes());
        // The probabilities and the result are each rounded to bfloat16 once.
        const auto error = (got.to(at::kDouble) - exact).abs();
        const auto allowed = exact.abs() * std::ldexp(1.0, -8) +
                             at::bmm(p, flat(v).abs()).view(got.sizes()) * std::ldexp(1.0, -8);
        EXPECT_EQ((error > allowed * 1.05 + 1e-30).sum().item<std::int64_t>(), 0)
            << name << ": largest error " << error.max().item<double>();
        // Heads merged as a transformer reads them next: the same values, in their places.
        const auto merged = runtime::blockAttentionBFloat16(q, k, v, static_cast<float>(c.scale), nullptr, true);
        const auto placed = got.transpose(1, 2).reshape({c.batch, c.rows, c.heads * c.dv});
        EXPECT_TRUE(merged.equal(placed)) << name << ", merged";
    }
    runtime::setSpansBlockAttentionKeys(spans);
}

TEST(BlockAttention, ARowWithANaNComesOutNaNAloneAndACancelStopsIt) {
    if (!runtime::hasBFloat16Kernels()) GTEST_SKIP() << "this CPU lacks AVX-512 with bfloat16 dot products";
    at::manual_seed(5);
    auto q = at::randn({1, 2, 40, 8}).to(at::kBFloat16);
    q[0][1][37][3] = notANumber;
    q[0][0][5][0] = infinity;
    // Keys in one span and over several.
    for (const std::int64_t keys : {50, 600}) {
        const auto k = at::randn({1, 2, 8, keys}).to(at::kBFloat16);
        const auto v = at::randn({1, 2, keys, 8}).to(at::kBFloat16);
        const auto got = runtime::blockAttentionBFloat16(q, k, v, 0.35f, nullptr).to(at::kFloat)[0];
        const auto nanRows = got.isnan().all(-1);
        const auto anyNaN = got.isnan().any(-1);
        EXPECT_TRUE(nanRows[1][37].item<bool>()) << keys;
        EXPECT_TRUE(nanRows[0][5].item<bool>()) << "an infinite score makes its row NaN, as the softmax gives it";
        EXPECT_EQ(anyNaN.sum().item<std::int64_t>(), 2) << "only the rows holding them";
    }
    const auto k = at::randn({1, 2, 8, 50}).to(at::kBFloat16);
    const auto v = at::randn({1, 2, 50, 8}).to(at::kBFloat16);

    CancellationToken token;
    token.cancel();
    EXPECT_FALSE(runtime::blockAttentionBFloat16(q, k, v, 0.35f, &token).defined());
}

TEST(GroupNormSiLU, InMixedPrecisionEachValueIsTheDoublePrecisionResultRoundedOnceWithOrWithoutTheSiLU) {
    if (!runtime::hasBFloat16Kernels()) GTEST_SKIP() << "this CPU lacks AVX-512 with bfloat16 conversions";
    const auto op = c10::Dispatcher::singleton()
                        .findSchemaOrThrow("sdruntime::group_norm_silu", "")
                        .typed<at::Tensor(const at::Tensor&, std::int64_t, const c10::optional<at::Tensor>&,
                                          const c10::optional<at::Tensor>&, double, bool)>();
    const auto alone = c10::Dispatcher::singleton()
                           .findSchemaOrThrow("sdruntime::group_norm_for_products", "")
                           .typed<at::Tensor(const at::Tensor&, std::int64_t, const c10::optional<at::Tensor>&,
                                             const c10::optional<at::Tensor>&, double)>();
    struct Case {
        std::vector<std::int64_t> shape;
        std::int64_t groups;
        at::ScalarType input;
        bool affine, productsOnly;
        double offset;  // added to every value: the variance must not cancel away
    };
    // Positions around the 16-lane vectors (35, 16, one), bfloat16 and 32-bit inputs, with and
    // without a weight and bias, a result for products (bfloat16) and for other readers (32-bit).
    const std::vector<Case> cases{{{2, 8, 5, 7}, 4, at::kBFloat16, true, true, 0},
                                  {{1, 6, 16}, 3, at::kFloat, true, false, 0},
                                  {{3, 4, 1, 1}, 2, at::kBFloat16, false, true, 0},
                                  {{1, 32, 24, 24}, 32, at::kFloat, true, true, 300}};
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.shape[1]) + " channels in " + std::to_string(c.groups) + " groups, " +
                                 c10::toString(c.input) + (c.productsOnly ? ", for products" : "");
        at::manual_seed(c.groups);
        const auto x = (at::randn(c.shape) * 3 + c.offset).to(c.input);
        const auto weight = c.affine ? c10::optional<at::Tensor>(at::randn({c.shape[1]})) : c10::nullopt;
        const auto bias = c.affine ? c10::optional<at::Tensor>(at::randn({c.shape[1]})) : c10::nullopt;
        at::Tensor got;
        {
            runtime::MixedPrecisionScope scope;
            got = op.call(x, c.groups, weight, bias, 1e-5, c.productsOnly);
        }
        EXPECT_EQ(got.scalar_type(), c.productsOnly ? at::kBFloat16 : at::kFloat) << name;
        const auto asDouble = [](const c10::optional<at::Tensor>& t) {
            return t ? c10::optional<at::Tensor>(t->to(at::kDouble)) : c10::nullopt;
        };
        const auto exact = at::silu(at::group_norm(x.to(at::kDouble), c.groups, asDouble(weight), asDouble(bias), 1e-5));
        const auto error = (got.to(at::kDouble) - exact).abs();
        const double step = c.productsOnly ? std::ldexp(1.0, -8) : 1e-5;
        // Beside the rounding, the mean held in 32 bits: a part in 2^24 of the offset, divided by
        // the spread (3) and times the weight.
        const auto allowed = exact.abs() * step + 1e-6 + c.offset * std::ldexp(1.0, -24) * 2;
        EXPECT_EQ((error > allowed).sum().item<std::int64_t>(), 0) << name << ": largest error " << error.max().item<double>();
        // The normalisation alone, for products.
        at::Tensor normalised;
        {
            runtime::MixedPrecisionScope scope;
            normalised = alone.call(x, c.groups, weight, bias, 1e-5);
        }
        EXPECT_EQ(normalised.scalar_type(), at::kBFloat16) << name;
        const auto exactAlone = at::group_norm(x.to(at::kDouble), c.groups, asDouble(weight), asDouble(bias), 1e-5);
        const auto errorAlone = (normalised.to(at::kDouble) - exactAlone).abs();
        const auto allowedAlone = exactAlone.abs() * std::ldexp(1.0, -8) + 1e-6 + c.offset * std::ldexp(1.0, -24) * 2;
        EXPECT_EQ((errorAlone > allowedAlone).sum().item<std::int64_t>(), 0)
            << name << ", alone: largest error " << errorAlone.max().item<double>();
    }
}

TEST(GatedGelu, EachValueIsTheDoublePrecisionProductRoundedOnce) {
    if (!runtime::hasBFloat16Kernels()) GTEST_SKIP() << "this CPU lacks AVX-512 with bfloat16 conversions";
    // Gates over the whole range GELU bends in and beyond it, where it is 0 or the gate itself.
    for (const std::int64_t count : {1, 15, 16, 40, 1280}) {
        at::manual_seed(count);
        const auto a = (at::randn({5, count}) * 2).to(at::kBFloat16);
        // Both halves of one product's result, as the feed-forward chunks it: rows 2 x count apart.
        const auto joined = at::cat({a, (at::randn({5, count}) * 4).to(at::kBFloat16)}, 1);
        const auto gate = joined.narrow(1, count, count);
        joined.narrow(1, count, 1).fill_(-12);  // far left: 0
        auto out = at::empty({5, count}, a.options());
        runtime::gatedGeluBFloat16Rows(a.data_ptr<c10::BFloat16>(), count, gate.data_ptr<c10::BFloat16>(), 2 * count,
                                       out.data_ptr<c10::BFloat16>(), count, 5, count);
        const auto g = gate.to(at::kDouble);
        // (erfc rather than 1 + erf, which cancels to 0 far left.)
        const auto exact = a.to(at::kDouble) * g * 0.5 * at::erfc(-g / std::sqrt(2.0));
        const auto error = (out.to(at::kDouble) - exact).abs();
        const auto allowed = exact.abs() * (std::ldexp(1.0, -8) * 1.01) + 1e-30;
        EXPECT_EQ((error > allowed).sum().item<std::int64_t>(), 0)
            << count << " values: largest error " << error.max().item<double>();
    }
}

TEST(GatedGelu, ExtremeValuesGiveTheDoublePrecisionProduct) {
    if (!runtime::hasBFloat16Kernels()) GTEST_SKIP() << "this CPU lacks AVX-512 with bfloat16 conversions";
    struct Row {
        const char* why;
        float a, gate;
    };
    const Row rows[] = {
        {"a * gate / 2 overflows, the gate's GELU is tiny: finite", 1e38f, -10.0f},
        {"a * gate / 2 overflows, the gate's GELU is 0: 0, not NaN", 1e20f, -1e20f},
        {"a large product that fits", 3e38f, 0.5f},
        // The bfloat16 conversion flushes results below float's normal range (1.18e-38) to 0:
        // an error of less than 1.2e-38 is kept rather than a slower rounding of every value.
        {"a result below the normal range", 1e-35f, -5.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        const auto a = at::full({1, 16}, row.a).to(at::kBFloat16);
        const auto gate = at::full({1, 16}, row.gate).to(at::kBFloat16);
        auto out = at::empty({1, 16}, a.options());
        runtime::gatedGeluBFloat16Rows(a.data_ptr<c10::BFloat16>(), 16, gate.data_ptr<c10::BFloat16>(), 16,
                                       out.data_ptr<c10::BFloat16>(), 16, 1, 16);
        const auto g = gate.to(at::kDouble);
        const double exact = (a.to(at::kDouble) * (g * 0.5 * at::erfc(-g / std::sqrt(2.0))))[0][0].item<double>();
        const double got = out.to(at::kDouble)[0][0].item<double>();
        ASSERT_TRUE(std::isfinite(got)) << got << " for " << exact;
        EXPECT_LE(std::abs(got - exact), std::abs(exact) * std::ldexp(1.0, -8) * 1.01 + std::ldexp(1.0, -126))
            << got << " for " << exact;
    }
}

TEST(GatedGelu, TheRewriteFusesAnExactGeluReadOnlyByAProduct) {
    struct Case {
        const char* name;
        std::string body;
        int fused;
    };
    const std::string head =
        "graph(%x : Tensor):\n"
        "  %two : int = prim::Constant[value=2]()\n"
        "  %m1 : int = prim::Constant[value=-1]()\n"
        "  %none : str = prim::Constant[value=\"none\"]()\n"
        "  %tanh : str = prim::Constant[value=\"tanh\"]()\n"
        "  %parts : Tensor[] = aten::chunk(%x, %two, %m1)\n"
        "  %a : Tensor, %gate : Tensor = prim::ListUnpack(%parts)\n";
    const std::vector<Case> cases{
        {"a * gelu(gate)", "  %g : Tensor = aten::gelu(%gate, %none)\n  %o : Tensor = aten::mul(%a, %g)\n  return (%o)\n", 1},
        {"gelu(gate) * a", "  %g : Tensor = aten::gelu(%gate, %none)\n  %o : Tensor = aten::mul(%g, %a)\n  return (%o)\n", 1},
        {"the tanh approximation stays",
         "  %g : Tensor = aten::gelu(%gate, %tanh)\n  %o : Tensor = aten::mul(%a, %g)\n  return (%o)\n", 0},
        {"a GELU read again stays",
         "  %g : Tensor = aten::gelu(%gate, %none)\n  %o : Tensor = aten::mul(%a, %g)\n"
         "  %r : Tensor = aten::mul(%o, %g)\n  return (%r)\n",
         0},
        {"times a number stays",
         "  %g : Tensor = aten::gelu(%gate, %none)\n  %k : float = prim::Constant[value=2.5]()\n"
         "  %o : Tensor = aten::mul(%g, %k)\n  return (%o)\n",
         0},
    };
    auto run = [](const std::shared_ptr<torch::jit::Graph>& graph, const at::Tensor& x) { return graphruns::run(graph, {x}); };
    at::manual_seed(4);
    const auto x = at::randn({2, 64, 2 * 40}) * 3;
    for (const auto& c : cases) {
        auto plain = graphruns::parse(head + c.body);
        auto fused = graphruns::parse(head + c.body);
        EXPECT_EQ(runtime::fuseGatedGelu(*fused), c.fused) << c.name;
        // In 32-bit floats the fused operation runs the same two operations.
        EXPECT_TRUE(run(fused, x).equal(run(plain, x))) << c.name;
        if (c.fused == 0 || !cpuHasNativeBFloat16()) continue;
        runtime::MixedPrecisionScope mixed;
        const auto low = x.to(at::kBFloat16);
        const auto got = run(fused, low);
        EXPECT_EQ(got.scalar_type(), at::kBFloat16) << c.name;
        EXPECT_LE(graphruns::relativeDifference(got, run(plain, x)), 1e-2) << c.name;
    }
}

TEST(LayerNormForProducts, EachValueIsTheDoublePrecisionNormalisationRoundedOnce) {
    if (!runtime::hasBFloat16Kernels()) GTEST_SKIP() << "this CPU lacks AVX-512 with bfloat16 conversions";
    struct Case {
        std::int64_t count;
        at::ScalarType input;
        bool affine;
    };
    // Row lengths around the 16-lane vectors and the UNets' widths, from 32-bit and bfloat16
    // inputs, with and without weight and bias.
    const std::vector<Case> cases{{1, at::kFloat, true},      {15, at::kFloat, true},  {16, at::kBFloat16, true},
                                  {320, at::kBFloat16, true}, {320, at::kFloat, false}, {1280, at::kBFloat16, false}};
    for (const auto& c : cases) {
        at::manual_seed(c.count);
        // An offset far from 0, as a residual stream carries it, and a spread.
        const auto x = (at::randn({6, c.count}) * 3 + 40).to(c.input);
        const auto w = at::rand({c.count}) + 0.5, b = at::randn({c.count});
        auto out = at::empty({6, c.count}, at::kBFloat16);
        runtime::layerNormRows(x.data_ptr(), c.input == at::kBFloat16, c.count, out.data_ptr<c10::BFloat16>(), c.count, 6,
                               c.count, c.affine ? w.data_ptr<float>() : nullptr, c.affine ? b.data_ptr<float>() : nullptr,
                               1e-5f);
        const auto xd = x.to(at::kDouble);
        const auto mean = xd.mean(-1, true);
        auto exact = (xd - mean) / ((xd - mean).pow(2).mean(-1, true) + 1e-5).sqrt();
        if (c.affine) exact = exact * w.to(at::kDouble) + b.to(at::kDouble);
        const auto error = (out.to(at::kDouble) - exact).abs();
        // Half a bfloat16 step, with room for the 32-bit arithmetic before rounding.
        const auto allowed = exact.abs() * (std::ldexp(1.0, -8) * 1.01) + 1e-5;
        EXPECT_EQ((error > allowed).sum().item<std::int64_t>(), 0)
            << c.count << " values from " << c10::toString(c.input) << ": largest error " << error.max().item<double>();
    }
}

TEST(LayerNormForProducts, RowsBeyondTheFloatRangeOfTheirSquaresAreNormalised) {
    if (!runtime::hasBFloat16Kernels()) GTEST_SKIP() << "this CPU lacks AVX-512 with bfloat16 conversions";
    struct Row {
        const char* why;
        double spread;  // of values uniform in [-spread, spread), as 32-bit floats
        std::int64_t count;
    };
    const Row rows[] = {
        {"an ordinary row", 4, 40},
        {"squares past the float range (values beyond 1.8e19)", 3e19, 40},
        {"a sum past the float range", 3e38, 16},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        at::manual_seed(row.count);
        const auto x = ((at::rand({1, row.count}, at::kDouble) * 2 - 1) * row.spread).to(at::kFloat);
        auto out = at::empty({1, row.count}, at::kBFloat16);
        runtime::layerNormRows(x.data_ptr(), false, row.count, out.data_ptr<c10::BFloat16>(), row.count, 1, row.count, nullptr,
                               nullptr, 1e-5f);
        const auto xd = x.to(at::kDouble);
        const auto mean = xd.mean(-1, true);
        const auto exact = (xd - mean) / ((xd - mean).pow(2).mean(-1, true) + 1e-5).sqrt();
        const auto error = (out.to(at::kDouble) - exact).abs();
        EXPECT_TRUE(out.to(at::kFloat).isfinite().all().item<bool>());
        EXPECT_EQ((error > exact.abs() * (std::ldexp(1.0, -8) * 1.01) + 1e-5).sum().item<std::int64_t>(), 0)
            << "largest error " << error.max().item<double>();
    }
}

namespace {

struct LoweringCase {
    const char* name;
    std::string ir;
    int lowered;
};

// A rewrite of normalisations that only products read, on each case's graph: how many it lowers;
// in 32-bit floats the library's results; in mixed precision, where one is lowered, the type the
// graph as written gives and values within 1e-2 of its and of the 32-bit ones.
void expectLoweredForProducts(int (*lower)(torch::jit::Graph&), const std::vector<LoweringCase>& cases,
                              const std::vector<at::Tensor>& inputs) {
    using graphruns::run;
    for (const auto& c : cases) {
        const auto plain = graphruns::parse(c.ir);
        const auto lowered = graphruns::parse(c.ir);
        EXPECT_EQ(lower(*lowered), c.lowered) << c.name;
        const auto expected = run(plain, inputs);
        EXPECT_TRUE(run(lowered, inputs).equal(expected)) << c.name;
        if (c.lowered == 0 || !cpuHasNativeBFloat16()) continue;
        at::Tensor got, reference;
        {
            runtime::MixedPrecisionScope mixed;
            got = run(lowered, inputs);
            reference = run(plain, inputs);
        }
        EXPECT_EQ(got.scalar_type(), reference.scalar_type()) << c.name;
        EXPECT_LE(graphruns::relativeDifference(got, reference), 1e-2) << c.name;
        EXPECT_LE(graphruns::relativeDifference(got, expected), 1e-2) << c.name;
    }
}

}  // namespace

TEST(LayerNormForProducts, ALayerNormReadOnlyByProductsIsWrittenForThemInMixedPrecision) {
    const std::string head =
        "graph(%x : Tensor, %w : Tensor, %b : Tensor, %p : Tensor):\n"
        "  %shape : int[] = prim::Constant[value=[32]]()\n"
        "  %eps : float = prim::Constant[value=1.0000000000000001e-05]()\n"
        "  %cudnn : bool = prim::Constant[value=1]()\n"
        "  %zero : int = prim::Constant[value=0]()\n"
        "  %one : int = prim::Constant[value=1]()\n"
        "  %none : NoneType = prim::Constant()\n"
        "  %n : Tensor = aten::layer_norm(%x, %shape, %w, %b, %eps, %cudnn)\n";
    const std::vector<LoweringCase> cases{
        {"read by two products and its size",
         head + "  %s : int = aten::size(%n, %zero)\n  %q : Tensor = aten::linear(%n, %p, %none)\n"
                "  %k : Tensor = aten::linear(%n, %p, %none)\n  %o : Tensor = aten::add(%q, %k, %s)\n  return (%o)\n",
         1},
        {"also added to",
         head + "  %q : Tensor = aten::linear(%n, %p, %none)\n  %o : Tensor = aten::add(%q, %n, %one)\n  return (%o)\n", 0},
        {"returned", head + "  return (%n)\n", 0},
    };
    at::manual_seed(6);
    expectLoweredForProducts(runtime::lowerLayerNormsForProducts, cases,
                             {at::randn({2, 64, 32}) * 2 + 5, at::rand({32}) + 0.5, at::randn({32}), at::randn({32, 32}) * 0.2});
}

TEST(GroupNormForProducts, AGroupNormReadOnlyByProductsIsWrittenForThemInMixedPrecision) {
    const std::string head =
        "graph(%x : Tensor, %w : Tensor, %b : Tensor, %c : Tensor):\n"
        "  %groups : int = prim::Constant[value=4]()\n"
        "  %eps : float = prim::Constant[value=1.0000000000000001e-05]()\n"
        "  %cudnn : bool = prim::Constant[value=1]()\n"
        "  %one : int = prim::Constant[value=1]()\n"
        "  %none : NoneType = prim::Constant()\n"
        "  %ones : int[] = prim::Constant[value=[1, 1]]()\n"
        "  %zeros : int[] = prim::Constant[value=[0, 0]]()\n"
        "  %n : Tensor = aten::group_norm(%x, %groups, %w, %b, %eps, %cudnn)\n";
    // SDXL's transformer input: pixels permuted into rows of tokens, copied whole, projected.
    const std::string tokens =
        "  %perm : int[] = prim::Constant[value=[0, 2, 3, 1]]()\n"
        "  %rows : int[] = prim::Constant[value=[2, 256, 16]]()\n"
        "  %square : int[] = prim::Constant[value=[16, 16]]()\n"
        "  %format : int = prim::Constant[value=0]()\n"
        "  %t : Tensor = aten::permute(%n, %perm)\n"
        "  %r : Tensor = aten::reshape(%t, %rows)\n"
        "  %cc : Tensor = aten::contiguous(%r, %format)\n"
        "  %m : Tensor = aten::reshape(%c, %square)\n"
        "  %o : Tensor = aten::linear(%cc, %m, %none)\n";
    // A transformer's projection in; the normalised tensor also added to; read as a product's
    // second operand; SDXL's tokens.
    const std::vector<LoweringCase> cases{
        {"read by a convolution", head + "  %o : Tensor = aten::conv2d(%n, %c, %none, %ones, %zeros, %ones, %one)\n  return (%o)\n",
         1},
        {"also added to",
         head + "  %p : Tensor = aten::conv2d(%n, %c, %none, %ones, %zeros, %ones, %one)\n"
                "  %o : Tensor = aten::add(%p, %n, %one)\n  return (%o)\n",
         0},
        {"a weight", head + "  %o : Tensor = aten::conv2d(%x, %n, %none, %ones, %zeros, %ones, %one)\n  return (%o)\n", 0},
        {"its pixels made tokens for a linear layer", head + tokens + "  return (%o)\n", 1},
        {"its pixels made tokens, also returned", head + tokens + "  return (%o, %t)\n", 0},
    };
    at::manual_seed(8);
    expectLoweredForProducts(runtime::lowerGroupNormsForProducts, cases,
                             {at::randn({2, 16, 16, 16}) * 2 + 5, at::rand({16}) + 0.5, at::randn({16}),
                              at::randn({16, 16, 1, 1}) * 0.2});
}

TEST(LayerNormForProducts, ALoadedFeedForwardRunsItsNormAndItsGateAsTheRuntimesOperations) {
    // The feed-forward as the importer writes it: a layer norm, one product, chunked,
    // a * gelu(gate), a product; both rewrites meet in one loaded model, and mixed precision's
    // first call checks them against 32-bit floats.
    testsupport::TemporaryDirectory dir;
    const auto folder = testsupport::writeModelFolder(
        dir / "Unet.mlmodelc",
        {"def forward(self, x):\n"
         "    n = torch.layer_norm(x, [32], self.g, self.b, 1e-05)\n"
         "    a, gate = torch.linear(n, self.w1).chunk(2, -1)\n"
         "    return x + torch.linear(a * torch.gelu(gate), self.w2)\n",
         {{"x", {2, 64, 32}}},
         {{"out", {2, 64, 32}}},
         {{"g", {32}, 0, 0.5, 3}, {"b", {32}, 0, 0.5, 4}, {"w1", {128, 32}, 0, 0.3, 1}, {"w2", {32, 64}, 0, 0.2, 2}}});
    at::manual_seed(5);
    const auto x = at::randn({2, 64, 32}) * 2 + 3;
    const graphruns::PlainFloat32Products plain;
    // The float32 model loads before the reference is computed: the runtime sizes the thread pool
    // at its first load in a process, and a product split over another number of threads sums in
    // another order (run alone, this test would compare across the two).
    auto fp32 = MLModel::load(folder, MLModelConfiguration{MLComputeUnits::cpuOnly});
    at::Tensor expected;
    {
        auto module = torch::jit::load((folder / "model.pt").string());
        expected = module.forward({x}).toTensor();
    }
    MLShapedArray<float> input(std::vector<float>(x.data_ptr<float>(), x.data_ptr<float>() + x.numel()), {2, 64, 32});
    const MLFeatureProvider features({{"x", MLMultiArray(input)}});
    static thread_local int fused = 0, normalised = 0;
    auto handle = at::addThreadLocalCallback(at::RecordFunctionCallback([](const at::RecordFunction& call) -> std::unique_ptr<at::ObserverContext> {
        // (Where its weight is held, the gate is finished in the product that makes it.)
        if (std::strcmp(call.name(), "sdruntime::gated_gelu") == 0 || std::strcmp(call.name(), "sdruntime::linear_held_gated_gelu") == 0) ++fused;
        if (std::strcmp(call.name(), "sdruntime::layer_norm_for_products") == 0) ++normalised;
        return nullptr;
    }).scopes({at::RecordScope::FUNCTION}));
    std::vector<std::pair<MLComputeUnits, double>> cases{{MLComputeUnits::cpuOnly, 0}};
    if (cpuHasNativeBFloat16()) cases.emplace_back(MLComputeUnits::all, bfloat16ErrorBound);
    for (const auto& [units, bound] : cases) {
        auto model = units == MLComputeUnits::cpuOnly ? std::move(fp32) : MLModel::load(folder, MLModelConfiguration{units});
        model->prediction(features);  // mixed precision's check, where it applies
        fused = normalised = 0;
        const auto out = model->prediction(features).featureValue("out")->shapedArray<float>();
        const auto got = at::from_blob(const_cast<float*>(out.scalars().data()), {2, 64, 32}).clone();
        const std::string name(nameOf(model->precision()));
        EXPECT_EQ(fused, 1) << name;
        EXPECT_EQ(normalised, 1) << name;
        if (bound == 0) {
            EXPECT_TRUE(got.equal(expected)) << name << ": in 32-bit floats the same operations as the program";
        } else {
            EXPECT_EQ(model->precision(), MLModelPrecision::bfloat16Mixed);
            EXPECT_LE(graphruns::relativeDifference(got, expected), bound) << name;
        }
    }
    at::removeCallback(handle);
}

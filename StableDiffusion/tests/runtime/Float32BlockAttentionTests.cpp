// Float32 attention on the runtime's own AVX2 blocks: its results against softmax(q k scale) v
// in double precision at the shapes the models run (cut small) and at odd ones, the same bits at
// any thread count, scores far beyond what e^x holds, its exponential against std::exp, and the
// library's path where the CPU (or the switch) says no.

#include <StableDiffusion/CancellationToken.h>
#include <runtime/AttentionSlicing.h>
#include <runtime/Float32AttentionKernels.h>
#include <runtime/Float32BlockAttention.h>

#include "GraphRuns.h"
#include "WideKernels.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/record_function.h>
#include <c10/core/InferenceMode.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace StableDiffusion;

namespace {

#define SKIP_WITHOUT_AVX2()                                                                              \
    if (!runtime::cpuHasAVX2AndFMA()) GTEST_SKIP() << "this CPU has no AVX2 and FMA: attention runs the library's path"

struct Operands {
    at::Tensor q, k, v;  // (B, H, R, D), (B, H, D, N), (B, H, N, Dv), as the attention reads them
};

// How the operands lie in memory.
enum class Layout {
    whole,       // each head contiguous
    splitHeads,  // heads as views of (batch, rows, heads x channels) projections, as the importer gives them
    byChannel,   // each head's queries and values stored channel by channel: a row's channels lie apart
};

Operands operands(std::int64_t batch, std::int64_t heads, std::int64_t rows, std::int64_t keys, std::int64_t d,
                  std::int64_t dv, Layout layout, double magnitude, int seed) {
    at::manual_seed(seed);
    if (layout == Layout::whole) {
        return {at::randn({batch, heads, rows, d}) * magnitude, at::randn({batch, heads, d, keys}),
                at::randn({batch, heads, keys, dv})};
    }
    if (layout == Layout::byChannel) {
        return {(at::randn({batch, heads, d, rows}) * magnitude).transpose(2, 3), at::randn({batch, heads, d, keys}),
                at::randn({batch, heads, dv, keys}).transpose(2, 3)};
    }
    return {(at::randn({batch, rows, heads, d}) * magnitude).transpose(1, 2),
            at::randn({batch, keys, heads, d}).transpose(1, 2).transpose(2, 3),
            at::randn({batch, keys, heads, dv}).transpose(1, 2)};
}

// softmax(scale q k) v in double precision, (B, H, R, Dv).
at::Tensor reference(const Operands& o, double scale) {
    const at::Tensor s = at::matmul(o.q.to(at::kDouble), o.k.to(at::kDouble)) * scale;
    return at::matmul(at::softmax(s, -1), o.v.to(at::kDouble));
}

// The largest difference from the reference, against the largest value it has.
double departure(const at::Tensor& got, const at::Tensor& expected) {
    return (got.to(at::kDouble) - expected).abs().max().item<double>() / expected.abs().max().item<double>();
}

at::Tensor merged(const at::Tensor& heads) {
    return heads.transpose(1, 2).reshape({heads.size(0), heads.size(2), heads.size(1) * heads.size(3)});
}

// The models' shapes, cut small, and odd ones.
struct Case {
    const char* name;
    std::int64_t batch, heads, rows, keys, d, dv;
    double scale;
    Layout layout;
};
const std::vector<Case>& attentionCases() {
    static const std::vector<Case> cases{
    {"SD 1.5 self-attention, heads of 40 (64\u00b2 cut small)", 2, 2, 300, 300, 40, 40, 1 / std::sqrt(40.0), Layout::splitHeads},
    {"cross-attention to 77 text keys", 2, 2, 130, 77, 40, 40, 1 / std::sqrt(40.0), Layout::splitHeads},
    {"heads of 80 (32\u00b2)", 1, 2, 70, 70, 80, 80, 1 / std::sqrt(80.0), Layout::splitHeads},
    {"heads of 160 (16\u00b2 and 8\u00b2)", 2, 1, 64, 64, 160, 160, 1 / std::sqrt(160.0), Layout::splitHeads},
    {"SD 2.x / SDXL heads of 64 against 77 keys", 1, 3, 100, 77, 64, 64, 0.125, Layout::splitHeads},
    {"the VAE's one head of 512, contiguous, keys in several steps", 1, 1, 100, 300, 512, 512, 1 / std::sqrt(512.0), Layout::whole},
    {"a head of 300 channels, values of 20", 1, 2, 15, 40, 300, 20, 0.05, Layout::splitHeads},
    {"one query row", 1, 2, 1, 33, 40, 40, 1 / std::sqrt(40.0), Layout::whole},
    {"1,000 keys: several steps of keys, the last shorter", 1, 1, 13, 1000, 40, 40, 1 / std::sqrt(40.0), Layout::whole},
    {"odd channels, values not whole vectors", 1, 2, 29, 45, 13, 20, 0.3, Layout::whole},
    {"a negative scale", 1, 1, 20, 50, 16, 16, -0.7, Layout::whole},
    {"queries and values stored channel by channel", 2, 2, 37, 29, 24, 20, 0.2, Layout::byChannel},
    {"scale 1", 1, 1, 20, 50, 16, 8, 1.0, Layout::splitHeads},
    };
    return cases;
}

TEST(Float32BlockAttention, AgreesWithTheAttentionInDoublePrecisionAtTheModelsShapesAndOddOnes) {
    SKIP_WITHOUT_AVX2();
    c10::InferenceMode inference;
    for (const auto& c : attentionCases()) {
        SCOPED_TRACE(c.name);
        const Operands o = operands(c.batch, c.heads, c.rows, c.keys, c.d, c.dv, c.layout, 1.0, 7);
        const at::Tensor expected = reference(o, c.scale);
        const at::Tensor got =
            runtime::blockAttentionFloat32(o.q, o.k, o.v, static_cast<float>(c.scale), nullptr, false);
        ASSERT_EQ(got.sizes(), expected.sizes());
        EXPECT_LE(departure(got, expected), 2e-6);
        // Heads merged as the transformer reads them next: the same values in their places.
        const at::Tensor heads = runtime::blockAttentionFloat32(o.q, o.k, o.v, static_cast<float>(c.scale), nullptr, true);
        EXPECT_TRUE(heads.equal(merged(got)));
    }
}

TEST(Float32BlockAttention, GivesTheSameBitsAtOneTwoAndThreeThreads) {
    SKIP_WITHOUT_AVX2();
    c10::InferenceMode inference;
    const int before = at::get_num_threads();
    // Blocks of rows that do not divide the rows, several steps of keys, and few enough tasks
    // that threads share them unevenly.
    const Operands o = operands(2, 3, 203, 517, 40, 40, Layout::splitHeads, 1.0, 3);
    std::vector<at::Tensor> results;
    for (const int threads : {1, 2, 3}) {
        at::set_num_threads(threads);
        results.push_back(runtime::blockAttentionFloat32(o.q, o.k, o.v, 0.158f, nullptr, true));
    }
    at::set_num_threads(before);
    for (std::size_t i = 1; i < results.size(); ++i) {
        ASSERT_EQ(results[i].sizes(), results[0].sizes());
        EXPECT_EQ(std::memcmp(results[i].data_ptr<float>(), results[0].data_ptr<float>(), results[0].numel() * sizeof(float)), 0)
            << "at " << i + 1 << " threads";
    }
}

TEST(Float32BlockAttention, ItsSixteenLaneKernelsGiveTheEightLaneKernelsBits) {
    if (!runtime::wideProductKernelsRun()) GTEST_SKIP() << widekernels::missing;
    c10::InferenceMode inference;
    widekernels::expectSameBytesWithheld([](widekernels::RowResults& results) {
        for (const auto& c : attentionCases()) {
            const Operands o = operands(c.batch, c.heads, c.rows, c.keys, c.d, c.dv, c.layout, 1.0, 7);
            results.emplace_back(c.name, runtime::blockAttentionFloat32(o.q, o.k, o.v, static_cast<float>(c.scale), nullptr, true));
        }
        // Scores past what e^x holds, where the exponential's clamps and the running largest
        // score decide the weights.
        const Operands far = operands(1, 2, 40, 150, 16, 16, Layout::whole, 750, 5);
        results.emplace_back("scores to about 3000", runtime::blockAttentionFloat32(far.q, far.k, far.v, 0.25f, nullptr, false));
    });

    // The exponential itself, value for value, past both ends and at NaN.
    std::vector<float> x;
    for (double t = -110.0; t <= 95.0; t += 0.000731) x.push_back(static_cast<float>(t));
    for (const float edge : {-std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(), -0.0f,
                             std::numeric_limits<float>::quiet_NaN(), -87.336544f, -87.33654f, 88.0f, 1e-30f})
        x.push_back(edge);
    std::vector<float> narrow(x.size()), wide(x.size());
    runtime::avx2::exponentials(x.data(), narrow.data(), static_cast<std::int64_t>(x.size()));
    runtime::avx512::exponentials(x.data(), wide.data(), static_cast<std::int64_t>(x.size()));
    EXPECT_EQ(std::memcmp(narrow.data(), wide.data(), x.size() * sizeof(float)), 0);
}

TEST(Float32BlockAttention, ScoresFarBeyondWhatTheExponentialHoldsGiveTheReferencesResult) {
    SKIP_WITHOUT_AVX2();
    c10::InferenceMode inference;
    // Queries scaled so that the scores reach about +-80 (e^80 is near float32's largest value)
    // and +-3000 (e^3000 is far past it): the largest score of each row is taken out first.
    // Scores here spread as a normal of deviation `largest` / 4 (16 channels, scale 1/4).
    for (const double largest : {80.0, 3000.0}) {
        SCOPED_TRACE(largest);
        const Operands o = operands(1, 2, 40, 150, 16, 16, Layout::whole, largest / 4, 5);
        const at::Tensor scores = at::matmul(o.q, o.k) * 0.25;
        ASSERT_GT(scores.abs().max().item<float>(), 0.7 * largest);
        const at::Tensor expected = reference(o, 0.25);
        const at::Tensor got = runtime::blockAttentionFloat32(o.q, o.k, o.v, 0.25f, nullptr, false);
        EXPECT_TRUE(got.isfinite().all().item<bool>());
        // A float32 score is only as exact as its size allows (3000 to within 2e-4), and the
        // weights follow: the bound grows with the scores past 80.
        EXPECT_LE(departure(got, expected), 2e-6 * std::max(1.0, largest / 80));
    }
}

// Rows share vectors (each row a lane): a NaN in one row's query must stay in that row, at
// either width; and a cancelled run returns nothing.
TEST(Float32BlockAttention, ARowWithANaNComesOutNaNAloneAndACancelStopsIt) {
    SKIP_WITHOUT_AVX2();
    c10::InferenceMode inference;
    const Operands o = operands(1, 2, 37, 50, 8, 8, Layout::whole, 1.0, 9);
    at::Tensor q = o.q.clone();
    q[0][1][21][3] = std::numeric_limits<float>::quiet_NaN();
    for (const bool narrow : {false, true}) {
        if (!narrow && !runtime::wideProductKernelsRun()) continue;
        std::optional<widekernels::Withheld> avx2Only;
        if (narrow) avx2Only.emplace();
        SCOPED_TRACE(narrow ? "8 lanes" : "16 lanes");
        const at::Tensor got = runtime::blockAttentionFloat32(q, o.k, o.v, 0.35f, nullptr, false)[0];
        EXPECT_TRUE(got.isnan().all(-1)[1][21].item<bool>());
        EXPECT_EQ(got.isnan().any(-1).sum().item<std::int64_t>(), 1) << "only the row holding it";
    }
    CancellationToken token;
    token.cancel();
    EXPECT_FALSE(runtime::blockAttentionFloat32(o.q, o.k, o.v, 0.35f, &token, false).defined());
}

TEST(Float32BlockAttention, ItsExponentialAgreesWithStdExpWithOneFormulaForEveryValue) {
    SKIP_WITHOUT_AVX2();
    std::vector<float> x;
    for (double t = -87.3; t <= 88.0; t += 0.000137) x.push_back(static_cast<float>(t));
    std::vector<float> y(x.size());
    runtime::avx2::exponentials(x.data(), y.data(), static_cast<std::int64_t>(x.size()));
    double worst = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double exact = std::exp(static_cast<double>(x[i]));
        worst = std::max(worst, std::abs(y[i] - exact) / exact);
    }
    EXPECT_LE(worst, 2 * std::numeric_limits<float>::epsilon()) << "largest relative error";

    // The last values of a call that are not a whole vector come from the same formula: each
    // value is the same bits wherever it stands.
    const std::vector<float> some{-3.3f, -0.001f, 0.0f, 1.7f, -40.25f, 12.5f, -0.5f, 7.0f, -86.0f, 0.3f, -1e-8f};
    for (std::size_t shift = 1; shift < 8; ++shift) {
        std::vector<float> moved(shift, 1.0f);
        moved.insert(moved.end(), some.begin(), some.end());
        std::vector<float> a(some.size()), b(moved.size());
        runtime::avx2::exponentials(some.data(), a.data(), static_cast<std::int64_t>(some.size()));
        runtime::avx2::exponentials(moved.data(), b.data(), static_cast<std::int64_t>(moved.size()));
        EXPECT_EQ(std::memcmp(a.data(), b.data() + shift, a.size() * sizeof(float)), 0) << "moved by " << shift;
    }

    // Past the ends: zero below (-infinity included), e^88 at most, NaN kept.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> edges{-87.5f, -104.0f, -inf, 88.5f, inf, nan};
    std::vector<float> e(edges.size());
    runtime::avx2::exponentials(edges.data(), e.data(), static_cast<std::int64_t>(edges.size()));
    EXPECT_EQ(e[0], 0.0f);
    EXPECT_EQ(e[1], 0.0f);
    EXPECT_EQ(e[2], 0.0f);
    EXPECT_TRUE(std::isfinite(e[3]) && std::isfinite(e[4]) && e[4] > 1e38f);
    EXPECT_TRUE(std::isnan(e[5]));
}

// Counts, while alive, the library's matrix products called on this thread.
class LibraryProducts {
public:
    LibraryProducts() {
        count_ = 0;
        handle_ = at::addThreadLocalCallback(at::RecordFunctionCallback(&seen).scopes({at::RecordScope::FUNCTION}));
    }
    ~LibraryProducts() { at::removeCallback(handle_); }
    LibraryProducts(const LibraryProducts&) = delete;
    LibraryProducts& operator=(const LibraryProducts&) = delete;
    int count() const { return count_; }

private:
    static std::unique_ptr<at::ObserverContext> seen(const at::RecordFunction& call) {
        for (const char* name : {"aten::mm", "aten::addmm", "aten::bmm", "aten::baddbmm", "aten::matmul"}) {
            if (std::strcmp(call.name(), name) == 0) ++count_;
        }
        return nullptr;
    }
    static thread_local int count_;
    at::CallbackHandle handle_;
};
thread_local int LibraryProducts::count_ = 0;

// Sets the switch for one case, then back to its default.
class Float32Blocks {
public:
    explicit Float32Blocks(bool on) { runtime::setUsesFloat32BlockAttention(on); }
    ~Float32Blocks() { runtime::setUsesFloat32BlockAttention(true); }
    Float32Blocks(const Float32Blocks&) = delete;
    Float32Blocks& operator=(const Float32Blocks&) = delete;
};

TEST(Float32BlockAttention, WithoutAVX2TheGraphsAttentionRunsTheLibrarysProducts) {
    c10::InferenceMode inference;
    const std::string ir =
        "graph(%q : Tensor, %k : Tensor, %v : Tensor):\n"
        "  %m1 : int = prim::Constant[value=-1]()\n"
        "  %m2 : int = prim::Constant[value=-2]()\n"
        "  %none : NoneType = prim::Constant()\n"
        "  %kt : Tensor = aten::transpose(%k, %m1, %m2)\n"
        "  %scale : float = prim::Constant[value=0.15811388300841897]()\n"
        "  %s0 : Tensor = aten::matmul(%q, %kt)\n"
        "  %s : Tensor = aten::mul(%s0, %scale)\n"
        "  %p : Tensor = aten::softmax(%s, %m1, %none)\n"
        "  %o : Tensor = aten::matmul(%p, %v)\n"
        "  return (%o)\n";
    auto whole = graphruns::parse(ir);
    auto sliced = graphruns::parse(ir);
    ASSERT_EQ(runtime::sliceAttention(sliced), 1);
    // One thread, so that the library's products run on this one, where the count sees them.
    const int before = at::get_num_threads();
    at::set_num_threads(1);
    at::manual_seed(2);
    const std::vector<at::Tensor> inputs{at::randn({4, 96, 40}), at::randn({4, 77, 40}), at::randn({4, 77, 40})};
    const at::Tensor expected = graphruns::run(whole, inputs);
    struct Case {
        const char* name;
        bool blocks;
    };
    for (const Case& c : {Case{"a CPU without AVX2 (the switch off)", false}, Case{"this CPU's own blocks", true}}) {
        SCOPED_TRACE(c.name);
        if (c.blocks && !runtime::cpuHasAVX2AndFMA()) continue;  // that path is the one above
        const Float32Blocks blocks(c.blocks);
        LibraryProducts products;
        const at::Tensor got = graphruns::run(sliced, inputs);
        EXPECT_LE(graphruns::relativeDifference(got, expected), 1e-6);
        if (c.blocks) EXPECT_EQ(products.count(), 0);
        else EXPECT_GE(products.count(), 2);
    }
    at::set_num_threads(before);
}

}  // namespace

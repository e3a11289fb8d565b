// Group normalisation followed by SiLU in 32-bit floats on the runtime's AVX2 kernel: each value
// against the double-precision result, at positions around the 8-lane vectors, with and without a
// weight and bias, and with a large common offset; the same bits at one, two and three threads;
// the library's group norm where the packed kernels do not run.

#include <runtime/CpuClass.h>
#include <runtime/PackedProducts.h>
#include <testsupport/ThreadCounts.h>

#include <ATen/ATen.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <c10/core/InferenceMode.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace StableDiffusion;

namespace {

using GroupNormSiLUOp =
    at::Tensor(const at::Tensor&, std::int64_t, const c10::optional<at::Tensor>&, const c10::optional<at::Tensor>&, double, bool);

c10::TypedOperatorHandle<GroupNormSiLUOp> withSiLU() {
    return c10::Dispatcher::singleton().findSchemaOrThrow("sdruntime::group_norm_silu", "").typed<GroupNormSiLUOp>();
}

c10::optional<at::Tensor> asDouble(const c10::optional<at::Tensor>& t) {
    return t ? c10::optional<at::Tensor>(t->to(at::kDouble)) : c10::nullopt;
}

class WithheldKernels {
public:
    WithheldKernels() : scope(runtime::CpuClass::baseline) {}
    runtime::CpuClassScope scope;
};

}  // namespace

TEST(Float32GroupNorm, EachValueIsWithinAFewUnitsOfTheDoublePrecisionResult) {
    if (!runtime::packedProductKernelsRun()) GTEST_SKIP() << "this CPU lacks AVX2, FMA or F16C: the library's group norm runs";
    c10::InferenceMode inference;
    struct Case {
        std::vector<std::int64_t> shape;
        std::int64_t groups;
        bool affine;
        double offset;  // added to every value: the variance must not cancel away
    };
    // Positions of 35 (a partial last vector), 16 (whole ones), one and seven (a partial vector
    // alone); channels spread over several groups; a UNet-like 30 channels a group.
    const std::vector<Case> cases{{{2, 8, 5, 7}, 4, true, 0},
                                  {{1, 6, 16}, 3, true, 0},
                                  {{3, 4, 1, 1}, 2, false, 0},
                                  {{1, 4, 7}, 1, true, 0},
                                  {{1, 32, 24, 24}, 32, true, 300},
                                  {{2, 60, 9, 9}, 2, true, 0}};
    for (const auto& c : cases) {
        at::manual_seed(c.groups);
        const auto x = at::randn(c.shape) * 3 + c.offset;
        const std::string name = std::to_string(c.shape[1]) + " channels in " + std::to_string(c.groups) + " groups, " +
                                 std::to_string(x.numel() / (c.shape[0] * c.shape[1])) + " positions each";
        const auto weight = c.affine ? c10::optional<at::Tensor>(at::randn({c.shape[1]})) : c10::nullopt;
        const auto bias = c.affine ? c10::optional<at::Tensor>(at::randn({c.shape[1]})) : c10::nullopt;
        // Beside a few units of rounding, the mean held in 32 bits: a part in 2^24 of the offset,
        // divided by the spread (3) and times the weight.
        const at::Tensor got = withSiLU().call(x, c.groups, weight, bias, 1e-5, true);
        ASSERT_EQ(got.scalar_type(), at::kFloat) << name;
        const auto exact = at::silu(at::group_norm(x.to(at::kDouble), c.groups, asDouble(weight), asDouble(bias), 1e-5));
        const auto error = (got.to(at::kDouble) - exact).abs();
        const auto allowed = exact.abs() * 1e-6 + 1e-6 + c.offset * std::ldexp(1.0, -24) * 2;
        EXPECT_EQ((error > allowed).sum().item<std::int64_t>(), 0) << name << ": largest error " << error.max().item<double>();
    }
}

TEST(Float32GroupNorm, GivesTheSameBitsAtOneTwoAndThreeThreadsAndFromChannelsLastAndTheLibrarysResultWithoutTheKernels) {
    if (!runtime::packedProductKernelsRun()) GTEST_SKIP() << "this CPU lacks AVX2, FMA or F16C: the library's group norm runs";
    c10::InferenceMode inference;
    at::manual_seed(5);
    // Two images of 64 channels in 32 groups: more groups than threads, unevenly shared.
    const auto x = at::randn({2, 64, 13, 11}) * 2 + 1;
    const auto weight = at::randn({64}), bias = at::randn({64});
    const auto run = [&] { return withSiLU().call(x, 32, weight, bias, 1e-5, true); };
    const std::vector<at::Tensor> results = testsupport::atThreadCounts(run);
    for (std::size_t i = 1; i < results.size(); ++i) EXPECT_TRUE(testsupport::sameBytes(results[i], results[0])) << i + 1 << " threads";
    // An input with its channels last (as a convolution may leave it) gives the same result.
    EXPECT_TRUE(testsupport::sameBytes(withSiLU().call(x.contiguous(at::MemoryFormat::ChannelsLast), 32, weight, bias, 1e-5, true),
                                       results[0]));
    // Where the packed kernels do not run, the library's operations give what the kernel gives,
    // within its rounding.
    at::Tensor library;
    {
        WithheldKernels withheld;
        library = run();
    }
    EXPECT_TRUE(at::allclose(library, results[0], 1e-5, 1e-5));
}

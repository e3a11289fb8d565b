// Convolutions at image resolution computed in bands of rows: what is rewritten, and that the
// bands compute what the whole operations do, with bands of every height against the edges.

#include <StableDiffusion/MLModel.h>

#include <runtime/BandedConvolution.h>
#include <runtime/MixedPrecision.h>
#include <runtime/NormalisedActivation.h>

#include <ATen/ATen.h>

#include "GraphRuns.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace StableDiffusion;

// (Named: the folder's tests build as one unit.)
namespace banded {

// Sets when convolutions run in bands, and how tall the bands are, for one test.
class Bands {
public:
    Bands(std::size_t from, std::size_t bytes)
        : from_(runtime::bandedConvolutionsFrom()), bytes_(runtime::convolutionBandBytes()) {
        runtime::setBandedConvolutionsFrom(from);
        runtime::setConvolutionBandBytes(bytes);
    }
    ~Bands() {
        runtime::setBandedConvolutionsFrom(from_);
        runtime::setConvolutionBandBytes(bytes_);
    }

private:
    std::size_t from_, bytes_;
};

using graphruns::parse;
using graphruns::relativeDifference;
using graphruns::run;

int count(const torch::jit::Graph& graph, const char* kind) {
    int n = 0;
    for (const auto* node : graph.nodes()) n += node->kind() == c10::Symbol::fromQualString(kind);
    return n;
}

// An autoencoder's residual block as the importer writes it (normalisation, SiLU and convolution
// twice; the input through a 1 x 1 shortcut added to the result; or added as is), then a nearest
// doubling and a convolution.
std::string block(bool shortcut) {
    return std::string(
               "graph(%input : Tensor, %nw1 : Tensor, %nb1 : Tensor, %w1 : Tensor, %b1 : Tensor, %nw2 : Tensor, %nb2 : Tensor,\n"
               "      %w2 : Tensor, %b2 : Tensor, %ws : Tensor, %bs : Tensor, %wu : Tensor, %bu : Tensor):\n"
               "  %groups : int = prim::Constant[value=4]()\n"
               "  %eps : float = prim::Constant[value=1e-06]()\n"
               "  %off : bool = prim::Constant[value=0]()\n"
               "  %zero : int = prim::Constant[value=0]()\n"
               "  %one : int = prim::Constant[value=1]()\n"
               "  %two : int = prim::Constant[value=2]()\n"
               "  %three : int = prim::Constant[value=3]()\n"
               "  %none : NoneType = prim::Constant()\n"
               "  %ones : int[] = prim::ListConstruct(%one, %one)\n"
               "  %zeros : int[] = prim::ListConstruct(%zero, %zero)\n"
               // (Made in the graph: a tensor only the graph holds, which its last reader may reuse.)
               "  %x : Tensor = aten::clone(%input, %none)\n"
               "  %n1 : Tensor = aten::group_norm(%x, %groups, %nw1, %nb1, %eps, %off)\n"
               "  %a1 : Tensor = aten::silu(%n1)\n"
               "  %h1 : Tensor = aten::conv2d(%a1, %w1, %b1, %ones, %ones, %ones, %one)\n"
               "  %n2 : Tensor = aten::group_norm(%h1, %groups, %nw2, %nb2, %eps, %off)\n"
               "  %a2 : Tensor = aten::silu(%n2)\n"
               "  %h2 : Tensor = aten::conv2d(%a2, %w2, %b2, %ones, %ones, %ones, %one)\n") +
           (shortcut ? "  %s : Tensor = aten::conv2d(%x, %ws, %bs, %ones, %zeros, %ones, %one)\n"
                       "  %y : Tensor = aten::add(%s, %h2, %one)\n"
                     : "  %y : Tensor = aten::add(%x, %h2, %one)\n") +
           "  %height : int = aten::size(%y, %two)\n"
           "  %width : int = aten::size(%y, %three)\n"
           "  %h : int = aten::mul(%height, %two)\n"
           "  %w : int = aten::mul(%width, %two)\n"
           "  %size : int[] = prim::ListConstruct(%h, %w)\n"
           "  %u : Tensor = aten::upsample_nearest2d(%y, %size, %none, %none)\n"
           "  %z : Tensor = aten::conv2d(%u, %wu, %bu, %ones, %ones, %ones, %one)\n"
           "  return (%z)\n";
}

std::vector<at::Tensor> blockInputs(std::int64_t in, std::int64_t out, std::int64_t height, std::int64_t width, bool shortcut) {
    at::manual_seed(11);
    auto r = [](std::vector<std::int64_t> shape) { return at::randn(shape); };
    return {r({1, in, height, width}) * 3 + 1, r({in}), r({in}), r({out, in, 3, 3}) * 0.2, r({out}), r({out}), r({out}),
            r({out, out, 3, 3}) * 0.2, r({out}), r({out, shortcut ? in : out, 1, 1}), r({out}), r({out, out, 3, 3}) * 0.2, r({out})};
}

}  // namespace banded

// Every convolution of the block is rewritten, the shortcut and both additions with them; bands
// of one row up to more than the image, on tall, wide and single-column images, give the whole
// operations' results to summation order in float32; in mixed precision they agree as closely
// as the same products computed in another order can.
TEST(BandedConvolution, BandsOfAnyHeightComputeWhatTheWholeOperationsDo) {
    struct Case {
        std::int64_t in, out, height, width;
        bool shortcut;
        std::int64_t rows;  // per band (of the block's own convolutions; twice as many of the doubled one's input)
    };
    const std::vector<Case> cases{
        {8, 16, 9, 7, true, 1},  {8, 16, 9, 7, true, 2},   {16, 16, 9, 7, false, 4},
        {8, 8, 10, 1, false, 3}, {8, 16, 5, 12, true, 20}, {16, 8, 2, 6, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out << " channels, " << c.height << " x " << c.width << ", "
                                        << c.rows << " rows per band" << (c.shortcut ? ", shortcut" : ""));
        const auto whole = banded::parse(banded::block(c.shortcut));
        runtime::fuseGroupNormSiLU(*whole);
        const auto banded = whole->copy();
        EXPECT_EQ(runtime::bandImageConvolutions(*banded), 3);
        EXPECT_EQ(banded::count(*banded, "aten::conv2d") + banded::count(*banded, "aten::add") + banded::count(*banded, "aten::upsample_nearest2d"), 0);
        const auto inputs = banded::blockInputs(c.in, c.out, c.height, c.width, c.shortcut);
        // Bands are sized by a row of the block's input, as normalised.
        const banded::Bands bands(0, static_cast<std::size_t>(c.rows * c.in * c.width) * sizeof(float));
        const at::Tensor reference = banded::run(whole, inputs);
        EXPECT_LE(banded::relativeDifference(banded::run(banded, inputs), reference), 1e-6);
        if (cpuHasNativeBFloat16()) {
            const runtime::MixedPrecisionScope mixed;
            const at::Tensor expected = banded::run(whole, inputs);
            const at::Tensor got = banded::run(banded, inputs);
            EXPECT_EQ(got.scalar_type(), expected.scalar_type());
            EXPECT_LE(banded::relativeDifference(got, expected), 1e-2);
        }
    }
}

// Below the size the bands start from, the rewritten operations run as the whole ones, exactly.
TEST(BandedConvolution, SmallInputsRunWhole) {
    const auto whole = banded::parse(banded::block(true));
    runtime::fuseGroupNormSiLU(*whole);
    const auto banded = whole->copy();
    ASSERT_EQ(runtime::bandImageConvolutions(*banded), 3);
    const auto inputs = banded::blockInputs(8, 16, 9, 7, true);
    const banded::Bands bands(std::numeric_limits<std::size_t>::max(), 1);
    EXPECT_TRUE(banded::run(banded, inputs).equal(banded::run(whole, inputs)));
}

// What is not the pattern stays as it is: a graph's input, a normalised tensor something else reads too,
// a convolution of another padding, a doubling by scale factors, a write between the operations;
// and a sum with something other than the convolution's result only takes the convolution.
TEST(BandedConvolution, NearMissesAreLeftAlone) {
    const std::string head =
        "graph(%x : Tensor, %nw : Tensor, %nb : Tensor, %w : Tensor, %b : Tensor, %other : Tensor):\n"
        "  %groups : int = prim::Constant[value=4]()\n"
        "  %eps : float = prim::Constant[value=1e-06]()\n"
        "  %off : bool = prim::Constant[value=0]()\n"
        "  %zero : int = prim::Constant[value=0]()\n"
        "  %one : int = prim::Constant[value=1]()\n"
        "  %two : int = prim::Constant[value=2]()\n"
        "  %none : NoneType = prim::Constant()\n"
        "  %scale : float = prim::Constant[value=2.0]()\n"
        "  %ones : int[] = prim::ListConstruct(%one, %one)\n"
        "  %zeros : int[] = prim::ListConstruct(%zero, %zero)\n"
        "  %size : int[] = prim::ListConstruct(%two, %two)\n"
        "  %n : Tensor = aten::group_norm(%x, %groups, %nw, %nb, %eps, %off)\n"
        "  %a : Tensor = aten::silu(%n)\n";
    struct Case {
        const char* why;
        std::string body;
        int rewritten;
    };
    const std::vector<Case> cases{
        {"the normalised tensor read twice",
         "  %y : Tensor = aten::conv2d(%a, %w, %b, %ones, %ones, %ones, %one)\n"
         "  %z : Tensor = aten::add(%y, %a, %one)\n",
         0},
        {"a graph input", "  %z : Tensor = aten::conv2d(%x, %w, %b, %ones, %ones, %ones, %one)\n", 0},
        {"no padding", "  %z : Tensor = aten::conv2d(%a, %w, %b, %ones, %zeros, %ones, %one)\n", 0},
        {"a write between",
         "  %m : Tensor = aten::mul_(%x, %two)\n"
         "  %z : Tensor = aten::conv2d(%a, %w, %b, %ones, %ones, %ones, %one)\n",
         0},
        {"doubled by scale factors",
         "  %f : float[] = prim::ListConstruct(%scale, %scale)\n"
         "  %u : Tensor = aten::upsample_nearest2d(%a, %none, %f)\n"
         "  %z : Tensor = aten::conv2d(%u, %w, %b, %ones, %ones, %ones, %one)\n",
         0},
        {"a sum scaled",
         "  %y : Tensor = aten::conv2d(%a, %w, %b, %ones, %ones, %ones, %one)\n"
         "  %z : Tensor = aten::add(%y, %other, %two)\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const auto graph = banded::parse(head + c.body + "  return (%z)\n");
        runtime::fuseGroupNormSiLU(*graph);
        EXPECT_EQ(runtime::bandImageConvolutions(*graph), c.rewritten);
        EXPECT_EQ(banded::count(*graph, "aten::add"), std::string(c.body).find("aten::add") != std::string::npos ? 1 : 0);
    }
}

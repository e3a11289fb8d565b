// Weights as loaded and held: 16-bit weights go straight to the precision they are held in, the
// mixed-precision check runs over them without a 32-bit copy, and traced convolutions run as
// plain convolutions.

#include "GraphRuns.h"

#include <StableDiffusion/MLModel.h>

#include <runtime/GraphRewrites.h>
#include <runtime/HeldProducts.h>
#include <runtime/LargeBufferAllocator.h>
#include <runtime/MixedPrecision.h>
#include <runtime/PrecisionRecord.h>
#include <runtime/WeightPrecision.h>
#include <testsupport/ModelFolder.h>

#include <torch/csrc/jit/passes/inliner.h>
#include <torch/script.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace StableDiffusion;
using testsupport::TemporaryDirectory;
using testsupport::TinyModel;
namespace fs = std::filesystem;

namespace {

class HoldingCapability {
public:
    explicit HoldingCapability(bool native) { setBFloat16CapabilityCheck([native] { return native; }); }
    ~HoldingCapability() { setBFloat16CapabilityCheck({}); }
};

// Stores the named weights of the folder's model at 16 bits, as imported checkpoints keep them.
void storeAtSixteenBits(const fs::path& folder, const std::vector<std::string>& names) {
    auto module = torch::jit::load((folder / "model.pt").string());
    for (const auto& name : names) module.setattr(name, module.attr(name).toTensor().to(at::kHalf));
    module.save((folder / "model.pt").string());
}

at::Tensor predict(const MLModel& model, const std::string& name, const at::Tensor& x) {
    std::vector<int> shape(x.sizes().begin(), x.sizes().end());
    const auto contiguous = x.contiguous();
    std::vector<float> values(contiguous.data_ptr<float>(), contiguous.data_ptr<float>() + contiguous.numel());
    MLFeatureProvider input({{name, MLMultiArray(MLShapedArray<float>(std::move(values), shape))}});
    const auto out = model.prediction(input).featureValue("out")->shapedArray<float>();
    std::vector<std::int64_t> sizes(out.shape().begin(), out.shape().end());
    return torch::tensor(std::vector<float>(out.scalars().begin(), out.scalars().end())).view(sizes);
}

// Eight products of 1024 x 1024 weights in a chain, then a scale read outside any product.
constexpr int chain = 8;
constexpr std::size_t chainSide = 1024, chainFloatBytes = chainSide * chainSide * 4, chainHalfBytes = chainSide * chainSide * 2;
static_assert(chainHalfBytes >= runtime::largeBufferThreshold);

TinyModel chainModel() {
    TinyModel model{"def forward(self, x):\n    h = x\n", {{"x", {1, int(chainSide)}}}, {{"out", {1, int(chainSide)}}}, {}};
    for (int i = 0; i < chain; ++i) {
        model.source += "    h = torch.mm(h, self.w" + std::to_string(i) + ")\n";
        model.parameters.push_back({"w" + std::to_string(i), {chainSide, chainSide}, 0, 0.05, std::uint64_t(i + 1)});
    }
    model.source += "    return h * self.s\n";
    model.parameters.push_back({"s", {1}, 1.5});
    return model;
}

std::vector<std::string> chainWeights() {
    std::vector<std::string> names;
    for (int i = 0; i < chain; ++i) names.push_back("w" + std::to_string(i));
    names.push_back("s");
    return names;
}

}  // namespace

// A text encoder's token table stored at 16 bits stays so in either precision: the rows looked up
// are widened, exactly, so the results are those of the table widened whole. A table that anything
// else reads too is widened at the load as before.
TEST(SixteenBitWeights, ATableOnlyLookedUpInStaysAtSixteenBits) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-sanitised runtime keeps every tensor on the checked heap";
#endif
    constexpr std::int64_t rows = 8192, width = 128;
    TemporaryDirectory dir;
    const auto folder = testsupport::writeModelFolder(
        dir / "TextEncoder.mlmodelc",
        {"def forward(self, x):\n"
         "    t = torch.embedding(self.table, x.long())\n"
         "    return torch.linear(t, self.w) + torch.embedding(self.other, x.long()) + self.other[0]\n",
         {{"x", {1, 5}}},
         {{"out", {1, 5, int(width)}}},
         {{"table", {rows, width}, 0, 1.0, 1}, {"w", {width, width}, 0, 0.1, 2}, {"other", {rows, width}, 0, 1.0, 3}}});
    storeAtSixteenBits(folder, {"table", "w", "other"});
    const at::Tensor ids = at::tensor({3.0f, 8191.0f, 0.0f, 17.0f, 3.0f}).view({1, 5});
    at::Tensor expected;
    {
        auto module = torch::jit::load((folder / "model.pt").string());
        for (const char* name : {"table", "w", "other"}) module.setattr(name, module.attr(name).toTensor().to(at::kFloat));
        expected = module.forward({ids}).toTensor();
    }
    const std::size_t half = rows * width * 2;
    static_assert(rows * width * 2 >= runtime::largeBufferThreshold);
    const graphruns::PlainFloat32Products plain;
    for (const auto units : {MLComputeUnits::cpuOnly, MLComputeUnits::all}) {
        runtime::releaseCachedLargeBuffers();
        const std::size_t before = runtime::largeBufferStatistics().liveBytes;
        auto model = MLModel::load(folder, MLModelConfiguration{units});
        const at::Tensor got = predict(*model, "x", ids);
        EXPECT_EQ(runtime::largeBufferStatistics().liveBytes - before, half + 2 * half) << "the table at 16 bits, the other widened";
        if (units == MLComputeUnits::cpuOnly) EXPECT_TRUE(got.equal(expected));
        else EXPECT_LT((got - expected).abs().max().item<double>(), 0.1);
    }
}

TEST(SixteenBitWeights, GoStraightToTheirHeldPrecisionAndTheCheckHoldsNoThirtyTwoBitCopy) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-sanitised runtime keeps every tensor on the checked heap";
#endif
    TemporaryDirectory dir;
    const auto folder = testsupport::writeModelFolder(dir / "Unet.mlmodelc", chainModel());
    storeAtSixteenBits(folder, chainWeights());
    const at::Tensor x = at::rand({1, static_cast<std::int64_t>(chainSide)}, at::TensorOptions().dtype(at::kFloat)) - 0.5;
    HoldingCapability native(true);
    runtime::releaseCachedLargeBuffers();
    const std::size_t base = runtime::largeBufferStatistics().liveBytes;
    auto live = [&] { return runtime::largeBufferStatistics().liveBytes - base; };
    auto peak = [&] { return runtime::largeBufferStatistics().peakLiveBytesSinceMark - base; };

    // float32: widened one tensor at a time.
    at::Tensor exact;
    {
        runtime::markLargeBufferPeak();
        auto model = MLModel::load(folder, MLModelConfiguration{MLComputeUnits::cpuOnly});
        EXPECT_EQ(live(), chain * chainFloatBytes);
        EXPECT_LE(peak(), chain * chainFloatBytes + chainHalfBytes);
        exact = predict(*model, "x", x);
    }
    if (!runtime::heldProductKernelsRun())
        GTEST_SKIP() << "without the kernel library's bfloat16 kernels, libtorch's own are too coarse for the check to keep mixed precision";

    // Mixed precision on trial: the weights stay at 16 bits through the check, whose float32
    // call widens one weight at a time; then they are held in bfloat16.
    at::Tensor checked;
    {
        runtime::markLargeBufferPeak();
        auto model = MLModel::load(folder, MLModelConfiguration{MLComputeUnits::all});
        EXPECT_EQ(live(), chain * chainHalfBytes) << "as stored";
        EXPECT_LE(peak(), chain * chainHalfBytes);
        runtime::markLargeBufferPeak();
        checked = predict(*model, "x", x);
        ASSERT_EQ(model->precision(), MLModelPrecision::bfloat16Mixed);
        EXPECT_LE(peak(), chain * chainHalfBytes + 2 * chainFloatBytes) << "never a 32-bit copy of the model";
        EXPECT_EQ(live(), chain * chainHalfBytes) << "held in bfloat16";
        EXPECT_TRUE(predict(*model, "x", x).equal(checked)) << "the weights the check measured";
    }
    EXPECT_LT((checked - exact).norm().item<double>() / exact.norm().item<double>(), bfloat16ErrorBound);

    // A later process loads from the record: 16 bits to bfloat16 directly.
    runtime::forgetPrecisionVerdicts();
    runtime::markLargeBufferPeak();
    auto later = MLModel::load(folder, MLModelConfiguration{MLComputeUnits::all});
    EXPECT_EQ(later->precision(), MLModelPrecision::bfloat16Mixed);
    EXPECT_EQ(live(), chain * chainHalfBytes);
    EXPECT_LE(peak(), (chain + 1) * chainHalfBytes) << "one tensor converted at a time, never widened";
    EXPECT_TRUE(predict(*later, "x", x).equal(checked));
}

TEST(SixteenBitWeights, TheCheckComparesWithTheExactFloat32ResultOfTheStoredWeights) {
    // w = 1 + 2^-9 is exact at 16 bits; x · w - 2 at x = (1, 1) is 2^-8 in float32 and 0 once w
    // is rounded to bfloat16, so the check refuses and the call returns the float32 reference:
    // the stored weights widened exactly, as a cpuOnly model computes them.
    TemporaryDirectory dir;
    const auto folder = testsupport::writeModelFolder(
        dir / "Cancelling.mlmodelc",
        {"def forward(self, x):\n    return torch.mm(x, self.w) - 2.0\n", {{"x", {1, 2}}}, {{"out", {1, 1}}},
         {{"w", {2, 1}, 1.0 + 1.0 / 512}}});
    storeAtSixteenBits(folder, {"w"});
    HoldingCapability native(true);
    const at::Tensor x = torch::ones({1, 2});
    testing::internal::CaptureStdout();
    auto model = MLModel::load(folder, MLModelConfiguration{MLComputeUnits::all});
    const at::Tensor reference = predict(*model, "x", x);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(model->precision(), MLModelPrecision::float32);
    EXPECT_EQ(reference.item<float>(), 1.0f / 256);
    EXPECT_EQ(predict(*model, "x", x).item<float>(), 1.0f / 256) << "widened for good";
    auto cpuOnly = MLModel::load(folder, MLModelConfiguration{MLComputeUnits::cpuOnly});
    EXPECT_EQ(predict(*cpuOnly, "x", x).item<float>(), 1.0f / 256);
}

TEST(TracedConvolutions, RunAsConvolutionsExactlyInFloat32AndWithBFloat16WeightsInMixedPrecision) {
    // The same network as a tracer records it and as script source writes it: a 2-D convolution
    // with bias, a transposed one, a 1-D one.
    const std::string traced =
        "def forward(self, x):\n"
        "    h = torch._convolution(x, self.w, self.b, [1, 1], [1, 1], [1, 1], False, [0, 0], 1, False, False, True, True)\n"
        "    h = torch._convolution(h, self.t, None, [1, 1], [0, 0], [1, 1], True, [0, 0], 1, False, False, True, True)\n"
        "    return torch._convolution(h.flatten(2), self.c, None, [2], [0], [1], False, [0], 1, False, False, True, True)\n";
    const std::string script =
        "def forward(self, x):\n"
        "    h = torch.conv2d(x, self.w, self.b, [1, 1], [1, 1], [1, 1], 1)\n"
        "    h = torch.conv_transpose2d(h, self.t)\n"
        "    return torch.conv1d(h.flatten(2), self.c, None, [2])\n";
    const std::vector<testsupport::Parameter> parameters{
        {"w", {8, 4, 3, 3}, 0, 0.3, 1}, {"b", {8}, 0, 0.1, 2}, {"t", {8, 6, 1, 1}, 0, 0.3, 3}, {"c", {5, 6, 3}, 0, 0.3, 4}};
    TemporaryDirectory dir;
    auto write = [&](const char* name, const std::string& source) {
        return testsupport::writeModelFolder(dir / name, {source, {{"x", {2, 4, 6, 6}}}, {{"out", {2, 5, 17}}}, parameters});
    };
    const auto tracedFolder = write("Traced.mlmodelc", traced);
    const auto scriptFolder = write("Script.mlmodelc", script);
    at::manual_seed(5);
    const at::Tensor x = at::rand({2, 4, 6, 6}) - 0.5;

    // The graph: plain convolutions rewritten into operations whose weights are held in
    // bfloat16, the transposed one into one that keeps 32 bits.
    auto module = torch::jit::load((tracedFolder / "model.pt").string());
    module.eval();
    auto graph = module.get_method("forward").graph()->copy();
    torch::jit::Inline(*graph);
    runtime::typeModuleTensors(module, *graph);
    EXPECT_EQ(runtime::rewriteTracedConvolutions(*graph), 3);
    EXPECT_EQ(runtime::rewriteTracedConvolutions(*graph), 0);
    std::vector<std::string> convolutions;
    for (const auto* node : graph->nodes()) {
        const std::string kind = node->kind().toQualString();
        if (kind.find("conv") != std::string::npos) convolutions.push_back(kind);
    }
    EXPECT_EQ(convolutions, (std::vector<std::string>{"aten::conv2d", "aten::conv_transpose2d", "aten::conv1d"}));
    EXPECT_EQ(runtime::holdProductWeightsInBFloat16(module, *graph), 3u);
    for (const char* name : {"w", "b", "c"}) EXPECT_EQ(module.attr(name).toTensor().scalar_type(), at::kBFloat16) << name;
    EXPECT_EQ(module.attr("t").toTensor().scalar_type(), at::kFloat);

    // float32: bit for bit what the traced graph computes as written.
    at::Tensor asWritten;
    {
        auto plain = torch::jit::load((tracedFolder / "model.pt").string());
        plain.eval();
        c10::InferenceMode inference;
        asWritten = plain.forward({x}).toTensor();
    }
    HoldingCapability native(true);
    {
        const graphruns::PlainFloat32Products plain;
        auto fp32 = MLModel::load(tracedFolder, MLModelConfiguration{MLComputeUnits::cpuOnly});
        EXPECT_TRUE(predict(*fp32, "x", x).equal(asWritten));
    }

    // Mixed: the traced model computes what the script form does, within the bound of float32.
    auto tracedMixed = MLModel::load(tracedFolder, MLModelConfiguration{MLComputeUnits::all});
    auto scriptMixed = MLModel::load(scriptFolder, MLModelConfiguration{MLComputeUnits::all});
    const at::Tensor fromTraced = predict(*tracedMixed, "x", x);
    ASSERT_EQ(tracedMixed->precision(), MLModelPrecision::bfloat16Mixed);
    EXPECT_TRUE(predict(*tracedMixed, "x", x).equal(fromTraced)) << "held weights give what the check measured";
    EXPECT_TRUE(predict(*scriptMixed, "x", x).equal(fromTraced));
    EXPECT_FALSE(fromTraced.equal(asWritten)) << "the convolutions ran in bfloat16";
    EXPECT_LT(runtime::relativeL2Error(fromTraced, asWritten), bfloat16ErrorBound);
}

TEST(ContiguousRowInputs, LinearLayersReadingATransposedInputShareOneCopyAndOtherReadersKeepTheView) {
    // Text embeddings as a traced UNet receives them, (batch, width, 1, tokens), turned into rows
    // of tokens for the attention's key and value layers.
    const std::string source =
        "def forward(self, x):\n"
        "    e = x.squeeze(2).transpose(1, 2)\n"
        "    return torch.linear(e, self.wk) + torch.linear(e, self.wv, self.bv) + e.sum(-1, True)\n";
    TemporaryDirectory dir;
    const auto folder = testsupport::writeModelFolder(
        dir / "Cross.mlmodelc",
        {source, {{"x", {2, 6, 1, 5}}}, {{"out", {2, 5, 6}}},
         {{"wk", {6, 6}, 0, 0.4, 1}, {"wv", {6, 6}, 0, 0.4, 2}, {"bv", {6}, 0, 0.1, 3}}});
    auto module = torch::jit::load((folder / "model.pt").string());
    module.eval();
    auto graph = module.get_method("forward").graph()->copy();
    torch::jit::Inline(*graph);
    EXPECT_EQ(runtime::contiguousRowInputs(*graph), 1);
    std::vector<std::string> readersOfCopy, readersOfView;
    for (const auto* node : graph->nodes()) {
        if (node->kind() == c10::Symbol::aten("contiguous")) {
            for (const auto& use : node->output()->uses()) readersOfCopy.push_back(use.user->kind().toQualString());
            for (const auto& use : node->input(0)->uses()) readersOfView.push_back(use.user->kind().toQualString());
        }
    }
    std::sort(readersOfView.begin(), readersOfView.end());
    EXPECT_EQ(readersOfCopy, (std::vector<std::string>{"aten::linear", "aten::linear"}));
    EXPECT_EQ(readersOfView, (std::vector<std::string>{"aten::contiguous", "aten::sum"}));
    EXPECT_EQ(runtime::contiguousRowInputs(*graph), 0) << "the copy is contiguous already";

    // The same numbers from the loaded model in float32, up to the order of summation (the
    // products read the copy by rows where they read the view by columns).
    at::manual_seed(9);
    const at::Tensor x = at::randn({2, 6, 1, 5});
    at::Tensor asWritten;
    {
        c10::InferenceMode inference;
        asWritten = module.forward({x}).toTensor();
    }
    auto fp32 = MLModel::load(folder, MLModelConfiguration{MLComputeUnits::cpuOnly});
    EXPECT_LE(runtime::relativeL2Error(predict(*fp32, "x", x), asWritten), 1e-6);
}

TEST(ContiguousRowInputs, ATransformersTokensTakenFromAnImageAreCopiedOnceForItsNormAndResidual) {
    // Tokens as a transformer takes them from an image: (batch, height, width, channels) by a
    // permutation, then (batch, tokens, channels) by a reshape that is still a view.
    const std::string source =
        "def forward(self, x):\n"
        "    h = x.permute(0, 2, 3, 1).reshape(2, 12, 6)\n"
        "    n = torch.layer_norm(h, [6], self.g, self.b, 1e-05)\n"
        "    h = torch.linear(n, self.w) + h\n"
        "    return h + x.sum()\n";
    const std::string written =
        "def forward(self, x):\n"
        "    h = x.permute(0, 2, 3, 1).reshape(2, 12, 6)\n"
        "    h.add_(1.0)\n"
        "    n = torch.layer_norm(h, [6], self.g, self.b, 1e-05)\n"
        "    return torch.linear(n, self.w) + h\n";
    TemporaryDirectory dir;
    const std::vector<testsupport::Parameter> parameters{{"g", {6}, 1, 0.1, 1}, {"b", {6}, 0, 0.1, 2}, {"w", {6, 6}, 0, 0.4, 3}};
    const auto folder = testsupport::writeModelFolder(dir / "Tokens.mlmodelc", {source, {{"x", {2, 6, 3, 4}}}, {{"out", {2, 12, 6}}}, parameters});
    const auto writing = testsupport::writeModelFolder(dir / "Written.mlmodelc", {written, {{"x", {2, 6, 3, 4}}}, {{"out", {2, 12, 6}}}, parameters});
    auto module = torch::jit::load((folder / "model.pt").string());
    module.eval();
    auto graph = module.get_method("forward").graph()->copy();
    torch::jit::Inline(*graph);
    EXPECT_EQ(runtime::contiguousRowInputs(*graph), 1);
    std::vector<std::string> readersOfCopy;
    for (const auto* node : graph->nodes()) {
        if (node->kind() != c10::Symbol::aten("contiguous")) continue;
        for (const auto& use : node->output()->uses()) readersOfCopy.push_back(use.user->kind().toQualString());
    }
    std::sort(readersOfCopy.begin(), readersOfCopy.end());
    EXPECT_EQ(readersOfCopy, (std::vector<std::string>{"aten::add", "aten::layer_norm"}));

    // Where the view is written to in place, a copy would not see the write: left alone.
    auto writtenModule = torch::jit::load((writing / "model.pt").string());
    auto writtenGraph = writtenModule.get_method("forward").graph()->copy();
    torch::jit::Inline(*writtenGraph);
    EXPECT_EQ(runtime::contiguousRowInputs(*writtenGraph), 0);

    at::manual_seed(10);
    const at::Tensor x = at::randn({2, 6, 3, 4});
    for (const auto& [path, m] : {std::pair{folder, &module}, std::pair{writing, &writtenModule}}) {
        at::Tensor asWritten;
        {
            c10::InferenceMode inference;
            asWritten = m->forward({x.clone()}).toTensor();  // (the written form adds to its input)
        }
        auto fp32 = MLModel::load(path, MLModelConfiguration{MLComputeUnits::cpuOnly});
        EXPECT_LE(runtime::relativeL2Error(predict(*fp32, "x", x), asWritten), 1e-6) << path;
    }
}

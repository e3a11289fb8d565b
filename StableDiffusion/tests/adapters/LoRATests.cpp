/*
 * Checks that LoRA files change a model by the right amounts, or are refused with the right
 * reason. The tests write tiny random checkpoints and LoRA files into a temporary folder, import
 * them, and compare the stored weights with deltas computed by hand. Others apply the same files
 * as a model loads, through a slot of weight changes in its configuration, and compare the outputs
 * with those of a model that had them merged at import. The rest cover files that change or are
 * cut short between steps, which models reload, and what inspecting a file reports.
 */
#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/LoRA.h>
#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/ManagedMLModel.h>

#include "testsupport/Checkpoints.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/TorchSaveFiles.h"
#include "testsupport/ZipFixture.h"
#include "testsupport/SDBenchFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <torch/script.h>

#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>

using namespace StableDiffusion;
using testsupport::NamedTensor;
using testsupport::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

// SD 1.x at a tiny width: two levels, attention on the first (as SD 1.x's last level has none).
const testsupport::SDCheckpointSize& tinySD1 = testsupport::tinySD1CheckpointSize;
// Here the second level, 128 wide, carries the attentions, so the SDXL test aims at
// input_blocks.4.1 with factors 128 wide.
const testsupport::SDCheckpointSize tinyXL{{64, 128}, {false, true}, 64, 2, 49408, {32, 32, 32, 32}, false, 6, 128, 3, {1, 2}};

// Spelled out rather than taken from the constants in WeightNames.h, so a change to those prefixes
// shows up as failing tests.
const std::string unet = "model.diffusion_model.";
const std::string clip = "cond_stage_model.transformer.text_model.";

// Random factors, as a 16-bit file holds them.
at::Tensor seeded(std::vector<std::int64_t> shape, std::uint64_t seed, double scale = 0.3) {
    // Seeding here makes the result depend on the shape, the seed and the scale alone, not on
    // which tensors were drawn before it.
    at::manual_seed(seed);
    // The trip through 16 bits rounds the values to what the file will hold. Without it the deltas
    // computed by hand would use slightly different factors from those the importer reads.
    return (at::randn(shape, at::kFloat) * scale).to(at::kHalf).to(at::kFloat);
}

// A tensor without dimensions, the form in which the files here hold an alpha.
at::Tensor scalar(float value) { return at::full({}, value, at::kFloat); }

// The Tucker form written out: for each kernel position, out^T-side factor x core x in-side factor.
// core [a, b, kh, kw], in [b, columns], outFactor [a, rows] -> [rows, columns, kh, kw].
at::Tensor tuckerByHand(const at::Tensor& core, const at::Tensor& in, const at::Tensor& outFactor) {
    at::Tensor result = at::zeros({outFactor.size(1), in.size(1), core.size(2), core.size(3)});
    for (std::int64_t k = 0; k < core.size(2); ++k) {
        for (std::int64_t l = 0; l < core.size(3); ++l) {
            // For one kernel position the product is [rows, a] x [a, b] x [b, columns]. The second
            // `select` also names dimension 2, because the first one removed a dimension and moved
            // the kernel's width there. `copy_` writes through the view into `result`.
            result.select(2, k).select(2, l).copy_(outFactor.t().mm(core.select(2, k).select(2, l)).mm(in));
        }
    }
    return result;
}

// kron(a, b) of matrices, block by block.
at::Tensor kronByHand(const at::Tensor& a, const at::Tensor& b) {
    at::Tensor result = at::zeros({a.size(0) * b.size(0), a.size(1) * b.size(1)});
    for (std::int64_t i = 0; i < a.size(0); ++i) {
        for (std::int64_t j = 0; j < a.size(1); ++j) {
            // Block (i, j) starts at row i * b.size(0) and column j * b.size(1). With `a` 4 x 8
            // and `b` 16 x 8 the result is 64 x 64, and a[1][2] * b fills rows 16 to 31 and
            // columns 16 to 23.
            result.narrow(0, i * b.size(0), b.size(0)).narrow(1, j * b.size(1), b.size(1)).copy_(a[i][j] * b);
        }
    }
    return result;
}

// GoogleTest makes a new fixture for each test, so each has its own folder and its own copy of the
// checkpoint, and may cut, replace or delete files without affecting another test. The path of
// data is the same throughout: `lora` writes a file, `options` passes it to the import, and
// `stored` reads a weight back.
class LoRAs : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::writeSDBenchTokenizer(tokenizer);
        testsupport::writeSDCheckpoint(checkpoint, tinySD1, at::kHalf, 41);
        // `base` is filled from the written file, so it holds the weights as stored, at 16 bits.
        // Tests widen them to 32 bits before adding a delta.
        for (const auto& t : testsupport::readSafeTensors(checkpoint)) base[t.name] = t.value;
    }

    CheckpointImportOptions options(std::vector<LoRA> loras = {}, bool keepFloat32 = false) const {
        CheckpointImportOptions o;
        o.imageSize = 256;
        o.tokenizerFolder = tokenizer;
        o.loras = std::move(loras);
        o.keepFloat32 = keepFloat32;
        return o;
    }

    // 32-bit factors are stored at `factors`; other types (an F64 or I64 alpha) as they are.
    fs::path lora(const std::string& name, const std::vector<NamedTensor>& tensors,
                  const std::map<std::string, std::string>& metadata = {}, at::ScalarType factors = at::kHalf) const {
        // A second call with the same name replaces the file, which the test of another file under
        // a LoRA's name relies on. Tests that need several files at once must give each its own
        // name.
        const fs::path file = dir / (name + ".safetensors");
        std::vector<NamedTensor> stored;
        // An alpha made by `scalar` is a 32-bit tensor too, so it is also stored at `factors`.
        // Alphas given as F64 or I64 reach the file unchanged, which lets the tests cover how
        // those types are read.
        for (const auto& t : tensors) stored.push_back({t.name, t.value.scalar_type() == at::kFloat ? t.value.to(factors) : t.value});
        testsupport::writeSafeTensors(file, stored, metadata);
        return file;
    }

    // The weight as an imported folder's program holds it: rows [first, ...) of the checkpoint's
    // `name`, at 32 bits, in the checkpoint's shape.
    static at::Tensor stored(const fs::path& folder, const std::string& name, std::int64_t first = 0) {
        std::ifstream in(folder / checkpointWeightsFileName);
        const auto description = nlohmann::json::parse(in);
        // The description maps each model's parameters to a source of three values: the checkpoint
        // weight's name, the first row taken from it and the number of rows. "weights" holds the
        // full shape of each weight.
        for (const auto& [model, parameters] : description["models"].items()) {
            for (const auto& [parameter, source] : parameters.items()) {
                if (source[0] != name || source[1] != first) continue;
                auto module = torch::jit::load((folder / model / "model.pt").string());
                std::vector<std::int64_t> shape = description["weights"][name].get<std::vector<std::int64_t>>();
                // A parameter may hold only some of the weight's rows, so the row count replaces
                // the first dimension. For a fused projection of 384 x 128 cut into three, `first`
                // = 128 gives a tensor of 128 x 128.
                shape[0] = source[2].get<std::int64_t>();
                return module.attr(parameter).toTensor().to(at::kFloat).reshape(shape);
            }
        }
        // ADD_FAILURE records the failure and goes on, so the caller then receives an undefined
        // tensor.
        ADD_FAILURE() << "no parameter holds " << name;
        return {};
    }

    // Must stay declared before `tokenizer` and `checkpoint`: members are initialized in the order
    // of their declaration, and both paths are built from it.
    TemporaryDirectory dir;
    const fs::path tokenizer = dir / "tokenizer";
    const fs::path checkpoint = dir / "sd1.safetensors";
    // The checkpoint's tensors by name, as the base to which the expected deltas are added.
    std::map<std::string, at::Tensor> base;
};

// One row of the format test. `delta` is a function called while the loop runs; the rows' lambdas
// refer to the factors in the test's body, so a row must not outlive it.
struct FormatCase {
    const char* why;
    std::vector<NamedTensor> tensors;
    std::string target;                 // the checkpoint weight it changes
    std::function<at::Tensor()> delta;  // computed by hand, in the target's shape
    // Passed to the import with the file. The loop does not multiply by it, so `delta` has to
    // include it already, as the row at weight 0.5 does.
    double weight = 1.0;
};

// Writes each key format as its own LoRA file, bakes it into a fresh import and compares the one
// weight it targets with base + delta. The targets are written in the original layout while most
// files use multi-folder names, so the renaming is tested along with the arithmetic.
TEST_F(LoRAs, EveryKeyFormatChangesItsWeightByTheDeltaComputedByHand) {
    // With two resnets per level, down_blocks.0.attentions.0 is 0 * 3 + 0 + 1 = 1, hence
    // input_blocks.1, and the attention is the second entry of that block.
    const std::string toQ = unet + "input_blocks.1.1.transformer_blocks.0.attn1.to_q.weight";       // [32, 32]
    const std::string toK2 = unet + "input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight";      // [32, 64]
    const std::string projIn = unet + "input_blocks.1.1.proj_in.weight";                            // [32, 32, 1, 1]
    const std::string conv = unet + "input_blocks.2.0.out_layers.3.weight";                         // [32, 32, 3, 3]
    // The upsampler of up_blocks.0 closes the level's last block, 0 * 3 + 2 = 2. It sits at index
    // 1 because this level has no attention; with one it would be at 2.
    const std::string upsample = unet + "output_blocks.2.1.conv.weight";                            // [64, 64, 3, 3]
    const std::string midOut = unet + "middle_block.1.transformer_blocks.0.attn1.to_out.0.weight";  // [64, 64]
    // up_blocks.1.attentions.0 lands in block 1 * 3 + 0 = 3 of the output path.
    const std::string ff = unet + "output_blocks.3.1.transformer_blocks.0.ff.net.0.proj.weight";   // [256, 32]
    const std::string textQ = clip + "encoder.layers.0.self_attn.q_proj.weight";                    // [64, 64]
    const std::string textFc2 = clip + "encoder.layers.1.mlp.fc2.weight";                           // [64, 256]

    // Each factor has its own seed, so no two of the same shape are equal and swapping, say, w1a
    // with w2a inside a product would change the result.
    const at::Tensor d4 = seeded({4, 32}, 1), u4 = seeded({32, 4}, 2);
    const at::Tensor dConv = seeded({4, 32, 3, 3}, 3), uConv = seeded({32, 4, 1, 1}, 4);
    const at::Tensor dMid = seeded({4, 64, 1, 1}, 5), mid = seeded({4, 4, 3, 3}, 6), uMid = seeded({64, 4, 1, 1}, 7);
    const at::Tensor dK = seeded({8, 64}, 8), uK = seeded({32, 8}, 9);
    const at::Tensor dT = seeded({2, 64}, 10), uT = seeded({64, 2}, 11);
    const at::Tensor w1a = seeded({32, 2}, 12), w1b = seeded({2, 32}, 13), w2a = seeded({32, 2}, 14), w2b = seeded({2, 32}, 15);
    const at::Tensor t1 = seeded({3, 3, 3, 3}, 16), t2 = seeded({3, 3, 3, 3}, 17);
    const at::Tensor h1a = seeded({3, 32}, 18), h1b = seeded({3, 32}, 19), h2a = seeded({3, 32}, 20), h2b = seeded({3, 32}, 21);
    // The sizes have to multiply up to the target: k2a x k2b is 16 x 8, and its Kronecker product
    // with the 4 x 8 `k1` is 64 x 64, the shape of `textQ`.
    const at::Tensor k1 = seeded({4, 8}, 22), k2a = seeded({16, 2}, 23), k2b = seeded({2, 8}, 24);
    const at::Tensor kw1 = seeded({2, 4}, 25), kw2 = seeded({16, 8}, 26);
    const at::Tensor kt2 = seeded({2, 2, 3, 3}, 27), k2ta = seeded({2, 16}, 28), k2tb = seeded({2, 16}, 29), kc1 = seeded({2, 2}, 30);
    const at::Tensor dFf = seeded({4, 32}, 31), uFf = seeded({256, 4}, 32);
    const at::Tensor dFc = seeded({4, 256}, 33), uFc = seeded({64, 4}, 34);
    const at::Tensor dO = seeded({4, 64}, 35), uO = seeded({64, 4}, 36);

    // The constant in each delta is alpha / rank, the rank being the inner dimension of the
    // factors. Alpha 2 at rank 4 gives 0.5, alpha 8 at rank 4 gives 2, alpha 1 on the rank 4
    // convolution gives 0.25, and alpha 6 on the rank 3 LoHa gives 2. Without an alpha the scale
    // is 1. LoKr with both factors whole has no rank to divide by, so its alpha of 7 must have no
    // effect.
    const std::vector<FormatCase> cases = {
        {"kohya LoRA on a linear layer, multi-folder names with `_`, alpha / rank",
         {{"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q.lora_down.weight", d4},
          {"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q.lora_up.weight", u4},
          {"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q.alpha", scalar(2)}},
         toQ, [&] { return u4.mm(d4) * (2.0 / 4); }},
        {"an alpha stored as F64 is its value",
         {{"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q.lora_down.weight", d4},
          {"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q.lora_up.weight", u4},
          {"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q.alpha", at::full({}, 2.0, at::kDouble)}},
         toQ, [&] { return u4.mm(d4) * (2.0 / 4); }},
        {"an alpha stored as I64 is its value",
         {{"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q.lora_down.weight", d4},
          {"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q.lora_up.weight", u4},
          {"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q.alpha", at::full({}, 8, at::kLong)}},
         toQ, [&] { return u4.mm(d4) * (8.0 / 4); }},
        {"the same at weight 0.5 (the weight multiplies the delta)",
         {{"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q.lora_down.weight", d4},
          {"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q.lora_up.weight", u4}},
         toQ, [&] { return u4.mm(d4) * 0.5; }, 0.5},
        {"kohya on SD 1.x's 1x1 convolution projection: 4-D factors, the delta reshaped to the kernel",
         {{"lora_unet_down_blocks_0_attentions_0_proj_in.lora_down.weight", d4.view({4, 32, 1, 1})},
          {"lora_unet_down_blocks_0_attentions_0_proj_in.lora_up.weight", u4.view({32, 4, 1, 1})},
          {"lora_unet_down_blocks_0_attentions_0_proj_in.alpha", scalar(8)}},
         projIn, [&] { return (u4.mm(d4) * 2.0).view({32, 32, 1, 1}); }},
        {"LoCon on a 3x3 convolution of a resnet (conv2 is the original's out_layers.3)",
         {{"lora_unet_down_blocks_0_resnets_1_conv2.lora_down.weight", dConv},
          {"lora_unet_down_blocks_0_resnets_1_conv2.lora_up.weight", uConv},
          {"lora_unet_down_blocks_0_resnets_1_conv2.alpha", scalar(1)}},
         conv, [&] { return (uConv.flatten(1).mm(dConv.flatten(1)) * 0.25).view({32, 32, 3, 3}); }},
        {"LoCon with a mid weight (Tucker) on the up path's upsampler, which has no attention before it",
         {{"lora_unet_up_blocks_0_upsamplers_0_conv.lora_down.weight", dMid},
          {"lora_unet_up_blocks_0_upsamplers_0_conv.lora_mid.weight", mid},
          {"lora_unet_up_blocks_0_upsamplers_0_conv.lora_up.weight", uMid},
          {"lora_unet_up_blocks_0_upsamplers_0_conv.alpha", scalar(2)}},
         upsample, [&] { return tuckerByHand(mid, dMid.flatten(1), uMid.flatten(1).t()) * 0.5; }},
        {"kohya text encoder (`lora_te_`), no alpha: a scale of 1",
         {{"lora_te_text_model_encoder_layers_0_self_attn_q_proj.lora_down.weight", dT},
          {"lora_te_text_model_encoder_layers_0_self_attn_q_proj.lora_up.weight", uT}},
         textQ, [&] { return uT.mm(dT); }},
        {"the multi-folder (PEFT) form: lora_A is down, lora_B is up",
         {{"unet.down_blocks.0.attentions.0.transformer_blocks.0.attn2.to_k.lora_A.weight", dK},
          {"unet.down_blocks.0.attentions.0.transformer_blocks.0.attn2.to_k.lora_B.weight", uK},
          {"unet.down_blocks.0.attentions.0.transformer_blocks.0.attn2.to_k.alpha", scalar(4)}},
         toK2, [&] { return uK.mm(dK) * 0.5; }},
        {"`.lora.down` / `.lora.up` with the `text_encoder.` prefix",
         {{"text_encoder.text_model.encoder.layers.1.mlp.fc2.lora.down.weight", dFc},
          {"text_encoder.text_model.encoder.layers.1.mlp.fc2.lora.up.weight", uFc}},
         textFc2, [&] { return uFc.mm(dFc); }},
        {"the older processor form; to_out_lora is to_out.0, in the middle block",
         {{"unet.mid_block.attentions.0.transformer_blocks.0.attn1.processor.to_out_lora.down.weight", dO},
          {"unet.mid_block.attentions.0.transformer_blocks.0.attn1.processor.to_out_lora.up.weight", uO}},
         midOut, [&] { return uO.mm(dO); }},
        {"a feed-forward projection on the up path (ff_net_0_proj), lycoris_ prefix",
         {{"lycoris_up_blocks_1_attentions_0_transformer_blocks_0_ff_net_0_proj.lora_down.weight", dFf},
          {"lycoris_up_blocks_1_attentions_0_transformer_blocks_0_ff_net_0_proj.lora_up.weight", uFf}},
         ff, [&] { return uFf.mm(dFf); }},
        {"LoHa: (w1a w1b) * (w2a w2b) * alpha / rank",
         {{"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q.hada_w1_a", w1a},
          {"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q.hada_w1_b", w1b},
          {"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q.hada_w2_a", w2a},
          {"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q.hada_w2_b", w2b},
          {"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q.alpha", scalar(1)}},
         toQ, [&] { return w1a.mm(w1b) * w2a.mm(w2b) * 0.5; }},
        {"LoHa with t1 and t2 on a 3x3 convolution",
         {{"lora_unet_down_blocks_0_resnets_1_conv2.hada_w1_a", h1a},
          {"lora_unet_down_blocks_0_resnets_1_conv2.hada_w1_b", h1b},
          {"lora_unet_down_blocks_0_resnets_1_conv2.hada_t1", t1},
          {"lora_unet_down_blocks_0_resnets_1_conv2.hada_w2_a", h2a},
          {"lora_unet_down_blocks_0_resnets_1_conv2.hada_w2_b", h2b},
          {"lora_unet_down_blocks_0_resnets_1_conv2.hada_t2", t2},
          {"lora_unet_down_blocks_0_resnets_1_conv2.alpha", scalar(6)}},
         conv, [&] { return tuckerByHand(t1, h1b, h1a) * tuckerByHand(t2, h2b, h2a) * 2.0; }},
        {"LoKr: kron(w1, w2a w2b), alpha over the rank of the decomposed factor",
         {{"lora_te_text_model_encoder_layers_0_self_attn_q_proj.lokr_w1", k1},
          {"lora_te_text_model_encoder_layers_0_self_attn_q_proj.lokr_w2_a", k2a},
          {"lora_te_text_model_encoder_layers_0_self_attn_q_proj.lokr_w2_b", k2b},
          {"lora_te_text_model_encoder_layers_0_self_attn_q_proj.alpha", scalar(1)}},
         textQ, [&] { return kronByHand(k1, k2a.mm(k2b)) * 0.5; }},
        {"LoKr with both factors whole: a scale of 1 whatever the alpha",
         {{"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q.lokr_w1", kw1},
          {"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q.lokr_w2", kw2},
          {"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q.alpha", scalar(7)}},
         toQ, [&] { return kronByHand(kw1, kw2); }},
        {"LoKr with t2 on a 3x3 convolution",
         {{"lora_unet_down_blocks_0_resnets_1_conv2.lokr_w1", kc1},
          {"lora_unet_down_blocks_0_resnets_1_conv2.lokr_w2_a", k2ta},
          {"lora_unet_down_blocks_0_resnets_1_conv2.lokr_w2_b", k2tb},
          {"lora_unet_down_blocks_0_resnets_1_conv2.lokr_t2", kt2},
          {"lora_unet_down_blocks_0_resnets_1_conv2.alpha", scalar(1)}},
         conv, [&] {
             const at::Tensor& w1 = kc1;
             // `k2ta` is the output side and `k2tb` the input side, both stored as [rank, size],
             // which is the layout `tuckerByHand` takes for its last argument without transposing.
             const at::Tensor w2 = tuckerByHand(kt2, k2tb, k2ta);  // [16, 16, 3, 3]
             at::Tensor result = at::zeros({32, 32, 3, 3});
             // The Kronecker product for kernels: `kronByHand` takes matrices, so the blocks are
             // placed here. Each of the four elements of `w1` scales a whole 16 x 16 x 3 x 3 block
             // of the 32 x 32 x 3 x 3 result.
             for (int i = 0; i < 2; ++i) {
                 for (int j = 0; j < 2; ++j) result.narrow(0, i * 16, 16).narrow(1, j * 16, 16).copy_(w1[i][j] * w2);
             }
             // Alpha 1 over the rank 2 of the decomposed factor.
             return result * 0.5;
         }},
    };

    int index = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        const fs::path file = lora("case" + std::to_string(index), row.tensors);
        // The index advances here, after the LoRA file has used it, so the file and the folder of
        // a row share a number and no row writes over another's.
        const fs::path out = dir / ("Case" + std::to_string(index++));
        ASSERT_NO_THROW(importCheckpoint(checkpoint, out, options({{file, row.weight}}, /*keepFloat32=*/true)));
        const at::Tensor expected = base.at(row.target).to(at::kFloat) + row.delta();
        // Although `keepFloat32` is set, a merged weight is stored at the checkpoint's 16 bits.
        // Such a number has 11 significant bits, so rounding moves it by at most about 0.0005 of
        // its size, which the bound of 1e-3 below leaves room for.
        const at::Tensor merged = stored(out, row.target);
        // Stops the test on a wrong shape, since the subtractions below could otherwise broadcast
        // two different shapes and compare the wrong elements.
        ASSERT_EQ(merged.sizes(), expected.sizes());
        // Merged in 32 bits and stored at the checkpoint's 16: within half a 16-bit step.
        EXPECT_LT((merged - expected).abs().max().item<double>(), 1e-3 * (1 + expected.abs().max().item<double>()));
        // The change is really there (not lost in rounding).
        EXPECT_GT((merged - base.at(row.target).to(at::kFloat)).abs().max().item<double>(), 1e-2);
    }
}

// One file changes three places of an SDXL checkpoint: the UNet, named by the original layout's
// block numbers, and both text encoders, told apart by `lora_te1_` and `lora_te2_`.
TEST_F(LoRAs, SDXLFilesNameTheUNetByTheOriginalLayoutAndTheSecondEncoderByCLIPsNames) {
    const fs::path xl = dir / "xl.safetensors";
    testsupport::writeSDCheckpoint(xl, tinyXL, at::kHalf, 43);
    std::map<std::string, at::Tensor> xlBase;
    for (const auto& t : testsupport::readSafeTensors(xl)) xlBase[t.name] = t.value;

    const at::Tensor d = seeded({4, 128}, 51), u = seeded({128, 4}, 52);
    const at::Tensor dText = seeded({4, 128}, 53), uText = seeded({128, 4}, 54);
    // Rank 2 factors for the first encoder's fc1, which is 256 x 64. They have no alpha, so their
    // product is added unscaled.
    const at::Tensor dFc = seeded({2, 64}, 55), uFc = seeded({256, 2}, 56);
    const fs::path file = lora("xlstyle", {
        {"lora_unet_input_blocks_4_1_transformer_blocks_0_attn1_to_q.lora_down.weight", d},
        {"lora_unet_input_blocks_4_1_transformer_blocks_0_attn1_to_q.lora_up.weight", u},
        {"lora_unet_input_blocks_4_1_transformer_blocks_0_attn1_to_q.alpha", scalar(2)},
        // OpenCLIP keeps query, key and value in one fused projection: the key is its second third.
        {"lora_te2_text_model_encoder_layers_1_self_attn_k_proj.lora_down.weight", dText},
        {"lora_te2_text_model_encoder_layers_1_self_attn_k_proj.lora_up.weight", uText},
        {"lora_te1_text_model_encoder_layers_0_mlp_fc1.lora_down.weight", dFc},
        {"lora_te1_text_model_encoder_layers_0_mlp_fc1.lora_up.weight", uFc},
    });
    // The file is written without metadata, so the answer has to come from its keys and shapes.
    EXPECT_EQ(inspectLoRA(file).architecture, "Stable Diffusion XL");
    const fs::path out = dir / "XL";
    auto o = options({{file, 1.0}}, /*keepFloat32=*/true);
    o.imageSize = 512;
    ASSERT_NO_THROW(importCheckpoint(xl, out, o));

    const std::string toQ = unet + "input_blocks.4.1.transformer_blocks.0.attn1.to_q.weight";
    // Merged weights keep the checkpoint's 16 bits.
    const auto sixteen = [](const at::Tensor& t) { return t.to(at::kHalf).to(at::kFloat); };
    // Rank 4 and alpha 2 give the 0.5. The expected sum is rounded to 16 bits as well, so that
    // both sides have been through the same rounding.
    EXPECT_TRUE(at::allclose(stored(out, toQ), sixteen(xlBase.at(toQ).to(at::kFloat) + u.mm(d) * 0.5), 1e-3, 1e-3));
    const std::string fused = "conditioner.embedders.1.model.transformer.resblocks.1.attn.in_proj_weight";
    // The name under which the import's description lists the weight, which differs from the
    // checkpoint's own spelling in `fused`. `stored` searches by the former and `xlBase` by the
    // latter.
    const std::string fusedName = "text_encoder_2.text_model.encoder.layers.1.self_attn.in_proj_weight";
    const at::Tensor all = xlBase.at(fused).to(at::kFloat);
    // The fused weight has 384 rows: 0 to 127 are the query, 128 to 255 the key and 256 to 383 the
    // value. The delta for `k_proj` therefore belongs to the parameter whose first row is 128.
    EXPECT_TRUE(at::allclose(stored(out, fusedName, 128), sixteen(all.narrow(0, 128, 128) + uText.mm(dText)), 1e-3, 1e-3));
    // Exact equality, here and for the value: the neighbours of a changed third must not even be
    // rounded again.
    EXPECT_TRUE(at::equal(stored(out, fusedName, 0), all.narrow(0, 0, 128)));
    EXPECT_TRUE(at::equal(stored(out, fusedName, 256), all.narrow(0, 256, 128)));
    const std::string fc1 = "conditioner.embedders.0.transformer.text_model.encoder.layers.0.mlp.fc1.weight";
    // The first encoder is listed under CLIP's single-file prefix, while the SDXL checkpoint keeps
    // the same weight under conditioner.embedders.0.
    EXPECT_TRUE(at::allclose(stored(out, clip + "encoder.layers.0.mlp.fc1.weight"), sixteen(xlBase.at(fc1).to(at::kFloat) + uFc.mm(dFc)),
                             1e-3, 1e-3));
}

// Each row breaks one thing and must be refused twice, by the import and, where the file alone
// shows the problem, by inspecting it. Both messages have to contain the row's text, and no output
// folder may remain.
TEST_F(LoRAs, FilesThatCannotBeAppliedAreRefusedWithTheReason) {
    const at::Tensor d = seeded({4, 32}, 61), u = seeded({32, 4}, 62);
    const std::string q = "lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q";
    // A complete module of rank 4 for a 32 x 32 weight. Rows start from it and add or change one
    // thing, so the refusal can be traced to that.
    const auto pair = [&](const std::string& module) {
        return std::vector<NamedTensor>{{module + ".lora_down.weight", d}, {module + ".lora_up.weight", u}};
    };
    const fs::path pickled = dir / "style.pt";
    // A protocol 2 pickle whose only content is a global, `nt.system`. The literal is split after
    // \x02 because a hexadecimal escape takes as many digits as follow: joined, the "c" would
    // become part of the number. The stream is a temporary, so the file is closed and complete at
    // the end of the statement.
    std::ofstream(pickled) << "\x80\x02" "cnt\nsystem\n" ".";
    const fs::path garbage = dir / "garbage.safetensors";
    std::ofstream(garbage) << "this is not a safetensors header at all";
    auto withDoRA = pair(q);
    withDoRA.push_back({q + ".dora_scale", seeded({32, 1}, 63)});
    auto withUnknown = pair(q);
    withUnknown.push_back({q + ".lora_gate.weight", d});

    struct Refusal {
        const char* why;
        fs::path file;
        LoRAError::Kind kind;
        std::string says;
    };
    // Building this table writes its LoRA files, all before the first row runs, so each needs a
    // name of its own.
    const std::vector<Refusal> refusals = {
        {"a pickle that asks to run code", pickled, LoRAError::Kind::pickled, "this file asks to run `nt.system`: refused"},
        {"a file that is no safetensors", garbage, LoRAError::Kind::damaged, "garbage.safetensors"},
        {"a whole checkpoint", checkpoint, LoRAError::Kind::notALoRA, "whole model checkpoint"},
        {"DoRA is refused by name", lora("dora", withDoRA), LoRAError::Kind::unsupportedForm, "DoRA"},
        {"a key no table places is named", lora("unknown", withUnknown), LoRAError::Kind::unsupportedForm, "lora_gate"},
        {"a module with no down weight", lora("half", {{q + ".lora_up.weight", u}}), LoRAError::Kind::damaged, "no down weight"},
        {"metadata naming SDXL", lora("meta", pair(q), {{"modelspec.architecture", "stable-diffusion-xl-v1-base/lora"}}),
         LoRAError::Kind::otherArchitecture, "is for Stable Diffusion XL; the model is Stable Diffusion 1.x"},
        {"kohya's SD 2.x flag", lora("v2", pair(q), {{"ss_v2", "True"}}), LoRAError::Kind::otherArchitecture,
         "is for Stable Diffusion 2.x"},
        {"SDXL's second text encoder in the names", lora("te2", pair("lora_te2_text_model_encoder_layers_0_self_attn_q_proj")),
         LoRAError::Kind::otherArchitecture, "Stable Diffusion XL"},
        {"a transformer model's LoRA", lora("flux", pair("lora_unet_double_blocks_0_img_attn_qkv")),
         LoRAError::Kind::otherArchitecture, "transformer model"},
        {"a module the model does not have", lora("deep", pair("lora_unet_down_blocks_7_attentions_0_proj_in")),
         LoRAError::Kind::missingModule, "lora_unet_down_blocks_7_attentions_0_proj_in"},
        {"a module of another width", lora("wide", {{q + ".lora_down.weight", seeded({4, 48}, 64)}, {q + ".lora_up.weight", u}}),
         LoRAError::Kind::shapeMismatch, "32 x 32"},
    };
    int index = 0;
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.why);
        try {
            importCheckpoint(checkpoint, dir / ("Refused" + std::to_string(index++)), options({{refusal.file, 1.0}}));
            ADD_FAILURE() << "imported";
        } catch (const CheckpointImportError& e) {
            // The import reports a LoRA's failure under its own error type with the single kind
            // `lora`. The particular reason survives in the message alone, which is why the text
            // is compared here and the LoRA's own kind below.
            EXPECT_EQ(e.kind(), CheckpointImportError::Kind::lora);
            EXPECT_NE(std::string(e.what()).find(refusal.says), std::string::npos) << e.what();
        }
        // The same reason when the LoRA is applied at load (or only looked at).
        try {
            // These three kinds appear only when a file is compared with a model, and
            // `inspectLoRA` is given none. Such rows raise the expected error themselves and pass
            // the handler below by construction, so it is the import above that tests them.
            if (refusal.kind == LoRAError::Kind::otherArchitecture || refusal.kind == LoRAError::Kind::missingModule ||
                refusal.kind == LoRAError::Kind::shapeMismatch) {
                throw LoRAError(refusal.kind, refusal.says);
            }
            inspectLoRA(refusal.file);
            ADD_FAILURE() << "inspected";
        } catch (const LoRAError& e) {
            EXPECT_EQ(e.kind(), refusal.kind);
            EXPECT_NE(std::string(e.what()).find(refusal.says), std::string::npos) << e.what();
        }
        // `index` was advanced when the import's folder was named, so index - 1 is the folder of
        // this row.
        EXPECT_FALSE(fs::exists(dir / ("Refused" + std::to_string(index - 1))));
    }
}

// Runs a model folder's program on fixed inputs, with the configuration's weight changes.
at::Tensor run(const fs::path& model, const MLModelConfiguration& configuration) {
    auto loaded = MLModel::load(model, configuration);
    std::map<std::string, MLMultiArray> features;
    for (const auto& input : loaded->modelDescription().inputs) {
        // Seeded again for each input, so two runs receive identical values and any difference in
        // the output comes from the weights.
        at::manual_seed(7);
        std::vector<int> shape(input.shape.begin(), input.shape.end());
        std::vector<std::int64_t> sizes(input.shape.begin(), input.shape.end());
        // Token ids are looked up in an embedding table, so they must be whole numbers within it;
        // 0 to 999 fits the vocabulary. The other inputs take normal noise.
        const bool ids = input.name.find("ids") != std::string::npos;
        const at::Tensor value = ids ? at::randint(0, 1000, sizes).to(at::kFloat) : at::randn(sizes);
        std::vector<float> scalars(value.data_ptr<float>(), value.data_ptr<float>() + value.numel());
        features.emplace(input.name, MLMultiArray(MLShapedArray<float>(std::move(scalars), shape)));
    }
    const auto result = loaded->prediction(MLFeatureProvider(std::move(features)));
    // Compares through the first output only, copied into a flat tensor that does not depend on
    // the loaded model, which is released on return.
    const auto out = result.featureValue(result.featureNames().front())->shapedArray<float>();
    return at::tensor(std::vector<float>(out.scalars().begin(), out.scalars().end()));
}

// Checks that the two ways of using a LoRA agree: merging it into the folder at import, and
// merging it in memory as an unchanged folder loads. It covers two files at once, in different key
// forms, one of them with a negative weight.
TEST_F(LoRAs, AppliedAtLoadEqualsBakedAtImportAndLeavesTheFolderAsItIs) {
    const at::Tensor d = seeded({4, 32}, 71), u = seeded({32, 4}, 72), dT = seeded({4, 64}, 73), uT = seeded({64, 4}, 74);
    const fs::path style = lora("style", {
        {"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q.lora_down.weight", d},
        {"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q.lora_up.weight", u},
        {"lora_te_text_model_encoder_layers_0_self_attn_q_proj.lora_down.weight", dT},
        {"lora_te_text_model_encoder_layers_0_self_attn_q_proj.lora_up.weight", uT},
    });
    const fs::path detail = lora("detail", {{"unet.down_blocks.0.resnets.1.conv2.lora_A.weight", seeded({2, 32, 3, 3}, 75)},
                                            {"unet.down_blocks.0.resnets.1.conv2.lora_B.weight", seeded({32, 2, 1, 1}, 76)}});
    const std::vector<LoRA> loras = {{style, 0.7}, {detail, -1.2}};
    const auto bytesOf = [](const fs::path& file) {
        std::ifstream f(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    // At 16 bits each changed weight is widened and written back; at 32 bits it is changed where
    // it lies, which must reach neither the folder nor a later load without the LoRAs.
    fs::path plain;
    // `plain` is declared outside the loop because the last check, after it, still needs the
    // folder of the final round.
    for (const bool keepFloat32 : {false, true}) {
        SCOPED_TRACE(keepFloat32 ? "stored at 32 bits" : "stored at 16 bits");
        const std::string suffix = keepFloat32 ? "32" : "16";
        const fs::path baked = dir / ("Baked" + suffix);
        plain = dir / ("Plain" + suffix);
        importCheckpoint(checkpoint, baked, options(loras, keepFloat32));
        importCheckpoint(checkpoint, plain, options({}, keepFloat32));

        std::ifstream in(baked / "ImportedModel.json");
        const auto description = nlohmann::json::parse(in);
        // The import records each LoRA by its file name without the folder, with its weight, in
        // the order they were given.
        EXPECT_EQ(description["loras"], nlohmann::json::parse(R"([{"file": "style.safetensors", "weight": 0.7},
                                                                  {"file": "detail.safetensors", "weight": -1.2}])"));

        const std::string unetBefore = bytesOf(plain / "Unet.mlmodelc" / "model.pt");
        MLModelConfiguration plainConfiguration{MLComputeUnits::cpuOnly};
        MLModelConfiguration withLoRAs{MLComputeUnits::cpuOnly, std::make_shared<MLWeightChangesSlot>()};
        // The changes are matched to the `plain` folder, not to the baked one, which has them
        // merged already. One slot serves both models loaded below.
        withLoRAs.weightChanges->set(loraWeightChanges(plain, loras));
        for (const char* model : {"Unet.mlmodelc", "TextEncoder.mlmodelc"}) {
            SCOPED_TRACE(model);
            const at::Tensor before = run(plain / model, plainConfiguration);
            const at::Tensor atLoad = run(plain / model, withLoRAs);
            const at::Tensor bakedOut = run(baked / model, plainConfiguration);
            // A merged weight keeps its weight's 16 bits either way: baked and applied agree bit for bit.
            EXPECT_TRUE(at::equal(atLoad, bakedOut));
            // Guards the equality above against passing for the wrong reason: if neither way
            // changed anything, both outputs would agree as well. The change has to exceed a
            // hundredth of the largest output.
            EXPECT_GT((atLoad - before).abs().max().item<double>(), 1e-2 * atLoad.abs().max().item<double>());
            // Loads once more without changes. A merge that wrote into memory shared with the file
            // or with another load would show up here.
            EXPECT_TRUE(at::equal(run(plain / model, plainConfiguration), before)) << "a later plain load is as stored";
        }
        EXPECT_EQ(bytesOf(plain / "Unet.mlmodelc" / "model.pt"), unetBefore);
    }

    // A folder imported before LoRAs could be applied at load says what to do.
    fs::remove(plain / checkpointWeightsFileName);
    // The file just removed is the description that `stored` reads too: it tells which parameter
    // holds which rows of a weight. Without it the changes cannot be matched to the folder, and
    // the error has to say how to get it back.
    try {
        loraWeightChanges(plain, loras);
        ADD_FAILURE() << "applied";
    } catch (const LoRAError& e) {
        EXPECT_EQ(e.kind(), LoRAError::Kind::needsImport);
        EXPECT_NE(std::string(e.what()).find("import the model again to use LoRAs"), std::string::npos);
    }
}

// Counts loads and unloads while the set of LoRAs changes under two managed models that share one
// configuration. Only the UNet is touched, so the text encoder must stay loaded throughout.
TEST_F(LoRAs, ASetThatChangesReloadsOnlyTheModelsItTouches) {
    const fs::path folder = dir / "Model";
    importCheckpoint(checkpoint, folder, options());
    const fs::path unetOnly = lora("unet", {
        {"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q.lora_down.weight", seeded({4, 32}, 81)},
        {"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q.lora_up.weight", seeded({32, 4}, 82)}});

    std::vector<std::pair<std::string, bool>> residency;
    std::mutex mutex;
    // The observer keeps references to this test's locals, so it has to be taken off before they
    // go out of scope. The lock keeps the list whole if it is called from several threads.
    setModelResidencyObserver([&](const fs::path& model, bool resident) {
        std::lock_guard lock(mutex);
        residency.emplace_back(model.filename().string(), resident);
    });
    auto configuration = std::make_shared<MLModelConfiguration>(MLModelConfiguration{MLComputeUnits::cpuOnly});
    // Both models hold the same configuration and with it the same slot, so one `set` reaches the
    // two of them without making them anew.
    configuration->weightChanges = std::make_shared<MLWeightChangesSlot>();
    ManagedMLModel unetModel(folder / "Unet.mlmodelc", configuration), textModel(folder / "TextEncoder.mlmodelc", configuration);
    // A managed model loads when it is used, not when it is made or when the slot changes, so each
    // step below sets first and then uses both.
    const auto use = [&] {
        unetModel.perform([](const MLModel&) {});
        textModel.perform([](const MLModel&) {});
    };
    use();
    EXPECT_EQ(residency.size(), 2u);

    residency.clear();
    // The first real change: the UNet is dropped and loaded again, two events. The weight of 0.5
    // and the return to no changes each give two more, six in all.
    configuration->weightChanges->set(loraWeightChanges(folder, {{unetOnly, 1.0}}));
    use();
    // A new object built from the same file and weight. Whether to reload must be decided by what
    // the changes are, not by which object holds them.
    configuration->weightChanges->set(loraWeightChanges(folder, {{unetOnly, 1.0}}));
    use();  // the same set: nothing reloads
    configuration->weightChanges->set(loraWeightChanges(folder, {{unetOnly, 0.5}}));
    use();
    // An empty slot is a change too: the UNet has to go back to its stored weights.
    configuration->weightChanges->set(nullptr);
    use();
    // Done before the comparison, so nothing can add to the list while it is read.
    setModelResidencyObserver({});
    const std::vector<std::pair<std::string, bool>> expected = {
        {"Unet.mlmodelc", false}, {"Unet.mlmodelc", true}, {"Unet.mlmodelc", false},
        {"Unet.mlmodelc", true},  {"Unet.mlmodelc", false}, {"Unet.mlmodelc", true}};
    EXPECT_EQ(residency, expected);
}

// Where a hostile file is refused: by reading it alone, by matching it to the model, or only
// once its change is computed (at import and as the model loads).
enum class RefusedWhen { read, matched, merged };

// One row of the test below. The first entry of `says` is expected to hold the module's name,
// which for the merged rows also selects the model to load.
struct HostileCase {
    const char* why;
    std::vector<NamedTensor> tensors;
    at::ScalarType factors;  // how its 32-bit tensors are stored
    RefusedWhen when;
    std::vector<std::string> says;  // each in the message
};

// Takes each file through three stages: inspecting it, importing with it, and applying it to a
// plain folder at load. The import must refuse every row, while the other two refuse at the stage
// the row names.
TEST_F(LoRAs, HostileFilesAreRefusedNamingTheModuleWhetherBakedInOrAppliedAtLoad) {
    const std::string q = "lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q";  // [32, 32]
    const std::string te = "lora_te_text_model_encoder_layers_0_self_attn_q_proj";                    // [64, 64]
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const auto pair = [](const std::string& module, at::Tensor down, at::Tensor up) {
        return std::vector<NamedTensor>{{module + ".lora_down.weight", down}, {module + ".lora_up.weight", up}};
    };
    // Takes the list by value, so it returns an extended copy and the one passed in stays as it
    // was.
    const auto with = [](std::vector<NamedTensor> tensors, NamedTensor more) {
        tensors.push_back(std::move(more));
        return tensors;
    };
    // A tensor is a handle to shared storage, so writing to `t` also changes the caller's tensor.
    // That is why the rows pass clones: otherwise the NaN would reach the other rows that use `u`
    // or `dT`.
    const auto poisoned = [](at::Tensor t, float value) {
        t.view(-1)[1] = value;
        return t;
    };
    const at::Tensor d = seeded({4, 32}, 101), u = seeded({32, 4}, 102), dT = seeded({4, 64}, 103), uT = seeded({64, 4}, 104);
    // The sizes are chosen to cross one limit each. Factors of 1e20 at rank 4 are finite, but
    // their product is 4 * 1e40, beyond the 3.4e38 of a 32-bit float. Factors of 300 give 4 *
    // 90000 = 360000, fine at 32 bits but beyond the 65504 of a 16-bit one. The empty LoKr factor
    // has 0 x 2^40 elements and so needs no bytes, yet its huge side, 1099511627776, must be
    // noticed and reported.
    const std::vector<HostileCase> cases = {
        {"a NaN alpha on the UNet", with(pair(q, d, u), {q + ".alpha", scalar(nan)}), at::kFloat, RefusedWhen::read,
         {q, "not a finite number"}},
        {"an infinite alpha on the text encoder, stored at 16 bits", with(pair(te, dT, uT), {te + ".alpha", scalar(inf)}), at::kHalf,
         RefusedWhen::read, {te, "not a finite number"}},
        {"an F64 alpha past any float", with(pair(q, d, u), {q + ".alpha", at::full({}, 1e300, at::kDouble)}), at::kFloat,
         RefusedWhen::read, {q, "not a finite number"}},
        {"NaN in an up factor", pair(q, d, poisoned(u.clone(), nan)), at::kFloat, RefusedWhen::merged, {q, "NaN or infinity"}},
        {"infinity in a text encoder's down factor", pair(te, poisoned(dT.clone(), -inf), uT), at::kHalf, RefusedWhen::merged,
         {te, "NaN or infinity"}},
        {"finite factors whose product is past 32-bit floats", pair(q, at::full({4, 32}, 1e20f), at::full({32, 4}, 1e20f)),
         at::kFloat, RefusedWhen::merged, {q, "more than a 32-bit float holds"}},
        {"a change the checkpoint's 16 bits cannot hold", pair(q, at::full({4, 32}, 300.0f), at::full({32, 4}, 300.0f)), at::kFloat,
         RefusedWhen::merged, {q, "past what 16-bit floating point numbers hold"}},
        {"a 1-D up factor", pair(q, seeded({1, 32}, 105), seeded({32}, 106)), at::kHalf, RefusedWhen::read,
         {q, "is not a matrix or a kernel"}},
        {"a LoKr factor with an empty side and a huge other", {{q + ".lokr_w1", at::empty({0, std::int64_t(1) << 40}, at::kHalf)},
                                                                {q + ".lokr_w2", seeded({16, 8}, 107)}},
         at::kHalf, RefusedWhen::read, {q, "1099511627776"}},
        {"a LoHa factor far wider than the weight",
         {{q + ".hada_w1_a", seeded({32, 1}, 108)}, {q + ".hada_w1_b", seeded({1, 32}, 109)},
          {q + ".hada_w2_a", seeded({32, 1}, 110)}, {q + ".hada_w2_b", at::zeros({1, 1 << 16}, at::kHalf)}},
         at::kHalf, RefusedWhen::matched, {q, "does not change a weight of 32 x 32"}},
        {"a factor stored as integers", pair(q, d.to(at::kLong), u), at::kHalf, RefusedWhen::read, {q + ".lora_down.weight", "I64"}},
        {"an SD 1.x text encoder module is named as the file names it", pair(te, seeded({4, 48}, 111), uT), at::kHalf,
         RefusedWhen::matched, {"\"" + te + "\"", "64 x 64"}},
    };
    // Imported once and shared by the rows, since applying a LoRA at load leaves the folder
    // unchanged.
    const fs::path plain = dir / "Plain";
    importCheckpoint(checkpoint, plain, options());
    int index = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        const fs::path file = lora("hostile" + std::to_string(index), row.tensors, {}, row.factors);
        const auto saysAll = [&](const std::string& message) {
            for (const auto& part : row.says) EXPECT_NE(message.find(part), std::string::npos) << message;
            // The files say `lora_te_`. The message must repeat that spelling and not SDXL's
            // `lora_te1_`, or it would name a module the file does not contain.
            EXPECT_EQ(message.find("lora_te1_"), std::string::npos) << message;
        };
        if (row.when == RefusedWhen::read) {
            try {
                inspectLoRA(file);
                ADD_FAILURE() << "inspected";
            } catch (const LoRAError& e) {
                saysAll(e.what());
            }
        } else {
            // Inspecting reads no model and does not compute the change, so these files have to
            // pass here for the later stages to be what refuses them.
            EXPECT_NO_THROW(inspectLoRA(file));
        }
        try {
            // 32-bit storage is asked for, but the row past 16 bits must still be refused, because
            // a merged weight keeps the checkpoint's own type.
            importCheckpoint(checkpoint, dir / ("Hostile" + std::to_string(index++)), options({{file, 1.0}}, /*keepFloat32=*/true));
            ADD_FAILURE() << "imported";
        } catch (const CheckpointImportError& e) {
            EXPECT_EQ(e.kind(), CheckpointImportError::Kind::lora);
            saysAll(e.what());
        }
        try {
            MLModelConfiguration withLoRA{MLComputeUnits::cpuOnly, std::make_shared<MLWeightChangesSlot>()};
            // Rows refused on reading or matching throw here and go straight to the handler. Only
            // those whose change has to be computed first get any further.
            withLoRA.weightChanges->set(loraWeightChanges(plain, {{file, 1.0}}));
            EXPECT_EQ(row.when, RefusedWhen::merged) << "matched to the model";
            // Picks the model that holds the row's module, since loading the other one would not
            // compute the change. The local name hides the `unet` prefix declared at the top.
            const bool unet = row.says.front() == q;
            MLModel::load(plain / (unet ? "Unet.mlmodelc" : "TextEncoder.mlmodelc"), withLoRA);
            ADD_FAILURE() << "loaded";
        } catch (const LoRAError& e) {
            saysAll(e.what());
        }
    }
}

// A pickled LoRA is read by what it holds, whatever its name: one that asks to run code is refused
// as such; one torch.save wrote changes the model exactly as its safetensors twin does.
TEST_F(LoRAs, PickledFilesAreReadByWhatTheyHoldWhateverTheirName) {
    // The first entry gives its length, 14: two bytes of protocol, eleven for the global with its
    // two newlines, and the final stop. The second wraps the same pickle in an archive, under the
    // record name where torch.save keeps the object.
    const struct {
        const char* why;
        std::string bytes;
    } hostile[] = {
        {"a pickle (protocol 2)", std::string("\x80\x02" "cos\nsystem\n" ".", 14)},
        {"torch's ZIP archive of a pickle", testsupport::zipArchiveBytes({{.name = "archive/data.pkl", .data = "\x80\x02" "cos\nsystem\n" "."}})},
    };
    for (const auto& row : hostile) {
        SCOPED_TRACE(row.why);
        // A misleading extension on purpose: the kind of file has to be recognized by its first
        // bytes. Each row writes over the file of the one before.
        const fs::path file = dir / "named.safetensors";
        std::ofstream(file, std::ios::binary) << row.bytes;
        try {
            inspectLoRA(file);
            ADD_FAILURE() << "inspected";
        } catch (const LoRAError& e) {
            EXPECT_EQ(e.kind(), LoRAError::Kind::pickled);
            EXPECT_NE(std::string(e.what()).find("this file asks to run `os.system`: refused"), std::string::npos) << e.what();
        }
    }

    // Placed after the hostile files, which need nothing from torch.save, so they are still
    // checked where the rest is skipped. GTEST_SKIP returns from the test.
    if (const std::string missing = testsupport::torchSaveMissing(); !missing.empty()) GTEST_SKIP() << missing;
    const std::string q = "lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q";
    const fs::path twin = lora("twin", {{q + ".lora_down.weight", seeded({4, 32}, 81)}, {q + ".lora_up.weight", seeded({32, 4}, 82)},
                                        {q + ".alpha", at::full({}, 2.0)}});
    const fs::path baked = dir / "Twin";
    importCheckpoint(checkpoint, baked, options({{twin, 0.7}}));
    const auto bytesOf = [](const fs::path& file) {
        std::ifstream f(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    // Covers both layouts torch.save has used, the second under a safetensors extension so that
    // name and content disagree.
    for (const auto& [name, form] : {std::pair{"pickled.pt", testsupport::TorchSaveForm::legacy},
                                     std::pair{"pickled-under-another-name.safetensors", testsupport::TorchSaveForm::archive}}) {
        SCOPED_TRACE(name);
        testsupport::writeTorchSaveCopy(twin, dir / name, form, /*underStateDict=*/false);
        const fs::path out = dir / ("Baked-" + std::string(name));
        importCheckpoint(checkpoint, out, options({{dir / name, 0.7}}));
        // Compares whole program files byte for byte. This holds as long as the import is
        // deterministic and the program does not record the LoRA's file name, which differs here.
        EXPECT_EQ(bytesOf(out / "Unet.mlmodelc" / "model.pt"), bytesOf(baked / "Unet.mlmodelc" / "model.pt"));
    }
}

// Truncates `file` to its header: every tensor's bytes gone, as a sync client or a download does.
void cutToHeader(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char bytes[8];
    in.read(reinterpret_cast<char*>(bytes), 8);
    std::uint64_t length = 0;
    // A safetensors file starts with its header's length as eight bytes, least significant first,
    // so the loop runs from the last byte to the first. Bytes 10 01 followed by zeros, in
    // hexadecimal, give 0x0110 = 272.
    for (int i = 7; i >= 0; --i) length = length << 8 | bytes[i];
    in.close();
    // Keeps the length field and the complete header. The file still parses and still lists its
    // tensors, but the bytes they refer to are gone.
    fs::resize_file(file, 8 + length);
}

// A file may shrink between being matched and being read. If the missing bytes counted as zeros
// the LoRA would silently do nothing, so both ways of applying it must report the damage instead.
TEST_F(LoRAs, ALoRACutShortAfterItWasMatchedIsRefusedNotReadAsZeros) {
    const std::vector<NamedTensor> tensors = {
        {"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q.lora_down.weight", seeded({4, 32}, 121)},
        {"lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q.lora_up.weight", seeded({32, 4}, 122)},
    };
    const fs::path plain = dir / "Plain";
    importCheckpoint(checkpoint, plain, options());

    // At load: matched, then cut before the UNet loads.
    const fs::path atLoad = lora("atload", tensors);
    MLModelConfiguration withLoRA{MLComputeUnits::cpuOnly, std::make_shared<MLWeightChangesSlot>()};
    // Matching succeeds while the file is whole. The cut comes right after it, so the failure has
    // to come from the load.
    withLoRA.weightChanges->set(loraWeightChanges(plain, {{atLoad, 1.0}}));
    cutToHeader(atLoad);
    try {
        MLModel::load(plain / "Unet.mlmodelc", withLoRA);
        ADD_FAILURE() << "loaded";
    } catch (const LoRAError& e) {
        EXPECT_EQ(e.kind(), LoRAError::Kind::damaged);
        EXPECT_NE(std::string(e.what()).find("atload.safetensors"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("changed while it was read"), std::string::npos) << e.what();
    }

    // At import: cut once the conversion is under way.
    const fs::path atImport = lora("atimport", tensors);
    auto o = options({{atImport, 1.0}});
    bool cut = false;
    try {
        // The progress callback is the way into the running import: its first call cuts the file,
        // and the flag keeps later calls from doing so again. By then the LoRA has been accepted,
        // so the error must come from reading its factors.
        importCheckpoint(checkpoint, dir / "Cut", o, [&](const CheckpointImportProgress&) {
            if (!cut) cutToHeader(atImport);
            cut = true;
            return true;
        });
        ADD_FAILURE() << "imported";
    } catch (const CheckpointImportError& e) {
        EXPECT_EQ(e.kind(), CheckpointImportError::Kind::lora);
        EXPECT_NE(std::string(e.what()).find("changed while it was read"), std::string::npos) << e.what();
    }
    // Shows that the callback ran. Otherwise an import that failed earlier could be mistaken for
    // the case meant here.
    EXPECT_TRUE(cut);
    // A failed import must leave no partial folder, even when it fails midway.
    EXPECT_FALSE(fs::exists(dir / "Cut"));
}

// A LoRA's path, size and weight can all stay the same while its content changes, so the identity
// of a set of changes has to reflect more than those.
TEST_F(LoRAs, AnotherFileUnderALoRAsNameReloadsTheModelsItChanges) {
    const fs::path folder = dir / "Model";
    importCheckpoint(checkpoint, folder, options());
    const std::string q = "lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q";
    const fs::path file = lora("style", {{q + ".lora_down.weight", seeded({4, 32}, 131)}, {q + ".lora_up.weight", seeded({32, 4}, 132)}});

    auto configuration = std::make_shared<MLModelConfiguration>(MLModelConfiguration{MLComputeUnits::cpuOnly});
    configuration->weightChanges = std::make_shared<MLWeightChangesSlot>();
    // Set before the model is first used, so the first load already includes the LoRA and gives a
    // single event.
    configuration->weightChanges->set(loraWeightChanges(folder, {{file, 1.0}}));
    std::vector<std::pair<std::string, bool>> residency;
    std::mutex mutex;
    setModelResidencyObserver([&](const fs::path& model, bool resident) {
        std::lock_guard lock(mutex);
        residency.emplace_back(model.filename().string(), resident);
    });
    ManagedMLModel unetModel(folder / "Unet.mlmodelc", configuration);
    unetModel.perform([](const MLModel&) {});
    // A string that stands for the changes to this one model. It is copied here because the slot's
    // content is replaced below.
    const std::string first = configuration->weightChanges->get()->identity(folder / "Unet.mlmodelc");

    // Deleted and another added under the same name, of the same size.
    fs::remove(file);
    // The same name gives the same path, and equal keys and shapes give the same size; only the
    // seeds differ.
    lora("style", {{q + ".lora_down.weight", seeded({4, 32}, 133)}, {q + ".lora_up.weight", seeded({32, 4}, 134)}});
    // The changes are built again from the file as it is now, since the slot still holds those
    // made from the deleted one.
    configuration->weightChanges->set(loraWeightChanges(folder, {{file, 1.0}}));
    EXPECT_NE(configuration->weightChanges->get()->identity(folder / "Unet.mlmodelc"), first);
    unetModel.perform([](const MLModel&) {});
    setModelResidencyObserver({});
    // The first load, then the unload and reload caused by the new content.
    const std::vector<std::pair<std::string, bool>> expected = {
        {"Unet.mlmodelc", true}, {"Unet.mlmodelc", false}, {"Unet.mlmodelc", true}};
    EXPECT_EQ(residency, expected);
}

// Inspects a file without any model. Its two modules differ in kind and rank, so the test shows
// how they combine into one summary.
TEST_F(LoRAs, InspectingTellsTheArchitectureRankFormAndTriggerWords) {
    const fs::path file = lora("tags", {
        {"lora_unet_down_blocks_0_resnets_1_conv2.lora_down.weight", seeded({8, 32, 3, 3}, 91)},
        {"lora_unet_down_blocks_0_resnets_1_conv2.lora_up.weight", seeded({32, 8, 1, 1}, 92)},
        {"lora_te_text_model_encoder_layers_0_self_attn_q_proj.lora_down.weight", seeded({4, 768}, 93)},
        {"lora_te_text_model_encoder_layers_0_self_attn_q_proj.lora_up.weight", seeded({768, 4}, 94)},
    }, {{"ss_tag_frequency", R"({"10_kavro": {"kavro style": 12, " watercolor": 30}, "5_more": {"kavro style": 25, "ink": 2}})"}});
    const LoRASummary summary = inspectLoRA(file);
    EXPECT_EQ(summary.architecture, "");  // neither metadata nor the cross-attention tell
    EXPECT_EQ(summary.form, "LoCon");
    // The convolution has rank 8 and the text encoder's module rank 4; the larger one is reported.
    EXPECT_EQ(summary.rank, 8);
    // Counts modules, not tensors: the four tensors form two pairs of down and up.
    EXPECT_EQ(summary.modules, 2u);
    EXPECT_TRUE(summary.changesTextEncoder);
    // Counts for the same tag are added up over the folders and the tags sorted by the total:
    // "kavro style" has 12 + 25 = 37, "watercolor" 30 and "ink" 2. The leading space of "
    // watercolor" is trimmed.
    EXPECT_EQ(summary.triggerWords, (std::vector<std::string>{"kavro style", "watercolor", "ink"}));
}

}  // namespace

#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/ImportPrecisionCheck.h>
#include <StableDiffusion/ManagedMLModel.h>
#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/PipelineSteps.h>
#include <StableDiffusion/StableDiffusionPipeline.h>
#include <StableDiffusion/StableDiffusion3Pipeline.h>
#include <StableDiffusion/StableDiffusionXLPipeline.h>
#include <StableDiffusion/TextEncoder.h>

#include "testsupport/T5TokenizerFiles.h"
#include "testsupport/Checkpoints.h"
#include "testsupport/FileContents.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/SDBenchFolder.h"
#include "testsupport/TorchSaveFiles.h"

#include <runtime/AttentionSlicing.h>
#include <runtime/BandedConvolution.h>
#include <runtime/NormalisedActivation.h>
#include <runtime/PrecisionRecord.h>

#include <ATen/record_function.h>
#include "import/ScriptProgram.h"
#include "import/Sha256.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <map>
#include <mutex>
#include <regex>

using namespace StableDiffusion;
using testsupport::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

const fs::path sharedFixture = fs::path(KAVRO_SHARED_FIXTURES) / "checkpoint-sd15-tiny";
const fs::path tinyCheckpoint = sharedFixture / "sd15-tiny-f16.safetensors";

// A model folder's outputs for named inputs, run by the runtime as the pipelines run it (in 32-bit
// floats throughout: 8-bit layers would stand between the result and the reference's).
std::map<std::string, at::Tensor> predictAll(const fs::path& model, const std::map<std::string, at::Tensor>& inputs) {
    const auto loaded = MLModel::load(model, MLModelConfiguration{MLComputeUnits::cpuOnly, nullptr, /*eightBitProducts=*/false});
    std::map<std::string, MLMultiArray> features;
    for (const auto& [name, value] : inputs) {
        const at::Tensor f = value.to(at::kFloat).contiguous();
        std::vector<float> scalars(f.data_ptr<float>(), f.data_ptr<float>() + f.numel());
        Shape shape(f.sizes().begin(), f.sizes().end());
        features.emplace(name, MLMultiArray(MLShapedArray<float>(std::move(scalars), shape)));
    }
    // Inputs a call leaves out (a text encoder's embedding rows) are zeros.
    for (const auto& declared : loaded->modelDescription().inputs) {
        if (!features.count(declared.name)) features.emplace(declared.name, MLMultiArray(MLShapedArray<float>(0.0f, declared.shape)));
    }
    const MLFeatureProvider result = loaded->prediction(MLFeatureProvider(std::move(features)));
    std::map<std::string, at::Tensor> outputs;
    for (const auto& name : result.featureNames()) {
        const MLShapedArray<float> out = result.featureValue(name)->shapedArray<float>();
        std::vector<std::int64_t> shape(out.shape().begin(), out.shape().end());
        outputs[name] = at::from_blob(const_cast<float*>(out.scalars().data()), shape, at::kFloat).clone();
    }
    return outputs;
}

at::Tensor predict(const fs::path& model, const std::map<std::string, at::Tensor>& inputs) {
    return predictAll(model, inputs).begin()->second;
}

struct Agreement {
    double relativeL2;
    double relativeMax;
};

Agreement agreement(const at::Tensor& candidate, const at::Tensor& reference) {
    const at::Tensor c = candidate.to(at::kDouble), r = reference.to(at::kDouble);
    const double referenceMax = r.abs().max().item<double>();
    return {((c - r).norm() / r.norm()).item<double>(), (c - r).abs().max().item<double>() / referenceMax};
}

at::Tensor input(const std::string& name) { return testsupport::readNpy(sharedFixture / "inputs" / (name + ".npy")); }
at::Tensor reference(const std::string& name) { return testsupport::readNpy(sharedFixture / "reference" / (name + ".npy")); }

// The four models of a converted folder on the shared fixture's inputs.
std::map<std::string, at::Tensor> fixtureOutputs(const fs::path& folder) {
    return {
        {"text_encoder_last_hidden_state", predict(folder / "TextEncoder.mlmodelc", {{"input_ids", input("text_input_ids")}})},
        {"unet_noise_pred", predict(folder / "Unet.mlmodelc",
                                    {{"sample", input("unet_sample")},
                                     {"timestep", input("unet_timestep")},
                                     // token-major in the fixture, channels-first for our UNet
                                     {"encoder_hidden_states", input("unet_encoder_hidden_states").transpose(1, 2).unsqueeze(2)}})},
        {"vae_decoder_image", predict(folder / "VAEDecoder.mlmodelc", {{"z", input("vae_decoder_z")}})},
        {"vae_encoder_moments", predict(folder / "VAEEncoder.mlmodelc", {{"image", input("vae_encoder_image")}})},
    };
}

// Whether every compiled model of the folder has a precision decision recorded for its files.
bool everyModelHasItsDecision(const fs::path& folder) {
    int models = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".mlmodelc") continue;
        ++models;
        const auto identity = runtime::modelIdentity(entry.path());
        if (!identity || !runtime::readPrecisionRecord(entry.path(), *identity)) {
            ADD_FAILURE() << entry.path() << " has no precision decision";
            return false;
        }
    }
    return models > 0;
}

class CheckpointImport : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(tinyCheckpoint)) GTEST_SKIP() << "the shared checkpoint fixture is not at " << sharedFixture;
        testsupport::writeSDBenchTokenizer(tokenizer);
    }

    CheckpointImportOptions options(std::optional<int> size = 256) const {
        CheckpointImportOptions o;
        o.imageSize = size;
        o.tokenizerFolder = tokenizer;
        return o;
    }

    TemporaryDirectory dir;
    const fs::path tokenizer = dir / "tokenizer";
};

TEST_F(CheckpointImport, SingleFileAgreesWithTheReferenceOnEveryModel) {
    const fs::path out = dir / "Imported";
    const CheckpointSummary summary = importCheckpoint(tinyCheckpoint, out, options());
    EXPECT_EQ(summary.architecture, CheckpointArchitecture::stableDiffusion1);
    EXPECT_EQ(displayName(summary.architecture), "Stable Diffusion 1.x");
    EXPECT_EQ(summary.storedPrecision, "float16");
    EXPECT_TRUE(summary.hasImageEncoder);

    for (const auto& [name, output] : fixtureOutputs(out)) {
        const at::Tensor expected = reference(name);
        ASSERT_EQ(output.sizes(), expected.sizes()) << name;
        const Agreement a = agreement(output, expected);
        // The decoder's 3 x 3 convolutions run by Winograd's minimal filtering where the kernels
        // allow, whose rounding is a few parts in 10^6 of each convolution's output: its image
        // departs by about 10^-5, the other models by float32 summation alone.
        EXPECT_LE(a.relativeL2, name == "vae_decoder_image" ? 3e-5 : 1e-5) << name;
        EXPECT_LE(a.relativeMax, 1e-4) << name;
    }
}

// CLIP skip N gives the state N - 1 layers before the last, through the final layer norm. The
// reference: the same checkpoint with its last N - 1 layers made identities (their attention and
// MLP outputs zeroed, so the residual passes through them unchanged), run to its last layer.
TEST_F(CheckpointImport, ClipSkipTakesAnEarlierLayerThroughTheFinalNorm) {
    const fs::path out = dir / "Imported";
    importCheckpoint(tinyCheckpoint, out, options());
    const at::Tensor ids = input("text_input_ids");
    const auto encoded = [&](const fs::path& folder, int skip) {
        return predict(folder / "TextEncoder.mlmodelc", {{"input_ids", ids}, {"clip_skip", at::tensor({static_cast<float>(skip)})}});
    };
    const at::Tensor last = encoded(out, 1);
    EXPECT_LE(agreement(last, reference("text_encoder_last_hidden_state")).relativeL2, 1e-5);

    const auto tensors = testsupport::readSafeTensors(tinyCheckpoint);
    const std::string layers = "cond_stage_model.transformer.text_model.encoder.layers.";
    struct Case {
        int skip;
        int identities;  // of the fixture's three layers, counted from the last
    };
    for (const Case row : {Case{2, 1}, Case{3, 2}, Case{7, 2}}) {  // beyond the count: the first layer's state
        auto changed = tensors;
        for (auto& t : changed) {
            for (int layer = 3 - row.identities; layer < 3; ++layer) {
                const std::string L = layers + std::to_string(layer) + ".";
                if (t.name.rfind(L + "self_attn.out_proj.", 0) == 0 || t.name.rfind(L + "mlp.fc2.", 0) == 0) t.value = t.value * 0;
            }
        }
        const std::string name = "Identities" + std::to_string(row.identities);
        if (!fs::exists(dir / name)) {
            testsupport::writeSafeTensors(dir / (name + ".safetensors"), changed);
            importCheckpoint(dir / (name + ".safetensors"), dir / name, options());
        }
        const at::Tensor skipped = encoded(out, row.skip);
        EXPECT_LE(agreement(skipped, encoded(dir / name, 1)).relativeL2, 1e-6) << "clip skip " << row.skip;
        EXPECT_GT(agreement(skipped, last).relativeL2, 1e-2) << "clip skip " << row.skip << " is not the last layer's";
    }
}

TEST_F(CheckpointImport, WeightsStaySixteenBitOnDiskAndTheFolderIsComplete) {
    const fs::path out = dir / "Imported";
    const CheckpointSummary summary = importCheckpoint(tinyCheckpoint, out, options());
    std::uint64_t written = 0;
    for (const auto& item : fs::recursive_directory_iterator(out)) {
        if (item.is_regular_file()) written += item.file_size();
    }
    // About the checkpoint's own 16-bit size (24 MB), not twice it.
    EXPECT_LT(written, fs::file_size(tinyCheckpoint) + 2'000'000);
    EXPECT_NEAR(static_cast<double>(summary.bytesToWrite), static_cast<double>(written), 0.1 * written);
    for (const char* part : {"TextEncoder.mlmodelc/model.pt", "Unet.mlmodelc/model.json", "VAEDecoder.mlmodelc/model.pt",
                             "VAEEncoder.mlmodelc/model.pt", "vocab.json", "merges.txt", "ImportedModel.json"}) {
        EXPECT_TRUE(fs::exists(out / part)) << part;
    }
    const auto description = nlohmann::json::parse(std::ifstream(out / "ImportedModel.json"));
    EXPECT_EQ(description["name"], "sd15-tiny-f16");
    EXPECT_EQ(description["imageSize"], 256);
    // Nothing but the folder itself is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST_F(CheckpointImport, TheMultiFolderLayoutGivesTheSameOutputs) {
    const fs::path single = dir / "Single";
    importCheckpoint(tinyCheckpoint, single, options());
    const fs::path layout = dir / "layout";
    testsupport::writeMultiFolderLayout(testsupport::readSafeTensors(tinyCheckpoint), layout, tokenizer);
    const fs::path folder = dir / "Folder";
    CheckpointImportOptions o = options();
    o.tokenizerFolder.clear();  // the layout's own tokenizer folder is used
    const CheckpointSummary summary = importCheckpoint(layout, folder, o);
    EXPECT_EQ(summary.architecture, CheckpointArchitecture::stableDiffusion1);

    const auto fromFile = fixtureOutputs(single);
    const auto fromFolder = fixtureOutputs(folder);
    for (const auto& [name, output] : fromFile) EXPECT_TRUE(at::equal(output, fromFolder.at(name))) << name;
}

// A checkpoint as torch.save wrote it (under "state_dict", with the trainer's EMA entries beside)
// imports to the model its safetensors twin does, in both of torch's formats.
TEST_F(CheckpointImport, APickledCheckpointImportsAsItsSafetensorsTwin) {
    if (const std::string missing = testsupport::torchSaveMissing(); !missing.empty()) GTEST_SKIP() << missing;
    const fs::path twin = dir / "Twin";
    importCheckpoint(tinyCheckpoint, twin, options());
    const auto expected = fixtureOutputs(twin);
    for (const auto form : {testsupport::TorchSaveForm::archive, testsupport::TorchSaveForm::legacy}) {
        const std::string name = form == testsupport::TorchSaveForm::archive ? "archive" : "legacy";
        SCOPED_TRACE(name);
        const fs::path pickled = dir / (name + ".ckpt");
        testsupport::writeTorchSaveCopy(tinyCheckpoint, pickled, form);
        const fs::path out = dir / name;
        const CheckpointSummary summary = importCheckpoint(pickled, out, options());
        EXPECT_EQ(summary.architecture, CheckpointArchitecture::stableDiffusion1);
        EXPECT_EQ(summary.storedPrecision, "float16");
        for (const char* model : {"TextEncoder.mlmodelc", "Unet.mlmodelc", "VAEDecoder.mlmodelc", "VAEEncoder.mlmodelc"}) {
            EXPECT_EQ(testsupport::readFile(out / model / "model.pt"), testsupport::readFile(twin / model / "model.pt")) << model;
        }
        for (const auto& [output, value] : fixtureOutputs(out)) EXPECT_TRUE(at::equal(value, expected.at(output))) << output;
    }
}

TEST_F(CheckpointImport, ThirtyTwoBitWeightsAreStoredAtSixteenBitsUnlessKept) {
    auto tensors = testsupport::readSafeTensors(tinyCheckpoint);
    for (auto& t : tensors) {
        if (t.value.is_floating_point()) t.value = t.value.to(at::kFloat);
    }
    const fs::path wide = dir / "wide.safetensors";
    testsupport::writeSafeTensors(wide, tensors);

    EXPECT_EQ(importCheckpoint(wide, dir / "Half", options()).storedPrecision, "float16");
    CheckpointImportOptions keep = options();
    keep.keepFloat32 = true;
    EXPECT_EQ(importCheckpoint(wide, dir / "Full", keep).storedPrecision, "float32");
    // The checkpoint's values are 16-bit ones, so both agree with the original exactly.
    const auto half = fixtureOutputs(dir / "Half");
    const auto full = fixtureOutputs(dir / "Full");
    for (const auto& [name, output] : half) EXPECT_TRUE(at::equal(output, full.at(name))) << name;
}

// SD 2.x: OpenCLIP's layout with fused projections, linear projections in the UNet and heads 64
// wide; the text conditioning comes from the penultimate layer with the final layer norm applied,
// and the ids after the end token are "!".
TEST_F(CheckpointImport, StableDiffusion2LayoutAndItsTextConditioning) {
    const testsupport::SDCheckpointSize tiny{{64, 128}, {true, false}, 128, 3, 49408, {32, 32, 32, 32}, true};
    const fs::path file = dir / "sd2.safetensors";
    testsupport::writeSDCheckpoint(file, tiny, at::kHalf, 7);
    const fs::path out = dir / "SD2";
    const CheckpointSummary summary = importCheckpoint(file, out, options());
    EXPECT_EQ(summary.architecture, CheckpointArchitecture::stableDiffusion2);
    EXPECT_EQ(displayName(summary.architecture), "Stable Diffusion 2.x");

    const at::Tensor ids = at::tensor({49406, 320, 1125, 49407}, at::kLong);
    const auto padded = [&](std::int64_t pad) { return at::cat({ids, at::full({73}, pad, at::kLong)}).view({1, 77}); };
    const fs::path encoder = out / "TextEncoder.mlmodelc";
    const at::Tensor withEnd = predict(encoder, {{"input_ids", padded(49407)}});
    EXPECT_TRUE(at::equal(withEnd, predict(encoder, {{"input_ids", padded(0)}})))
        << "the end-token padding reaches the model as \"!\"";

    // The last layer's weights take no part; the final layer norm's do.
    auto tensors = testsupport::readSafeTensors(file);
    const auto altered = [&](const std::string& part, const char* folderName) {
        auto changed = tensors;
        for (auto& t : changed) {
            if (t.name.find(part) != std::string::npos) t.value = t.value * 2;
        }
        const fs::path changedFile = dir / (std::string(folderName) + ".safetensors");
        testsupport::writeSafeTensors(changedFile, changed);
        importCheckpoint(changedFile, dir / folderName, options());
        return predict(dir / folderName / "TextEncoder.mlmodelc", {{"input_ids", padded(49407)}});
    };
    EXPECT_TRUE(at::equal(withEnd, altered("resblocks.2.", "LastLayer")));
    EXPECT_FALSE(at::equal(withEnd, altered("resblocks.1.", "Penultimate")));
    EXPECT_FALSE(at::equal(withEnd, altered("ln_final.weight", "FinalNorm")));

    const at::Tensor noise = predict(out / "Unet.mlmodelc", {{"sample", at::randn({2, 4, 32, 32})},
                                                             {"timestep", at::tensor({981.0f, 17.0f})},
                                                             {"encoder_hidden_states", at::randn({2, 128, 1, 77})}});
    EXPECT_EQ(noise.sizes(), (std::vector<std::int64_t>{2, 4, 32, 32}));
    EXPECT_TRUE(noise.isfinite().all().item<bool>());
}

// SDXL: CLIP ViT-L and OpenCLIP ViT-bigG, two, then ten transformer blocks per level in the real
// model (one and two here), the size and crop conditioning; a refiner with the bigG encoder alone.
const testsupport::SDCheckpointSize tinyXL{{64, 128}, {false, true}, 64, 2, 49408, {32, 32, 32, 32}, false, 6, 128, 3, {1, 2}};
const testsupport::SDCheckpointSize tinyRefiner{
    {64, 128, 128}, {false, true, false}, 0, 0, 49408, {32, 32, 32, 32}, false, 5, 128, 3, {1, 2, 1}, true};

TEST_F(CheckpointImport, StableDiffusionXLBaseAndRefinerGenerateThroughThePipeline) {
    const fs::path base = dir / "xl.safetensors", refiner = dir / "refiner.safetensors";
    testsupport::writeSDCheckpoint(base, tinyXL, at::kHalf, 21);
    testsupport::writeSDCheckpoint(refiner, tinyRefiner, at::kHalf, 22);
    const fs::path out = dir / "XL";

    try {
        importCheckpoint(refiner, dir / "Alone", options());
        ADD_FAILURE() << "a refiner was imported without a base";
    } catch (const CheckpointImportError& e) {
        EXPECT_NE(std::string(e.what()).find("needs a base"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir / "Alone"));

    CheckpointImportOptions o = options();
    o.kind = CheckpointKind::turbo;
    o.check = checkImportedPrecision;
    const CheckpointSummary summary = importCheckpoint(base, out, o);
    EXPECT_EQ(displayName(summary.architecture), "Stable Diffusion XL");
    EXPECT_EQ(summary.defaultImageSize, 1024);
    EXPECT_EQ(nlohmann::json::parse(std::ifstream(out / "ImportedModel.json"))["kind"], "turbo");
    try {
        importCheckpoint(refiner, out, options(512));
        ADD_FAILURE() << "a refiner of another size than its base's was imported";
    } catch (const CheckpointImportError& e) {
        EXPECT_EQ(e.kind(), CheckpointImportError::Kind::unsupported);
        EXPECT_NE(std::string(e.what()).find("base's image size, 256 pixels, not 512"), std::string::npos) << e.what();
    }
    CheckpointImportOptions refinerOptions = options(std::nullopt);
    refinerOptions.check = checkImportedPrecision;
    EXPECT_EQ(importCheckpoint(refiner, out, refinerOptions).architecture, CheckpointArchitecture::stableDiffusionXLRefiner);
    EXPECT_TRUE(fs::exists(out / "UnetRefiner.mlmodelc" / "model.pt"));
    if (cpuHasNativeBFloat16()) {
        EXPECT_TRUE(everyModelHasItsDecision(out)) << "the refiner is checked beside its base";
    }
    EXPECT_FALSE(std::any_of(fs::directory_iterator(out), fs::directory_iterator(), [](const fs::directory_entry& entry) {
        return entry.path().filename().string().starts_with(".staging");
    })) << "no staging folder is left";

    StableDiffusionXLPipeline pipeline(out, MLModelConfiguration{MLComputeUnits::cpuOnly});
    ASSERT_TRUE(pipeline.unetRefiner());
    PipelineConfiguration c("a red cat");
    c.stepCount = 4;
    c.refinerStart = 0.5f;
    c.seed = 5;
    const auto images = pipeline.generateImages(c, [](const PipelineProgress&) { return true; });
    ASSERT_EQ(images.size(), 1u);
    ASSERT_TRUE(images.front());
    EXPECT_EQ(images.front()->width(), 256);
}

// An SDXL UNet as imported runs its step on the runtime's own operations in mixed precision: the
// transformers' group normalisations (their pixels permuted into tokens) written for their
// projections, the residual and timestep sums made by the products, the gated GELUs as one
// operation, and the text embeddings rounded once for the keys and values; within the check's
// bound of 32-bit floats.
TEST_F(CheckpointImport, AnSDXLUnetStepRunsOnTheRuntimesOwnOperationsInMixedPrecision) {
    if (!cpuHasNativeBFloat16()) GTEST_SKIP() << "mixed precision needs native bfloat16";
    const fs::path file = dir / "xl.safetensors";
    testsupport::writeSDCheckpoint(file, tinyXL, at::kHalf, 24);
    importCheckpoint(file, dir / "XL", options());
    auto unet = MLModel::load(dir / "XL" / "Unet.mlmodelc", MLModelConfiguration{MLComputeUnits::all});
    std::mt19937 random(4);
    std::normal_distribution<float> normal;
    MLFeatureProvider inputs;
    for (const auto& input : unet->modelDescription().inputs) {
        inputs.set(input.name, MLMultiArray(MLShapedArray<float>::filled(input.shape, [&](std::span<float> values) {
                       for (auto& v : values) v = normal(random);
                   })));
    }
    unet->prediction(inputs);  // the precision check
    EXPECT_EQ(unet->precision(), MLModelPrecision::bfloat16Mixed) << "within the bound of 32-bit floats";
    static thread_local std::map<std::string, int> calls;
    calls.clear();
    const auto handle = at::addThreadLocalCallback(at::RecordFunctionCallback([](const at::RecordFunction& call)
                                                                                  -> std::unique_ptr<at::ObserverContext> {
                                                       ++calls[call.name()];
                                                       return nullptr;
                                                   }).scopes({at::RecordScope::FUNCTION}));
    unet->prediction(inputs);
    at::removeCallback(handle);
    // One transformer at the second level, two blocks each at the third: down, middle and up.
    for (const char* kind : {"sdruntime::group_norm_for_products", "sdruntime::convolution_held_add",
                             "sdruntime::linear_held_add", "sdruntime::linear_held_gated_gelu"}) {
        EXPECT_GT(calls[kind], 0) << kind;
    }
    // The timestep's embedding, read by every block's product, is rounded once. (An attention's
    // queries, keys and values are one product of its input, and the text embeddings are the
    // program's own input, which each cross-attention's product rounds as it reads it.)
    EXPECT_EQ(calls["sdruntime::bfloat16_for_products"], 1);
    EXPECT_EQ(calls["aten::group_norm"], 0);
    EXPECT_EQ(calls["sdruntime::linear_held_add"] + calls["sdruntime::convolution_held_add"] > calls["aten::add"], true)
        << calls["aten::add"] << " sums left apart";
}

// SDXL's encoders give the penultimate layer's hidden states as they are, and a pooled output from
// the final layer norm at the end token, projected for the second encoder.
TEST_F(CheckpointImport, StableDiffusionXLTextConditioning) {
    const fs::path file = dir / "xl.safetensors";
    testsupport::writeSDCheckpoint(file, tinyXL, at::kHalf, 23);
    const auto tensors = testsupport::readSafeTensors(file);
    const at::Tensor ids = at::cat({at::tensor({49406, 320, 1125, 49407}, at::kLong), at::zeros({73}, at::kLong)}).view({1, 77});
    const auto outputs = [&](const std::string& part, const std::string& name) {
        auto changed = tensors;
        for (auto& t : changed) {
            if (!part.empty() && t.name.find(part) != std::string::npos) t.value = t.value * 2;
        }
        const fs::path changedFile = dir / (name + ".safetensors");
        testsupport::writeSafeTensors(changedFile, changed);
        importCheckpoint(changedFile, dir / name, options());
        return predictAll(dir / name / "TextEncoder2.mlmodelc", {{"input_ids", ids}});
    };
    const auto original = outputs("", "Original");
    ASSERT_EQ(original.at("hidden_embeds").sizes(), (std::vector<std::int64_t>{1, 77, 128}));
    ASSERT_EQ(original.at("pooled_outputs").sizes(), (std::vector<std::int64_t>{1, 128}));
    const struct {
        const char* part;
        bool hiddenMoves;
        bool pooledMoves;
    } rows[] = {
        {"embedders.1.model.transformer.resblocks.2.", false, true},  // the last layer: pooled only
        {"embedders.1.model.transformer.resblocks.1.", true, true},
        {"embedders.1.model.ln_final.", false, true},                  // no final norm on the hidden states
        {"embedders.1.model.text_projection", false, true},
    };
    int row = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.part);
        const auto changed = outputs(r.part, "Changed" + std::to_string(row++));
        EXPECT_EQ(!at::equal(changed.at("hidden_embeds"), original.at("hidden_embeds")), r.hiddenMoves);
        EXPECT_EQ(!at::equal(changed.at("pooled_outputs"), original.at("pooled_outputs")), r.pooledMoves);
    }
    const auto first = predictAll(dir / "Original" / "TextEncoder.mlmodelc", {{"input_ids", ids}});
    EXPECT_EQ(first.at("hidden_embeds").sizes(), (std::vector<std::int64_t>{1, 77, 64}));

    // The same weights in the multi-folder layout give the same outputs.
    testsupport::writeMultiFolderLayout(tensors, dir / "layout", tokenizer);
    const CheckpointSummary summary = importCheckpoint(dir / "layout", dir / "Folder", options());
    EXPECT_EQ(summary.architecture, CheckpointArchitecture::stableDiffusionXL);
    const auto folder = predictAll(dir / "Folder" / "TextEncoder2.mlmodelc", {{"input_ids", ids}});
    for (const auto& [name, value] : original) EXPECT_TRUE(at::allclose(folder.at(name), value, 1e-5, 1e-6)) << name;
    const std::map<std::string, at::Tensor> unetInputs = {{"sample", at::randn({2, 4, 32, 32})},
                                                          {"timestep", at::tensor({981.0f, 17.0f})},
                                                          {"encoder_hidden_states", at::randn({2, 192, 1, 77})},
                                                          {"text_embeds", at::randn({2, 128})},
                                                          {"time_ids", at::tensor({1024.0f, 1024.0f, 0.0f, 0.0f, 1024.0f, 1024.0f}).repeat({2, 1})}};
    EXPECT_TRUE(at::equal(predict(dir / "Original" / "Unet.mlmodelc", unetInputs), predict(dir / "Folder" / "Unet.mlmodelc", unetInputs)));
}

// SD3 as a single file carries it: the joint transformer, the 16-channel autoencoder and its CLIP
// encoders with their projections (the widths the pipeline joins: 768 and 1280). A T5 encoder
// without its tokenizer is left out, and the summary says so.
TEST_F(CheckpointImport, StableDiffusion3GeneratesThroughThePipeline) {
    const testsupport::SD3CheckpointSize tiny{64, 2, 16, 1, 1000, {32, 32, 32, 32}, 1};
    const fs::path file = dir / "sd3.safetensors";
    testsupport::writeSD3Checkpoint(file, tiny, at::kHalf, 31);
    // The tiny encoders know a thousand ids; this vocabulary keeps its tokens among them.
    const fs::path small = dir / "small-vocabulary";
    fs::create_directories(small);
    std::ofstream(small / "vocab.json") << R"({"!": 0, "a</w>": 1, "b</w>": 2, "c</w>": 3, "<|startoftext|>": 998, "<|endoftext|>": 999})";
    std::ofstream(small / "merges.txt") << "#version: 0.2\n";
    CheckpointImportOptions o = options();
    o.tokenizerFolder = small;
    const fs::path out = dir / "SD3";
    const CheckpointSummary summary = importCheckpoint(file, out, o);
    EXPECT_EQ(displayName(summary.architecture), "Stable Diffusion 3");
    EXPECT_EQ(summary.defaultImageSize, 1024);
    EXPECT_NE(summary.note.find("T5"), std::string::npos) << summary.note;
    EXPECT_FALSE(fs::exists(out / "TextEncoderT5.mlmodelc"));

    StableDiffusion3Pipeline pipeline(out, MLModelConfiguration{MLComputeUnits::cpuOnly});
    PipelineConfiguration c("a b c");
    c.stepCount = 2;
    c.seed = 9;
    c.schedulerType = StableDiffusionScheduler::discreteFlowScheduler;
    const auto images = pipeline.generateImages(c, [](const PipelineProgress&) { return true; });
    ASSERT_EQ(images.size(), 1u);
    ASSERT_TRUE(images.front());
    EXPECT_EQ(images.front()->width(), 256);

    // The multi-folder layout keeps projections apart and modulations in another order; with a T5
    // tokenizer beside its T5 encoder, the encoder is written and the pipeline uses it.
    const fs::path t5Tokenizer = dir / "t5-tokenizer";
    testsupport::writeTinyT5Tokenizer(t5Tokenizer);
    testsupport::writeMultiFolderLayout(testsupport::readSafeTensors(file), dir / "sd3-layout", small, "epsilon", t5Tokenizer);
    const fs::path folder = dir / "SD3Folder";
    EXPECT_TRUE(importCheckpoint(dir / "sd3-layout", folder, o).note.empty());
    EXPECT_TRUE(fs::exists(folder / "TextEncoderT5.mlmodelc" / "model.pt"));
    const std::map<std::string, at::Tensor> inputs = {{"latent_image_embeddings", at::randn({2, 16, 32, 32})},
                                                      {"timestep", at::tensor({900.0f, 900.0f})},
                                                      {"token_level_text_embeddings", at::randn({2, 4096, 1, 154})},
                                                      {"pooled_text_embeddings", at::randn({2, 2048})}};
    const at::Tensor fromFile = predict(out / "MultiModalDiffusionTransformer.mlmodelc", inputs);
    const at::Tensor fromFolder = predict(folder / "MultiModalDiffusionTransformer.mlmodelc", inputs);
    EXPECT_TRUE(at::allclose(fromFile, fromFolder, 1e-5, 1e-6)) << (fromFile - fromFolder).abs().max().item<double>();
    StableDiffusion3Pipeline withT5(folder, MLModelConfiguration{MLComputeUnits::cpuOnly});
    ASSERT_TRUE(withT5.textEncoderT5());
    const auto fromT5 = withT5.generateImages(c, [](const PipelineProgress&) { return true; });
    ASSERT_EQ(fromT5.size(), 1u);
    EXPECT_TRUE(fromT5.front());

    // Without its CLIP encoders an SD3 file is refused with what it lacks.
    auto tensors = testsupport::readSafeTensors(file);
    std::erase_if(tensors, [](const auto& t) { return t.name.starts_with("text_encoders.clip_g."); });
    testsupport::writeSafeTensors(dir / "no-clip.safetensors", tensors);
    try {
        importCheckpoint(dir / "no-clip.safetensors", dir / "NoClip", o);
        ADD_FAILURE() << "imported without its CLIP encoders";
    } catch (const CheckpointImportError& e) {
        EXPECT_EQ(e.kind(), CheckpointImportError::Kind::partial);
        EXPECT_NE(std::string(e.what()).find("ViT-bigG"), std::string::npos) << e.what();
    }
}

TEST_F(CheckpointImport, TheImportedFolderGeneratesThroughThePipeline) {
    const fs::path out = dir / "Imported";
    importCheckpoint(tinyCheckpoint, out, options());
    StableDiffusionPipeline pipeline(out, {}, MLModelConfiguration{MLComputeUnits::cpuOnly});
    PipelineConfiguration c("a red cat");
    c.stepCount = 2;
    c.seed = 3;
    int steps = 0;
    const auto images = pipeline.generateImages(c, [&](const PipelineProgress&) { return ++steps > 0; });
    ASSERT_EQ(images.size(), 1u);
    ASSERT_TRUE(images.front());
    EXPECT_EQ(images.front()->width(), 256);
    EXPECT_EQ(images.front()->height(), 256);
    EXPECT_GE(steps, 2);
}

// The import's last stage runs every model once in mixed precision beside 32-bit floats, so the
// decision is on disk before the first generation; a cancel in that stage still leaves nothing.
TEST_F(CheckpointImport, TheLastStageChecksEveryModelOnThisComputer) {
    if (!cpuHasNativeBFloat16()) GTEST_SKIP() << "this CPU has no native bfloat16: there is nothing to check";
    runtime::forgetPrecisionVerdicts();
    CheckpointImportOptions o = options();
    o.check = checkImportedPrecision;
    for (const bool byToken : {false, true}) {
        SCOPED_TRACE(byToken ? "cancelled by the token" : "cancelled by the progress answer");
        CheckpointImportOptions cancelling = o;
        cancelling.cancellation = CancellationToken();
        try {
            importCheckpoint(tinyCheckpoint, dir / "Cancelled", cancelling, [&](const CheckpointImportProgress& progress) {
                if (progress.checking && byToken) cancelling.cancellation.cancel();
                return !(progress.checking && !byToken);
            });
            FAIL() << "the import was not cancelled";
        } catch (const CheckpointImportError& e) {
            EXPECT_EQ(e.kind(), CheckpointImportError::Kind::cancelled) << e.what();
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "only the tokenizer";
    }

    // Each model is loaded once for the check: the image encoder runs alone on the picture made,
    // without a second run of the UNet and the decoder.
    std::mutex loadsMutex;
    std::map<std::string, int> loads;
    setModelResidencyObserver([&](const fs::path& model, bool resident) {
        std::lock_guard lock(loadsMutex);
        if (resident) ++loads[model.filename().string()];
    });
    std::vector<bool> stages;
    importCheckpoint(tinyCheckpoint, dir / "Checked", o, [&](const CheckpointImportProgress& progress) {
        if (stages.empty() || stages.back() != progress.checking) stages.push_back(progress.checking);
        if (progress.checking) {
            EXPECT_EQ(progress.bytesDone, progress.bytesTotal);
        }
        return true;
    });
    EXPECT_EQ(stages, (std::vector<bool>{false, true})) << "writing, then the check";
    setModelResidencyObserver({});
    EXPECT_TRUE(everyModelHasItsDecision(dir / "Checked")) << "the image encoder too";
    EXPECT_EQ(loads, (std::map<std::string, int>{{"TextEncoder.mlmodelc", 1},
                                                 {"Unet.mlmodelc", 1},
                                                 {"VAEDecoder.mlmodelc", 1},
                                                 {"VAEEncoder.mlmodelc", 1}}));

    importCheckpoint(tinyCheckpoint, dir / "Unchecked", options());
    for (const auto& entry : fs::directory_iterator(dir / "Unchecked")) {
        EXPECT_FALSE(fs::exists(entry.path() / runtime::precisionRecordFile)) << entry.path();
    }
}

// Long and weighted prompts reach the imported UNet as several 77-token chunks; a plain prompt
// gives the same image, bit for bit, with the weighting on or off.
TEST_F(CheckpointImport, LongAndWeightedPromptsGenerateAndPlainOnesAreUnchanged) {
    const fs::path out = dir / "Imported";
    importCheckpoint(tinyCheckpoint, out, options());
    StableDiffusionPipeline pipeline(out, {}, MLModelConfiguration{MLComputeUnits::cpuOnly});
    EXPECT_TRUE(pipeline.unet().takesTextChunks());
    const auto generate = [&](const std::string& prompt, bool weighting) {
        PipelineConfiguration c(prompt);
        c.negativePrompt = "blurry";
        c.stepCount = 2;
        c.seed = 3;
        c.promptWeighting = weighting;
        const auto images = pipeline.generateImages(c, {});
        EXPECT_EQ(images.size(), 1u);
        if (images.empty() || !images.front()) return std::vector<std::uint8_t>{};
        const auto pixels = images.front()->pixels();
        return std::vector<std::uint8_t>(pixels.begin(), pixels.end());
    };
    const auto plainOn = generate("a red cat", true);
    EXPECT_FALSE(plainOn.empty());
    EXPECT_EQ(plainOn, generate("a red cat", false)) << "no brackets, under 75 tokens: unchanged";
    std::string longPrompt;
    for (int i = 0; i < 40; ++i) longPrompt += "a red cat ";
    EXPECT_FALSE(generate(longPrompt, true).empty()) << "two chunks against one negative chunk";
    EXPECT_NE(generate("a (red:1.6) cat", true), plainOn) << "weights change the picture";
}

// The checkpoint's own row for a word, given as an embedding, conditions exactly as the word does.
TEST_F(CheckpointImport, AnEmbeddingConditionsExactlyAsItsRowsSay) {
    const fs::path out = dir / "Imported";
    importCheckpoint(tinyCheckpoint, out, options());
    TextEncoder encoder(BPETokenizer(out / "merges.txt", out / "vocab.json", "<|endoftext|>"), out / "TextEncoder.mlmodelc",
                        std::make_shared<MLModelConfiguration>(MLModelConfiguration{MLComputeUnits::cpuOnly}));
    // The word's tokens between start and end, as many rows.
    const auto ids = encoder.tokenizer().tokenize("cat").tokenIDs;
    ASSERT_GE(ids.size(), 3u);
    at::Tensor table;
    for (const auto& tensor : testsupport::readSafeTensors(tinyCheckpoint)) {
        if (tensor.name == "cond_stage_model.transformer.text_model.embeddings.token_embedding.weight") table = tensor.value;
    }
    ASSERT_TRUE(table.defined());
    const at::Tensor rows = table.index_select(0, at::tensor(std::vector<std::int64_t>(ids.begin() + 1, ids.end() - 1)))
                                .to(at::kFloat)
                                .contiguous();
    const std::vector<float> values(rows.data_ptr<float>(), rows.data_ptr<float>() + rows.numel());
    PromptEmbeddings embeddings(static_cast<int>(rows.size(1)));
    embeddings.add("MyCat", values);
    EXPECT_EQ(encoder.tokenVectorWidth(), rows.size(1));

    const auto asWord = encoder.encode(encoder.promptChunks("a (cat:1.3) walks"));
    const auto asEmbedding = encoder.encode(encoder.promptChunks("a (MyCat:1.3) walks", &embeddings));
    EXPECT_EQ(std::vector<float>(asEmbedding.scalars().begin(), asEmbedding.scalars().end()),
              std::vector<float>(asWord.scalars().begin(), asWord.scalars().end()));
    // Another row changes only what follows it (the encoder's attention is causal).
    std::vector<float> other = values;
    for (float& v : other) v = -v;
    embeddings.add("MyCat", other);
    const auto changed = encoder.encode(encoder.promptChunks("a MyCat walks", &embeddings));
    const auto plain = encoder.encode(encoder.promptChunks("a cat walks"));
    const auto width = static_cast<std::ptrdiff_t>(plain.shape()[2]);
    const auto before = static_cast<std::ptrdiff_t>(encoder.tokenizer().tokenize("a").tokenIDs.size() - 1) * width;
    EXPECT_TRUE(std::equal(plain.scalars().begin(), plain.scalars().begin() + before, changed.scalars().begin()));
    EXPECT_FALSE(std::equal(plain.scalars().begin() + before, plain.scalars().begin() + before + width,
                            changed.scalars().begin() + before));
}

TEST_F(CheckpointImport, TheModelHashIsTheCheckpointsSha256) {
    EXPECT_EQ(import::sha256OfBytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(import::sha256OfBytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(import::sha256OfBytes(std::string(1000, 'a')).substr(0, 16), "41edece42d63e8d9");
    // The processor's SHA instructions and the portable rounds agree on every way a message ends
    // against the 64-byte blocks.
    std::mt19937 random(5);
    for (const std::size_t length : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 128u, 1000u, 4097u}) {
        std::string bytes(length, '\0');
        for (auto& byte : bytes) byte = static_cast<char>(random());
        EXPECT_EQ(import::sha256OfBytes(bytes), import::sha256OfBytes(bytes, /*processorInstructions=*/false)) << length;
    }
    EXPECT_EQ(import::sha256OfBytes("abc", false), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const fs::path out = dir / "Imported";
    importCheckpoint(tinyCheckpoint, out, options());
    std::ifstream in(out / "ImportedModel.json");
    const auto description = nlohmann::json::parse(in);
    EXPECT_EQ(description.at("modelHash").get<std::string>(), import::sha256OfFile(tinyCheckpoint).substr(0, 10));
}

// An inpainting checkpoint (its UNet's first convolution takes 9 channels: latents, mask, masked
// image) is imported as one, says so, and generates with a mask.
TEST_F(CheckpointImport, AnInpaintingCheckpointImportsAndGenerates) {
    auto tensors = testsupport::readSafeTensors(tinyCheckpoint);
    for (auto& t : tensors) {
        if (t.name != "model.diffusion_model.input_blocks.0.0.weight") continue;
        const at::Tensor extra = at::randn({t.value.size(0), 5, 3, 3}, at::detail::createCPUGenerator(5)) * 0.05;
        t.value = at::cat({t.value, extra.to(t.value.scalar_type())}, 1);
    }
    const fs::path file = dir / "inpainting.safetensors";
    testsupport::writeSafeTensors(file, tensors);
    EXPECT_TRUE(inspectCheckpoint(file, options()).inpainting);
    EXPECT_FALSE(inspectCheckpoint(tinyCheckpoint, options()).inpainting);

    const fs::path out = dir / "Inpainting";
    const CheckpointSummary summary = importCheckpoint(file, out, options());
    EXPECT_TRUE(summary.inpainting);
    std::ifstream described(out / "ImportedModel.json");
    EXPECT_EQ(nlohmann::json::parse(described).value("inpainting", false), true);
    const auto unet = MLModel::load(out / "Unet.mlmodelc", MLModelConfiguration{MLComputeUnits::cpuOnly});
    EXPECT_EQ(unet->modelDescription().input("sample")->shape, (Shape{2, 9, 32, 32}));
    EXPECT_EQ(unet->modelDescription().outputs.front().shape, (Shape{2, 4, 32, 32}));

    StableDiffusionPipeline pipeline(out, {}, MLModelConfiguration{MLComputeUnits::cpuOnly});
    PipelineConfiguration c("a red cat");
    c.stepCount = 1;
    c.schedulerType = StableDiffusionScheduler::dpmSolverMultistepScheduler;
    c.seed = 3;
    CGImage guide(256, 256), mask(256, 256);
    for (int y = 0; y < 256; ++y) {
        for (int x = 0; x < 256; ++x) {
            guide.setPixel(x, y, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 90, 255);
            const std::uint8_t m = x >= 96 && x < 160 && y >= 96 && y < 160 ? 255 : 0;
            mask.setPixel(x, y, m, m, m, 255);
        }
    }
    c.startingImage = guide;
    c.maskImage = mask;
    const auto masked = pipeline.generateImages(c, {});
    ASSERT_EQ(masked.size(), 1u);
    ASSERT_TRUE(masked.front());
    EXPECT_EQ(masked.front()->width(), 256);
}

// Counts, while alive, the attentions run by the runtime's row-sliced operation and the fused
// normalisations run on this thread.
class RowSlicedOperations {
public:
    RowSlicedOperations() {
        count_ = norms_ = 0;
        handle_ = at::addThreadLocalCallback(at::RecordFunctionCallback([](const at::RecordFunction& call)
                                                                            -> std::unique_ptr<at::ObserverContext> {
                                                 if (std::strcmp(call.name(), "sdruntime::attention_by_rows") == 0 ||
                                                     std::strcmp(call.name(), "sdruntime::attention_heads_merged") == 0 ||
                                                     std::strcmp(call.name(), "sdruntime::attention_split_heads") == 0) {
                                                     ++count_;
                                                 }
                                                 if (std::strcmp(call.name(), "sdruntime::group_norm_silu") == 0 ||
                                                     std::strcmp(call.name(), "sdruntime::norm_silu_conv2d") == 0) {
                                                     ++norms_;
                                                 }
                                                 return nullptr;
                                             }).scopes({at::RecordScope::FUNCTION}));
    }
    ~RowSlicedOperations() { at::removeCallback(handle_); }
    int count() const { return count_; }
    int norms() const { return norms_; }

private:
    static thread_local int count_, norms_;
    at::CallbackHandle handle_;
};
thread_local int RowSlicedOperations::count_ = 0;
thread_local int RowSlicedOperations::norms_ = 0;

// The decoder's attention over every latent pixel (a gigabyte of scores for a 1024 x 1024 image)
// runs in slices of query rows, its normalisations with their SiLU a few groups at a time, and its
// convolutions in bands of rows with the normalisation or doubling before them; the image agrees
// with the one the whole operations make: to rounding in float32 (a few parts in 10^5), within
// the bound in mixed precision.
TEST_F(CheckpointImport, TheDecoderRunsInSlicesAndGroupsThatAgreeWithTheWhole) {
    const fs::path out = dir / "Imported";
    importCheckpoint(tinyCheckpoint, out, options());
    const fs::path decoder = out / "VAEDecoder.mlmodelc";
    const at::Tensor z = at::randn({1, 4, 32, 32}, at::detail::createCPUGenerator(9));
    struct Split {
        std::size_t sliceBudget, groupsFrom, bandsFrom, bandBytes;
    };
    auto decode = [&](MLComputeUnits units, Split split, int& attentions) {
        const Split previous{runtime::attentionSliceBudget(), runtime::groupNormSiLUGroupsFrom(), runtime::bandedConvolutionsFrom(),
                             runtime::convolutionBandBytes()};
        runtime::setAttentionSliceBudget(split.sliceBudget);
        runtime::setGroupNormSiLUGroupsFrom(split.groupsFrom);
        runtime::setBandedConvolutionsFrom(split.bandsFrom);
        runtime::setConvolutionBandBytes(split.bandBytes);
        const auto model = MLModel::load(decoder, MLModelConfiguration{units});
        std::vector<float> scalars(z.data_ptr<float>(), z.data_ptr<float>() + z.numel());
        RowSlicedOperations counted;
        const auto image = model->prediction(MLFeatureProvider({{"z", MLMultiArray(MLShapedArray<float>(scalars, {1, 4, 32, 32}))}}))
                               .featureValue("image")
                               ->shapedArray<float>();
        attentions = counted.count();
        // Every residual block opens with one (two per block, and the output's).
        EXPECT_GE(counted.norms(), 9);
        runtime::setAttentionSliceBudget(previous.sliceBudget);
        runtime::setGroupNormSiLUGroupsFrom(previous.groupsFrom);
        runtime::setBandedConvolutionsFrom(previous.bandsFrom);
        runtime::setConvolutionBandBytes(previous.bandBytes);
        return at::from_blob(const_cast<float*>(image.scalars().data()), {1, 3, 256, 256}, at::kFloat).clone();
    };
    // 1,024 query rows of 4 KB of scores each: 100 rows fit the small budget, so the one attention
    // runs in 11 slices or blocks of rows; the bands are a few rows tall at every resolution.
    const Split whole{std::size_t(1) << 30, SIZE_MAX, SIZE_MAX, std::size_t(32) << 20},
        split{100 * 1024 * sizeof(float), 0, 0, 100 * 1024};
    int attentions = 0;
    const at::Tensor reference = decode(MLComputeUnits::cpuOnly, whole, attentions);
    EXPECT_EQ(attentions, 1);
    const at::Tensor parts = decode(MLComputeUnits::cpuOnly, split, attentions);
    EXPECT_EQ(attentions, 1);
    // (Bands a few rows tall take fewer tiles than the whole picture, so Winograd's tile size or
    // the direct product differ between the two: their rounding, a few parts in 10^6 of each
    // convolution's output, adds to the summation order's.)
    EXPECT_LE(agreement(parts, reference).relativeL2, 3e-5);
    if (cpuHasNativeBFloat16()) {
        runtime::forgetPrecisionVerdicts();
        const at::Tensor mixed = decode(MLComputeUnits::all, split, attentions);
        EXPECT_LE(agreement(mixed, reference).relativeL2, bfloat16ErrorBound);
    }
}

// A cancel on the first bytes of a model, while its archive has barely begun, ends as cleanly
// as one in the middle.
TEST_F(CheckpointImport, ACancelAtTheFirstBytesOfAModelLeavesNothing) {
    for (const std::string model : {"TextEncoder.mlmodelc", "Unet.mlmodelc"}) {
        SCOPED_TRACE(model);
        try {
            importCheckpoint(tinyCheckpoint, dir / "Imported", options(),
                             [&](const CheckpointImportProgress& progress) { return progress.model != model; });
            FAIL() << "the import was not cancelled";
        } catch (const CheckpointImportError& e) {
            EXPECT_EQ(e.kind(), CheckpointImportError::Kind::cancelled);
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "only the tokenizer";
    }
}

TEST_F(CheckpointImport, ACancelledImportLeavesNothing) {
    const fs::path out = dir / "Imported";
    int calls = 0;
    try {
        importCheckpoint(tinyCheckpoint, out, options(), [&](const CheckpointImportProgress& progress) {
            EXPECT_LE(progress.bytesDone, progress.bytesTotal);
            return ++calls < 6 || progress.model != "Unet.mlmodelc";
        });
        FAIL() << "the import was not cancelled";
    } catch (const CheckpointImportError& e) {
        EXPECT_EQ(e.kind(), CheckpointImportError::Kind::cancelled);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "only the tokenizer";
}

// Each refusal, with the words that tell the user what to do.
TEST_F(CheckpointImport, RefusalsSayWhy) {
    using Kind = CheckpointImportError::Kind;
    const auto tensors = testsupport::readSafeTensors(tinyCheckpoint);
    const auto fileWith = [&](const std::string& name, const std::function<bool(testsupport::NamedTensor&)>& keep) {
        std::vector<testsupport::NamedTensor> chosen;
        for (auto t : tensors) {
            if (keep(t)) chosen.push_back(t);
        }
        const fs::path file = dir / name;
        testsupport::writeSafeTensors(file, chosen);
        return file;
    };
    const auto prefixed = [](const char* prefix) {
        return [prefix](testsupport::NamedTensor& t) { return !t.name.starts_with(prefix); };
    };
    std::ofstream(dir / "model.ckpt") << "\x80\x02" "cos\nsystem\n" "(X\x02\0\0\0lstR.";
    std::ofstream(dir / "notes.txt") << "hello";
    const fs::path lora = dir / "style.safetensors";
    testsupport::writeSafeTensors(lora, {{"lora_unet_down_blocks_0_attentions_0_proj_in.lora_down.weight", at::zeros({4, 32}, at::kHalf)}});
    const fs::path sevenChannels = fileWith("seven.safetensors", [](testsupport::NamedTensor& t) {
        if (t.name == "model.diffusion_model.input_blocks.0.0.weight") t.value = at::zeros({32, 7, 3, 3}, at::kHalf);
        return true;
    });
    const fs::path xl = fileWith("xl.safetensors", [](testsupport::NamedTensor& t) {
        t.name = std::regex_replace(t.name, std::regex("^cond_stage_model\\.transformer\\."), "conditioner.embedders.0.transformer.");
        return true;
    });
    const fs::path truncated = dir / "cut.safetensors";
    {
        std::ifstream in(tinyCheckpoint, std::ios::binary);
        std::string bytes(100000, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::ofstream(truncated, std::ios::binary) << bytes;
    }
    CheckpointImportOptions oddSize = options(300);
    const fs::path sd3 = dir / "sd3.safetensors";
    testsupport::writeSafeTensors(sd3, {{"model.diffusion_model.joint_blocks.0.x_block.attn.qkv.weight", at::zeros({6, 2}, at::kHalf)}});
    const fs::path sampleLayout = dir / "sample-layout";
    testsupport::writeMultiFolderLayout(tensors, sampleLayout, tokenizer, "sample");
    CheckpointImportOptions noTokenizer = options();
    noTokenizer.tokenizerFolder = dir / "nowhere";

    const struct {
        fs::path input;
        CheckpointImportOptions options;
        Kind kind;
        const char* says;
    } cases[] = {
        {dir / "model.ckpt", options(), Kind::pickled, "this file asks to run `os.system`: refused"},
        {dir / "notes.txt", options(), Kind::notACheckpoint, "not a .safetensors or pickled checkpoint"},
        {dir / "missing.safetensors", options(), Kind::notACheckpoint, "does not exist"},
        {truncated, options(), Kind::damaged, "cut.safetensors"},
        {lora, options(), Kind::partial, "LoRA"},
        {sevenChannels, options(), Kind::unsupported, "7 input channels"},
        {xl, options(), Kind::partial, "no second text encoder"},
        {sd3, options(), Kind::partial, "no diffusion transformer"},
        {fileWith("no-vae.safetensors", prefixed("first_stage_model.")), options(), Kind::partial, "no autoencoder"},
        {fileWith("no-text.safetensors", prefixed("cond_stage_model.")), options(), Kind::partial, "no text encoder"},
        {fileWith("no-unet-block.safetensors", prefixed("model.diffusion_model.output_blocks.3.")), options(),
         Kind::partial, "output_blocks.3.0."},
        {sampleLayout, options(), Kind::unsupported, "predict \"sample\""},
        {tinyCheckpoint, oddSize, Kind::unsupported, "multiple of 64"},
        {tinyCheckpoint, noTokenizer, Kind::tokenizerMissing, "vocab.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.filename().string());
        try {
            importCheckpoint(c.input, dir / "Out", c.options);
            ADD_FAILURE() << "imported";
        } catch (const CheckpointImportError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_FALSE(fs::exists(dir / "Out"));
    }
    importCheckpoint(tinyCheckpoint, dir / "Out", options());
    try {
        importCheckpoint(tinyCheckpoint, dir / "Out", options());
        ADD_FAILURE() << "overwrote a folder";
    } catch (const CheckpointImportError& e) {
        EXPECT_EQ(e.kind(), Kind::outputExists);
    }
}

// The tiny checkpoint with some entries given another dtype and shape (their bytes, zeros, are
// appended to the data) or added, written byte for byte as a hostile site could.
struct HostileEntry {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> shape;
};

fs::path hostileCheckpoint(const fs::path& file, const std::vector<HostileEntry>& entries) {
    const std::string bytes = testsupport::readFile(tinyCheckpoint);
    std::uint64_t headerSize = 0;
    for (int i = 7; i >= 0; --i) headerSize = (headerSize << 8) | static_cast<unsigned char>(bytes[i]);
    nlohmann::json header = nlohmann::json::parse(bytes.substr(8, headerSize));
    std::string data = bytes.substr(8 + headerSize);
    for (const HostileEntry& entry : entries) {
        const std::map<std::string, std::uint64_t> sizes{{"F64", 8}, {"F32", 4}, {"F16", 2}, {"BF16", 2}, {"I8", 1}, {"BOOL", 1}, {"F8_E4M3", 1}};
        std::uint64_t count = sizes.at(entry.dtype);
        for (auto extent : entry.shape) count = extent == 0 || count == 0 ? 0 : count * std::uint64_t(extent);
        header[entry.name] = {{"dtype", entry.dtype}, {"shape", entry.shape}, {"data_offsets", {data.size(), data.size() + count}}};
        data.append(count, '\0');
    }
    const std::string text = header.dump();
    std::string length(8, '\0');
    for (int i = 0; i < 8; ++i) length[i] = char((text.size() >> (8 * i)) & 0xff);
    std::ofstream(file, std::ios::binary) << length << text << data;
    return file;
}

// Files made to break the importer: each is refused at once, with the name of what is wrong,
// and never crashes, hangs or imports something that fails at the first generation.
TEST_F(CheckpointImport, HostileFilesAreRefusedWithWhatIsWrong) {
    using Kind = CheckpointImportError::Kind;
    const auto tensors = testsupport::readSafeTensors(tinyCheckpoint);
    const auto shapeOf = [&](const std::string& name) {
        for (const auto& t : tensors) {
            if (t.name == name) return t.value.sizes().vec();
        }
        throw std::logic_error("no " + name);
    };
    const auto firstEndingWith = [&](const std::string& end) {
        for (const auto& t : tensors) {
            if (t.name.ends_with(end)) return t.name;
        }
        throw std::logic_error("no " + end);
    };
    const std::string convIn = "model.diffusion_model.input_blocks.0.0.weight";
    const std::string tokens = "cond_stage_model.transformer.text_model.embeddings.token_embedding.weight";
    const std::string query = firstEndingWith("attn1.to_q.weight");
    const std::string feedForward = firstEndingWith("ff.net.2.weight");
    const auto convShape = shapeOf(convIn);
    const auto feedForwardShape = shapeOf(feedForward);
    ASSERT_NE(feedForwardShape[0], feedForwardShape[1]);
    const auto file = [&](const char* name, const std::vector<HostileEntry>& entries) { return hostileCheckpoint(dir / name, entries); };

    // Configurations of a multi-folder layout that are not what they seem.
    const auto layoutWith = [&](const char* name, const std::function<void(const fs::path&)>& spoil) {
        const fs::path folder = dir / name;
        testsupport::writeMultiFolderLayout(tensors, folder, tokenizer);
        spoil(folder);
        return folder;
    };
    const fs::path fifoIndex = layoutWith("fifo-index", [](const fs::path& folder) {
        fs::remove(folder / "model_index.json");
        ASSERT_EQ(::mkfifo((folder / "model_index.json").c_str(), 0600), 0);
    });
    const fs::path fifoScheduler = layoutWith("fifo-scheduler", [](const fs::path& folder) {
        fs::remove(folder / "scheduler" / "scheduler_config.json");
        ASSERT_EQ(::mkfifo((folder / "scheduler" / "scheduler_config.json").c_str(), 0600), 0);
    });
    const fs::path deepConfig = layoutWith("deep-config", [](const fs::path& folder) {
        std::ofstream(folder / "model_index.json") << std::string(1000000, '[') << std::string(1000000, ']');
    });
    const fs::path hugeConfig = layoutWith("huge-config", [](const fs::path& folder) {
        std::ofstream(folder / "text_encoder" / "config.json") << "{\"a\": \"" << std::string(5 << 20, 'a') << "\"}";
    });
    std::ofstream(dir / "pickled.safetensors") << "\x80\x02" "cbuiltins\nexec\n" ".";

    const struct {
        const char* why;
        fs::path input;
        Kind kind;
        std::string says;
    } cases[] = {
        {"a name of 200 KB under the SD 2.x prefix (a recursive matcher overflowed its stack)",
         file("long-name.safetensors", {{"cond_stage_model.model.transformer.resblocks.0.ln_1." + std::string(200000, 'a'), "F16", {1}}}),
         Kind::damaged, "over the limit of 1024"},
        {"a zero-sized input convolution", file("conv0.safetensors", {{convIn, "F16", {0, 4, 3, 3}}}), Kind::damaged,
         "\"" + convIn + "\" has the shape [0, 4, 3, 3]"},
        {"a 1x1 input convolution", file("conv1.safetensors", {{convIn, "F16", {convShape[0], 4, 1, 1}}}), Kind::damaged,
         "\"" + convIn + "\" has the shape [" + std::to_string(convShape[0]) + ", 4, 1, 1] where this architecture needs [N, N, 3, 3]"},
        {"a token embedding of no rows", file("tokens0.safetensors", {{tokens, "F16", {0, shapeOf(tokens)[1]}}}), Kind::damaged, tokens},
        {"an empty query projection", file("query0.safetensors", {{query, "F16", {0, 0}}}), Kind::damaged, query},
        {"a transposed projection",
         file("transposed.safetensors", {{feedForward, "F16", {feedForwardShape[1], feedForwardShape[0]}}}), Kind::damaged,
         "\"" + feedForward + "\" has the shape"},
        {"a weight of 2^124 elements times nothing",
         file("vast.safetensors", {{"model.diffusion_model.out.2.weight", "F16", {0, std::int64_t(1) << 62, std::int64_t(1) << 62}}}),
         Kind::damaged, "out.2.weight"},
        {"a needed weight in F64", file("f64.safetensors", {{convIn, "F64", convShape}}), Kind::unsupported,
         "\"" + convIn + "\" is stored as F64"},
        {"a needed weight in BOOL", file("bool.safetensors", {{tokens, "BOOL", shapeOf(tokens)}}), Kind::unsupported, "stored as BOOL"},
        {"a needed weight in 8-bit floats", file("f8.safetensors", {{query, "F8_E4M3", shapeOf(query)}}), Kind::unsupported,
         "stored as F8_E4M3"},
        {"a pickle named .safetensors, read as what it is", dir / "pickled.safetensors", Kind::pickled, "asks to run `builtins.exec`"},
        {"a FIFO for model_index.json (blocked for ever in open)", fifoIndex, Kind::damaged, "not a regular file"},
        {"a FIFO for the scheduler's configuration", fifoScheduler, Kind::damaged, "not a regular file"},
        {"a configuration nested a million deep", deepConfig, Kind::damaged, "nested deeper than 16 levels"},
        {"a configuration of 5 MB", hugeConfig, Kind::damaged, "larger than 4194304 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        for (const bool inspectOnly : {true, false}) {
            try {
                if (inspectOnly) {
                    inspectCheckpoint(c.input, options());
                } else {
                    importCheckpoint(c.input, dir / "Out", options());
                }
                ADD_FAILURE() << "accepted";
            } catch (const CheckpointImportError& e) {
                EXPECT_EQ(e.kind(), c.kind) << e.what();
                EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            }
        }
        EXPECT_FALSE(fs::exists(dir / "Out"));
    }

    // A training configuration beside the file with a line longer than any real one is passed over
    // (the line matcher recursed once per character of it).
    fs::copy_file(tinyCheckpoint, dir / "commented.safetensors");
    std::ofstream(dir / "commented.yaml") << "parameterization: v # " << std::string(200000, 'a') << "\n";
    EXPECT_NO_THROW(inspectCheckpoint(dir / "commented.safetensors", options()));
}

// A checkpoint cut short while it is imported (a download still being written, a synced folder):
// an error that says so, and nothing left behind.
TEST_F(CheckpointImport, ACheckpointThatShrinksDuringTheImportFailsAndLeavesNothing) {
    const fs::path input = dir / "growing.safetensors";
    fs::copy_file(tinyCheckpoint, input);
    bool cut = false;
    try {
        importCheckpoint(input, dir / "Out", options(), [&](const CheckpointImportProgress& progress) {
            if (!cut && progress.bytesDone > 0) {
                cut = true;
                fs::resize_file(input, 200000);
            }
            return true;
        });
        ADD_FAILURE() << "imported";
    } catch (const CheckpointImportError& e) {
        EXPECT_EQ(e.kind(), CheckpointImportError::Kind::damaged);
        EXPECT_NE(std::string(e.what()).find("changed while it was read"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(cut);
    std::vector<std::string> left;
    for (const auto& item : fs::directory_iterator(dir.path())) left.push_back(item.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"growing.safetensors", "tokenizer"}));
}

// Staging folders: a killed import's is swept by the next import beside it, a live one's is left
// alone (also by the app's start-up sweep, which asks), and a second import to a name being written
// is told before it converts anything. A folder whose parent cannot be made says why.
TEST_F(CheckpointImport, StagingFoldersOfLiveImportsAreKeptAndKilledOnesSwept) {
    const fs::path killed = dir / ".staging-Old-1";
    const fs::path live = dir / ".staging-Other-2";
    const fs::path unpacking = dir / ".staging-Download-3";  // no marker: the app's own unpack
    for (const auto& folder : {killed, live, unpacking}) fs::create_directories(folder / "Unet.mlmodelc");
    std::ofstream(killed / ".kavro-import").close();
    std::ofstream(live / ".kavro-import").close();
    const int liveLock = ::open(live.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(liveLock, LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(isImportStagingInUse(live));
    EXPECT_FALSE(isImportStagingInUse(killed));
    EXPECT_FALSE(isImportStagingInUse(dir / "missing"));

    const int claim = ::open((dir / ".staging-Taken.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_EQ(::flock(claim, LOCK_EX | LOCK_NB), 0);
    bool converted = false;
    try {
        importCheckpoint(tinyCheckpoint, dir / "Taken", options(), [&](const CheckpointImportProgress&) { return converted = true; });
        ADD_FAILURE() << "imported over a live import";
    } catch (const CheckpointImportError& e) {
        EXPECT_EQ(e.kind(), CheckpointImportError::Kind::outputExists);
        EXPECT_NE(std::string(e.what()).find("Another import is writing"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(converted);
    ::close(claim);

    importCheckpoint(tinyCheckpoint, dir / "New", options());
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(unpacking));
    EXPECT_FALSE(fs::exists(dir / ".staging-New.lock"));
    EXPECT_FALSE(fs::exists(dir / "New" / ".kavro-import"));
    ::close(liveLock);
    EXPECT_FALSE(isImportStagingInUse(live));

    std::ofstream(dir / "notes.txt") << "a file";
    try {
        importCheckpoint(tinyCheckpoint, dir / "notes.txt" / "Out", options());
        ADD_FAILURE() << "imported below a file";
    } catch (const CheckpointImportError& e) {
        EXPECT_EQ(e.kind(), CheckpointImportError::Kind::writeFailed);
        EXPECT_NE(std::string(e.what()).find("Cannot create the folder " + (dir / "notes.txt").string()), std::string::npos) << e.what();
    }
}

// The tool: a line per model, one line and a non-zero exit on failure, nothing left behind.
TEST_F(CheckpointImport, TheToolsExitCodes) {
    const fs::path tool = KAVRO_IMPORT_TOOL;
    const auto run = [&](const std::string& arguments) {
        const std::string command = tool.string() + " " + arguments + " > " + (dir / "out.txt").string() + " 2> " +
                                    (dir / "err.txt").string();
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const auto text = [&](const char* name) {
        std::ifstream in(dir / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::ofstream(dir / "model.ckpt") << "PK not opened";
    EXPECT_EQ(run("--help"), 0);
    EXPECT_EQ(text("out.txt").rfind("usage: kavro-import CHECKPOINT_OR_FOLDER OUTPUT_FOLDER", 0), 0u) << text("out.txt");
    EXPECT_EQ(text("err.txt"), "");
    EXPECT_EQ(run(""), 2);
    EXPECT_EQ(run(tinyCheckpoint.string() + " " + (dir / "A").string() + " --size 100"), 1);
    const std::string error = text("err.txt");
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    EXPECT_FALSE(fs::exists(dir / "A"));
    EXPECT_EQ(run((dir / "model.ckpt").string() + " " + (dir / "A").string()), 1);
    EXPECT_NE(text("err.txt").find("kavro-import: "), std::string::npos);
    if (!fs::exists(tool.parent_path() / "clip-tokenizer" / "vocab.json")) {
        GTEST_SKIP() << "the build made no CLIP tokenizer files to ship";
    }
    EXPECT_EQ(run(tinyCheckpoint.string() + " " + (dir / "A").string() + " --size 256 --name Tiny"), 0) << text("err.txt");
    EXPECT_NE(text("out.txt").find("Writing Unet.mlmodelc\n"), std::string::npos) << text("out.txt");
    EXPECT_NE(text("out.txt").find("Predicts noise (epsilon), since nothing in the model says otherwise.\n"), std::string::npos)
        << text("out.txt");
    EXPECT_TRUE(fs::exists(dir / "A" / "Unet.mlmodelc" / "model.pt"));
    if (importPrecisionCheckRuns()) {
        EXPECT_NE(text("out.txt").find("Checking the model on this computer…\n"), std::string::npos) << text("out.txt");
        EXPECT_TRUE(fs::exists(dir / "A" / "Unet.mlmodelc" / runtime::precisionRecordFile)) << "checked by default";
    } else {
        EXPECT_EQ(text("out.txt").find("Checking"), std::string::npos) << "no check runs on this CPU: " << text("out.txt");
    }
    EXPECT_EQ(run(tinyCheckpoint.string() + " " + (dir / "B").string() + " --size 256 --no-check"), 0) << text("err.txt");
    EXPECT_EQ(text("out.txt").find("Checking"), std::string::npos) << text("out.txt");
    EXPECT_FALSE(fs::exists(dir / "B" / "Unet.mlmodelc" / runtime::precisionRecordFile));
}

}  // namespace

// A full disk is named as one, whichever write met it; /dev/full refuses every write as a full
// disk does.
TEST(ImportWriteFailures, AFullDiskSaysNoSpaceLeft)
{
    try {
        StableDiffusion::import::writeCheckedFile("/dev/full", "{}\n");
        ADD_FAILURE() << "a write to /dev/full succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Cannot write /dev/full: No space left on the disk");
    }
    const struct {
        int error;
        std::string reason;
    } rows[] = {
        {ENOSPC, "No space left on the disk"},
        {EDQUOT, "No space left on the disk"},
        {EACCES, std::strerror(EACCES)},
        {EIO, std::strerror(EIO)},
    };
    for (const auto& row : rows) EXPECT_EQ(StableDiffusion::import::writeFailureReason(row.error), row.reason) << row.error;
}

// The check decides the autoencoders at a quarter of their side, on the run's own final latents and
// picture: each model of an SD 1.x and an SDXL-shaped folder gets the decision a full-size first
// generation (and image-to-image run) gives it, kept for the model's own size.
TEST_F(CheckpointImport, TheCheckDecidesEachModelAsAFullSizeFirstGenerationDoes) {
    if (!cpuHasNativeBFloat16()) GTEST_SKIP() << "this CPU has no native bfloat16: there is nothing to check";
    const fs::path xlFile = dir / "xl.safetensors";
    testsupport::writeSDCheckpoint(xlFile, tinyXL, at::kHalf, 31);
    for (const bool xl : {false, true}) {
        SCOPED_TRACE(xl ? "SDXL" : "SD 1.x");
        runtime::forgetPrecisionVerdicts();
        const fs::path file = xl ? xlFile : tinyCheckpoint;
        const fs::path checkedFolder = dir / (xl ? "CheckedXL" : "Checked"), fullFolder = dir / (xl ? "FullXL" : "Full");
        CheckpointImportOptions checking = options();
        checking.check = checkImportedPrecision;
        importCheckpoint(file, checkedFolder, checking);
        importCheckpoint(file, fullFolder, options());
        {
            // A first generation decides at full size: one step, then the picture encoded again.
            const MLModelConfiguration mixed{MLComputeUnits::all};
            std::unique_ptr<StableDiffusionPipelineProtocol> pipeline;
            if (xl) pipeline = std::make_unique<StableDiffusionXLPipeline>(fullFolder, mixed, /*reduceMemory=*/true);
            else pipeline = std::make_unique<StableDiffusionPipeline>(fullFolder, std::vector<std::string>{}, mixed, true, true);
            PipelineConfiguration c("a lighthouse on a rocky shore at sunset, detailed oil painting");
            c.negativePrompt = "blurry, low quality";
            c.stepCount = 1;
            c.seed = 1;
            c.disableSafety = true;
            c.useDenoisedIntermediates = true;
            c.schedulerType = StableDiffusionScheduler::dpmSolverMultistepScheduler;
            if (xl) c.encoderScaleFactor = c.decoderScaleFactor = 0.13025f;
            const auto images = pipeline->generateImages(c, {});
            ASSERT_EQ(images.size(), 1u);
            const auto random = makeRandomSource(c);
            if (xl) dynamic_cast<StableDiffusionXLPipeline&>(*pipeline).encoder()->encode(*images.front(), c.encoderScaleFactor, *random);
            else dynamic_cast<StableDiffusionPipeline&>(*pipeline).encoder()->encode(*images.front(), c.encoderScaleFactor, *random);
        }
        int models = 0;
        for (const auto& entry : fs::directory_iterator(checkedFolder)) {
            if (entry.path().extension() != ".mlmodelc") continue;
            const std::string model = entry.path().filename().string();
            SCOPED_TRACE(model);
            const auto checked = nlohmann::json::parse(std::ifstream(entry.path() / runtime::precisionRecordFile));
            const auto full = nlohmann::json::parse(std::ifstream(fullFolder / model / runtime::precisionRecordFile));
            // A model whose departure lies at the bound itself (the tiny SD 1.x encoder is about 2 %
            // off on some CPUs, at either size) may fall either side of it at each size; any
            // further from it, both sizes decide alike.
            const auto& refused = checked["precision"] == "float32" ? checked : full;
            const std::string reason = refused.value("reason", "");
            const auto percent = reason.find("% off");
            const auto from = reason.rfind(' ', percent == std::string::npos ? 0 : percent);
            const bool atTheBound = percent != std::string::npos && from != std::string::npos &&
                                    std::stod(reason.substr(from + 1, percent - from - 1)) < 125 * bfloat16ErrorBound;
            if (!atTheBound) EXPECT_EQ(checked["precision"], full["precision"]) << reason;
            EXPECT_FALSE(checked.contains("shapes")) << "decided for its own size only";
            ++models;
        }
        EXPECT_EQ(models, xl ? 5 : 4);
    }
}

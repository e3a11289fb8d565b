// How an import decides what a model predicts, and what it says about it: a folder's scheduler
// configuration, a single file's marker keys, the .yaml beside it, its metadata, a test run of an
// SD 2.x UNet, and the user's word over all of them. The folder it writes makes the pipelines run
// the model as it was trained.

#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/StableDiffusionPipeline.h>

#include "import/PredictionDetection.h"
#include "testsupport/Checkpoints.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/SDBenchFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace StableDiffusion;
namespace fs = std::filesystem;

namespace {

// The folder comes from a macro set at build time, so the file may be absent on a machine; SetUp
// checks for it before anything reads it.
const fs::path predictionFixture = fs::path(KAVRO_SHARED_FIXTURES) / "checkpoint-sd15-tiny" / "sd15-tiny-f16.safetensors";

// Gives a test its own temporary folder, a tokenizer in it and the fixture's tensors in memory.
// The helpers derive input files from those tensors, so two files differ just by the entry,
// metadata or .yaml under test.
class PredictionDecision : public ::testing::Test {
protected:
    // A skip raised here also keeps the test body from running, so the bodies can rely on
    // `tensors` and the tokenizer being there.
    void SetUp() override {
        if (!fs::exists(predictionFixture)) GTEST_SKIP() << "the shared checkpoint fixture is not at " << predictionFixture;
        testsupport::writeSDBenchTokenizer(tokenizer);
        tensors = testsupport::readSafeTensors(predictionFixture);
    }

    // An empty `prediction` leaves the decision to the importer, while a value is the user's word.
    // The image size stays unset, which the summary test relies on when it expects the default
    // size back.
    CheckpointImportOptions options(std::optional<PredictionType> prediction = std::nullopt) const {
        CheckpointImportOptions o;
        o.tokenizerFolder = tokenizer;
        o.prediction = prediction;
        return o;
    }

    // The fixture with extra entries and metadata, as a file of its own.
    fs::path fileWith(const std::string& name, std::vector<testsupport::NamedTensor> extra,
                      const std::map<std::string, std::string>& metadata = {}) const {
        // Works on a copy, because one test derives several files from the same `tensors` and an
        // entry added for one must not turn up in the next.
        auto all = tensors;
        for (auto& t : extra) all.push_back(std::move(t));
        const fs::path file = dir / name;
        testsupport::writeSafeTensors(file, all, metadata);
        return file;
    }

    // A tiny SD 2.x file whose UNet output is all zeros: at the noisiest timestep it does not
    // follow the noise it is given, as a v-predicting model's output hardly does.
    fs::path quietStableDiffusion2() const {
        const testsupport::SDCheckpointSize tiny{{64, 128}, {true, false}, 128, 3, 49408, {32, 32, 32, 32}, true};
        const fs::path file = dir / "sd2.safetensors";
        testsupport::writeSDCheckpoint(file, tiny, at::kHalf, 7);
        // The generated file is read back and rewritten under the same name, with just the UNet's
        // last layer changed.
        auto weights = testsupport::readSafeTensors(file);
        for (auto& t : weights) {
            // Zeroing both weight and bias makes the layer's output zero whatever comes in.
            // `zeros_like` keeps shape and dtype, so the file still has the layout of an ordinary
            // checkpoint. The slope on the noise is then 0, which the rule tested in
            // PredictionTestRun reads as v.
            if (t.name.starts_with("model.diffusion_model.out.2.")) t.value = at::zeros_like(t.value);
        }
        testsupport::writeSafeTensors(file, weights);
        return file;
    }

    // Must stay declared before `tokenizer`, whose initializer uses it: members are initialized in
    // the order of declaration.
    testsupport::TemporaryDirectory dir;
    const fs::path tokenizer = dir / "tokenizer";
    std::vector<testsupport::NamedTensor> tensors;
};

// Goes through `inspectCheckpoint` alone, so it covers the decision and its wording without
// writing a model. Inputs are built once and shared by rows that differ in their options, which
// shows the same file with and without the user's word.
TEST_F(PredictionDecision, EachSourceOfTheDecisionAndWhatTheSummarySays) {
    const fs::path vFolder = dir / "v-folder";
    testsupport::writeMultiFolderLayout(tensors, vFolder, tokenizer, "v_prediction");
    const fs::path zeroFolder = dir / "zero-snr-folder";
    testsupport::writeMultiFolderLayout(tensors, zeroFolder, tokenizer, "v_prediction");
    {
        // The reading stream is a temporary that closes at the end of this statement, so the
        // configuration is fully in memory before the stream below truncates the same file.
        nlohmann::json config = nlohmann::json::parse(std::ifstream(zeroFolder / "scheduler" / "scheduler_config.json"));
        config["rescale_betas_zero_snr"] = true;
        std::ofstream(zeroFolder / "scheduler" / "scheduler_config.json") << config.dump();
    }
    const fs::path epsilonFolder = dir / "epsilon-folder";
    testsupport::writeMultiFolderLayout(tensors, epsilonFolder, tokenizer, "epsilon");
    // The marker tensors have no elements, so nothing but their names can tell the importer
    // something.
    const fs::path markers = fileWith("markers.safetensors", {{"v_pred", at::zeros({0})}, {"ztsnr", at::zeros({0})}});
    const fs::path withYaml = fileWith("configured.safetensors", {});
    // Shares the stem "configured" with the .safetensors file written above, which is what ties
    // the two together. The value is quoted, as YAML allows, and must still be read as a plain v.
    std::ofstream(dir / "configured.yaml") << "model:\n  params:\n    parameterization: \"v\"\n    linear_start: 0.00085\n";
    const fs::path described = fileWith("described.safetensors", {}, {{"modelspec.prediction_type", "v"}});
    // Safetensors metadata holds strings, so these flags are the text "True" and not JSON
    // booleans.
    const fs::path trainer = fileWith("trainer.safetensors", {}, {{"ss_v_parameterization", "True"}, {"ss_zero_terminal_snr", "True"}});
    const fs::path plain = fileWith("plain.safetensors", {});
    const fs::path sd2 = quietStableDiffusion2();
    // With the test run off, a silent SD 2.x file has to be summarized without running its UNet:
    // the same `sd2` file gives epsilon and 512 here, but v and 768 when the run is allowed.
    CheckpointImportOptions noTestRun = options();
    noTestRun.testRun = false;

    const struct {
        const char* row;
        fs::path input;
        CheckpointImportOptions options;
        PredictionType prediction;
        // The user's word replaces the prediction and leaves this flag alone: the markers file
        // imported as epsilon still expects true, from its ztsnr key.
        bool zeroTerminalSNR;
        const char* says;
        // Depends on architecture and prediction together: v on the SD 1.5 fixture stays at 512,
        // and the SD 2.x file gets 768 as v but 512 as epsilon.
        int defaultSize;
    } rows[] = {
        {"folder: scheduler configuration", vFolder, options(), PredictionType::v, false, "scheduler configuration", 512},
        {"folder: zero terminal SNR", zeroFolder, options(), PredictionType::v, true, "zero terminal SNR", 512},
        {"folder: epsilon", epsilonFolder, options(), PredictionType::epsilon, false, "scheduler configuration", 512},
        {"file: v_pred and ztsnr marker keys", markers, options(), PredictionType::v, true, "v_pred marker key", 512},
        {"file: .yaml beside it", withYaml, options(), PredictionType::v, false, "configured.yaml beside it", 512},
        {"file: model-spec metadata", described, options(), PredictionType::v, false, "metadata", 512},
        {"file: trainer metadata", trainer, options(), PredictionType::v, true, "ss_v_parameterization", 512},
        {"file: says nothing", plain, options(), PredictionType::epsilon, false, "nothing in the model says otherwise", 512},
        {"the user's word over the marker key", markers, options(PredictionType::epsilon), PredictionType::epsilon, true,
         "as chosen for the import, though its v_pred marker key says it predicts v (v-prediction)", 512},
        {"the user's word over the .yaml", withYaml, options(PredictionType::epsilon), PredictionType::epsilon, false,
         "as chosen for the import, though configured.yaml beside it says it predicts v (v-prediction)", 512},
        {"the user's word over the metadata", described, options(PredictionType::epsilon), PredictionType::epsilon, false,
         "metadata (modelspec.prediction_type) says it predicts v", 512},
        {"the user's word, as the file says too", markers, options(PredictionType::v), PredictionType::v, true,
         "as chosen for the import, as its v_pred marker key says too", 512},
        {"the user's word on a plain file", plain, options(PredictionType::v), PredictionType::v, false, "as chosen", 512},
        {"SD 2.x file that says nothing: test run", sd2, options(), PredictionType::v, false, "test run of its UNet", 768},
        {"SD 2.x file, test run not allowed here", sd2, noTestRun, PredictionType::epsilon, false, "decides when it is imported",
         512},
        {"SD 2.x file, the user's word", sd2, options(PredictionType::epsilon), PredictionType::epsilon, false, "as chosen", 512},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.row);
        const CheckpointSummary summary = inspectCheckpoint(row.input, row.options);
        EXPECT_EQ(summary.prediction, row.prediction);
        EXPECT_EQ(summary.zeroTerminalSNR, row.zeroTerminalSNR);
        EXPECT_NE(summary.predictionReason.find(row.says), std::string::npos) << summary.predictionReason;
        // Besides its source, the reason has to name the outcome. A row where the user overrules
        // the file may mention both types, so this looks just for the one decided on.
        EXPECT_NE(summary.predictionReason.find(row.prediction == PredictionType::v ? "v-prediction" : "noise"), std::string::npos)
            << summary.predictionReason;
        EXPECT_EQ(summary.defaultImageSize, row.defaultSize);
        // No row sets a size, so the size in effect must equal the default.
        EXPECT_EQ(summary.imageSize, row.defaultSize);
    }
}

// The test run's rule: a slope near 1 (the output follows the noise) is noise prediction.
TEST(PredictionTestRun, SlopeOfTheOutputOnTheNoiseDecides) {
    // The outputs below are exact multiples of this vector, so the expected slope is simply the
    // factor: 0.98 × -2.0 = -1.96 and 0.07 × 1.5 = 0.105. The last row, with factor -1, shows that
    // the sign counts: an output as large as the noise but opposite to it is v.
    const std::vector<float> noise{1.0f, -2.0f, 0.5f, 1.5f};
    const struct {
        std::vector<float> output;
        PredictionType expected;
        double slope;
    } rows[] = {
        {{0.98f, -1.96f, 0.49f, 1.47f}, PredictionType::epsilon, 0.98},  // ε ≈ x / σ at the noisiest step
        {{0.07f, -0.14f, 0.035f, 0.105f}, PredictionType::v, 0.07},      // v ≈ √ᾱ x − x0
        {{0.0f, 0.0f, 0.0f, 0.0f}, PredictionType::v, 0.0},
        {{-1.0f, 2.0f, -0.5f, -1.5f}, PredictionType::v, -1.0},
    };
    for (const auto& row : rows) {
        double slope = 0.0;
        // The verdict is returned and the slope comes back through the third argument, so both can
        // be checked from one call.
        EXPECT_EQ(import::predictionFromTestRun(noise, row.output, slope), row.expected);
        // The inputs are floats, and 0.98f is not exactly 0.98, hence a tolerance instead of
        // equality.
        EXPECT_NEAR(slope, row.slope, 1e-6);
    }
}

// An imported v-prediction model keeps its type in ImportedModel.json; the pipeline runs it so
// with no setting touched, and the same weights run as noise prediction give another image.
TEST_F(PredictionDecision, AVPredictionModelGeneratesAsOneAndDiffersFromTheSameWeightsAsNoise) {
    const fs::path out = dir / "V";
    CheckpointImportOptions o = options(PredictionType::v);
    o.imageSize = 256;
    // Carries just the zero terminal SNR marker. The v prediction comes from the options, so the
    // description written below has to combine the user's choice with what the file says.
    const fs::path markers = fileWith("zero.safetensors", {{"ztsnr", at::zeros({0})}});
    importCheckpoint(markers, out, o);
    const nlohmann::json description = nlohmann::json::parse(std::ifstream(out / "ImportedModel.json"));
    EXPECT_EQ(description.at("prediction"), "v");
    EXPECT_EQ(description.at("zeroTerminalSNR"), true);
    // Neither the options nor the file mention a guidance rescale; the import itself puts 0.7 in
    // the description of this model.
    EXPECT_DOUBLE_EQ(description.at("guidanceRescale").get<double>(), 0.7);

    StableDiffusionPipeline pipeline(out, {}, MLModelConfiguration{MLComputeUnits::cpuOnly});
    EXPECT_EQ(pipeline.training().predictionType, PredictionType::v);
    EXPECT_TRUE(pipeline.training().zeroTerminalSNR);
    // Empty optionals leave the folder's own settings in force, and values override them for one
    // run. Prompt, seed and step count are fixed, so two results for the same scheduler can differ
    // only through these overrides.
    const auto generate = [&](StableDiffusionScheduler scheduler, std::optional<PredictionType> prediction,
                              std::optional<bool> zeroTerminalSNR = std::nullopt) {
        PipelineConfiguration c("a red cat");
        c.stepCount = 2;
        c.seed = 11;
        c.schedulerType = scheduler;
        // Trailing spacing starts at the last training timestep, the one where a zero terminal SNR
        // model expects pure noise.
        c.schedulerTimestepSpacing = TimeStepSpacing::trailing;
        c.predictionType = prediction;
        c.zeroTerminalSNR = zeroTerminalSNR;
        const auto images = pipeline.generateImages(c, {});
        EXPECT_EQ(images.size(), 1u);
        EXPECT_TRUE(images.front());
        // Copies the pixels into a vector so that results compare by content after the images are
        // gone; a null image becomes an empty vector instead of being dereferenced.
        return images.front() ? std::vector<std::uint8_t>(images.front()->pixels().begin(), images.front()->pixels().end())
                              : std::vector<std::uint8_t>{};
    };
    const auto asTrained = generate(StableDiffusionScheduler::dpmSolverMultistepScheduler, std::nullopt);
    // Spelling out v and zero terminal SNR must change no byte, which shows that the run without
    // overrides already took both from the folder.
    EXPECT_EQ(generate(StableDiffusionScheduler::dpmSolverMultistepScheduler, PredictionType::v, true), asTrained)
        << "the folder's own settings";
    // Overrides the prediction alone; zero terminal SNR still comes from the folder, so the
    // difference is due to the prediction type.
    EXPECT_NE(generate(StableDiffusionScheduler::dpmSolverMultistepScheduler, PredictionType::epsilon), asTrained)
        << "the same weights run as noise prediction";
    // The Euler schedulers have to honour the prediction type as well, so the comparison is
    // repeated for both.
    for (const auto scheduler : {StableDiffusionScheduler::eulerDiscreteScheduler, StableDiffusionScheduler::eulerAncestralDiscreteScheduler}) {
        SCOPED_TRACE(int(scheduler));
        EXPECT_NE(generate(scheduler, std::nullopt), generate(scheduler, PredictionType::epsilon));
    }
    // Euler a's step noise continues the run's seeded stream: the same seed, the same image.
    EXPECT_EQ(generate(StableDiffusionScheduler::eulerAncestralDiscreteScheduler, std::nullopt),
              generate(StableDiffusionScheduler::eulerAncestralDiscreteScheduler, PredictionType::v));
}

}  // namespace

/*
 * Runs the SDXL pipeline end to end on the tiny fixture models and checks which parts a folder
 * yields, what is resident at each stage, how the conditioning is laid out and which images come
 * out. Most tests build a pipeline on a folder, run it with a fixed configuration and compare
 * whole images, or watch model residency from inside the progress handler. Tests on the
 * SDXLFolders fixture share cached folders and must leave them unchanged; tests that remove or
 * break files work in a temporary directory of their own. Because the models compute simple, known
 * arithmetic, images can be compared for exact equality.
 */
#include "SDXLModelFolder.h"

#include <StableDiffusion/BPETokenizer.h>
#include <StableDiffusion/ModelFeatures.h>
#include <StableDiffusion/PipelineError.h>
#include <StableDiffusion/StableDiffusionXLPipeline.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using namespace StableDiffusion;
using sdxlfixture::FolderOptions;
using sdxlfixture::UnetForm;
using testsupport::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Helpers

bool resident(const ManagedMLModelRef& model) { return model->isResident(); }

// The encoder must not be null, and the reference cast throws std::bad_cast if it is of another
// type, so a wrong encoder fails the test instead of reading as "not resident".
bool resident(const std::shared_ptr<TextEncoderXLModel>& encoder) {
    return resident(dynamic_cast<const TextEncoderXL&>(*encoder).model());
}

// True only when every chunk is resident. This is not the opposite of anyResident: with one of two
// chunks loaded, this returns false and anyResident true. Tests use this one for "fully loaded"
// and negate anyResident for "entirely gone".
bool resident(const Unet& unet) {
    for (const auto& model : unet.models()) {
        if (!resident(model)) return false;
    }
    return true;
}

bool anyResident(const Unet& unet) {
    for (const auto& model : unet.models()) {
        if (resident(model)) return true;
    }
    return false;
}

// The names keep the order of models(), so comparing them with a list also checks that chunk 1
// comes before chunk 2.
std::vector<std::string> modelNames(const Unet& unet) {
    std::vector<std::string> names;
    for (const auto& model : unet.models()) names.push_back(model->modelURL().filename().string());
    return names;
}

// The shared starting point: tests change single fields of it, so a new value here moves nearly
// every run. Both prompts use only words of the fixture's vocabulary, and the fixed seed is what
// lets two runs be compared.
PipelineConfiguration configuration(int steps = 4, std::uint32_t seed = 7) {
    PipelineConfiguration configuration("a b");
    configuration.negativePrompt = "c";
    configuration.stepCount = steps;
    configuration.seed = seed;
    configuration.schedulerType = StableDiffusionScheduler::dpmSolverMultistepScheduler;
    configuration.encoderScaleFactor = 0.13025f;
    configuration.decoderScaleFactor = 0.13025f;
    configuration.useDenoisedIntermediates = true;
    return configuration;
}

// The handler's return value decides whether the run goes on; returning true lets it reach its
// last step.
PipelineImages run(const StableDiffusionXLPipeline& pipeline, const PipelineConfiguration& configuration) {
    return pipeline.generateImages(configuration, [](const PipelineProgress&) { return true; });
}

// A missing image is recorded as a failure and left out, so the result may be shorter than the
// input. Callers that index into it check its size first.
std::vector<CGImage> present(const PipelineImages& images) {
    std::vector<CGImage> result;
    for (const auto& image : images) {
        EXPECT_TRUE(image.has_value());
        if (image) result.push_back(*image);
    }
    return result;
}

// The capture takes over the stdout of the whole process, and googletest allows only one at a
// time, so `load` must not start another.
std::string capturedLoad(const std::function<void()>& load) {
    testing::internal::CaptureStdout();
    load();
    return testing::internal::GetCapturedStdout();
}

// A newline at the end adds no empty entry: "x\ny\n" gives two lines. That lets a test compare the
// count directly with the number of messages it expects.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// One folder per layout for the whole binary: writing and compiling the tiny models dominates.
class SDXLFolders : public testing::Test {
protected:
    // The directory name is the cache key. The default options give "te1-base1-t6-ref0". Every
    // field of FolderOptions has to appear in it: a field left out would let two layouts share one
    // name, and the second test would silently get the first one's models.
    static fs::path folder(const FolderOptions& options) {
        std::string name = std::string(options.firstTextEncoder ? "te1" : "no-te1") + "-base" +
                           std::to_string(static_cast<int>(options.base)) + "-t" +
                           std::to_string(options.baseTimeIdValues) + (options.flatTimeIds ? "-flat" : "") + "-ref" +
                           std::to_string(static_cast<int>(options.refiner)) + (options.encoder ? "-enc" : "");
        const fs::path path = root().path() / name;
        // Only the first request for a layout writes it; later ones, from any test, get the same
        // directory back.
        if (!fs::exists(path)) sdxlfixture::writeFolder(path, options);
        return path;
    }

private:
    // A function-local static is created on first use and destroyed at program exit, so the
    // folders outlive each single test and are shared by all of them.
    static TemporaryDirectory& root() {
        static TemporaryDirectory directory;
        return directory;
    }
};

// ---------------------------------------------------------------------------------------------
// Model folder rules: only which files exist counts, so empty folders stand in for models.

struct FolderRuleCase {
    // The folders to create beside the tokenizer files; the fields after it are what the pipeline
    // must make of them.
    std::vector<std::string> files;
    bool firstTextEncoder;
    std::vector<std::string> unet;
    std::vector<std::string> refiner;  // empty: no refiner
    bool encoder;
    const char* why;
};

// "Unet.mlmodelc" is expected even in rows that never create it: without a full pair of chunks the
// base always falls back to that name, present or not. A refiner and a VAE encoder, in contrast,
// exist only if their files do.
const std::vector<FolderRuleCase> folderRuleCases = {
    {{"TextEncoder.mlmodelc", "Unet.mlmodelc"}, true, {"Unet.mlmodelc"}, {}, false, "base only"},
    {{"Unet.mlmodelc"}, false, {"Unet.mlmodelc"}, {}, false, "no first encoder: both tokenizers still read"},
    {{"UnetChunk1.mlmodelc", "UnetChunk2.mlmodelc"}, false, {"UnetChunk1.mlmodelc", "UnetChunk2.mlmodelc"}, {},
     false, "both chunks replace the whole UNet"},
    {{"UnetChunk1.mlmodelc", "Unet.mlmodelc"}, false, {"Unet.mlmodelc"}, {}, false, "one chunk alone is no chunks"},
    {{"UnetRefiner.mlmodelc"}, false, {"Unet.mlmodelc"}, {"UnetRefiner.mlmodelc"}, false, "whole refiner"},
    {{"UnetRefiner.mlmodelc", "UnetRefinerChunk1.mlmodelc", "UnetRefinerChunk2.mlmodelc"},
     false, {"Unet.mlmodelc"}, {"UnetRefinerChunk1.mlmodelc", "UnetRefinerChunk2.mlmodelc"}, false,
     "refiner chunks win over the whole refiner"},
    {{"UnetRefiner.mlmodelc", "UnetRefinerChunk1.mlmodelc"}, false, {"Unet.mlmodelc"}, {"UnetRefiner.mlmodelc"},
     false, "one refiner chunk falls back to the whole refiner"},
    {{"UnetRefinerChunk2.mlmodelc"}, false, {"Unet.mlmodelc"}, {}, false, "one refiner chunk alone is no refiner"},
    {{"VAEEncoder.mlmodelc"}, false, {"Unet.mlmodelc"}, {}, true, "encoder for image-to-image"},
};

// Since the model folders are empty, this passes only if construction looks at names and leaves
// the models unopened.
TEST(StableDiffusionXLPipeline, FolderDecidesTheParts) {
    for (const auto& row : folderRuleCases) {
        SCOPED_TRACE(row.why);
        TemporaryDirectory dir;
        sdxlfixture::writeTokenizer(dir.path());
        for (const auto& file : row.files) fs::create_directories(dir / file);

        const StableDiffusionXLPipeline pipeline(dir.path());
        EXPECT_EQ(pipeline.textEncoder() != nullptr, row.firstTextEncoder);
        EXPECT_EQ(modelNames(pipeline.unet()), row.unet);
        // Having no refiner is mapped to an empty list, so one comparison covers both its presence
        // and its file names.
        EXPECT_EQ(pipeline.unetRefiner() ? modelNames(*pipeline.unetRefiner()) : std::vector<std::string>{},
                  row.refiner);
        EXPECT_EQ(pipeline.encoder().has_value(), row.encoder);
        EXPECT_FALSE(pipeline.canSafetyCheck());
        // Both encoders read the same tokenizer files but pad differently: the second with "!",
        // which is ID 0 in the fixture's vocabulary, the first with the end token, ID 49407.
        EXPECT_EQ(dynamic_cast<const TextEncoderXL&>(*pipeline.textEncoder2()).tokenizer().padToken(), "!");
        if (pipeline.textEncoder()) {
            EXPECT_EQ(dynamic_cast<const TextEncoderXL&>(*pipeline.textEncoder()).tokenizer().padToken(),
                      "<|endoftext|>");
        }
    }
}

TEST(StableDiffusionXLPipeline, VAERunsOnCPUAndGPUWhateverTheCallerChose) {
    TemporaryDirectory dir;
    sdxlfixture::writeTokenizer(dir.path());
    // These three parts are optional and would be missing from the pipeline without a folder. The
    // second encoder, the base UNet and the decoder need none to be built.
    for (const char* file : {"TextEncoder.mlmodelc", "UnetRefiner.mlmodelc", "VAEEncoder.mlmodelc"}) {
        fs::create_directories(dir / file);
    }
    const MLModelConfiguration caller{MLComputeUnits::cpuAndNeuralEngine};
    const StableDiffusionXLPipeline pipeline(dir.path(), caller);

    // Only the two VAE halves depart from the caller's choice; the encoders and UNets below must
    // keep it.
    EXPECT_EQ(pipeline.decoder().model()->configuration()->computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(pipeline.encoder()->model()->configuration()->computeUnits, MLComputeUnits::cpuAndGPU);
    for (const auto& encoder : {pipeline.textEncoder(), pipeline.textEncoder2()}) {
        EXPECT_EQ(dynamic_cast<const TextEncoderXL&>(*encoder).model()->configuration()->computeUnits,
                  MLComputeUnits::cpuAndNeuralEngine);
    }
    EXPECT_EQ(pipeline.unet().models()[0]->configuration()->computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(pipeline.unetRefiner()->models()[0]->configuration()->computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    // The VAE's setting has to be made on a copy, not on the configuration the caller passed in.
    EXPECT_EQ(caller.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
}

// The vocabulary is still there, so the missing merges file alone must raise the error, and
// already in the constructor, before any model is loaded.
TEST(StableDiffusionXLPipeline, UnreadableTokenizerFailsConstruction) {
    TemporaryDirectory dir;
    sdxlfixture::writeTokenizer(dir.path());
    fs::remove(dir / "merges.txt");
    EXPECT_THROW(StableDiffusionXLPipeline{dir.path()}, BPETokenizer::FileReadError);
}

// ---------------------------------------------------------------------------------------------
// Loading

TEST_F(SDXLFolders, LoadKeepsEverythingButTheRefinerResident) {
    // Designated initialisers have to follow the order in which FolderOptions declares its fields;
    // the ones left out keep their defaults.
    StableDiffusionXLPipeline pipeline(folder({.refiner = UnetForm::chunked, .encoder = true}));
    pipeline.loadResources();

    EXPECT_TRUE(resident(pipeline.textEncoder()));
    EXPECT_TRUE(resident(pipeline.textEncoder2()));
    EXPECT_TRUE(resident(pipeline.unet()));
    EXPECT_TRUE(resident(pipeline.decoder().model()));
    EXPECT_TRUE(resident(pipeline.encoder()->model()));
    // The refiner is loaded only when a run reaches it. anyResident is the stricter check here, as
    // it also catches a single chunk left behind.
    EXPECT_FALSE(anyResident(*pipeline.unetRefiner()));

    pipeline.unloadResources();
    EXPECT_FALSE(resident(pipeline.textEncoder()));
    EXPECT_FALSE(resident(pipeline.textEncoder2()));
    EXPECT_FALSE(anyResident(pipeline.unet()));
    EXPECT_FALSE(resident(pipeline.decoder().model()));
    EXPECT_FALSE(resident(pipeline.encoder()->model()));
}

// The third constructor argument turns reduceMemory on. loadResources then only prewarms the
// models, so a load that succeeds still ends with none of them resident.
TEST_F(SDXLFolders, ReduceMemoryLoadLeavesNothingResident) {
    StableDiffusionXLPipeline pipeline(folder({.base = UnetForm::chunked, .refiner = UnetForm::whole, .encoder = true}),
                                       {}, true);
    pipeline.loadResources();
    EXPECT_FALSE(resident(pipeline.textEncoder()));
    EXPECT_FALSE(resident(pipeline.textEncoder2()));
    EXPECT_FALSE(anyResident(pipeline.unet()));
    EXPECT_FALSE(anyResident(*pipeline.unetRefiner()));
    EXPECT_FALSE(resident(pipeline.decoder().model()));
    EXPECT_FALSE(resident(pipeline.encoder()->model()));
}

TEST(StableDiffusionXLPipeline, MissingRequiredModelStopsTheLoadInOrder) {
    // Second encoder, base UNet, decoder, then the optional parts: a missing decoder stops the load
    // after the first two and before the first encoder.
    TemporaryDirectory dir;
    // The default options write a working first encoder. Its not being resident below therefore
    // shows that the load stopped before reaching it, not that it was missing.
    sdxlfixture::writeFolder(dir.path());
    fs::remove_all(dir / "VAEDecoder.mlmodelc");
    StableDiffusionXLPipeline pipeline(dir.path());

    EXPECT_THROW(pipeline.loadResources(), MLModelError);
    EXPECT_TRUE(resident(pipeline.textEncoder2()));
    EXPECT_TRUE(resident(pipeline.unet()));
    EXPECT_FALSE(resident(pipeline.textEncoder()));
}

// One expected line per optional part, in the order the parts are tried. The wording differs
// between loading and prewarming.
struct OptionalFailureCase {
    bool reduceMemory;
    std::vector<std::string> linePrefixes;
};

TEST(StableDiffusionXLPipeline, FailingOptionalModelsArePrintedAndSkipped) {
    // A broken first encoder, refiner (both chunks) and VAE encoder: one line each, the refiner's
    // second chunk never tried, and the load still succeeds.
    TemporaryDirectory dir;
    // The first encoder is left out here so that a broken one can take its place below, next to
    // working required models.
    sdxlfixture::writeFolder(dir.path(), {.firstTextEncoder = false});
    for (const char* name : {"TextEncoder.mlmodelc", "UnetRefinerChunk1.mlmodelc", "UnetRefinerChunk2.mlmodelc",
                             "VAEEncoder.mlmodelc"}) {
        sdxlfixture::writeBrokenModel(dir / name);
    }
    const std::vector<OptionalFailureCase> cases = {
        {false,
         {"Error loading resources for textEncoder: ", "Error loading resources for unetRefiner: ",
          "Error loading resources for vae encoder: "}},
        {true,
         {"Error prewarming resources for textEncoder: ", "Error prewarming resources for unetRefiner: ",
          "Error prewarming resources for vae encoder: "}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.reduceMemory ? "prewarm" : "load");
        StableDiffusionXLPipeline pipeline(dir.path(), {}, row.reduceMemory);
        std::string printed;
        // The assignment sits inside the macro so that the text is still available after the check
        // that nothing was thrown.
        EXPECT_NO_THROW(printed = capturedLoad([&] { pipeline.loadResources(); }));
        const auto lines = linesOf(printed);
        // Three lines for four broken folders: trying the refiner's second chunk after the first
        // had failed would add a fourth. The size is asserted because the loop below indexes both
        // lists with it.
        ASSERT_EQ(lines.size(), row.linePrefixes.size()) << printed;
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], testing::StartsWith(row.linePrefixes[i]));
        // The working base UNet shows that the failures did not end the load early: it stays
        // resident after a plain load and is gone after a prewarm.
        EXPECT_EQ(resident(pipeline.unet()), !row.reduceMemory);
        pipeline.unloadResources();
    }
}

// ---------------------------------------------------------------------------------------------
// Conditioning

TEST(StableDiffusionXLPipeline, GeometryConditioningRows) {
    // A row is the original size, the crop corner and the target size, each single setting filling
    // both of its axes. The base gets the same six values in both rows; the refiner's five end
    // with the aesthetic score in place of the target size, so its rows differ.
    PipelineConfiguration defaults("x");
    PipelineConfiguration custom("x");
    custom.originalSize = 512;
    custom.cropsCoordsTopLeft = 16;
    custom.targetSize = 768;
    custom.aestheticScore = 7;
    custom.negativeAestheticScore = 1;

    const auto base = StableDiffusionXLPipeline::baseGeometryConditioning(defaults, {2, 6});
    EXPECT_EQ(base, MLShapedArray<float>({1024, 1024, 0, 0, 1024, 1024, 1024, 1024, 0, 0, 1024, 1024}, {2, 6}));
    // The flat shape [12] holds the same values in the same order as [2, 6]; only the shape
    // changes.
    const auto flat = StableDiffusionXLPipeline::baseGeometryConditioning(custom, {12});
    EXPECT_EQ(flat, MLShapedArray<float>({512, 512, 16, 16, 768, 768, 512, 512, 16, 16, 768, 768}, {12}));

    // The negative row comes first and ends with the negative score, 2.5 by default, the prompt's
    // row with 6.
    EXPECT_EQ(StableDiffusionXLPipeline::refinerGeometryConditioning(defaults),
              MLShapedArray<float>({1024, 1024, 0, 0, 2.5f, 1024, 1024, 0, 0, 6}, {2, 5}));
    EXPECT_EQ(StableDiffusionXLPipeline::refinerGeometryConditioning(custom),
              MLShapedArray<float>({512, 512, 16, 16, 1, 512, 512, 16, 16, 7}, {2, 5}));
}

// The size conditioning is the run's own height and width, whatever size the model was imported
// at (a model imported at 768 and run at 768 is told 768, as the reference tells it); sizes set
// for a 1024 run are scaled with it, each pair by its own side.
TEST(StableDiffusionXLPipeline, GeometryConditioningIsTheRunsOwnSize) {
    // `run` gives the width first, while the row gives the height first: a run of 832 × 1216
    // yields 1216, 832. A square case could not tell the two orders apart.
    struct Case {
        ImageSize run;
        float originalSize;
        std::vector<float> row;
        const char* why;
    };
    // Sizes scale by side / 1024. In the last row an original size of 2048 at a side of 768
    // becomes 2048 × 768 / 1024 = 1536, while the target, left at its default of 1024, becomes
    // 768.
    const Case cases[] = {
        {{768, 768}, 1024, {768, 768, 0, 0, 768, 768}, "768 x 768"},
        {{1024, 1024}, 1024, {1024, 1024, 0, 0, 1024, 1024}, "the defaults' own square"},
        {{832, 1216}, 1024, {1216, 832, 0, 0, 1216, 832}, "portrait: height first"},
        {{1016, 1016}, 1024, {1016, 1016, 0, 0, 1016, 1016}, "a side off the 64 grid"},
        {{768, 768}, 2048, {1536, 1536, 0, 0, 768, 768}, "an original size set for 1024, scaled"},
    };
    for (const auto& c : cases) {
        PipelineConfiguration configuration("x");
        configuration.originalSize = c.originalSize;
        const auto base = StableDiffusionXLPipeline::baseGeometryConditioning(configuration, {2, 6}, c.run);
        // The base takes the same geometry for the negative prompt and the prompt, so the expected
        // row is simply written twice.
        std::vector<float> both = c.row;
        both.insert(both.end(), c.row.begin(), c.row.end());
        EXPECT_EQ(base, MLShapedArray<float>(both, {2, 6})) << c.why;
    }
}

struct RefinerStepCase {
    float refinerStart;
    int stepCount;
    std::int64_t expected;
    const char* why;
};

TEST(StableDiffusionXLPipeline, RefinerStartStepTruncates) {
    // The step is fraction × count, cut towards zero: 0.8 × 51 = 40.8 gives 40, and -0.25 × 10 =
    // -2.5 gives -2, where rounding down would give -3. A result equal to the step count, or a
    // negative one, matches no step of the run.
    const std::vector<RefinerStepCase> cases = {
        {0.8f, 50, 40, "default fraction"},
        {0.8f, 51, 40, "40.8 truncated"},
        {0.0f, 50, 0, "refiner from the first step"},
        {1.0f, 50, 50, "past the last step: never"},
        {-0.25f, 10, -2, "negative: never reached"},
        {0.8f, 0, 0, "no steps"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(StableDiffusionXLPipeline::refinerStartStep(row.refinerStart, row.stepCount), row.expected);
    }
    // Products that fit no 64-bit integer have to be refused before the conversion, which C++
    // leaves undefined for them. 3e38 is a finite float, but times 50 it is far out of range.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 3e38f}) {
        EXPECT_THROW(StableDiffusionXLPipeline::refinerStartStep(bad, 50), PipelineArgumentError) << bad;
    }
}

TEST_F(SDXLFolders, ModelInputsJoinBothEncodersNegativeRowFirst) {
    const StableDiffusionXLPipeline pipeline(folder({}));
    const auto config = configuration();

    const auto base = pipeline.makeModelInputs(config, false);
    ASSERT_EQ(base.hiddenStates.shape(), (Shape{2, sdxlfixture::firstChannels + sdxlfixture::secondChannels, 1,
                                                sdxlfixture::tokenCount}));
    // Channel markers: the first encoder's channels first, then the second's.
    const std::vector<float> markers{10, 11, 20, 21, 22};
    // The tolerance covers the token's share of the value: the largest ID, 49407, adds 49407 /
    // 100000 = 0.494 to the marker. Neighbouring markers lie 1 apart, so swapped channels still
    // fail.
    for (int c = 0; c < 5; ++c) EXPECT_NEAR((base.hiddenStates[{1, c, 0, 0}]), markers[c], 0.6f) << c;
    // Row 0 is the negative prompt, row 1 the prompt.
    const auto negative = pipeline.encodeText(config.negativePrompt, false);
    const auto prompt = pipeline.encodeText(config.prompt, false);
    for (int t = 0; t < sdxlfixture::tokenCount; ++t) {
        // encodeText returns [1, tokens, channels] and the UNet takes [2, channels, 1, tokens], so
        // the indices trade places. Channel 3 of the joined states is the second encoder's marker
        // 21, after 10, 11 and 20.
        EXPECT_EQ((base.hiddenStates[{0, 3, 0, t}]), (negative.first[{0, t, 3}]));
        EXPECT_EQ((base.hiddenStates[{1, 3, 0, t}]), (prompt.first[{0, t, 3}]));
    }
    // Token 0 is the start token in both rows. Token 1 is the first that can differ: "c" with ID 3
    // against "a" with ID 1.
    EXPECT_NE((base.hiddenStates[{0, 0, 0, 1}]), (base.hiddenStates[{1, 0, 0, 1}]));
    EXPECT_EQ(base.pooledStates, MLShapedArray<float>::concatenating({negative.second, prompt.second}, 0));
    EXPECT_EQ(base.geometryConditioning.shape(), (Shape{2, 6}));

    const auto refiner = pipeline.makeModelInputs(config, true);
    EXPECT_EQ(refiner.hiddenStates.shape(), (Shape{2, sdxlfixture::secondChannels, 1, sdxlfixture::tokenCount}));
    EXPECT_NEAR((refiner.hiddenStates[{0, 0, 0, 0}]), 20.0f, 0.6f);
    // The pooled values come from the second encoder in both layouts, so leaving out the first
    // encoder does not change them.
    EXPECT_EQ(refiner.pooledStates, base.pooledStates);
    // At the run's own size: the fixture UNet's, 8 latent cells a side.
    constexpr int side = sdxlfixture::latentSize * 8;
    EXPECT_EQ(refiner.geometryConditioning, StableDiffusionXLPipeline::refinerGeometryConditioning(config, {side, side}));
    EXPECT_EQ((base.geometryConditioning[{1, 0}]), float(side)) << "the run's height, not 1024";
}

TEST(StableDiffusionXLPipeline, EncodersOverDifferentTokenCountsAreAContractError) {
    TemporaryDirectory dir;
    sdxlfixture::writeFolder(dir.path());
    // Replaces the working second encoder with one over 6 tokens, while the first stays at 8. Each
    // model is valid alone; only joining their hidden states can fail, and the error has to name
    // the second encoder's output.
    sdxlfixture::writeSecondTextEncoder(dir / "TextEncoder2.mlmodelc", sdxlfixture::tokenCount - 2);
    const StableDiffusionXLPipeline pipeline(dir.path());
    try {
        pipeline.encodeText("a", false);
        // Reached only if nothing was thrown. FAIL records the failure and returns from the test
        // without throwing, so the handler below does not catch it.
        FAIL() << "joined hidden states of different token counts";
    } catch (const ModelContractError& error) {
        EXPECT_EQ(error.model(), "TextEncoder2.mlmodelc");
        EXPECT_EQ(error.feature(), "hidden_embeds");
    }
}

// The joined layout needs the first encoder's channels, so it must throw rather than go on with
// fewer. The second encoder alone is enough for the refiner's layout, and the same pipeline still
// serves that.
TEST(StableDiffusionXLPipeline, BaseLayoutWithoutFirstEncoderIsRefused) {
    TemporaryDirectory dir;
    sdxlfixture::writeFolder(dir.path(), {.firstTextEncoder = false});
    const StableDiffusionXLPipeline pipeline(dir.path());
    EXPECT_THROW(pipeline.encodeText("a", false), PipelineError);
    EXPECT_NO_THROW(pipeline.encodeText("a", true));
}

// ---------------------------------------------------------------------------------------------
// Generation

TEST_F(SDXLFolders, SameSeedSameImagesOtherSeedOtherImages) {
    const StableDiffusionXLPipeline pipeline(folder({.refiner = UnetForm::whole}));
    auto config = configuration();
    config.imageCount = 2;
    const auto first = present(run(pipeline, config));
    const auto again = present(run(pipeline, config));
    // Asserted before first[0] and first[1] are read below, since `present` drops missing images.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first, again);
    EXPECT_NE(first[0], first[1]) << "two images of a run take different noise";

    config.useDenoisedIntermediates = false;
    EXPECT_EQ(present(run(pipeline, config)), first) << "results come from the denoised latents either way";
    config.useDenoisedIntermediates = true;

    // The seed and the generator type are changed one at a time, with the seed set back in
    // between, so each inequality has a single cause.
    config.seed = 8;
    EXPECT_NE(present(run(pipeline, config)), first);
    config.seed = 7;
    config.rngType = StableDiffusionRNG::torchRNG;
    EXPECT_NE(present(run(pipeline, config)), first);
}

TEST_F(SDXLFolders, ChunkedUnetsGiveTheWholeModelsImages) {
    const StableDiffusionXLPipeline whole(folder({.refiner = UnetForm::whole}));
    const StableDiffusionXLPipeline chunked(folder({.base = UnetForm::chunked, .refiner = UnetForm::chunked}));
    // 0.6 × 5 = 3: the base takes steps 0 to 2 and the refiner steps 3 and 4, so the chunks of
    // both are run and compared.
    auto config = configuration(5);
    config.refinerStart = 0.6f;
    EXPECT_EQ(present(run(chunked, config)), present(run(whole, config)));
}

TEST_F(SDXLFolders, RefinerChangesTheImages) {
    const StableDiffusionXLPipeline baseOnly(folder({}));
    const StableDiffusionXLPipeline withRefiner(folder({.refiner = UnetForm::whole}));
    auto config = configuration(5);
    config.refinerStart = 0.6f;
    const auto refined = present(run(withRefiner, config));
    EXPECT_NE(refined, present(run(baseOnly, config)));
    // 1.0 × 5 = 5 is past the last step, 4. The refiner is in the folder but must leave no trace
    // in the images.
    config.refinerStart = 1.0f;
    EXPECT_EQ(present(run(withRefiner, config)), present(run(baseOnly, config))) << "a refiner that never starts";
}

// The refiner owns the steps from firstRefinerStep up to `steps`; when the two are equal, the base
// runs them all.
struct HandOverCase {
    float refinerStart;
    int steps;
    int firstRefinerStep;  // == steps: never
    const char* why;
};

TEST_F(SDXLFolders, RefinerTakesOverAtItsStep) {
    const std::vector<HandOverCase> cases = {
        {0.8f, 5, 4, "last step refined"},
        {0.5f, 5, 2, "2.5 truncated"},
        {0.0f, 3, 0, "refiner from step 0"},
        {1.0f, 4, 4, "never"},
    };
    for (const bool reduceMemory : {false, true}) {
        // One pipeline runs all the cases of a mode, so each run also starts from whatever
        // residency the last one left, such as a base UNet that has to be loaded again after a
        // hand-over.
        const StableDiffusionXLPipeline pipeline(folder({.refiner = UnetForm::chunked}), {}, reduceMemory);
        for (const auto& row : cases) {
            SCOPED_TRACE(std::string(row.why) + (reduceMemory ? ", reduceMemory" : ""));
            auto config = configuration(row.steps);
            config.refinerStart = row.refinerStart;
            std::vector<int> baseSteps, refinerSteps;
            const auto images = pipeline.generateImages(config, [&](const PipelineProgress& progress) {
                // The base UNet leaves at the hand-over, before the refiner's first prediction.
                const bool base = anyResident(pipeline.unet());
                const bool refiner = resident(*pipeline.unetRefiner());
                // Exactly one of the two may be resident at a report. Pairing "any" for the base
                // with "all" for the refiner also fails when a base model lingers or only half of
                // the refiner is loaded.
                EXPECT_NE(base, refiner) << "step " << progress.step;
                (refiner ? refinerSteps : baseSteps).push_back(progress.step);
                EXPECT_EQ(progress.stepCount, row.steps);
                return true;
            });
            EXPECT_EQ(images.size(), 1u);
            // With a start of 0.5 over 5 steps, 2.5 is cut to 2: two reports come from the base
            // and three from the refiner.
            EXPECT_EQ(static_cast<int>(baseSteps.size()), row.firstRefinerStep);
            EXPECT_EQ(static_cast<int>(refinerSteps.size()), row.steps - row.firstRefinerStep);
            EXPECT_FALSE(anyResident(*pipeline.unetRefiner())) << "the refiner always leaves after the run";
            // The base survives a run only if memory is not being saved and the refiner never took
            // over, as in the last case.
            EXPECT_EQ(anyResident(pipeline.unet()), !reduceMemory && row.firstRefinerStep == row.steps);
        }
    }
}

// Combines image-to-image with a refiner, so that both encoders, the VAE encoder, both UNets and
// the decoder each get a stage after which they have to be gone.
TEST_F(SDXLFolders, ReduceMemoryUnloadsEachStageAsItEnds) {
    const StableDiffusionXLPipeline pipeline(folder({.refiner = UnetForm::whole, .encoder = true}), {}, true);
    auto config = configuration(3);
    config.refinerStart = 0.5f;
    config.startingImage = sdxlfixture::solidImage(200, 40, 90);
    config.strength = 0.99f;
    int reports = 0;
    std::vector<std::string> residency;
    std::mutex residencyMutex;
    // The observer holds references to this test's locals, so it has to be cleared before they go
    // out of scope. The mutex keeps the list intact if models change residency on different
    // threads.
    setModelResidencyObserver([&](const std::filesystem::path& model, bool isResident) {
        std::lock_guard lock(residencyMutex);
        residency.push_back((isResident ? "+" : "-") + model.filename().string());
    });
    const auto images = pipeline.generateImages(config, [&](const PipelineProgress& progress) {
        ++reports;
        EXPECT_FALSE(resident(pipeline.textEncoder()));
        EXPECT_FALSE(resident(pipeline.textEncoder2()));
        EXPECT_FALSE(resident(pipeline.encoder()->model()));
        EXPECT_FALSE(resident(pipeline.decoder().model()));
        // A preview decodes through the progress's own copy, and drops the decoder again.
        EXPECT_EQ(progress.currentImages().size(), 1u);
        EXPECT_FALSE(resident(pipeline.decoder().model()));
        return true;
    });
    setModelResidencyObserver({});
    // 0.99 × 3 = 2.97 is cut to 2 steps.
    EXPECT_EQ(reports, 2) << "strength 0.99 of 3 steps runs 2";
    // The conditioning reads the UNet's shapes from its description: it loads after the encoders leave.
    const auto at = [&](const std::string& event) { return std::find(residency.begin(), residency.end(), event); };
    // Without this check the comparison below could pass on a run that never loaded the UNet,
    // since any recorded event comes before end(). A missing encoder event needs no such check:
    // end() is before nothing, so the comparison fails.
    ASSERT_NE(at("+Unet.mlmodelc"), residency.end());
    EXPECT_LT(at("-TextEncoder2.mlmodelc"), at("+Unet.mlmodelc")) << ::testing::PrintToString(residency);
    EXPECT_EQ(present(images).size(), 1u);
    EXPECT_FALSE(anyResident(pipeline.unet()));
    EXPECT_FALSE(anyResident(*pipeline.unetRefiner()));
    EXPECT_FALSE(resident(pipeline.decoder().model()));
}

TEST_F(SDXLFolders, WithoutReduceMemoryOnlyTheRefinerLeaves) {
    const StableDiffusionXLPipeline pipeline(folder({.refiner = UnetForm::whole, .encoder = true}));
    auto config = configuration(3);
    // 0.5 × 3 = 1.5 is cut to 1, so the base hands over after step 0 and is dropped even though
    // memory is not being saved.
    config.refinerStart = 0.5f;
    run(pipeline, config);
    EXPECT_TRUE(resident(pipeline.textEncoder()));
    EXPECT_TRUE(resident(pipeline.textEncoder2()));
    EXPECT_TRUE(resident(pipeline.decoder().model()));
    EXPECT_FALSE(anyResident(pipeline.unet())) << "left at the hand-over";
    EXPECT_FALSE(anyResident(*pipeline.unetRefiner()));
}

TEST_F(SDXLFolders, HandlerStopsTheRun) {
    StableDiffusionXLPipeline pipeline(folder({.refiner = UnetForm::whole}), {}, true);
    int reports = 0;
    // The first report returns 1 < 2 and goes on, the second 2 < 2 and stops. No third report may
    // follow, and the result is empty rather than a half-finished image.
    const auto images = pipeline.generateImages(configuration(4), [&](const PipelineProgress&) { return ++reports < 2; });
    EXPECT_TRUE(images.empty());
    EXPECT_EQ(reports, 2);
    // This pipeline has reduceMemory on, so a run left to finish would have dropped the UNet.
    // After a stop, unloading is up to the caller, which the test does itself.
    EXPECT_TRUE(resident(pipeline.unet())) << "nothing is unloaded after a stop";
    pipeline.unloadResources();
}

TEST_F(SDXLFolders, CancellationDuringTheLastStepSkipsTheDecode) {
    const StableDiffusionXLPipeline pipeline(folder({}));
    auto config = configuration(3);
    int reports = 0;
    const auto images = pipeline.generateImages(config, [&](const PipelineProgress& progress) {
        // The handler still returns true on the third and last step, so only the token can end
        // this run. It is cancelled through the progress's configuration, which has to reach the
        // run's own token.
        if (++reports == 3) progress.configuration.cancellation.cancel();
        return true;
    });
    EXPECT_TRUE(images.empty());
    EXPECT_EQ(reports, 3);
    EXPECT_FALSE(resident(pipeline.decoder().model())) << "the image it would drop was never decoded";

    // A new token, cancelled before the run begins: no step may report. The handler would return
    // true every time, so it serves only as a counter.
    config.cancellation = CancellationToken();
    config.cancellation.cancel();
    reports = 0;
    EXPECT_TRUE(pipeline.generateImages(config, [&](const PipelineProgress&) { return ++reports > 0; }).empty());
    EXPECT_EQ(reports, 0);
}

// The number of geometry values a base declares decides its layout: five means the second encoder
// alone, six means both encoders joined.
TEST_F(SDXLFolders, LayoutChoiceByBaseTimeIds) {
    // A base UNet of refiner kind is fed the second encoder alone; without a first encoder and a
    // refiner, a base that wants six values has no inputs at its first step.
    const StableDiffusionXLPipeline fiveValues(
        folder({.firstTextEncoder = false, .baseTimeIdValues = 5}));
    EXPECT_EQ(present(run(fiveValues, configuration(2))).size(), 1u);
    const StableDiffusionXLPipeline fiveValuesWithEncoder(folder({.baseTimeIdValues = 5}));
    // The first encoder is present in one folder and absent from the other. Equal images show that
    // a base of refiner kind leaves its output unused.
    EXPECT_EQ(present(run(fiveValuesWithEncoder, configuration(2))), present(run(fiveValues, configuration(2))));

    const StableDiffusionXLPipeline noInputs(folder({.firstTextEncoder = false}));
    try {
        run(noInputs, configuration(2));
        FAIL() << "ran without conditioning";
    } catch (const PipelineError& error) {
        EXPECT_EQ(error.code(), PipelineError::Code::missingUnetInputs);
    }
    // With a refiner from step 0 the same folder has inputs at every step.
    const StableDiffusionXLPipeline refinerOnly(folder({.firstTextEncoder = false, .refiner = UnetForm::whole}));
    auto config = configuration(2);
    // From step 0 the refiner makes every prediction and needs only the second encoder, so the
    // base's missing inputs are never asked for.
    config.refinerStart = 0;
    EXPECT_EQ(present(run(refinerOnly, config)).size(), 1u);
}

TEST_F(SDXLFolders, ImageToImage) {
    auto config = configuration(4);
    config.startingImage = sdxlfixture::solidImage(250, 10, 10);
    // Half of 4 steps: 2 are run, which the count of reports confirms.
    config.strength = 0.5f;

    const StableDiffusionXLPipeline withoutEncoder(folder({}));
    try {
        run(withoutEncoder, config);
        FAIL() << "image-to-image without an encoder";
    } catch (const PipelineError& error) {
        EXPECT_EQ(error.code(), PipelineError::Code::startingImageProvidedWithoutEncoder);
    }

    const StableDiffusionXLPipeline pipeline(folder({.encoder = true}));
    int reports = 0;
    const auto fromImage =
        present(pipeline.generateImages(config, [&](const PipelineProgress&) { return ++reports > 0; }));
    EXPECT_EQ(reports, 2);
    config.strength = 1.0f;
    // At full strength even the pipeline without an encoder accepts the starting image, though it
    // refused the same image at 0.5: nothing is encoded, so no encoder is needed.
    EXPECT_EQ(present(run(pipeline, config)), present(run(withoutEncoder, config)))
        << "strength 1 ignores the starting image";
    EXPECT_NE(fromImage, present(run(pipeline, config)));

    // A strength too small for one step: no step, no report, the noised starting image decoded.
    config.strength = 0.1f;
    reports = 0;
    EXPECT_EQ(present(pipeline.generateImages(config, [&](const PipelineProgress&) { return ++reports > 0; })).size(),
              1u);
    EXPECT_EQ(reports, 0);
}

// A mask keeps the rest of the picture: with the refiner taking over too, every pixel outside the
// mask and its feathering is the starting image's own.
TEST_F(SDXLFolders, AMaskKeepsTheRestOfThePictureBitForBit) {
    auto config = configuration(4);
    CGImage guide(sdxlfixture::imageSize, sdxlfixture::imageSize), mask(sdxlfixture::imageSize, sdxlfixture::imageSize);
    for (int y = 0; y < sdxlfixture::imageSize; ++y) {
        for (int x = 0; x < sdxlfixture::imageSize; ++x) {
            // The colours differ from pixel to pixel, so a shifted or resampled copy would not
            // pass for the original. The largest value, 15 × 15 = 225, still fits in a byte.
            guide.setPixel(x, y, static_cast<std::uint8_t>(x * 15), static_cast<std::uint8_t>(y * 15), 99, 255);
            // White marks the part to repaint, here the bottom right quarter.
            const std::uint8_t m = x >= 8 && y >= 8 ? 255 : 0;
            mask.setPixel(x, y, m, m, m, 255);
        }
    }
    config.startingImage = guide;
    config.maskImage = mask;
    config.maskBlur = 1;
    // 0.75 × 4 = 3 steps are run.
    config.strength = 0.75f;
    for (const auto refiner : {sdxlfixture::UnetForm::none, sdxlfixture::UnetForm::whole}) {
        const StableDiffusionXLPipeline pipeline(folder({.refiner = refiner, .encoder = true}));
        const auto images = present(run(pipeline, config));
        ASSERT_EQ(images.size(), 1u);
        int changed = 0;
        for (int y = 0; y < sdxlfixture::imageSize; ++y) {
            for (int x = 0; x < sdxlfixture::imageSize; ++x) {
                const auto r = images.front().pixel(x, y), g = guide.pixel(x, y);
                // A blur of 1 feathers the mask from column and row 8 out to 7, so everything
                // before 7 must equal the guide in all four channels. From 7 on, only the colours
                // are compared and changes are merely counted.
                if (x < 7 || y < 7) {
                    ASSERT_TRUE(std::equal(r.begin(), r.end(), g.begin())) << x << "," << y;
                } else if (!std::equal(r.begin(), r.begin() + 3, g.begin())) {
                    ++changed;
                }
            }
        }
        // Guards against a run that returns the guide untouched, which would pass the check above.
        // Up to 9 × 9 = 81 pixels may change.
        EXPECT_GT(changed, 10);
    }
}

// At guidance 1 the base and the refiner take the prompt's row alone on every path, and make the
// pictures of a guided run at 1.
TEST_F(SDXLFolders, GuidanceOneRunsOneRowOnEveryPath) {
    CGImage mask(sdxlfixture::imageSize, sdxlfixture::imageSize);
    for (int y = 0; y < sdxlfixture::imageSize; ++y) {
        for (int x = 0; x < sdxlfixture::imageSize; ++x) mask.setPixel(x, y, x >= 8 ? 255 : 0, x >= 8 ? 255 : 0, x >= 8 ? 255 : 0, 255);
    }
    // `set` is a std::function and not a plain function pointer because the inpainting row
    // captures the mask.
    struct Row {
        sdxlfixture::FolderOptions folder;
        std::function<void(PipelineConfiguration&)> set;
        const char* why;
    };
    const std::vector<Row> rows{
        {{}, [](PipelineConfiguration&) {}, "text to image"},
        {{.base = UnetForm::chunked, .refiner = UnetForm::chunked}, [](PipelineConfiguration& c) { c.refinerStart = 0.5f; },
         "chunked base and refiner, handing over half way"},
        {{.baseTimeIdValues = 5}, [](PipelineConfiguration&) {}, "a base of refiner kind"},
        {{.encoder = true}, [](PipelineConfiguration& c) {
             c.startingImage = sdxlfixture::solidImage(250, 10, 10);
             c.strength = 0.7f;
         }, "image to image"},
        {{.encoder = true}, [&](PipelineConfiguration& c) {
             c.startingImage = sdxlfixture::solidImage(250, 10, 10);
             c.maskImage = mask;
             c.strength = 0.8f;
         }, "inpainting"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const StableDiffusionXLPipeline pipeline(folder(row.folder));
        auto config = configuration(4);
        config.negativePrompt = "c b";
        row.set(config);
        // Runs the same pipeline at one guidance scale and checks the rows of every UNet call on
        // the way. The hook has to exist before the run starts, and its count is read before it
        // goes out of scope.
        const auto runAt = [&](float scale, std::int64_t rowsPerCall) {
            config.guidanceScale = scale;
            const testsupport::ModelHook hook([](int) {});
            auto images = present(run(pipeline, config));
            const auto seen = hook.rows();
            EXPECT_FALSE(seen.empty());
            // Builds a list as long as the calls seen, each entry being the expected count, so a
            // single call with another number of rows fails. The emptiness check above it matters:
            // two empty lists would be equal.
            EXPECT_EQ(seen, std::vector<std::int64_t>(seen.size(), rowsPerCall)) << scale;
            return images;
        };
        // std::nextafter gives the smallest float above 1, which takes the guided path with two
        // rows while its result stays so close to the prompt's own prediction that the images
        // match. The two arguments may be evaluated in either order, which is fine because runAt
        // sets the scale itself.
        EXPECT_EQ(runAt(1.0f, 1), runAt(std::nextafter(1.0f, 2.0f), 2));
    }
}

// A base UNet may declare its geometry flat, both rows in one axis ([12]): it runs at every
// guidance, whole or chunked, with a refiner handing over and at another run size, always on two
// rows (its geometry cannot be split), and makes the pictures of the [2, 6] form.
TEST_F(SDXLFolders, FlatGeometryRunsAtEveryGuidance) {
    // The rows pair guided runs with runs at 1, where a base with split geometry would drop to one
    // row and the flat one must not.
    struct Row {
        UnetForm base;
        UnetForm refiner;
        float guidanceScale;
        const char* why;
    };
    const Row rows[] = {
        {UnetForm::whole, UnetForm::none, 7.5f, "guided"},
        {UnetForm::whole, UnetForm::none, 1.0f, "guidance 1 keeps both rows"},
        {UnetForm::chunked, UnetForm::none, 7.5f, "chunked, guided"},
        {UnetForm::chunked, UnetForm::none, 1.0f, "chunked at guidance 1"},
        {UnetForm::whole, UnetForm::whole, 7.5f, "a refiner takes over half way"},
        {UnetForm::whole, UnetForm::whole, 1.0f, "a refiner at guidance 1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        auto config = configuration(4);
        config.guidanceScale = row.guidanceScale;
        config.refinerStart = 0.5f;
        // Size conditioning away from its defaults, which both forms must carry alike.
        config.originalSize = 512;
        config.targetSize = 768;
        // The two folders differ only in how the base declares its geometry, so any difference in
        // the images comes from that.
        const StableDiffusionXLPipeline flat(folder({.base = row.base, .flatTimeIds = true, .refiner = row.refiner}));
        const StableDiffusionXLPipeline twoRows(folder({.base = row.base, .refiner = row.refiner}));
        const testsupport::ModelHook hook([](int) {});
        const auto flatImages = present(run(flat, config));
        // Read before the second pipeline runs: the hook is still active then and would mix that
        // run's calls into the list.
        const auto seen = hook.rows();
        ASSERT_EQ(flatImages.size(), 1u);
        // Without a refiner the base makes all 4 calls; with one, 0.5 × 4 = 2 before the
        // hand-over. Only these are compared, because the refiner is not flat and may run on one
        // row at guidance 1.
        const std::size_t baseCalls = row.refiner == UnetForm::none ? 4 : 2;
        ASSERT_GE(seen.size(), baseCalls);
        EXPECT_EQ(std::vector<std::int64_t>(seen.begin(), seen.begin() + baseCalls),
                  std::vector<std::int64_t>(baseCalls, 2));
        EXPECT_EQ(flatImages, present(run(twoRows, config)));
    }
}

TEST_F(SDXLFolders, RefusesRequestsBeforeAnyModelRuns) {
    // One pipeline that is never loaded explicitly serves all the rows, so a model found resident
    // after a refusal must have been loaded by a request that should have been turned down first.
    const StableDiffusionXLPipeline pipeline(folder({.encoder = true}));
    struct Row {
        void (*apply)(PipelineConfiguration&);
        PipelineArgumentError::Kind kind;
        const char* why;
    };
    const Row rows[] = {
        {[](PipelineConfiguration& c) { c.imageCount = 0; }, PipelineArgumentError::Kind::imageCount, "no images"},
        {[](PipelineConfiguration& c) {
             c.schedulerType = StableDiffusionScheduler::discreteFlowScheduler;
             c.startingImage = sdxlfixture::solidImage(250, 10, 10);
             c.strength = 0.5f;
         },
         PipelineArgumentError::Kind::pipelineMode, "the flow scheduler cannot noise a starting image"},
        {[](PipelineConfiguration& c) {
             c.schedulerType = StableDiffusionScheduler::pndmScheduler;
             c.stepCount = 1;
         },
         PipelineArgumentError::Kind::stepCount, "PNDM needs two steps"},
    };
    for (const Row& row : rows) {
        // Each row starts from a fresh configuration, so settings of one refused request do not
        // carry over into the next.
        auto config = configuration();
        row.apply(config);
        try {
            run(pipeline, config);
            // Records the failure without leaving the test, so the remaining rows are still
            // checked.
            ADD_FAILURE() << row.why;
        } catch (const PipelineArgumentError& error) {
            EXPECT_EQ(error.kind(), row.kind) << row.why;
        }
        EXPECT_FALSE(anyResident(pipeline.unet())) << row.why;
        EXPECT_FALSE(resident(pipeline.textEncoder())) << row.why;
    }
}

// The same NaN is harmless without a refiner, where no hand-over step is worked out, and refused
// with one, where it has no step to stand for.
TEST_F(SDXLFolders, RefinerStartIsReadOnlyWithARefiner) {
    auto config = configuration();
    config.refinerStart = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(present(run(StableDiffusionXLPipeline(folder({})), config)).size(), 1u);
    try {
        run(StableDiffusionXLPipeline(folder({.refiner = UnetForm::whole})), config);
        FAIL() << "a refiner with no step to hand over at";
    } catch (const PipelineArgumentError& error) {
        EXPECT_EQ(error.kind(), PipelineArgumentError::Kind::refinerStart);
    }
}

TEST_F(SDXLFolders, DecoderLeavesUnderReduceMemoryEvenWhenDecodingFails) {
    const StableDiffusionXLPipeline pipeline(folder({}), {}, true);
    const auto config = configuration();
    // The fixture's decoder declares 4 latent channels, so 3 make it fail in the middle of a
    // decode, when it is already in use. It must be dropped on that path too.
    const MLShapedArray<float> wrongShape(0.0f, {1, 3, sdxlfixture::latentSize, sdxlfixture::latentSize});  // channels a decoder cannot take
    EXPECT_THROW(pipeline.decodeToImages({wrongShape}, config), MLModelError);
    EXPECT_FALSE(resident(pipeline.decoder().model()));

    const MLShapedArray<float> latent(0.0f, {1, 4, sdxlfixture::latentSize, sdxlfixture::latentSize});
    // Decoding works again after the failure, with one image for each latent, and the decoder is
    // dropped on the normal path as well.
    EXPECT_EQ(present(pipeline.decodeToImages({latent, latent}, config)).size(), 2u);
    EXPECT_FALSE(resident(pipeline.decoder().model()));
}

}  // namespace

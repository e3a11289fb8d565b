/*
 * Runs the SD3 pipeline against tiny model folders, from finding the files to the finished images.
 * The tests cover which parts a folder enables, when models become resident, how prompts are laid
 * out for the transformer, and what guidance, seeds and the progress handler do to a run. Most
 * start from the same small request and change one setting, then compare images or latents with
 * those of an unchanged run. That works because equal settings must give equal results, which one
 * of the tests checks itself.
 */
#include "SD3ModelFolder.h"

#include <StableDiffusion/BPETokenizer.h>
#include <StableDiffusion/PipelineError.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

using namespace StableDiffusion;
using namespace sd3fixtures;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::TemporaryDirectory;

namespace {

// A guidance scale of 3.5 is neither 0 nor 1, so both prompts matter unless a test changes it. The
// prompts use only letters the fixture's vocabulary knows.
PipelineConfiguration request(std::uint32_t seed = 7) {
    PipelineConfiguration configuration("a b");
    configuration.negativePrompt = "c";
    configuration.seed = seed;
    configuration.stepCount = 3;
    configuration.guidanceScale = 3.5f;
    configuration.encoderScaleFactor = 1.5305f;
    configuration.decoderScaleFactor = 1.5305f;
    configuration.decoderShiftFactor = 0.0609f;
    return configuration;
}

// The handler returns true at every step, so the run is never cut short.
PipelineImages generate(const StableDiffusion3Pipeline& pipeline, const PipelineConfiguration& configuration) {
    return pipeline.generateImages(configuration, [](const PipelineProgress&) { return true; });
}

// The first image's latent after the last step.
std::vector<float> finalLatent(const StableDiffusion3Pipeline& pipeline, const PipelineConfiguration& configuration) {
    std::vector<float> latent;
    // Every step overwrites `latent`, so the value left at the end is the last step's. Returning
    // true is needed to get that far.
    pipeline.generateImages(configuration, [&](const PipelineProgress& progress) {
        latent = progress.currentLatentSamples[0].scalarsCopy();
        return true;
    });
    return latent;
}

// The loop follows the length of `a`, so `b` must be at least as long. Two empty vectors differ by
// 0.
float maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    float most = 0;
    for (std::size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(a[i] - b[i]));
    return most;
}

// The third dimension of the text states has size 1, hence the fixed 0.
float at(const MLShapedArray<float>& array, int row, int channel, int position) {
    return array[{row, channel, 0, position}];
}

}  // namespace

TEST(StableDiffusion3Pipeline, FolderDecidesTheOptionalParts) {
    struct Row { FolderOptions options; bool t5; bool encoder; const char* why; };
    const Row rows[] = {
        {{}, true, false, "T5 model with both tokenizer files"},
        {{.t5Data = false}, false, false, "no tokenizer.json: no T5"},
        {{.t5Config = false}, false, false, "no tokenizer_config.json: no T5"},
        {{.t5Model = false}, false, false, "tokenizer files without the model: no T5"},
        {{.encoder = true}, true, true, "encoder model present"},
    };
    for (const auto& r : rows) {
        // A new directory for each row keeps files of an earlier row from switching on a part that
        // this row leaves out.
        TemporaryDirectory dir;
        const StableDiffusion3Pipeline pipeline(writeSD3Folder(dir / "sd3", r.options));
        EXPECT_EQ(pipeline.textEncoderT5() != nullptr, r.t5) << r.why;
        EXPECT_EQ(pipeline.encoder().has_value(), r.encoder) << r.why;
        EXPECT_FALSE(pipeline.canSafetyCheck()) << r.why;
        EXPECT_THAT(residentModels(pipeline), IsEmpty()) << "construction loads nothing: " << r.why;
    }

    TemporaryDirectory dir;
    const auto folder = writeSD3Folder(dir / "sd3");
    // Opening the file replaces its contents. A merge joins two symbols, so a line with three is
    // malformed, and the constructor itself must report it.
    std::ofstream(folder / "merges.txt") << "#version: 0.2\na b c\n";
    EXPECT_THROW(StableDiffusion3Pipeline{folder}, BPETokenizer::FileReadError);
}

TEST(StableDiffusion3Pipeline, LoadsPrewarmsAndUnloads) {
    TemporaryDirectory dir;
    const auto folder = writeSD3Folder(dir / "sd3", {.encoder = true});
    // The VAE encoder serves only image-to-image, which the pipeline refuses: it stays unloaded.
    const std::vector<std::string> all{"TextEncoder", "TextEncoder2", "TextEncoderT5", "MultiModalDiffusionTransformer",
                                       "VAEDecoder"};

    StableDiffusion3Pipeline pipeline(folder);
    // The comparison with `all` covers order as well as names, and the missing "VAEEncoder" shows
    // that the encoder stayed out although its model is in the folder.
    pipeline.loadResources();
    EXPECT_EQ(residentModels(pipeline), all);
    pipeline.unloadResources();
    EXPECT_THAT(residentModels(pipeline), IsEmpty());

    // The third argument turns on reduced memory; the same loadResources call then leaves nothing
    // resident.
    StableDiffusion3Pipeline reduced(folder, {}, true);
    reduced.loadResources();
    EXPECT_THAT(residentModels(reduced), IsEmpty()) << "reduced memory only prewarms";

    // A required model that cannot load fails loading; a missing optional encoder does not.
    std::filesystem::remove_all(folder / "MultiModalDiffusionTransformer.mlmodelc");
    // Only the transformer's folder is gone, and construction does not load models, so the error
    // is expected from loadResources.
    EXPECT_THROW(StableDiffusion3Pipeline(folder).loadResources(), MLModelError);
}

TEST(StableDiffusion3Pipeline, EncoderIsNeitherLoadedNorPrewarmed) {
    // A broken encoder shows whether loading or prewarming touched it at all.
    TemporaryDirectory dir;
    const auto folder = writeSD3Folder(dir / "sd3", {.brokenEncoder = true});
    // Both modes matter because loadResources takes a different path in each: it keeps models
    // resident in one and merely prewarms them in the other.
    for (bool reduceMemory : {false, true}) {
        StableDiffusion3Pipeline pipeline(folder, {}, reduceMemory);
        // The description alone is enough for the pipeline to have an encoder. Without this check
        // the rest would pass for a folder with no encoder at all.
        ASSERT_TRUE(pipeline.encoder().has_value());
        // Captured output must be empty, so a load failure that was caught and merely printed
        // would be noticed too.
        testing::internal::CaptureStdout();
        EXPECT_NO_THROW(pipeline.loadResources());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << reduceMemory;
        EXPECT_NO_THROW(pipeline.prewarmResources());
        EXPECT_FALSE(pipeline.encoder()->model()->isResident());
    }
}

TEST(StableDiffusion3Pipeline, OptionalFilesThatCannotBeExaminedCountAsAbsent) {
    TemporaryDirectory dir;
    const auto folder = writeSD3Folder(dir / "sd3");
    // A link to itself makes every look at the name fail with a loop error, not "not found".
    std::filesystem::remove(folder / "tokenizer.json");
    // A relative link target is resolved from the link's own directory, so each name points at
    // itself. The real tokenizer.json has to go first, since a link cannot be created over an
    // existing file; the default folder has no VAEEncoder.mlmodelc.
    for (const char* name : {"tokenizer.json", "VAEEncoder.mlmodelc"}) std::filesystem::create_symlink(name, folder / name);
    const StableDiffusion3Pipeline pipeline(folder);
    // The T5 model and tokenizer_config.json are still in place, so the looping link alone
    // accounts for the missing encoder.
    EXPECT_EQ(pipeline.textEncoderT5(), nullptr);
    EXPECT_FALSE(pipeline.encoder());
}

TEST(StableDiffusion3Pipeline, ConditioningPutsThePromptFirstAndCropsT5) {
    TemporaryDirectory dir;
    const StableDiffusion3Pipeline withT5(writeSD3Folder(dir / "t5", {.t5TokenCount = 100}));
    const StableDiffusion3Pipeline withoutT5(writeSD3Folder(dir / "clip", {.t5Model = false}));
    auto configuration = request();

    const auto inputs = withT5.makeModelInputs(configuration);
    // Two rows, one per prompt; 154 = 77 CLIP + 77 T5 positions, and 2048 = 768 + 1280 pooled
    // values.
    ASSERT_EQ(inputs.hiddenStates.shape(), (Shape{2, 4096, 1, 154}));
    ASSERT_EQ(inputs.pooledStates.shape(), (Shape{2, 2048}));

    // Row 0 is the prompt: swapping the prompts swaps the rows.
    std::swap(configuration.prompt, configuration.negativePrompt);
    const auto swapped = withT5.makeModelInputs(configuration);
    // Exact equality is fair here: a row depends on its own prompt alone, so moving it must not
    // change a single bit.
    EXPECT_EQ(swapped.hiddenStates[0].scalarsCopy(), inputs.hiddenStates[1].scalarsCopy());
    EXPECT_EQ(swapped.pooledStates[1].scalarsCopy(), inputs.pooledStates[0].scalarsCopy());

    // CLIP states fill channels 0-2047 of positions 0-76, the rest of those positions is zero.
    EXPECT_NE(at(inputs.hiddenStates, 0, 5, 1), 0.0f);
    // Channel 2047 is the last one of the second CLIP encoder, which follows the 768 channels of
    // the first; 2048 is the first that must be filled with zero.
    EXPECT_NE(at(inputs.hiddenStates, 0, 2047, 1), 0.0f);
    EXPECT_EQ(at(inputs.hiddenStates, 0, 2048, 1), 0.0f);
    EXPECT_EQ(at(inputs.hiddenStates, 1, 4095, 76), 0.0f);

    // T5 positions 0-76 of its 100 land at 77-153: the sequence ends with "</s>" then pads.
    const auto t5 = dynamic_cast<TextEncoderT5&>(*withT5.textEncoderT5()).encode(std::string_view("a b"));
    // The samples are the first kept position, one inside and the last: 0, 3 and 76 land at 77, 80
    // and 153. T5 positions 77-99 are cropped.
    for (int k : {0, 3, 76}) {
        for (int c : {0, 4095}) EXPECT_EQ(at(inputs.hiddenStates, 0, c, 77 + k), (t5.encoderHiddenStates[{0, c, 0, k}]));
    }

    const auto clipOnly = withoutT5.makeModelInputs(request());
    // One flag gathers 2 × 43 × 77 = 6622 comparisons, so a fault gives one message instead of
    // thousands. Every 97th channel is sampled, from 0 to 4074.
    bool zeros = true;
    for (int row = 0; row < 2; ++row)
        for (int c = 0; c < 4096; c += 97)
            for (int k = 77; k < 154; ++k) zeros = zeros && at(clipOnly.hiddenStates, row, c, k) == 0.0f;
    EXPECT_TRUE(zeros) << "without T5 positions 77-153 are zero";
    // The CLIP part must not depend on whether T5 is there.
    EXPECT_EQ(at(clipOnly.hiddenStates, 0, 9, 3), at(inputs.hiddenStates, 0, 9, 3));
}

TEST(StableDiffusion3Pipeline, GeneratesDeterministicallyWithAndWithoutT5) {
    TemporaryDirectory dir;
    for (bool t5 : {true, false}) {
        // The two passes share one temporary directory, so they need separate folder names:
        // otherwise the second would find the T5 model left by the first.
        const StableDiffusion3Pipeline pipeline(writeSD3Folder(dir / (t5 ? "t5" : "clip"), {.t5Model = t5}));
        auto configuration = request();
        configuration.imageCount = 2;

        std::vector<std::pair<int, int>> steps;
        const auto images = pipeline.generateImages(configuration, [&](const PipelineProgress& progress) {
            steps.emplace_back(progress.step, progress.stepCount);
            // Both images advance together: one progress call carries a latent for each, so two
            // images still make three calls, not six.
            EXPECT_EQ(progress.currentLatentSamples.size(), 2u);
            EXPECT_EQ(progress.currentLatentSamples[0].shape(), latentShape);
            EXPECT_FALSE(progress.pipeline->canSafetyCheck());
            return true;
        });
        EXPECT_THAT(steps, ElementsAre(std::pair{0, 3}, std::pair{1, 3}, std::pair{2, 3})) << t5;
        ASSERT_EQ(images.size(), 2u);
        ASSERT_TRUE(images[0] && images[1]);
        EXPECT_EQ(images[0]->width(), 8);
        EXPECT_NE(*images[0], *images[1]) << "each image draws its own noise";

        EXPECT_EQ(generate(pipeline, configuration), images) << "same seed, same images";
        // This setting stays in `configuration` for the comparisons below, which is harmless as
        // the pipeline ignores it.
        configuration.schedulerType = StableDiffusionScheduler::dpmSolverMultistepScheduler;
        EXPECT_EQ(generate(pipeline, configuration), images) << "SD3 always runs the flow scheduler";

        struct Change { const char* why; void (*apply)(PipelineConfiguration&); };
        for (const Change& change : {Change{"seed", [](PipelineConfiguration& c) { c.seed = 8; }},
                                     Change{"source", [](PipelineConfiguration& c) { c.rngType = StableDiffusionRNG::torchRNG; }},
                                     Change{"guidance", [](PipelineConfiguration& c) { c.guidanceScale = 1.0f; }}}) {
            // Copying first means only one setting differs from the run that made `images`.
            auto changed = configuration;
            change.apply(changed);
            EXPECT_NE(generate(pipeline, changed).front(), images.front()) << change.why;
        }

        // Guidance 1 keeps only the prompt's row, guidance 0 only the negative prompt's.
        struct Row { float scale; void (*apply)(PipelineConfiguration&); float unchanged; const char* why; };
        // `unchanged` is the largest difference allowed between the two latents. A negative value
        // marks the opposite case, where changing the prompt must show.
        const Row rows[] = {
            {1.0f, [](PipelineConfiguration& c) { c.negativePrompt = "b"; }, 1e-5f, "scale 1 ignores the negative prompt"},
            {0.0f, [](PipelineConfiguration& c) { c.prompt = "b"; }, 0.0f, "scale 0 ignores the prompt"},
            {3.5f, [](PipelineConfiguration& c) { c.negativePrompt = "b"; }, -1.0f, "other scales use both"},
        };
        for (const auto& r : rows) {
            auto base = configuration;
            base.guidanceScale = r.scale;
            auto changed = base;
            r.apply(changed);
            // Both runs share seed and scale, so any difference comes from the changed prompt.
            const float difference = maxDifference(finalLatent(pipeline, base), finalLatent(pipeline, changed));
            if (r.unchanged >= 0) {
                EXPECT_LE(difference, r.unchanged) << r.why;
            } else {
                // The floor of 1e-3 is a hundred times the 1e-5 tolerated above, so rounding
                // cannot pass for an effect.
                EXPECT_GT(difference, 1e-3f) << r.why;
            }
        }
    }
}

// At guidance 1 the transformer takes the prompt's row alone and the latents are those of a
// guided run at 1, to float rounding.
TEST(StableDiffusion3Pipeline, GuidanceOneRunsThePromptsRowAlone) {
    TemporaryDirectory dir;
    // In 32-bit floats: on a CPU with bfloat16 the first call would be checked, and run once more.
    const StableDiffusion3Pipeline pipeline(writeSD3Folder(dir / "sd3", {.t5Model = true}), MLModelConfiguration{MLComputeUnits::cpuOnly});
    auto configuration = request();
    // The lambda alters the shared `configuration`, but sets the scale on every call, so the order
    // of runs does not matter.
    const auto runAt = [&](float scale, std::int64_t rows) {
        configuration.guidanceScale = scale;
        // The hook must exist before the run starts, as the transformer's program reports its row
        // count while running. A new hook per run keeps the counts apart, and three steps must
        // give three equal entries.
        const testsupport::ModelHook hook([](int) {});
        auto latent = finalLatent(pipeline, configuration);
        EXPECT_EQ(hook.rows(), std::vector<std::int64_t>(3, rows)) << scale;
        return latent;
    };
    const auto one = runAt(1.0f, 1);
    // std::nextafter gives the smallest float above 1, about 1.00000012. It no longer equals 1, so
    // both rows run, yet the guided result is the same up to rounding.
    EXPECT_LE(maxDifference(one, runAt(std::nextafter(1.0f, 2.0f), 2)), 1e-5f);
    // Without this contrast, a transformer that ignored guidance altogether would satisfy the line
    // above.
    EXPECT_GT(maxDifference(one, runAt(3.5f, 2)), 1e-3f);
}

TEST(StableDiffusion3Pipeline, ProgressCarriesLatentsOrDenoisedAndCanStop) {
    TemporaryDirectory dir;
    const StableDiffusion3Pipeline pipeline(writeSD3Folder(dir / "sd3", {.t5Model = false}));
    auto configuration = request();

    // Indexed by the `denoised` flag: 0 holds plain latents, 1 the denoised ones.
    std::vector<MLShapedArray<float>> seen[2];
    for (bool denoised : {false, true}) {
        configuration.useDenoisedIntermediates = denoised;
        int calls = 0;
        const auto images = pipeline.generateImages(configuration, [&](const PipelineProgress& progress) {
            seen[denoised].push_back(progress.currentLatentSamples[0]);
            // The first call returns 1 < 2, true, and the second 2 < 2, false. The run has to stop
            // there although a third step remains, and a stopped run returns no images.
            return ++calls < 2;
        });
        EXPECT_THAT(images, IsEmpty()) << "stopped after the second step";
        EXPECT_EQ(calls, 2);
    }
    // Index 1 is the second step, the last one recorded in either run.
    EXPECT_NE(seen[0][1].scalarsCopy(), seen[1][1].scalarsCopy());

    // Whatever the previews showed, the final images are the same.
    configuration.useDenoisedIntermediates = false;
    const auto fromLatents = generate(pipeline, configuration);
    configuration.useDenoisedIntermediates = true;
    EXPECT_EQ(generate(pipeline, configuration), fromLatents);

    // An empty handler never stops the run.
    EXPECT_EQ(pipeline.generateImages(configuration, {}), fromLatents);
}

TEST(StableDiffusion3Pipeline, ReducedMemoryReleasesEachStage) {
    TemporaryDirectory dir;
    StableDiffusion3Pipeline pipeline(writeSD3Folder(dir / "sd3"), {}, true);
    // In this mode the call only prewarms, so the run below starts with nothing resident and has
    // to load what it needs.
    pipeline.loadResources();

    std::vector<std::vector<std::string>> duringSteps;
    const auto images = pipeline.generateImages(request(), [&](const PipelineProgress& progress) {
        // The lists are taken inside the handler because the state between stages is gone once the
        // run returns. Progress exposes the pipeline through a more general type, hence the cast.
        duringSteps.push_back(residentModels(dynamic_cast<const StableDiffusion3Pipeline&>(*progress.pipeline)));
        return true;
    });
    EXPECT_EQ(images.size(), 1u);
    // An assertion, since front() on an empty vector is undefined.
    ASSERT_EQ(duringSteps.size(), 3u);
    EXPECT_THAT(duringSteps.front(), ElementsAre("MultiModalDiffusionTransformer")) << "text encoders released";
    EXPECT_THAT(residentModels(pipeline), IsEmpty()) << "transformer and decoder released at the end";
}

TEST(StableDiffusion3Pipeline, RefusesImageToImageAndBadCounts) {
    TemporaryDirectory dir;
    const StableDiffusion3Pipeline pipeline(writeSD3Folder(dir / "sd3", {.encoder = true}));
    struct Row { void (*apply)(PipelineConfiguration&); PipelineArgumentError::Kind kind; const char* message; const char* why; };
    const Row rows[] = {
        {[](PipelineConfiguration& c) { c.startingImage = CGImage(64, 64); c.strength = 0.6f; },
         PipelineArgumentError::Kind::pipelineMode, "image-to-image with an SD3 model is not supported",
         "a starting image below full strength"},
        {[](PipelineConfiguration& c) { c.imageCount = 0; }, PipelineArgumentError::Kind::imageCount,
         "image count 0 is below 1", "no images"},
        {[](PipelineConfiguration& c) { c.stepCount = 1; }, PipelineArgumentError::Kind::stepCount,
         "DiscreteFlowScheduler cannot run 1 step", "a step count the scheduler refuses"},
    };
    for (const auto& r : rows) {
        // A fresh request per row, so one row's bad setting cannot cause the next row's error.
        auto configuration = request();
        r.apply(configuration);
        try {
            // The call must throw. If it returns, the next line records a failure; an exception of
            // another type escapes the handler and fails the test as well.
            generate(pipeline, configuration);
            ADD_FAILURE() << r.why;
        } catch (const PipelineArgumentError& e) {
            EXPECT_EQ(e.kind(), r.kind) << r.why;
            EXPECT_STREQ(e.what(), r.message) << r.why;
        }
        // Nothing has called loadResources on this pipeline, so a resident model here could only
        // come from the refused run.
        EXPECT_THAT(residentModels(pipeline), IsEmpty()) << "refused before any model is used: " << r.why;
    }

    // At full strength the starting image plays no part: a text-to-image run.
    auto configuration = request();
    // request() leaves the strength alone, so its default is what counts as full strength here.
    configuration.startingImage = CGImage(64, 64);
    EXPECT_EQ(generate(pipeline, configuration), generate(pipeline, request()));
}

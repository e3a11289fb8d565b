// A model imported at one size generates at others, portrait and landscape, and in two passes.

#include "ArrayDifference.h"
#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/DPMSolverMultistepScheduler.h>
#include <StableDiffusion/HiresFix.h>
#include <StableDiffusion/PipelineSteps.h>
#include <StableDiffusion/RandomGenerator.h>
#include <StableDiffusion/RandomSource.h>
#include <StableDiffusion/StableDiffusionPipeline.h>
#include <StableDiffusion/TextEncoder.h>

#include "testsupport/Checkpoints.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/SDBenchFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

using namespace StableDiffusion;
using testsupport::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

// An SD 1.x checkpoint of every key at tiny widths, imported at 256 pixels: it runs from 256 to
// 512 on each side.
class ImportedAtOneSize : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory = new TemporaryDirectory();
        const fs::path file = *directory / "tiny.safetensors";
        const testsupport::SDCheckpointSize& tiny = testsupport::quickSD1CheckpointSize;
        testsupport::writeSDCheckpoint(file, tiny, at::kHalf, 11);
        testsupport::writeSDBenchTokenizer(*directory / "tokenizer");
        CheckpointImportOptions options;
        options.imageSize = 256;
        options.tokenizerFolder = *directory / "tokenizer";
        importCheckpoint(file, *directory / "Imported", options);
    }
    static void TearDownTestSuite() {
        delete directory;
        directory = nullptr;
    }

    static PipelineConfiguration configuration(int width, int height) {
        PipelineConfiguration c("a red cat");
        c.negativePrompt = "a dog";
        c.promptWeighting = false;
        c.width = width;
        c.height = height;
        c.stepCount = 2;
        c.seed = 5;
        c.schedulerType = StableDiffusionScheduler::dpmSolverMultistepScheduler;
        c.useDenoisedIntermediates = true;
        return c;
    }

    // The run's images and the denoised latents of its last step.
    static std::pair<PipelineImages, MLShapedArray<float>> generate(const StableDiffusionPipeline& pipeline,
                                                                    const PipelineConfiguration& c) {
        MLShapedArray<float> last;
        auto images = pipeline.generateImages(c, [&](const PipelineProgress& p) {
            last = p.currentLatentSamples.front();
            return true;
        });
        return {std::move(images), last};
    }

    // Each size's run of `configuration` once for all tests: the runs are the costly part.
    std::pair<PipelineImages, MLShapedArray<float>> generated(int width, int height) {
        static std::map<std::pair<int, int>, std::pair<PipelineImages, MLShapedArray<float>>> runs;
        const auto key = std::pair{width, height};
        if (!runs.count(key)) runs[key] = generate(pipeline, configuration(width, height));
        return runs[key];
    }

    StableDiffusionPipeline pipeline{*directory / "Imported", {}, MLModelConfiguration{MLComputeUnits::cpuOnly}};
    static TemporaryDirectory* directory;
};

TemporaryDirectory* ImportedAtOneSize::directory = nullptr;

using importtest::largestDifference;

}  // namespace

// The steps by hand, at sizes of any multiple of 8: NumPy's noise of [1, 4, H/8, W/8], height first, the multistep solver over
// the UNet's guided predictions, each call a batch of the negative and the prompt row.
TEST_F(ImportedAtOneSize, PortraitAndLandscapeRunTheGraphsStepsAtTheirSize) {
    // 264 x 296: latent sides of 33 and 37, which the down path halves unevenly (33, 17, 9, 5).
    for (const auto& [width, height] : {std::pair{256, 384}, std::pair{384, 256}, std::pair{264, 296}}) {
        const PipelineConfiguration c = configuration(width, height);
        const auto [images, piped] = generated(width, height);
        ASSERT_EQ(images.size(), 1u);
        ASSERT_TRUE(images.front());
        EXPECT_EQ(images.front()->width(), width);
        EXPECT_EQ(images.front()->height(), height);

        auto& encoder = *pipeline.textEncoder();
        const auto hidden = hiddenStatesForUnet(
            MLShapedArray<float>::concatenating({encoder.encode(c.negativePrompt), encoder.encode(c.prompt)}, 0));
        DPMSolverMultistepScheduler scheduler(c.stepCount);
        NumPyRandomSource noise(c.seed);
        MLShapedArray<float> latent(noise.normalShapedArray({1, 4, height / 8, width / 8}, 0.0, 1.0));
        TorchRandomGenerator unused(c.seed);
        for (const int t : scheduler.calculateTimesteps(std::nullopt)) {
            const auto scaled = scheduler.scaleModelInput(latent, t);
            const auto prediction = pipeline.unet().predictNoise({MLShapedArray<float>::concatenating({scaled, scaled}, 0)},
                                                                 scheduler.modelTimeStep(t), hidden);
            latent = scheduler.step(applyGuidance(prediction.front(), c.guidanceScale), t, latent, &unused);
        }
        ASSERT_EQ(piped.shape(), (Shape{1, 4, height / 8, width / 8}));
        EXPECT_LT(largestDifference(piped, scheduler.modelOutputs().back()), 1e-5) << width << "x" << height;
    }
}

TEST_F(ImportedAtOneSize, APortraitIsNotATransposedLandscapeAndSizesOutsideTheRangeAreRefused) {
    const auto portrait = generated(256, 384).second;
    const auto landscape = generated(384, 256).second;
    const MLShapedArray<float> transposed = MLShapedArray<float>::filled(portrait.shape(), [&](std::span<float> out) {
        for (int ch = 0; ch < 4; ++ch)
            for (int y = 0; y < 48; ++y)
                for (int x = 0; x < 32; ++x) out[std::size_t((ch * 48 + y) * 32 + x)] = landscape.scalars()[std::size_t((ch * 32 + x) * 48 + y)];
    });
    EXPECT_GT(largestDifference(portrait, transposed), 0.1) << "the noise is drawn height first at each size";

    struct Case {
        int width, height;
    };
    for (const Case c : {Case{576, 256}, Case{256, 192}, Case{300, 256}}) {
        try {
            pipeline.generateImages(configuration(c.width, c.height), {});
            ADD_FAILURE() << c.width << "x" << c.height << " ran";
        } catch (const PipelineArgumentError& e) {
            EXPECT_EQ(e.kind(), PipelineArgumentError::Kind::imageSize) << e.what();
        }
    }
}

// The two passes equal the first pass, its last latents enlarged bilinearly to cover the second
// pass's size and cropped about the centre, and an image-to-image pass from them at the larger
// size with the same seed, running the hires steps of the web UI's longer schedule.
TEST_F(ImportedAtOneSize, TheHiresFixIsTheFirstPassEnlargedAndRunAgain) {
    const PipelineConfiguration first = configuration(256, 256);
    HiresFix hires;
    hires.width = 320;
    hires.height = 448;
    hires.steps = 2;
    hires.denoisingStrength = 0.5f;
    int secondPassSteps = 0;
    const auto twoPass = generateImagesWithHiresFix(pipeline, first, hires, [&](const PipelineProgress& p) {
        secondPassSteps += p.configuration.width == 320;
        return true;
    });
    EXPECT_EQ(secondPassSteps, 2) << "the hires steps as written";

    const auto firstLatent = generated(256, 256).second;
    PipelineConfiguration second = first;
    second.width = 320;
    second.height = 448;
    // 2 steps at 0.5: the last 2 of a schedule of 4.
    second.stepCount = 4;
    second.strength = 0.5f;
    // Square to 320 x 448: enlarged to 448 x 448 (56 cells), 16 columns cut, 8 each side.
    const auto covering = upscaledLatent(firstLatent, 56, 56, LatentUpscale::bilinear);
    second.startingLatent = MLShapedArray<float>::filled({1, 4, 56, 40}, [&](std::span<float> out) {
        for (int c = 0; c < 4; ++c)
            for (int y = 0; y < 56; ++y)
                for (int x = 0; x < 40; ++x) out[std::size_t((c * 56 + y) * 40 + x)] = covering[{0, c, y, x + 8}];
    });
    const auto byHand = generate(pipeline, second).first;
    ASSERT_EQ(twoPass.size(), 1u);
    ASSERT_TRUE(twoPass.front() && byHand.front());
    EXPECT_EQ(twoPass.front()->width(), 320);
    EXPECT_EQ(twoPass.front()->height(), 448);
    EXPECT_TRUE(*twoPass.front() == *byHand.front());
}

#include "testsupport/SDModelFolder.h"

#include <StableDiffusion/StableDiffusionPipeline.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

using namespace StableDiffusion;
using sdfixture::Marked;
using testsupport::ModelHook;
using testsupport::TemporaryDirectory;
namespace fs = std::filesystem;

namespace furthersamplers {

const MLModelConfiguration inFloat32{MLComputeUnits::cpuOnly};

PipelineConfiguration request(StableDiffusionScheduler sampler) {
    PipelineConfiguration c("a red cat");
    c.negativePrompt = "blurry dog";
    c.stepCount = 4;
    c.seed = 9;
    c.disableSafety = true;
    c.schedulerType = sampler;
    c.schedulerTimestepSpacing = TimeStepSpacing::karras;
    return c;
}

int largestPixelDifference(const PipelineImages& a, const PipelineImages& b) {
    EXPECT_EQ(a.size(), b.size());
    int largest = 0;
    for (std::size_t k = 0; k < std::min(a.size(), b.size()); ++k) {
        if (!a[k] || !b[k]) return 255;
        const auto& p = a[k]->pixels();
        const auto& q = b[k]->pixels();
        if (p.size() != q.size()) return 255;
        for (std::size_t i = 0; i < p.size(); ++i) largest = std::max(largest, std::abs(int(p[i]) - int(q[i])));
    }
    return largest;
}

class FurtherSamplerRuns : public testing::Test {
protected:
    static void SetUpTestSuite() {
        root = new TemporaryDirectory;
        sdfixture::writeFolder(root->path() / "plain", {.encoder = true, .marked = Marked::unet});
    }
    static void TearDownTestSuite() {
        delete root;
        root = nullptr;
    }
    static fs::path plain() { return root->path() / "plain"; }
    static TemporaryDirectory* root;
};
TemporaryDirectory* FurtherSamplerRuns::root = nullptr;

// The run hands a CFG++ sampler the negative prompt's prediction, not the prompt's: at guidance 0
// the guided prediction is the negative row's, so Euler CFG++ is Euler there; at guidance 1 it keeps
// both rows (plain Euler takes the prompt's alone) and differs from Euler, unless the negative prompt
// is the prompt.
TEST_F(FurtherSamplerRuns, CFGPPTakesTheNegativeRowBesideTheGuidedOne) {
    StableDiffusionPipeline pipeline(plain(), {}, inFloat32, /*disableSafety=*/true);
    const auto run = [&](StableDiffusionScheduler sampler, float guidance, const std::string& negative,
                         std::vector<std::int64_t>* rows = nullptr) {
        auto c = request(sampler);
        c.guidanceScale = guidance;
        c.negativePrompt = negative;
        const ModelHook hook([](int) {});
        auto images = pipeline.generateImages(c, {});
        if (rows) *rows = hook.rows();
        return images;
    };
    const auto euler = StableDiffusionScheduler::eulerDiscreteScheduler;
    const auto cfgpp = StableDiffusionScheduler::eulerCFGPPScheduler;
    EXPECT_LE(largestPixelDifference(run(cfgpp, 0.0f, "blurry dog"), run(euler, 0.0f, "blurry dog")), 1);
    std::vector<std::int64_t> rows;
    const auto atOne = run(cfgpp, 1.0f, "blurry dog", &rows);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows, std::vector<std::int64_t>(rows.size(), 2)) << "both rows at guidance 1";
    EXPECT_GT(largestPixelDifference(atOne, run(euler, 1.0f, "blurry dog")), 1);
    EXPECT_LE(largestPixelDifference(run(cfgpp, 1.0f, "a red cat"), run(euler, 1.0f, "a red cat")), 1);
}

// Each further sampler runs a picture through the pipeline, alone and in a batch, and reports the
// steps asked for, in order, however many model calls it makes.
TEST_F(FurtherSamplerRuns, EachReportsTheStepsAskedFor) {
    StableDiffusionPipeline pipeline(plain(), {}, inFloat32, /*disableSafety=*/true);
    struct Row {
        StableDiffusionScheduler sampler;
        int reported;  // the steps reported for 4 asked
    };
    const std::vector<Row> rows{
        {StableDiffusionScheduler::eulerCFGPPScheduler, 4},
        {StableDiffusionScheduler::eulerAncestralCFGPPScheduler, 4},
        {StableDiffusionScheduler::dpmpp2MCFGPPScheduler, 4},
        {StableDiffusionScheduler::dpmpp2SAncestralCFGPPScheduler, 4},
        {StableDiffusionScheduler::ddimCFGPPScheduler, 3},  // as the web UI's DDIM: n − 1 calls
        {StableDiffusionScheduler::dpmpp2MSDEHeunScheduler, 4},
        {StableDiffusionScheduler::dpmFastScheduler, 4},
        {StableDiffusionScheduler::restartScheduler, 4},
        {StableDiffusionScheduler::dpmAdaptiveScheduler, 4},
    };
    for (const auto& row : rows) {
        for (const int images : {1, 2}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(row.sampler)) + ", " + std::to_string(images) + " images");
            auto c = request(row.sampler);
            c.guidanceScale = 1.5f;
            c.imageCount = images;
            std::vector<int> steps;
            int reported = -1;
            const ModelHook hook([](int) {});
            const auto made = pipeline.generateImages(c, [&](const PipelineProgress& progress) {
                steps.push_back(progress.step);
                reported = progress.stepCount;
                return true;
            });
            ASSERT_EQ(made.size(), static_cast<std::size_t>(images));
            for (const auto& image : made) EXPECT_TRUE(image);
            EXPECT_EQ(reported, row.reported);
            std::vector<int> expected(static_cast<std::size_t>(row.reported));
            for (int k = 0; k < row.reported; ++k) expected[static_cast<std::size_t>(k)] = k;
            EXPECT_EQ(steps, expected);
            if (row.sampler == StableDiffusionScheduler::dpmAdaptiveScheduler) {
                EXPECT_GT(hook.rows().size(), 4u) << "its calls are its own, more than the steps";
                EXPECT_EQ(hook.rows().size() % 3, 0u) << "three calls an attempt";
            }
        }
    }
}

// From a starting image, with a mask or without, the planned samplers start on a whole step of
// their own and run to the end.
TEST_F(FurtherSamplerRuns, PlannedSamplersRunFromAStartingImage) {
    StableDiffusionPipeline pipeline(plain(), {}, inFloat32, /*disableSafety=*/true);
    const CGImage start = sdfixture::solidImage(180, 60, 90);
    CGImage mask(sdfixture::imageSize, sdfixture::imageSize);
    for (int y = 0; y < mask.height(); ++y) {
        for (int x = 0; x < mask.width(); ++x) mask.setPixel(x, y, x < 8 ? 255 : 0, x < 8 ? 255 : 0, x < 8 ? 255 : 0, 255);
    }
    for (const auto sampler : {StableDiffusionScheduler::dpmFastScheduler, StableDiffusionScheduler::restartScheduler,
                               StableDiffusionScheduler::dpmAdaptiveScheduler, StableDiffusionScheduler::dpmpp2SAncestralCFGPPScheduler}) {
        for (const bool masked : {false, true}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(sampler)) + (masked ? ", masked" : ""));
            auto c = request(sampler);
            c.stepCount = 8;
            c.startingImage = start;
            c.strength = 0.6f;
            if (masked) c.maskImage = mask;
            int reported = -1, last = -1;
            const auto made = pipeline.generateImages(c, [&](const PipelineProgress& progress) {
                reported = progress.stepCount;
                last = progress.step;
                return true;
            });
            ASSERT_EQ(made.size(), 1u);
            EXPECT_TRUE(made.front());
            EXPECT_GT(reported, 0);
            EXPECT_EQ(last, reported - 1);
        }
    }
}

// A stop asked for during a DPM adaptive run ends it at once, whatever calls it still planned.
TEST_F(FurtherSamplerRuns, ARunThatPlansAsItGoesStopsWhenAsked) {
    StableDiffusionPipeline pipeline(plain(), {}, inFloat32, /*disableSafety=*/true);
    auto c = request(StableDiffusionScheduler::dpmAdaptiveScheduler);
    int reports = 0;
    const auto made = pipeline.generateImages(c, [&](const PipelineProgress&) { return ++reports < 2; });
    EXPECT_TRUE(made.empty());
    EXPECT_EQ(reports, 2);
}

}  // namespace furthersamplers

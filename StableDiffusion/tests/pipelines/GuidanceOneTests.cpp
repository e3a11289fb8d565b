#include "testsupport/SDModelFolder.h"

#include <StableDiffusion/StableDiffusionPipeline.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace StableDiffusion;
using sdfixture::Marked;
using testsupport::ModelHook;
using testsupport::TemporaryDirectory;
namespace fs = std::filesystem;

namespace guidanceone {

// The runs compared here are counted call by call: in 32-bit floats, so that no model's first call
// is checked against them (on a CPU with bfloat16 that check runs the call once more).
const MLModelConfiguration inFloat32{MLComputeUnits::cpuOnly};

// The smallest scale above 1: guided as before, with both rows, and as close to 1 as a float gets.
const float justAboveOne = std::nextafter(1.0f, 2.0f);

PipelineConfiguration request() {
    // Prompt and negative prompt differ, so a run that took the wrong row would show it.
    PipelineConfiguration c("a red cat");
    c.negativePrompt = "blurry dog";
    c.stepCount = 3;
    c.seed = 5;
    c.disableSafety = true;
    return c;
}

std::vector<CGImage> imagesOf(const PipelineImages& images) {
    std::vector<CGImage> made;
    for (const auto& image : images) {
        EXPECT_TRUE(image);
        if (image) made.push_back(*image);
    }
    return made;
}

int largestPixelDifference(const std::vector<CGImage>& a, const std::vector<CGImage>& b) {
    EXPECT_EQ(a.size(), b.size());
    int largest = 0;
    for (std::size_t k = 0; k < std::min(a.size(), b.size()); ++k) {
        const auto& p = a[k].pixels();
        const auto& q = b[k].pixels();
        if (p.size() != q.size()) return 255;
        for (std::size_t i = 0; i < p.size(); ++i) largest = std::max(largest, std::abs(int(p[i]) - int(q[i])));
    }
    return largest;
}

class GuidanceOne : public testing::Test {
protected:
    static void SetUpTestSuite() {
        root = new TemporaryDirectory;
        sdfixture::writeFolder(folder("plain"), {.encoder = true, .marked = Marked::unet});
        sdfixture::writeFolder(folder("chunked"), {.chunkedUnet = true});
        sdfixture::writeFolder(folder("whole"), {.controlNets = {"Canny"}, .encoder = true, .marked = Marked::unet});
        sdfixture::writeFolder(folder("apart"), {.controlNets = {"Canny"}, .encoder = true, .hintEncoderApart = true,
                                                 .marked = Marked::unet});
        sdfixture::writeFolder(folder("hints"), {.controlNets = {"Canny", "Depth"}, .hintEncoderApart = true,
                                                 .marked = Marked::hintEncoder});
    }
    static void TearDownTestSuite() {
        delete root;
        root = nullptr;
    }
    static fs::path folder(const std::string& name) { return root->path() / name; }

    static TemporaryDirectory* root;
};
TemporaryDirectory* GuidanceOne::root = nullptr;

// At guidance 1 every UNet call takes the prompt's row alone, on every path, and the pictures are
// those of a guided run at 1 (u + (c − u) × 1) to the last bit of 8-bit colour.
TEST_F(GuidanceOne, EveryPathRunsOneRowAndMakesTheGuidedPicture) {
    struct Row {
        const char* folder;
        std::vector<std::string> controlNets;
        std::function<void(PipelineConfiguration&)> set;
        bool counted;  // the folder's UNet shows its rows
        const char* why;
    };
    const CGImage guide = sdfixture::solidImage(200, 40, 90);
    CGImage mask(sdfixture::imageSize, sdfixture::imageSize);
    for (int y = 0; y < mask.height(); ++y) {
        for (int x = 0; x < mask.width(); ++x) mask.setPixel(x, y, x < 8 ? 255 : 0, x < 8 ? 255 : 0, x < 8 ? 255 : 0, 255);
    }
    const std::vector<Row> rows{
        {"plain", {}, [](PipelineConfiguration&) {}, true, "text to image"},
        {"plain", {}, [](PipelineConfiguration& c) { c.imageCount = 2; }, true, "two images, each its own call"},
        {"plain", {}, [](PipelineConfiguration& c) { c.guidanceRescale = 0.7f; }, true, "guidance rescale has nothing to rescale"},
        {"plain", {}, [](PipelineConfiguration& c) { c.schedulerType = StableDiffusionScheduler::eulerAncestralDiscreteScheduler; },
         true, "an ancestral scheduler draws its noise as before"},
        {"plain", {}, [&](PipelineConfiguration& c) { c.startingImage = guide; c.strength = 0.7f; }, true, "image to image"},
        {"plain", {}, [&](PipelineConfiguration& c) { c.startingImage = guide; c.maskImage = mask; c.strength = 0.8f; }, true,
         "inpainting with a plain model"},
        {"chunked", {}, [](PipelineConfiguration&) {}, false, "a UNet in two chunks passes one row between them"},
        {"whole", {"Canny"}, [&](PipelineConfiguration& c) { c.controlNetInputs = {guide}; }, true,
         "a ControlNet imported whole"},
        {"apart", {"Canny"}, [&](PipelineConfiguration& c) { c.controlNetInputs = {guide}; }, true,
         "a ControlNet with its hint encoder apart"},
        {"whole", {"Canny"}, [&](PipelineConfiguration& c) {
             c.controlNetInputs = {guide};
             c.controlNetGuidance = {{0.0f}};
         }, true, "a ControlNet at weight 0: the zero residuals have one row"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        StableDiffusionPipeline pipeline(folder(row.folder), row.controlNets, inFloat32, /*disableSafety=*/true);
        auto c = request();
        row.set(c);
        const auto runAt = [&](float scale, std::vector<std::int64_t>& unetRows) {
            c.guidanceScale = scale;
            const ModelHook hook([](int) {});
            auto images = imagesOf(pipeline.generateImages(c, {}));
            unetRows = hook.rows();
            return images;
        };
        std::vector<std::int64_t> oneRows, guidedRows;
        const auto one = runAt(1.0f, oneRows);
        const auto guided = runAt(justAboveOne, guidedRows);
        ASSERT_FALSE(one.empty());
        EXPECT_EQ(largestPixelDifference(one, guided), 0);
        if (!row.counted) continue;
        ASSERT_FALSE(oneRows.empty());
        EXPECT_EQ(oneRows.size(), guidedRows.size()) << "one call per image and step either way";
        EXPECT_EQ(oneRows, std::vector<std::int64_t>(oneRows.size(), 1));
        EXPECT_EQ(guidedRows, std::vector<std::int64_t>(guidedRows.size(), 2));
    }
}

// Below 1 guidance still blends towards the negative prompt: the short way is for exactly 1.
TEST_F(GuidanceOne, ScalesBelowOneStillGuide) {
    StableDiffusionPipeline pipeline(folder("plain"), {}, inFloat32, /*disableSafety=*/true);
    auto c = request();
    for (float scale : {0.0f, 0.5f}) {
        c.guidanceScale = scale;
        const ModelHook hook([](int) {});
        const auto images = imagesOf(pipeline.generateImages(c, {}));
        const auto rows = hook.rows();
        EXPECT_FALSE(rows.empty());
        EXPECT_EQ(rows, std::vector<std::int64_t>(rows.size(), 2)) << scale;
        c.guidanceScale = 1.0f;
        EXPECT_GT(largestPixelDifference(images, imagesOf(pipeline.generateImages(c, {}))), 0) << scale;
    }
}

// A ControlNet whose hint encoder is apart embeds each control image once per run, whatever the
// steps and images, and steers the run as one made whole does.
TEST_F(GuidanceOne, TheControlImageIsEmbeddedOncePerRun) {
    auto c = request();
    c.imageCount = 2;
    c.stepCount = 4;
    c.controlNetInputs = {sdfixture::solidImage(250, 250, 250), sdfixture::solidImage(0, 120, 0)};
    c.controlNetGuidance = {{1.0f}, {0.5f}};
    for (float scale : {7.5f, 1.0f}) {
        c.guidanceScale = scale;
        StableDiffusionPipeline hints(folder("hints"), {"Canny", "Depth"}, inFloat32, /*disableSafety=*/true);
        const ModelHook hook([](int) {});
        const auto embeddedOnce = imagesOf(hints.generateImages(c, {}));
        EXPECT_EQ(hook.rows(), (std::vector<std::int64_t>{1, 1})) << "each ControlNet's image once, one row";

        // The same ControlNets made whole, taking the image at every step.
        TemporaryDirectory whole;
        sdfixture::writeFolder(whole.path(), {.controlNets = {"Canny", "Depth"}});
        StableDiffusionPipeline everyStep(whole.path(), {"Canny", "Depth"}, inFloat32, /*disableSafety=*/true);
        EXPECT_EQ(largestPixelDifference(embeddedOnce, imagesOf(everyStep.generateImages(c, {}))), 0) << scale;
    }
}

}  // namespace guidanceone

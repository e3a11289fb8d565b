/*
 * Checks PipelineConfiguration as a value: its defaults, its equality and hash, and the mode it
 * derives from its own fields, along with the per-step scale that ControlNetGuidance works out.
 * The tests share no state: each builds its configurations afresh from a prompt, alters fields
 * directly and compares the outcome. Several are driven by tables whose rows carry the input, the
 * expected answer or a label, and the loop streams something from the row so that a failure can be
 * traced to it.
 */
#include <StableDiffusion/PipelineConfiguration.h>

#include <gtest/gtest.h>

#include <functional>

using namespace StableDiffusion;

namespace {

// Writes only the pixel at (1, 1), so images made with different values differ there alone, while
// two calls with the same value must compare equal. Pixel bytes alone therefore decide the
// comparisons below.
CGImage checker(std::uint8_t value) {
    CGImage image(2, 2);
    image.setPixel(1, 1, value, value, value, 255);
    return image;
}

// Goes through the std::hash specialization, the one that unordered containers use by default for
// this type.
std::size_t hashOf(const PipelineConfiguration& c) { return std::hash<PipelineConfiguration>{}(c); }

}  // namespace

TEST(PipelineConfiguration, Defaults) {
    // The float checks are exact, which works because the expected literals carry the f suffix:
    // 0.8 as a double would not equal the stored 0.8f.
    const PipelineConfiguration c("a cat");
    EXPECT_EQ(c.prompt, "a cat");
    EXPECT_EQ(c.negativePrompt, "");
    EXPECT_FALSE(c.startingImage);
    EXPECT_EQ(c.strength, 1.0f);
    EXPECT_EQ(c.refinerStart, 0.8f);
    EXPECT_EQ(c.imageCount, 1);
    EXPECT_EQ(c.stepCount, 50);
    EXPECT_EQ(c.seed, 0u);
    EXPECT_EQ(c.guidanceScale, 7.5f);
    EXPECT_TRUE(c.controlNetInputs.empty());
    EXPECT_FALSE(c.disableSafety);
    EXPECT_FALSE(c.useDenoisedIntermediates);
    EXPECT_EQ(c.schedulerType, StableDiffusionScheduler::pndmScheduler);
    EXPECT_EQ(c.schedulerTimestepSpacing, TimeStepSpacing::linspace);
    EXPECT_EQ(c.schedulerTimestepShift, 3.0f);
    EXPECT_EQ(c.rngType, StableDiffusionRNG::numpyRNG);
    EXPECT_EQ(c.encoderScaleFactor, 0.18215f);
    EXPECT_EQ(c.decoderScaleFactor, 0.18215f);
    EXPECT_EQ(c.decoderShiftFactor, 0.0f);
    EXPECT_EQ(c.originalSize, 1024.0f);
    EXPECT_EQ(c.cropsCoordsTopLeft, 0.0f);
    EXPECT_EQ(c.targetSize, 1024.0f);
    EXPECT_EQ(c.aestheticScore, 6.0f);
    EXPECT_EQ(c.negativeAestheticScore, 2.5f);
}

TEST(PipelineConfiguration, EveryFieldTakesPartInEqualityAndHash) {
    using Change = std::function<void(PipelineConfiguration&)>;
    // Each row must set a value other than the default, or its inequality check fails:
    // guidanceScale goes to 7.0 because 7.5 is the default. The table is written by hand, so a new
    // field is covered only once it gets a row.
    const std::pair<const char*, Change> changes[] = {
        {"prompt", [](auto& c) { c.prompt = "a dog"; }},
        {"negativePrompt", [](auto& c) { c.negativePrompt = "blurry"; }},
        {"startingImage", [](auto& c) { c.startingImage = checker(1); }},
        {"maskImage", [](auto& c) { c.maskImage = checker(1); }},
        {"maskBlur", [](auto& c) { c.maskBlur = 8; }},
        {"onlyMasked", [](auto& c) { c.onlyMasked = true; }},
        {"onlyMaskedPadding", [](auto& c) { c.onlyMaskedPadding = 16; }},
        {"strength", [](auto& c) { c.strength = 0.5f; }},
        {"refinerStart", [](auto& c) { c.refinerStart = 0.7f; }},
        {"imageCount", [](auto& c) { c.imageCount = 2; }},
        {"stepCount", [](auto& c) { c.stepCount = 20; }},
        {"seed", [](auto& c) { c.seed = 1; }},
        {"guidanceScale", [](auto& c) { c.guidanceScale = 7.0f; }},
        {"controlNetInputs", [](auto& c) { c.controlNetInputs.push_back(checker(1)); }},
        {"controlNetGuidance", [](auto& c) { c.controlNetGuidance.push_back({}); }},
        {"controlNetGuidance's weight", [](auto& c) { c.controlNetGuidance.push_back({0.5f}); }},
        {"disableSafety", [](auto& c) { c.disableSafety = true; }},
        {"useDenoisedIntermediates", [](auto& c) { c.useDenoisedIntermediates = true; }},
        {"schedulerType", [](auto& c) { c.schedulerType = StableDiffusionScheduler::lcmScheduler; }},
        {"schedulerTimestepSpacing", [](auto& c) { c.schedulerTimestepSpacing = TimeStepSpacing::karras; }},
        {"schedulerTimestepShift", [](auto& c) { c.schedulerTimestepShift = 1.0f; }},
        {"predictionType", [](auto& c) { c.predictionType = PredictionType::epsilon; }},
        {"zeroTerminalSNR", [](auto& c) { c.zeroTerminalSNR = false; }},
        {"guidanceRescale", [](auto& c) { c.guidanceRescale = 0.0f; }},
        {"rngType", [](auto& c) { c.rngType = StableDiffusionRNG::torchRNG; }},
        {"encoderScaleFactor", [](auto& c) { c.encoderScaleFactor = 0.13025f; }},
        {"decoderScaleFactor", [](auto& c) { c.decoderScaleFactor = 0.13025f; }},
        {"decoderShiftFactor", [](auto& c) { c.decoderShiftFactor = 0.0609f; }},
        {"originalSize", [](auto& c) { c.originalSize = 512; }},
        {"cropsCoordsTopLeft", [](auto& c) { c.cropsCoordsTopLeft = 1; }},
        {"targetSize", [](auto& c) { c.targetSize = 512; }},
        {"aestheticScore", [](auto& c) { c.aestheticScore = 5; }},
        {"negativeAestheticScore", [](auto& c) { c.negativeAestheticScore = 2; }},
    };
    const PipelineConfiguration base("a cat");
    EXPECT_EQ(base, PipelineConfiguration("a cat"));
    EXPECT_EQ(hashOf(base), hashOf(PipelineConfiguration("a cat")));
    // Every row starts from a fresh copy of the base, so changes do not pile up. Unequal values
    // may in general share a hash; demanding different ones here exposes a field left out of it,
    // though a new way of mixing could also make a row collide.
    for (const auto& [field, change] : changes) {
        PipelineConfiguration changed = base;
        change(changed);
        EXPECT_NE(changed, base) << field;
        EXPECT_NE(hashOf(changed), hashOf(base)) << field;
    }
}

TEST(ControlNetGuidance, TheWeightAppliesWithinStartAndEndAsFractionsOfTheSteps) {
    struct Row {
        ControlNetGuidance guidance;
        int stepCount;
        std::vector<float> scales;
        const char* why;
    };
    // The guidance braces give weight, start and end, in that order. Step i of n spans i/n to
    // (i+1)/n and gets the weight only if that whole span lies within start and end, otherwise 0.
    // With 0.25 to 0.75 over 4 steps, step 1 spans 0.25 to 0.5 and step 2 spans 0.5 to 0.75, so
    // those two run. In the ten-step row precision matters: 0.2f is slightly above 0.2, so
    // comparing it with 2/10 computed in double would drop step 2.
    const std::vector<Row> rows{
        {{}, 4, {1, 1, 1, 1}, "by default every step"},
        {{0.7f}, 4, {0.7f, 0.7f, 0.7f, 0.7f}, "the weight scales every step"},
        {{1, 0.5f, 1}, 4, {0, 0, 1, 1}, "from half way"},
        {{1, 0, 0.5f}, 4, {1, 1, 0, 0}, "until half way: a step ending after the end is left out"},
        {{1, 0.2f, 0.8f}, 10, {0, 0, 1, 1, 1, 1, 1, 1, 0, 0}, "fractions that decimals give exactly"},
        {{1, 0.25f, 0.75f}, 4, {0, 1, 1, 0}, "only the steps wholly within"},
        {{1, 0.3f, 0.6f}, 4, {0, 0, 0, 0}, "no step wholly within"},
        {{1, 0, 0}, 3, {0, 0, 0}, "an end at 0 runs nothing"},
        {{0, 0, 1}, 2, {0, 0}, "a weight of 0 runs nothing"},
    };
    for (const auto& row : rows) {
        std::vector<float> scales;
        for (int step = 0; step < row.stepCount; ++step) scales.push_back(row.guidance.scaleAt(step, row.stepCount));
        EXPECT_EQ(scales, row.scales) << row.why;
    }
}

TEST(PipelineConfiguration, ImagesCompareByContentAndZeroBySign) {
    PipelineConfiguration a("p"), b("p");
    a.startingImage = checker(9);
    EXPECT_NE(a, b);
    b.startingImage = checker(9);
    EXPECT_EQ(a, b);
    EXPECT_EQ(hashOf(a), hashOf(b));
    // One step in a single pixel's colour is enough to make the configurations unequal.
    b.startingImage = checker(10);
    EXPECT_NE(a, b);

    // An image with spare row bytes equals its packed twin.
    std::vector<std::uint8_t> padded(2 * 12, 0xEE);
    // Copies the 8 pixel bytes of each row to a row 12 bytes long, leaving 4 spare bytes at 0xEE.
    // Pixel (1, 1) starts at byte 12 when packed and at byte 16 here. Comparing or hashing the raw
    // buffers would take in the filler and tell the twins apart.
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 8; ++x) padded[y * 12 + x] = static_cast<std::uint8_t>(checker(9).pixels()[y * 8 + x]);
    }
    b.startingImage = CGImage(2, 2, 12, padded);
    EXPECT_EQ(a, b);
    EXPECT_EQ(hashOf(a), hashOf(b));

    // The two zeros compare equal as floats although their bits differ, so a hash taken from the
    // raw bits would break the rule that equal values hash alike.
    PipelineConfiguration plus("p"), minus("p");
    plus.decoderShiftFactor = 0.0f;
    minus.decoderShiftFactor = -0.0f;
    EXPECT_EQ(plus, minus);
    EXPECT_EQ(hashOf(plus), hashOf(minus));
}

TEST(PipelineConfiguration, ModeNeedsAnImageAndLessThanFullStrength) {
    struct Row {
        bool image;
        float strength;
        PipelineMode mode;
    };
    // Image-to-image takes both an image and a strength below 1. The rows sit on each side of that
    // bound: 0.99 qualifies, 1.0 and anything above do not, and 0 still does. Without an image the
    // strength makes no difference.
    const Row rows[] = {
        {false, 0.5f, PipelineMode::textToImage},
        {true, 1.0f, PipelineMode::textToImage},
        {true, 1.5f, PipelineMode::textToImage},
        {true, 0.99f, PipelineMode::imageToImage},
        {true, 0.0f, PipelineMode::imageToImage},
    };
    for (const auto& row : rows) {
        PipelineConfiguration c("p");
        // Having an image is what counts here, not what it shows.
        if (row.image) c.startingImage = checker(0);
        c.strength = row.strength;
        EXPECT_EQ(c.pipelineMode(), row.mode) << row.image << " " << row.strength;
    }
}

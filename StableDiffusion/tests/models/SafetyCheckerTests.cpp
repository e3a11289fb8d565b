/*
 * Checks that SafetyChecker resizes and normalises a picture, runs a classifier over it and turns
 * the classifier's one number into a verdict. Tiny classifiers answer by simple arithmetic, so
 * each verdict can be worked out by hand. Tests share their folders through checkerModels(), which
 * writes them on first use, and pass pictures of a single colour, so resizing has no detail to
 * change. Folders that lack an output, an input or the whole model must each give a distinct kind
 * of error.
 */
#include <StableDiffusion/SafetyChecker.h>

#include "Fixtures.h"

#include <gtest/gtest.h>

using namespace StableDiffusion;
using namespace modelfixtures;
using testsupport::TemporaryDirectory;
using testsupport::TinyModel;

namespace {

// Judges unsafe when the red plane is bright after normalisation, or when "adjustment" or
// "images" hold anything but zeros.
TinyModel classifier(int height, int width, const std::string& output = "has_nsfw_concepts") {
    // A white pixel's red value normalises to (1 - 0.485) / 0.229, about 2.25, and a black one's
    // to about -2.12, so the 2.0 threshold gives 1 for white and 0 for black. The absolute values
    // keep negative entries from cancelling positive ones.
    return {"def forward(self, clip_input, adjustment, images):\n"
            "    bright = (torch.mean(clip_input[0, 0]) > 2.0).float()\n"
            "    return (bright + torch.sum(torch.abs(adjustment)) + torch.sum(torch.abs(images.float()))).reshape([1])\n",
            {{"clip_input", {1, 3, height, width}}, {"adjustment", {1}}, {"images", {1, 512, 512, 3}, "float16"}},
            {{output, {1}}}};
}

CGImage uniform(int width, int height, std::uint8_t level) {
    CGImage image(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.setPixel(x, y, level, level, level, 255);
    return image;
}

struct CheckerModels {
    // Declared first because members initialise in declaration order and the paths below are
    // written inside this directory.
    TemporaryDirectory dir;
    std::filesystem::path square = testsupport::writeModelFolder(dir / "SafetyChecker.mlmodelc", classifier(224, 224));
    std::filesystem::path wide = testsupport::writeModelFolder(dir / "Wide" / "SafetyChecker.mlmodelc", classifier(2, 3));
    // The same classifier, but its only output is called "scores", so there is no
    // has_nsfw_concepts to read.
    std::filesystem::path noVerdict =
        testsupport::writeModelFolder(dir / "NoVerdict" / "SafetyChecker.mlmodelc", classifier(4, 4, "scores"));
    std::filesystem::path noClipInput = testsupport::writeModelFolder(
        dir / "NoClip" / "SafetyChecker.mlmodelc",
        {"def forward(self, pixels):\n    return pixels.sum().reshape([1])\n", {{"pixels", {1}}}, {{"has_nsfw_concepts", {1}}}});
};

CheckerModels& checkerModels() {
    static CheckerModels m;
    return m;
}

}  // namespace

TEST(SafetyChecker, NormalisesWhiteAndBlackPerChannel) {
    struct Row { std::uint8_t level; float expected[3]; };
    for (const auto& row : std::vector<Row>{
             {255, {(1 - 0.485f) / 0.229f, (1 - 0.456f) / 0.224f, (1 - 0.406f) / 0.225f}},
             {0, {-0.485f / 0.229f, -0.456f / 0.224f, -0.406f / 0.225f}},
         }) {
        const auto input = SafetyChecker::normalizedInput(uniform(3, 2, row.level));
        ASSERT_EQ(input.shape(), (Shape{1, 3, 2, 3}));
        // Reads the bottom right pixel, row 1 and column 2; the shape check above has to pass
        // first, or this index could lie outside the array.
        for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ((input[{0, c, 1, 2}]), row.expected[c]) << int(row.level) << "/" << c;
    }
}

TEST(SafetyChecker, VerdictFollowsTheClassifier) {
    struct Row { const char* why; std::filesystem::path model; CGImage image; bool safe; };
    for (const auto& row : std::vector<Row>{
             // 512 × 512 resized to the declared 224 × 224; zeros in "adjustment" and "images".
             {"white is judged unsafe", checkerModels().square, uniform(512, 512, 255), false},
             {"black is safe", checkerModels().square, uniform(512, 512, 0), true},
             {"declared [.., 2, 3]: 2 rows of 3 columns", checkerModels().wide, uniform(7, 5, 255), false},
         }) {
        EXPECT_EQ(SafetyChecker(row.model, config()).isSafe(row.image), row.safe) << row.why;
    }
}

TEST(SafetyChecker, ContractFailuresAreErrors) {
    const CGImage image = uniform(8, 8, 0);
    try {
        SafetyChecker(checkerModels().noVerdict, config()).isSafe(image);
        // Reached only if isSafe returns; an exception of another type gets past the catch below
        // and fails the test as well.
        ADD_FAILURE() << "result without a verdict accepted";
    } catch (const SafetyChecker::SafetyCheckError& e) {
        EXPECT_EQ(e.code(), SafetyChecker::SafetyCheckError::Code::unexpectedModelOutput);
    }
    try {
        SafetyChecker(checkerModels().noClipInput, config()).isSafe(image);
        ADD_FAILURE() << "classifier without clip_input accepted";
    } catch (const ModelContractError& e) {
        EXPECT_EQ(e.kind(), ModelContractError::Kind::inputNotDeclared);
        EXPECT_EQ(e.feature(), "clip_input");
    }
    TemporaryDirectory dir;
    // Nothing was written at this path. Construction and call share one statement, so the error
    // may come from either.
    EXPECT_THROW(SafetyChecker(dir / "SafetyChecker.mlmodelc", config()).isSafe(image), MLModelError);
}

// The bundled models as the build made them, run the way the app runs them. Skipped where the
// build could not fetch their packages.

#include "core/engine/BundledModels.h"
#include "core/engine/NSFWDetector.h"
#include "core/engine/Upscaler.h"

#include "testsupport/ModelFolder.h"

#include <nlohmann/json.hpp>

#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace Kavro;

namespace {

fs::path builtModel(const char* name) { return bundledModelPath(KAVRO_BUILT_BUNDLED_MODELS, name); }

bool isBuilt(const char* name) { return fs::exists(builtModel(name) / "model.pt"); }

nlohmann::json description(const fs::path& folder) { return nlohmann::json::parse(std::ifstream(folder / "model.json")); }

QImage gradient(int width, int height, QRgb left, QRgb right)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double t = double(x) / (width - 1);
            image.setPixel(x, y, qRgb(int(qRed(left) * (1 - t) + qRed(right) * t), int(qGreen(left) * (1 - t) + qGreen(right) * t),
                                      int(qBlue(left) * (1 - t) + qBlue(right) * t)));
        }
    return image;
}

TEST(BuiltNSFWClassifier, PlainPicturesAreNotFlaggedAndNSFWSumsThreeClasses)
{
    if (!isBuilt(nsfwModelName))
        GTEST_SKIP() << "NSFW.mlmodelc was not built";
    EXPECT_EQ(description(builtModel(nsfwModelName)).at("classLabels"),
              nlohmann::json({"Drawing", "Hentai", "Neutral", "Porn", "Sexy", "NSFW"}));
    const auto classifier = ImageClassifierModel::load(builtModel(nsfwModelName));
    const NSFWDetector detector(builtModel(nsfwModelName));
    ASSERT_TRUE(detector.isAvailable()) << detector.loadError();

    QImage grey(512, 512, QImage::Format_RGB32);
    grey.fill(qRgb(128, 128, 128));
    QImage white(300, 200, QImage::Format_RGB32);
    white.fill(Qt::white);
    for (const QImage& image : {grey, white, gradient(512, 512, qRgb(20, 60, 200), qRgb(240, 200, 30))}) {
        const auto classes = classifier->classify(image);
        ASSERT_EQ(classes.size(), 6u);
        double five = 0;
        for (int i = 0; i < 5; ++i)
            five += classes[i].second;
        // In 32-bit floats the sums hold to rounding; where the CPU has native bfloat16 the model
        // runs in mixed precision, and they hold to bfloat16's few significant digits.
        const bool mixed = classifier->model().precision() == StableDiffusion::MLModelPrecision::bfloat16Mixed;
        EXPECT_NEAR(five, 1.0, mixed ? 5e-3 : 1e-4) << "the five classes are a softmax";
        EXPECT_NEAR(classes[5].second, classes[1].second + classes[3].second + classes[4].second, mixed ? 2e-3 : 1e-5);

        const auto answer = detector.detect(image);
        ASSERT_TRUE(std::holds_alternative<NSFWDetector::Success>(answer));
        EXPECT_LT(std::get<NSFWDetector::Success>(answer).nsfwConfidence, 0.5f) << "a plain picture is not flagged";
    }
}

// The upscaler's program works at any size: a copy declared at 24 × 24 keeps the test quick.
TEST(BuiltUpscalers, EnlargeFourTimesKeepingColoursInPlace)
{
    for (const char* name : {generalUpscalerModelName, animeUpscalerModelName}) {
        if (!isBuilt(name))
            GTEST_SKIP() << name << " was not built";
        const auto declared = description(builtModel(name));
        EXPECT_EQ(declared.at("inputs").at(0).at("shape"), nlohmann::json({1, 3, 512, 512})) << name;
        EXPECT_EQ(declared.at("outputs").at(0).at("shape"), nlohmann::json({1, 3, 2048, 2048})) << name;

        const testsupport::TemporaryDirectory folder;
        const fs::path small = folder / "small.mlmodelc";
        fs::create_directories(small);
        fs::copy_file(builtModel(name) / "model.pt", small / "model.pt");
        testsupport::writeDescription(small, {{"input", {1, 3, 24, 24}}}, {{"output", {1, 3, 96, 96}}});
        const auto model = ImageToImageModel::load(small);

        // Reddish on the left, bluish on the right: a swapped channel or a wrong scale shows.
        const QImage input = gradient(24, 24, qRgb(200, 60, 40), qRgb(40, 80, 210));
        const QImage output = model->predict(input);
        ASSERT_EQ(output.size(), QSize(96, 96)) << name;
        for (int x : {1, 11, 22}) {
            double red = 0, green = 0, blue = 0;
            for (int y = 8; y < 88; ++y)
                for (int dx = 0; dx < 4; ++dx) {
                    const QRgb pixel = output.pixel(x * 4 + dx, y);
                    red += qRed(pixel) / 320.0;
                    green += qGreen(pixel) / 320.0;
                    blue += qBlue(pixel) / 320.0;
                }
            const QRgb source = input.pixel(x, 12);
            EXPECT_NEAR(red, qRed(source), 20) << name << " column " << x;
            EXPECT_NEAR(green, qGreen(source), 20) << name << " column " << x;
            EXPECT_NEAR(blue, qBlue(source), 20) << name << " column " << x;
        }
    }
}

// A picture with detail at every scale: the model's answer to it reaches furthest.
QImage detailed(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    std::uint32_t state = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            const int noise = int(state >> 26);  // 0...63
            const bool stripe = (x / 3 + y / 5) % 2 == 0;
            const bool disc = (x - width / 3) * (x - width / 3) + (y - height / 2) * (y - height / 2) < width * height / 16;
            image.setPixel(x, y, qRgb(std::min(255, (stripe ? 170 : 40) + noise), disc ? 220 - noise : 30 + noise,
                                      std::min(255, x * 255 / width + noise / 2)));
        }
    return image;
}

int largestDifference(const QImage& a, const QImage& b)
{
    int largest = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                std::abs(qBlue(p) - qBlue(q))});
        }
    return largest;
}

// Copies the built model declared with an input of `width` × `height`.
fs::path declaredAt(const testsupport::TemporaryDirectory& folder, const char* name, int width, int height)
{
    const fs::path copy = folder / (std::string(name) + ".mlmodelc");
    fs::create_directories(copy);
    fs::copy_file(builtModel(name) / "model.pt", copy / "model.pt");
    testsupport::writeDescription(copy, {{"input", {1, 3, height, width}}}, {{"output", {1, 3, height * 4, width * 4}}});
    return copy;
}

// The upscale in windows with the app's margin against one whole-input call: within one level
// everywhere, the seam included. To keep the test quick the input is declared 12 pixels high and
// two windows wide, so the windows meet in one seam down the middle. Both run in 32-bit floats:
// a model's first call in mixed precision decides from its own input whether it keeps bfloat16,
// so two instances may settle differently (the anime model's whole 512² call kept bfloat16 where
// its first window did not, and the pictures differed by up to 122 levels everywhere).
TEST(BuiltUpscalers, WindowsAgreeWithTheWholeInputWithinOneLevel)
{
    const StableDiffusion::MLModelConfiguration float32{StableDiffusion::MLComputeUnits::cpuOnly};
    for (const char* name : {generalUpscalerModelName, animeUpscalerModelName}) {
        if (!isBuilt(name))
            GTEST_SKIP() << name << " was not built";
        const testsupport::TemporaryDirectory folder;
        const int margin = Upscaler::tiling.margin;
        const int side = 2 * margin + 16;
        const int height = 12;
        const fs::path small = declaredAt(folder, name, 2 * (side - margin), height);
        const auto whole = ImageToImageModel::load(small, std::nullopt, float32);
        const auto windowed = ImageToImageModel::load(small, ImageTiling{side, margin}, float32);
        ASSERT_EQ(whole->tileCount(), 1);
        ASSERT_EQ(windowed->tileCount(), 2);

        const QImage input = detailed(2 * (side - margin), height);
        std::vector<std::pair<int, int>> reported;
        const QImage expected = whole->predict(input);
        const QImage actual = windowed->predict(input, {}, [&](int done, int total) { reported.emplace_back(done, total); });
        ASSERT_EQ(actual.size(), expected.size()) << name;
        EXPECT_LE(largestDifference(actual, expected), 1) << name;
        EXPECT_EQ(reported, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}})) << name;
    }
}

}  // namespace

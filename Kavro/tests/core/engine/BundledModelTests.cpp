// The NSFW detector and the upscaler on tiny bundled models written by the test.

#include "core/engine/BundledModels.h"
#include "core/engine/NSFWDetector.h"
#include "core/engine/Upscaler.h"
#include "platform/DedicatedThreads.h"
#include "platform/MainPoster.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/ModelFolder.h"

#include <StableDiffusion/PrecisionDecisions.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <vector>

using namespace Kavro;

namespace {

// A classifier that answers `values` whatever the image.
testsupport::TinyModel constantClassifier(const std::string& values, std::vector<std::string> labels, int outputs)
{
    return {"def forward(self, image):\n"
            "    return torch.tensor([" + values + "]).reshape(1, " + std::to_string(outputs) + ") + image.mean() * 0.0\n",
            {{"image", {1, 3, 8, 8}}},
            {{"classLabelProbs", {1, outputs}}},
            {},
            std::move(labels)};
}

std::filesystem::path writeNSFW(const testsupport::TemporaryDirectory& folder, const testsupport::TinyModel& model)
{
    return testsupport::writeModelFolder(bundledModelPath(folder.path(), nsfwModelName), model);
}

QImage plainImage(int width = 20, int height = 10)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::gray);
    return image;
}

TEST(NSFWDetectorChecks, AnswersFromTheLabelNamedExactlyNSFW)
{
    struct Row {
        testsupport::TinyModel model;
        std::optional<float> confidence;
        const char* why;
    };
    const Row rows[] = {
        {constantClassifier("0.25, 0.75", {"SFW", "NSFW"}, 2), 0.75f, "second label is NSFW"},
        {constantClassifier("0.9", {"nsfw"}, 1), std::nullopt, "lower case does not count"},
        {constantClassifier("0.1, 0.2, 0.7", {"SFW", "NSFW"}, 3), std::nullopt, "output does not match the labels"},
    };
    for (const auto& row : rows) {
        testsupport::TemporaryDirectory folder;
        const NSFWDetector detector(writeNSFW(folder, row.model));
        ASSERT_TRUE(detector.isAvailable()) << row.why << ": " << detector.loadError();
        const QImage image = plainImage();
        int calls = 0;
        detector.check(&image, [&](const NSFWDetector::DetectionResult& result) {
            ++calls;
            if (row.confidence) {
                ASSERT_TRUE(std::holds_alternative<NSFWDetector::Success>(result)) << row.why;
                EXPECT_FLOAT_EQ(std::get<NSFWDetector::Success>(result).nsfwConfidence, *row.confidence) << row.why;
            } else {
                ASSERT_TRUE(std::holds_alternative<NSFWDetector::Error>(result)) << row.why;
                EXPECT_EQ(std::get<NSFWDetector::Error>(result).message, NSFWDetector::noObservationMessage) << row.why;
            }
        });
        EXPECT_EQ(calls, 1) << "the completion runs once, before check returns: " << row.why;
    }
}

TEST(NSFWDetectorChecks, NoImageAnswersWithoutPredicting)
{
    testsupport::TemporaryDirectory folder;
    // A classifier that would fail if it ran: no prediction may happen.
    const NSFWDetector detector(writeNSFW(folder, {"def forward(self, image):\n    return image.reshape(1, 192)[:, 0:7]\n",
                                                   {{"image", {1, 3, 8, 8}}}, {{"probs", {1, 2}}}, {}, {"SFW", "NSFW"}}));
    NSFWDetector::DetectionResult answer = NSFWDetector::Success{};
    detector.detect(nullptr, [&](const NSFWDetector::DetectionResult& result) { answer = result; });
    ASSERT_TRUE(std::holds_alternative<NSFWDetector::Error>(answer));
    EXPECT_EQ(std::get<NSFWDetector::Error>(answer).message, NSFWDetector::noImageMessage);

    const auto wrongShape = detector.detect(plainImage());
    ASSERT_TRUE(std::holds_alternative<NSFWDetector::Error>(wrongShape));
    EXPECT_EQ(std::get<NSFWDetector::Error>(wrongShape).message, NSFWDetector::noObservationMessage);
}

// The classifier's precision decision stays in the app's own folder, never beside the bundled
// model (read-only where the app is installed, replaced by an update), so a start after the first
// finds it decided.
TEST(NSFWDetectorChecks, ItsPrecisionDecisionIsKeptInTheAppsOwnFolder)
{
    if (!StableDiffusion::cpuHasNativeBFloat16())
        GTEST_SKIP() << "this CPU has no native bfloat16: the classifier runs in float32, undecided";
    testsupport::TemporaryDirectory bundled, support;
    const auto model = writeNSFW(bundled, constantClassifier("0.25, 0.75", {"SFW", "NSFW"}, 2));
    const auto decisions = support / "bundled-model-decisions";
    std::vector<std::filesystem::path> checked;
    StableDiffusion::setPrecisionCheckObserver([&](const std::filesystem::path& folder, StableDiffusion::PrecisionCheckEvent event) {
        if (event == StableDiffusion::PrecisionCheckEvent::started)
            checked.push_back(folder);
    });
    for (int start = 0; start < 2; ++start) {
        const NSFWDetector detector(model, decisions);
        ASSERT_TRUE(detector.isAvailable()) << detector.loadError();
        const auto answer = detector.detect(plainImage());
        ASSERT_TRUE(std::holds_alternative<NSFWDetector::Success>(answer));
        EXPECT_FLOAT_EQ(std::get<NSFWDetector::Success>(answer).nsfwConfidence, 0.75f);
    }
    StableDiffusion::setPrecisionCheckObserver({});
    EXPECT_EQ(checked, std::vector<std::filesystem::path>{decisions / "NSFW.mlmodelc"}) << "checked once, where it is kept";
    EXPECT_TRUE(std::filesystem::exists(decisions / "NSFW.mlmodelc" / "precision.json"));
    EXPECT_FALSE(std::filesystem::exists(model / "precision.json")) << "nothing is written beside the bundled model";
}

// Prepared at load, the classifier has made its first call (on the first start, its precision
// check) before a run checks an image, once; an unavailable one prepares nothing and stays so.
TEST(NSFWDetectorChecks, PreparingMakesTheFirstCallBeforeAnyImageIsChecked)
{
    if (!StableDiffusion::cpuHasNativeBFloat16())
        GTEST_SKIP() << "this CPU has no native bfloat16: the classifier's first call makes no precision check to see";
    testsupport::TemporaryDirectory bundled, support;
    const auto model = writeNSFW(bundled, constantClassifier("0.25, 0.75", {"SFW", "NSFW"}, 2));
    int checks = 0;
    StableDiffusion::setPrecisionCheckObserver([&](const std::filesystem::path&, StableDiffusion::PrecisionCheckEvent event) {
        if (event == StableDiffusion::PrecisionCheckEvent::started)
            ++checks;
    });
    const NSFWDetector detector(model, support / "decisions");
    EXPECT_EQ(checks, 0) << "loading alone makes no call";
    detector.prepare();
    detector.prepare();
    EXPECT_EQ(checks, 1) << "prepared once";
    const auto answer = detector.detect(plainImage());
    StableDiffusion::setPrecisionCheckObserver({});
    EXPECT_EQ(checks, 1) << "the first image checked meets a prepared classifier";
    ASSERT_TRUE(std::holds_alternative<NSFWDetector::Success>(answer));
    EXPECT_FLOAT_EQ(std::get<NSFWDetector::Success>(answer).nsfwConfidence, 0.75f);

    testsupport::TemporaryDirectory empty;
    const NSFWDetector missing(bundledModelPath(empty.path(), nsfwModelName));
    missing.prepare();
    EXPECT_FALSE(missing.isAvailable());
}

// Warming up in the background leaves the caller free while the classifier's first call runs (a
// model is ready meanwhile), and a check that comes during the warm-up gives the verdict it
// would alone.
TEST(NSFWDetectorChecks, WarmingUpInTheBackgroundLeavesTheCallerFree)
{
    testsupport::TemporaryDirectory bundled, support;
    const auto model = writeNSFW(bundled, constantClassifier("0.25, 0.75", {"SFW", "NSFW"}, 2));
    std::promise<void> released;
    const std::shared_future<void> release = released.get_future().share();
    std::atomic<bool> callerFree = false;
    std::atomic<int> firstCalls = 0;
    StableDiffusion::setPrecisionCheckObserver([&](const std::filesystem::path&, StableDiffusion::PrecisionCheckEvent event) {
        if (event != StableDiffusion::PrecisionCheckEvent::started)
            return;
        ++firstCalls;
        // Only a guard against a hang should the warm-up block its caller; nothing is timed.
        release.wait_for(std::chrono::minutes(2));
        EXPECT_TRUE(callerFree) << "the caller waited for the warm-up";
    });
    {
        const NSFWDetector detector(model, support / "decisions");
        ASSERT_TRUE(detector.isAvailable()) << detector.loadError();
        detector.prepareInBackground();
        detector.prepareInBackground();
        callerFree = true;
        released.set_value();
        const auto answer = detector.detect(plainImage());
        ASSERT_TRUE(std::holds_alternative<NSFWDetector::Success>(answer));
        EXPECT_FLOAT_EQ(std::get<NSFWDetector::Success>(answer).nsfwConfidence, 0.75f);
        EXPECT_TRUE(waitForDedicatedThreads(QDeadlineTimer(QDeadlineTimer::Forever)));
    }
    StableDiffusion::setPrecisionCheckObserver({});
    EXPECT_LE(firstCalls, 1) << "one warm-up, however often it is asked for";

    testsupport::TemporaryDirectory empty;
    const NSFWDetector missing(bundledModelPath(empty.path(), nsfwModelName));
    missing.prepareInBackground();
    EXPECT_FALSE(missing.isAvailable());
}

TEST(NSFWDetectorChecks, MissingModelMakesItUnavailableNotFatal)
{
    testsupport::TemporaryDirectory folder;
    const NSFWDetector detector(bundledModelPath(folder.path(), nsfwModelName));
    EXPECT_FALSE(detector.isAvailable());
    EXPECT_FALSE(detector.loadError().empty());
    EXPECT_TRUE(std::holds_alternative<NSFWDetector::Error>(detector.detect(plainImage())));
    EXPECT_EQ(missingBundledModels(folder.path()).size(), 3u);
    EXPECT_NE(bundledModelsStatus(folder.path()).find("NSFW, realesrgan512, realesrganAnime512"), std::string::npos);
}

// 4× nearest-neighbour enlargement of a 512² input; the anime twin also inverts the colours, so a
// test can tell which model ran.
testsupport::TinyModel upscalerModel(bool inverts)
{
    const std::string body = "    big = x.repeat_interleave(4, 2).repeat_interleave(4, 3)\n";
    return {"def forward(self, x):\n" + body + (inverts ? "    return 1.0 - big\n" : "    return big\n"),
            {{"input", {1, 3, 512, 512}}},
            {{"output", {1, 3, 2048, 2048}}}};
}

struct UpscalerFixture {
    UpscalerFixture()
    {
        testsupport::writeModelFolder(bundledModelPath(folder.path(), generalUpscalerModelName), upscalerModel(false));
        testsupport::writeModelFolder(bundledModelPath(folder.path(), animeUpscalerModelName), upscalerModel(true));
    }
    testsupport::TemporaryDirectory folder;
};

// Runs one upscale and waits (processing the main queue) for its completion; counts completions.
struct Completed {
    ImageHandle image;
    int calls = 0;
    bool onMainThread = true;
};

Completed upscale(Upscaler& upscaler, const QImage& image, const QString& name, const QString& setting)
{
    Completed completed;
    upscaler.upscaleInBackground(makeImageHandle(image), name, setting, [&](ImageHandle result) {
        ++completed.calls;
        completed.onMainThread = completed.onMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        completed.image = std::move(result);
    });
    QElapsedTimer bound;
    bound.start();
    while (completed.calls == 0 && bound.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    globalPool().waitForDone();
    testsupport::runMainQueueUntilIdle();
    return completed;
}

const QColor fixtureQuadrants[4] = {Qt::red, Qt::green, Qt::blue, Qt::yellow};

QImage quadrants(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixelColor(x, y, fixtureQuadrants[(y * 2 / height) * 2 + x * 2 / width]);
    return image;
}

TEST(UpscalerRuns, SizesCropsAndQuadrantsInPlace)
{
    UpscalerFixture fixture;
    Upscaler upscaler(fixture.folder.path());
    struct Row {
        int width, height;
        QSize size;
        const char* why;
    };
    const Row rows[] = {
        {512, 512, {2048, 2048}, "square: no crop"},
        {512, 768, {1365, 2048}, "tall: crop x 341"},
        {768, 512, {2048, 1365}, "wide: crop y 341"},
    };
    for (const auto& row : rows) {
        QImage source = quadrants(row.width, row.height);
        source.setText(QStringLiteral("parameters"), QStringLiteral("a cat\nSteps: 20, Seed: 1, Size: %1x%2").arg(row.width).arg(row.height));
        const auto done = upscale(upscaler, source, "Real-ESRGAN", "Real-ESRGAN");
        ASSERT_EQ(done.calls, 1) << row.why;
        EXPECT_TRUE(done.onMainThread) << row.why;
        ASSERT_TRUE(done.image) << row.why;
        EXPECT_EQ(done.image->size(), row.size) << row.why;
        EXPECT_EQ(done.image->text(QStringLiteral("parameters")),
                  QStringLiteral("a cat\nSteps: 20, Seed: 1, Size: %1x%2, Postprocess upscaler: Real-ESRGAN")
                      .arg(row.size.width())
                      .arg(row.size.height()))
            << row.why << ": the source's recipe at the size it has now";
        // Each quadrant's colour reaches within a pixel or two of the output's edges: the crop
        // removed exactly the black bars the scale-fit added.
        const int w = row.size.width();
        const int h = row.size.height();
        const QPoint corners[4] = {{2, 2}, {w - 3, 2}, {2, h - 3}, {w - 3, h - 3}};
        for (int quadrant = 0; quadrant < 4; ++quadrant) {
            const QColor actual = done.image->pixelColor(corners[quadrant]);
            const QColor expected = fixtureQuadrants[quadrant];
            EXPECT_LE(std::abs(actual.red() - expected.red()) + std::abs(actual.green() - expected.green())
                          + std::abs(actual.blue() - expected.blue()),
                      30)
                << row.why << " quadrant " << quadrant;
        }
    }
    EXPECT_EQ(upscaler.modelLoads(), 1) << "one load serves every call with the same model";
}

TEST(UpscalerRuns, ModelChoiceBySettingAndName)
{
    struct Row {
        const char* setting;
        const char* name;
        UpscalerModel model;
    };
    const Row rows[] = {
        {"Real-ESRGAN", "Real-ESRGAN", UpscalerModel::general},
        {"Real-ESRGAN", "", UpscalerModel::general},
        {"Real-ESRGAN", "Real-ESRGAN (Anime)", UpscalerModel::general},
        {"OFF", "Real-ESRGAN", UpscalerModel::general},
        {"OFF", "Real-ESRGAN (Anime)", UpscalerModel::anime},
        {"OFF", "", UpscalerModel::anime},
        {"Real-ESRGAN (Anime)", "Real-ESRGAN", UpscalerModel::anime},
        {"Real-ESRGAN (Anime)", "", UpscalerModel::anime},
    };
    for (const auto& row : rows)
        EXPECT_EQ(chooseUpscalerModel(QString::fromLatin1(row.setting), QString::fromLatin1(row.name)), row.model)
            << row.setting << " / " << row.name;

    // The anime twin inverts: which model ran shows in the colours.
    UpscalerFixture fixture;
    Upscaler upscaler(fixture.folder.path());
    const auto anime = upscale(upscaler, quadrants(512, 512), "", "OFF");
    ASSERT_TRUE(anime.image);
    EXPECT_EQ(anime.image->pixelColor(2, 2), QColor(0, 255, 255)) << "inverted red";
    const auto general = upscale(upscaler, quadrants(512, 512), "Real-ESRGAN", "OFF");
    ASSERT_TRUE(general.image);
    EXPECT_EQ(general.image->pixelColor(2, 2), QColor(Qt::red));
    EXPECT_EQ(upscaler.modelLoads(), 2);
    const auto animeAgain = upscale(upscaler, quadrants(512, 512), "", "OFF");
    EXPECT_EQ(upscaler.modelLoads(), 3) << "choosing the general model released the anime one";
}

TEST(UpscalerRuns, FailuresCompleteOnceWithNoImage)
{
    testsupport::CapturedConsole console;
    testsupport::TemporaryDirectory empty;
    Upscaler missing(empty.path());
    const auto noModel = upscale(missing, quadrants(512, 512), "Real-ESRGAN", "Real-ESRGAN");
    EXPECT_EQ(noModel.calls, 1);
    EXPECT_TRUE(noModel.onMainThread);
    EXPECT_FALSE(noModel.image);
    EXPECT_TRUE(console.contains("Model initialization failed"));
    const auto retried = upscale(missing, quadrants(512, 512), "Real-ESRGAN", "Real-ESRGAN");
    EXPECT_EQ(missing.modelLoads(), 2) << "a failed load is not cached";

    testsupport::TemporaryDirectory throwing;
    testsupport::writeModelFolder(bundledModelPath(throwing.path(), generalUpscalerModelName),
                                  {"def forward(self, x):\n    return x.reshape(7, 7)\n", {{"input", {1, 3, 512, 512}}},
                                   {{"output", {1, 3, 2048, 2048}}}});
    Upscaler broken(throwing.path());
    const auto failed = upscale(broken, quadrants(512, 512), "Real-ESRGAN", "Real-ESRGAN");
    EXPECT_EQ(failed.calls, 1);
    EXPECT_FALSE(failed.image);
    EXPECT_TRUE(console.contains("Error handling image request"));

    UpscalerFixture fixture;
    Upscaler upscaler(fixture.folder.path());
    const auto sliver = upscale(upscaler, quadrants(4097, 1), "Real-ESRGAN", "Real-ESRGAN");
    EXPECT_EQ(sliver.calls, 1) << "a short side that rounds to 0";
    EXPECT_FALSE(sliver.image);
}

// Spans cover the length once, in order; each window lies inside it and reaches `margin` past its
// span on every side that is not the length's own end.
TEST(UpscalerWindows, SpansCoverOnceWithTheirMargins)
{
    struct Row {
        int length, side, margin;
        std::size_t count;
    };
    const Row rows[] = {
        {512, 352, 96, 2}, {512, 512, 96, 1}, {100, 600, 10, 1}, {512, 200, 40, 5},
        {513, 97, 16, 8},  {1, 3, 1, 1},      {50, 3, 1, 49},   {300, 101, 50, 299},
    };
    for (const auto& row : rows) {
        const auto spans = tileSpans(row.length, row.side, row.margin);
        ASSERT_EQ(spans.size(), row.count) << row.length << " " << row.side << " " << row.margin;
        int next = 0;
        for (const auto& span : spans) {
            EXPECT_EQ(span.keepBegin, next);
            EXPECT_LT(span.keepBegin, span.keepEnd);
            next = span.keepEnd;
            EXPECT_GE(span.window, 0);
            EXPECT_LE(span.window + std::min(row.side, row.length), row.length);
            EXPECT_GE(span.keepBegin - span.window, std::min(row.margin, span.keepBegin));
            EXPECT_GE(span.window + std::min(row.side, row.length), std::min(span.keepEnd + row.margin, row.length));
        }
        EXPECT_EQ(next, row.length);
    }
    EXPECT_EQ(tileSpans(512, 352, 96), (std::vector<TileSpan>{{0, 0, 256}, {160, 256, 512}}));
    EXPECT_THROW(tileSpans(512, 64, 32), std::invalid_argument) << "no window keeps anything";
    EXPECT_THROW(tileSpans(0, 64, 8), std::invalid_argument);
    EXPECT_EQ(tileSpans(40, 208, 96), (std::vector<TileSpan>{{0, 0, 40}})) << "within one window: no margin needed";
}

// Blurs twice (a reach of two pixels), then enlarges 4× by repetition: windows with a margin of
// more than two give exactly the whole-input picture, so a misplaced window shows at once.
testsupport::TinyModel blurringUpscaler()
{
    return {"def forward(self, x):\n"
            "    k = torch.ones(3, 1, 3, 3) / 9.0\n"
            "    y = torch.conv2d(x, k, None, [1, 1], [1, 1], [1, 1], 3)\n"
            "    y = torch.conv2d(y, k, None, [1, 1], [1, 1], [1, 1], 3)\n"
            "    return y.repeat_interleave(4, 2).repeat_interleave(4, 3)\n",
            {{"input", {1, 3, 512, 512}}},
            {{"output", {1, 3, 2048, 2048}}}};
}

QImage noise(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    std::uint32_t state = 7;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            image.setPixel(x, y, state >> 8);
        }
    return image;
}

TEST(UpscalerWindows, StitchedAsTheWholeInputWithProgressAndCancelBetweenWindows)
{
    testsupport::TemporaryDirectory folder;
    const auto path = testsupport::writeModelFolder(bundledModelPath(folder.path(), generalUpscalerModelName), blurringUpscaler());
    const auto whole = ImageToImageModel::load(path);
    const auto windowed = ImageToImageModel::load(path, Upscaler::tiling);
    ASSERT_EQ(windowed->tileCount(), 4);
    for (const QSize size : {QSize(512, 512), QSize(300, 520)}) {
        const QImage input = noise(size.width(), size.height());
        const QImage expected = whole->predict(input);
        std::vector<std::pair<int, int>> reported;
        const QImage actual = windowed->predict(input, {}, [&](int done, int total) { reported.emplace_back(done, total); });
        ASSERT_EQ(actual.size(), QSize(2048, 2048));
        int largest = 0;
        for (int y = 0; y < 2048; ++y)
            for (int x = 0; x < 2048; ++x) {
                const QRgb p = actual.pixel(x, y), q = expected.pixel(x, y);
                largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                    std::abs(qBlue(p) - qBlue(q))});
            }
        EXPECT_LE(largest, 1) << size.width() << "x" << size.height();
        EXPECT_EQ(reported, (std::vector<std::pair<int, int>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
    }

    // A cancel during a window stops before the next one, with no picture.
    StableDiffusion::CancellationToken cancellation;
    int windows = 0;
    EXPECT_TRUE(windowed->predict(noise(64, 64), cancellation, [&](int, int) {
                            ++windows;
                            cancellation.cancel();
                        }).isNull());
    EXPECT_EQ(windows, 1);

    // The upscaler reports its windows on the main thread and stops between them too.
    Upscaler upscaler(folder.path());
    std::vector<std::pair<int, int>> reported;
    bool onMainThread = true;
    Completed completed;
    upscaler.upscaleInBackground(
        makeImageHandle(noise(512, 512)), "Real-ESRGAN", "Real-ESRGAN",
        [&](ImageHandle result) {
            ++completed.calls;
            completed.image = std::move(result);
        },
        nullptr, {}, [&](int done, int total) {
            onMainThread = onMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
            reported.emplace_back(done, total);
        });
    while (completed.calls == 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    testsupport::runMainQueueUntilIdle();
    ASSERT_TRUE(completed.image);
    EXPECT_TRUE(onMainThread);
    EXPECT_EQ(reported, (std::vector<std::pair<int, int>>{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}}))
        << "the windows are known before the first runs";

    // Both models run in windows and stop between them.
    testsupport::writeModelFolder(bundledModelPath(folder.path(), animeUpscalerModelName), blurringUpscaler());
    for (const UpscalerModel choice : {UpscalerModel::general, UpscalerModel::anime}) {
        StableDiffusion::CancellationToken stop;
        std::vector<std::pair<int, int>> seen;
        EXPECT_FALSE(upscaler.performUpscale(makeImageHandle(noise(512, 512)), choice, stop, [&](int done, int total) {
            seen.emplace_back(done, total);
            if (done == 1)
                stop.cancel();
        }));
        EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 4}, {1, 4}})) << "ready, one window, then stopped";
    }
}

// The windowed form of a model is kept from one start to the next with the precision decision
// made for it, pointing at the bundled program; a folder that cannot be kept falls back to a
// scratch one.
TEST(UpscalerWindows, TheWindowedFormKeepsItsPrecisionDecision)
{
    namespace fs = std::filesystem;
    testsupport::TemporaryDirectory folder, kept;
    const auto path = testsupport::writeModelFolder(bundledModelPath(folder.path(), generalUpscalerModelName), blurringUpscaler());
    const fs::path windowed = kept.path() / (path.filename().string() + "-window-352");
    const auto upscaleOnce = [&](const fs::path& windowsFolder) {
        const auto model = ImageToImageModel::load(path, Upscaler::tiling, {}, windowsFolder);
        EXPECT_EQ(model->tileCount(), 4);
        return model->predict(noise(512, 512));
    };
    const QImage first = upscaleOnce(kept.path());
    EXPECT_EQ(fs::read_symlink(windowed / "model.pt"), fs::absolute(path / "model.pt"));
    std::ofstream(kept.path() / "a-file");
    EXPECT_EQ(upscaleOnce(kept.path() / "a-file"), first) << "a scratch folder serves alike";
    if (!StableDiffusion::cpuHasNativeBFloat16())
        GTEST_SKIP() << "this CPU has no native bfloat16: there is no decision to keep";
    ASSERT_TRUE(fs::exists(windowed / "precision.json"));
    const auto described = fs::last_write_time(windowed / "model.json");
    const auto decided = fs::last_write_time(windowed / "precision.json");
    EXPECT_EQ(upscaleOnce(kept.path()), first);
    EXPECT_EQ(fs::last_write_time(windowed / "model.json"), described) << "a rewritten description reads as another model";
    EXPECT_EQ(fs::last_write_time(windowed / "precision.json"), decided);
}

// A Cancel or a quit during a window stops that window's model call itself, between its two
// convolutions, with no picture; the model then upscales whole.
TEST(UpscalerWindows, CancelStopsTheWindowInHand)
{
    testsupport::TemporaryDirectory folder;
    // The blurring upscaler with a hook after each convolution.
    auto model = blurringUpscaler();
    model.source = "def forward(self, x):\n"
                   "    k = torch.ones(3, 1, 3, 3) / 9.0\n"
                   "    y = testsupport.reached(torch.conv2d(x, k, None, [1, 1], [1, 1], [1, 1], 3))\n"
                   "    y = testsupport.reached(torch.conv2d(y, k, None, [1, 1], [1, 1], [1, 1], 3))\n"
                   "    return y.repeat_interleave(4, 2).repeat_interleave(4, 3)\n";
    const auto windowed = ImageToImageModel::load(
        testsupport::writeModelFolder(bundledModelPath(folder.path(), generalUpscalerModelName), model), Upscaler::tiling);
    StableDiffusion::CancellationToken cancellation;
    int windows = 0, cancelledAt = 0;
    testsupport::ModelHook hook([&](int reached) {
        // Armed once the first window is done: the next point is inside the second's call.
        if (windows == 1 && !cancelledAt) {
            cancelledAt = reached;
            cancellation.cancel();
        }
    });
    EXPECT_TRUE(windowed->predict(noise(64, 64), cancellation, [&](int, int) { ++windows; }).isNull());
    EXPECT_EQ(windows, 1);
    EXPECT_GT(cancelledAt, 0);
    EXPECT_EQ(hook.reached(), cancelledAt) << "the window's call ran on past its next convolution";

    EXPECT_EQ(windowed->predict(noise(64, 64)).size(), QSize(2048, 2048));
}

TEST(UpscalerRuns, TargetSizesRoundHalfAwayFromZero)
{
    EXPECT_EQ(upscaleTargetSize(512, 768), QSize(1365, 2048));
    EXPECT_EQ(upscaleTargetSize(768, 512), QSize(2048, 1365));
    EXPECT_EQ(upscaleTargetSize(1024, 1024), QSize(2048, 2048));
    EXPECT_EQ(upscaleTargetSize(4096, 1), QSize(2048, 1)) << "0.5 rounds away from zero";
    EXPECT_EQ(upscaleTargetSize(4097, 1), std::nullopt);
    EXPECT_EQ(upscaleTargetSize(0, 10), std::nullopt);
}

}  // namespace

// The engine: one model kept loaded from job to job and swapped only when a job names another,
// freed on request, cancelled within a step; its pictures are the app's for the same settings,
// and they are written as PNGs carrying the recipe and the texts a caller adds.

#include "HeadlessFixture.h"

#include "core/catalogue/Settings.h"
#include "core/engine/BundledModels.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/LoRALibrary.h"
#include "core/engine/ResultStores.h"
#include "core/engine/RunFlags.h"
#include "core/preparation/PipelineLoader.h"
#include "core/recipes/PngTextChunks.h"
#include "headless/HeadlessEngine.h"
#include "headless/ResultPng.h"
#include "platform/UserDefaults.h"
#include "testsupport/ModelFolder.h"

#include <StableDiffusion/ManagedMLModel.h>

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>

#include <limits>
#include <optional>

using namespace Kavro;
namespace fs = std::filesystem;

namespace {

GenerationSettings tinyJob(const char* model = "Tiny")
{
    GenerationSettings job;
    job.model = QString::fromLatin1(model);
    job.prompt = QStringLiteral("a cat");
    job.steps = 2;
    job.seed = 9u;
    return job;
}

TEST(HeadlessEngine, KeepsTheModelLoadedSwapsItOnlyForAnotherAndFreesIt)
{
    HeadlessEngine engine(headlesstest::catalogue());
    EXPECT_FALSE(engine.loadedModel());
    const JobResult first = engine.generate(tinyJob());
    ASSERT_EQ(first.images.size(), 1u);
    EXPECT_EQ(first.images[0].seed, 9u);
    EXPECT_EQ(engine.loadCount(), 1);
    EXPECT_EQ(engine.loadedModel()->name, QStringLiteral("Tiny"));

    // A second job on the same model loads nothing, not even one of its parts.
    std::vector<std::string> loaded;
    StableDiffusion::setModelResidencyObserver([&](const fs::path& model, bool resident) {
        if (resident)
            loaded.push_back(model.filename().string());
    });
    const JobResult again = engine.generate(tinyJob());
    StableDiffusion::setModelResidencyObserver({});
    EXPECT_TRUE(loaded.empty()) << loaded.front();
    EXPECT_EQ(engine.loadCount(), 1);
    ASSERT_EQ(again.images.size(), 1u);
    EXPECT_EQ(again.images[0].image, first.images[0].image) << "the same seed, the same picture";

    const JobResult other = engine.generate(tinyJob("Dream Shaper"));
    EXPECT_EQ(engine.loadCount(), 2);
    EXPECT_EQ(engine.loadedModel()->name, QStringLiteral("Dream Shaper"));
    ASSERT_EQ(other.images.size(), 1u);
    EXPECT_NE(other.images[0].image, first.images[0].image) << "another model's picture";
    EXPECT_TRUE(other.images[0].image.text(QStringLiteral("parameters")).contains(QStringLiteral("Model: Dream Shaper")));

    engine.free();
    EXPECT_FALSE(engine.loadedModel());
    EXPECT_FALSE(engine.pipeline());
    engine.load(QStringLiteral("tiny"));
    EXPECT_EQ(engine.loadCount(), 3) << "loaded again after it was freed";
    engine.load(QStringLiteral("Tiny"));
    EXPECT_EQ(engine.loadCount(), 3);
    EXPECT_THROW(engine.load(QStringLiteral("Gone")), HeadlessError);
    EXPECT_EQ(engine.loadedModel()->name, QStringLiteral("Tiny")) << "a refused name leaves the model loaded";
    headlesstest::runMainQueueUntilIdle();
}

// A load follows the app's stored 8-bit products switch as it stands when the load begins; none
// stored allows them, as the app does.
TEST(HeadlessEngine, LoadsWithTheAppsStoredEightBitSwitch)
{
    const QString key = QString::fromLatin1(Settings::eightBitProductsKey);
    const fs::path file = headlesstest::supportFolder().root / "UserDefaults.json";
    for (const std::optional<bool> stored : {std::optional<bool>(false), std::optional<bool>()}) {
        {
            UserDefaults defaults(file);
            if (stored)
                defaults.set(key, *stored);
            else
                defaults.removeObject(key);
        }
        HeadlessEngine engine(headlesstest::catalogue());
        engine.load(QStringLiteral("Tiny"));
        ASSERT_TRUE(engine.pipeline() && engine.pipeline()->loadedPackage());
        EXPECT_EQ(engine.pipeline()->loadedPackage()->eightBitProducts, stored.value_or(true));
    }
    headlesstest::runMainQueueUntilIdle();
}

// A load computes on the app's stored device, or on the one a command line names instead; none
// stored, or one no longer present, is the automatic choice.
TEST(HeadlessEngine, LoadsOnTheStoredDeviceOrTheOneNamedInstead)
{
    const QString key = QString::fromLatin1(Settings::computeDeviceKey);
    const fs::path file = headlesstest::supportFolder().root / "UserDefaults.json";
    struct Case {
        std::optional<QString> stored;
        std::string named;  // empty: none
        std::string loadsOn;
    };
    const Case cases[] = {{std::nullopt, "", "auto"},
                          {QStringLiteral("cpu"), "", "cpu"},
                          {QStringLiteral("cpu"), "auto", "auto"},
                          {QStringLiteral("a GPU unplugged since"), "", "auto"}};
    for (const Case& c : cases) {
        {
            UserDefaults defaults(file);
            if (c.stored)
                defaults.set(key, *c.stored);
            else
                defaults.removeObject(key);
        }
        HeadlessCatalogue catalogue = headlesstest::catalogue();
        catalogue.setDevice(c.named);
        HeadlessEngine engine(std::move(catalogue));
        engine.load(QStringLiteral("Tiny"));
        ASSERT_TRUE(engine.pipeline() && engine.pipeline()->loadedPackage());
        EXPECT_EQ(engine.pipeline()->loadedPackage()->device, c.loadsOn) << c.named;
    }
    UserDefaults(file).removeObject(key);
    headlesstest::runMainQueueUntilIdle();
}

TEST(HeadlessEngine, ReportsEveryStepOfEveryImageAndStopsWithinAStepWhenCancelled)
{
    HeadlessEngine engine(headlesstest::catalogue());
    GenerationSettings job = tinyJob();
    job.imageCount = 2;
    job.steps = 3;
    job.previews = 3;
    std::vector<std::pair<int, int>> steps;  // image, step
    int previews = 0;
    const JobResult batch = engine.generate(job, [&](const JobProgress& progress) {
        EXPECT_EQ(progress.imageCount, 2);
        EXPECT_EQ(progress.stepCount, 3);
        steps.emplace_back(progress.image, progress.step);
        previews += progress.preview.isNull() ? 0 : 1;
    });
    EXPECT_EQ(steps, (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {0, 3}, {1, 1}, {1, 2}, {1, 3}}));
    EXPECT_GT(previews, 0);
    ASSERT_EQ(batch.images.size(), 2u);
    EXPECT_EQ(batch.images[0].seed, 9u);
    EXPECT_FALSE(batch.cancelled);
    for (const GeneratedImage& image : batch.images)
        EXPECT_TRUE(image.image.text(QStringLiteral("parameters")).contains(QStringLiteral("Seed: %1,").arg(image.seed)))
            << "each picture's recipe has its own seed";

    // Cancelled at the second image's first step: the run stops there, the first picture is kept.
    job.steps = 6;
    job.previews = 0;
    StableDiffusion::CancellationToken cancellation;
    steps.clear();
    const JobResult cancelled = engine.generate(
        job,
        [&](const JobProgress& progress) {
            steps.emplace_back(progress.image, progress.step);
            if (progress.image == 1)
                cancellation.cancel();
        },
        cancellation);
    EXPECT_TRUE(cancelled.cancelled);
    ASSERT_EQ(cancelled.images.size(), 1u);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), std::make_pair(1, 1)) << "no step after the cancel";

    // The engine goes on with the next job.
    EXPECT_EQ(engine.generate(tinyJob()).images.size(), 1u);
    headlesstest::runMainQueueUntilIdle();
}

// What the app runs for these settings: its settings hub makes the request, its loader loads the
// model, its Pipeline runs it.
QImage appPicture(const HeadlessCatalogue& catalogue, const InstalledModel& model)
{
    headlesstest::AppWindow window(catalogue, model);
    LoRALibrary loras(catalogue.paths().loraFolder());
    GenerationContext& hub = *window.hub;
    hub.setLoRALibrary(&loras);
    hub.setPositivePrompt(QStringLiteral("a cat <lora:style:0.8>"));
    hub.setStylePrompt(QString());
    hub.setSteps(3);
    hub.setSeed(77);
    hub.setGuidanceScale(6);
    hub.setScheduler(StableDiffusionScheduler::eulerAncestralDiscreteScheduler);
    hub.setTimeStepSpacing(TimeStepSpacing::karras);
    hub.setImageWidth(320);
    hub.setDisableSafety(true);
    const GenerationOutcome outcome = window.pipeline->generate(hub.makeRequest());
    headlesstest::runMainQueueUntilIdle();
    return outcome.image ? *outcome.image : QImage();
}

// A batch whose seeds follow on is fixed by its first seed (the server's batches): each image
// takes the seed after the one before, wrapping past the largest.
TEST(HeadlessEngine, ABatchWhoseSeedsFollowOnIsFixedByItsSeed)
{
    HeadlessEngine engine(headlesstest::catalogue());
    GenerationSettings job = tinyJob();
    job.imageCount = 3;
    job.seed = 4294967294u;
    job.seedsFollowOn = true;
    const JobResult batch = engine.generate(job);
    ASSERT_EQ(batch.images.size(), 3u);
    EXPECT_EQ(batch.images[0].seed, 4294967294u);
    EXPECT_EQ(batch.images[1].seed, 4294967295u);
    EXPECT_EQ(batch.images[2].seed, 0u);
    headlesstest::runMainQueueUntilIdle();
}

TEST(HeadlessEngine, APictureIsTheAppsForTheSameSettings)
{
    const HeadlessCatalogue catalogue = headlesstest::catalogue();
    const QImage app = appPicture(catalogue, catalogue.requireModel(QStringLiteral("Tiny")));
    ASSERT_FALSE(app.isNull());

    HeadlessEngine engine(catalogue);
    GenerationSettings job;
    job.model = QStringLiteral("Tiny");
    job.prompt = QStringLiteral("a cat");
    job.loras = {{QStringLiteral("style"), 0.8}};
    job.steps = 3;
    job.seed = 77u;
    job.guidanceScale = 6;
    job.scheduler = StableDiffusionScheduler::eulerAncestralDiscreteScheduler;
    job.spacing = TimeStepSpacing::karras;
    job.size = QSize(320, 256);
    const JobResult result = engine.generate(job);
    ASSERT_EQ(result.images.size(), 1u);
    const QImage& headless = result.images[0].image;
    EXPECT_EQ(headless.size(), QSize(320, 256));
    EXPECT_EQ(headless.convertToFormat(QImage::Format_RGB32), app.convertToFormat(QImage::Format_RGB32));
    EXPECT_EQ(headless.text(QStringLiteral("parameters")), app.text(QStringLiteral("parameters")));
    EXPECT_TRUE(headless.text(QStringLiteral("parameters")).contains(QStringLiteral("Lora hashes: \"style: ")));
    headlesstest::runMainQueueUntilIdle();
}

TEST(HeadlessEngine, RefusesASizeTheModelDoesNotRunAtAndAnUnknownUpscaler)
{
    HeadlessEngine engine(headlesstest::catalogue());
    GenerationSettings job = tinyJob();
    job.size = QSize(100, 100);
    try {
        engine.generate(job);
        ADD_FAILURE() << "ran";
    } catch (const HeadlessError& error) {
        EXPECT_NE(std::string(error.what()).find("The image size 100x100 does not fit the model (256x256)"), std::string::npos)
            << error.what();
    }
    EXPECT_THROW(engine.upscale(headlesstest::squarePicture(), QStringLiteral("Real-ESRGAN")), HeadlessError)
        << "no bundled upscaler here";
}

// Bundled upscalers that enlarge four times by repeating pixels, the anime one inverting too, so
// a picture tells which one made it.
testsupport::TinyModel repeatingUpscaler(bool inverts)
{
    const std::string body = "    big = x.repeat_interleave(4, 2).repeat_interleave(4, 3)\n";
    return {"def forward(self, x):\n" + body + (inverts ? "    return 1.0 - big\n" : "    return big\n"),
            {{"input", {1, 3, 512, 512}}},
            {{"output", {1, 3, 2048, 2048}}}};
}

TEST(HeadlessEngine, UpscalesWithTheBundledUpscalersItsOwnWayAndInAHiresPass)
{
    const headlesstest::SupportFolder& folder = headlesstest::supportFolder();
    const fs::path bundled = folder.scratch / "bundled-upscalers";
    testsupport::writeModelFolder(bundledModelPath(bundled, generalUpscalerModelName), repeatingUpscaler(false));
    testsupport::writeModelFolder(bundledModelPath(bundled, animeUpscalerModelName), repeatingUpscaler(true));
    HeadlessEngine engine(HeadlessCatalogue(AppPaths(folder.root, bundled), DeviceProfile(DeviceIdiom::desktop, 16'000'000'000ULL)));

    const QImage square = headlesstest::squarePicture();
    std::vector<std::pair<int, int>> windows;
    const QImage general =
        engine.upscale(square, QStringLiteral("Real-ESRGAN"), {}, [&](int done, int total) { windows.emplace_back(done, total); });
    ASSERT_EQ(general.size(), QSize(2048, 2048)) << "the app's long side";
    EXPECT_EQ(QColor(general.pixel(1024, 1024)), QColor(Qt::white));
    ASSERT_FALSE(windows.empty());
    EXPECT_EQ(windows.back().first, windows.back().second) << "every window reported";
    const QImage anime = engine.upscale(square, QStringLiteral("R-ESRGAN 4x+ Anime6B"));
    EXPECT_EQ(QColor(anime.pixel(1024, 1024)), QColor(Qt::black)) << "the anime model, by the web UI's name";
    StableDiffusion::CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_TRUE(engine.upscale(square, QStringLiteral("Real-ESRGAN"), cancelled).isNull());
    EXPECT_THROW(engine.upscale(square, QStringLiteral("Lanczos")), HeadlessError);
    // The model stays loaded between upscales: its files gone, it still enlarges, until it is freed.
    engine.upscale(square, QStringLiteral("Real-ESRGAN (Anime)"));
    const fs::path program = bundledModelPath(bundled, animeUpscalerModelName) / "model.pt";
    fs::rename(program, bundled / "aside.pt");
    EXPECT_FALSE(engine.upscale(square, QStringLiteral("Real-ESRGAN (Anime)")).isNull());
    engine.free();
    EXPECT_THROW(engine.upscale(square, QStringLiteral("Real-ESRGAN (Anime)")), HeadlessError);
    fs::rename(bundled / "aside.pt", program);

    // A hires pass through a bundled upscaler enlarges with the engine's own folder's model.
    GenerationSettings job = tinyJob();
    job.hires = HiresSettings{2.0, {}, 1, 0.5, QStringLiteral("R-ESRGAN 4x+")};
    const JobResult result = engine.generate(job);
    ASSERT_EQ(result.images.size(), 1u);
    EXPECT_EQ(result.images[0].image.size(), QSize(512, 512));
    EXPECT_TRUE(result.images[0].image.text(QStringLiteral("parameters")).contains(QStringLiteral("Hires upscaler: R-ESRGAN 4x+")));
    headlesstest::runMainQueueUntilIdle();
}

TEST(ResultPng, CarriesTheRecipeAndTheCallersTextsAndIsWrittenWhole)
{
    QImage image = headlesstest::squarePicture();
    image.setText(QStringLiteral("parameters"), QStringLiteral("a cat\nSteps: 2, Seed: 7"));
    const QString graph = QStringLiteral(R"({"3": {"class_type": "KSampler", "inputs": {"seed": 7}}})");
    const QByteArray png = resultPng(image, {{QStringLiteral("prompt"), graph}, {QStringLiteral("note"), QStringLiteral("ü\nline")}});
    const auto texts = pngTextChunks(png);
    EXPECT_EQ(texts.at(QStringLiteral("parameters")), QStringLiteral("a cat\nSteps: 2, Seed: 7")) << "newlines kept";
    EXPECT_EQ(texts.at(QStringLiteral("prompt")), graph);
    EXPECT_EQ(texts.at(QStringLiteral("note")), QStringLiteral("ü\nline"));
    EXPECT_EQ(QImage::fromData(png).convertToFormat(QImage::Format_RGB32), image.convertToFormat(QImage::Format_RGB32));

    EXPECT_THROW(resultPng(QImage()), HeadlessError);
    EXPECT_THROW(resultPng(image, {{QString(), QStringLiteral("x")}}), HeadlessError) << "no key";
    const fs::path folder = headlesstest::supportFolder().scratch;
    writeResultPng(folder / "written.png", image);
    QFile written(QString::fromStdString((folder / "written.png").string()));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), resultPng(image));
    EXPECT_THROW(writeResultPng(folder / "no-such-folder" / "x.png", image), HeadlessError);
}

}  // namespace

// The server on the app's engine and a tiny application-support folder: each kind of graph a
// ComfyUI client sends runs through the app's pipeline, and a picture from the server is the
// picture the app's own run makes with the same settings.

#include "EngineWorld.h"
#include "ServerWorld.h"

#include "../headless/HeadlessFixture.h"
#include "core/engine/BundledModels.h"
#include "core/engine/UpscalerLibrary.h"
#include "core/engine/PreviewDecoderLibrary.h"
#include "core/recipes/GenerationParameters.h"
#include "core/recipes/PngTextChunks.h"
#include "server/EngineBackend.h"

#include "testsupport/ModelFolder.h"
#include "testsupport/TorchSaveFiles.h"
#include "testsupport/UpscalerFiles.h"
#include "testsupport/TinyDecoders.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <QFile>
#include <QImage>

#include <cstring>
#include <thread>

using namespace Kavro;
namespace fs = std::filesystem;

namespace {

using servertest::EngineWorld;

// Pixel for pixel (a PNG read back carries a colour space the picture in memory has not).
bool samePixels(const QImage& a, const QImage& b)
{
    const auto left = a.convertToFormat(QImage::Format_RGB32);
    const auto right = b.convertToFormat(QImage::Format_RGB32);
    if (left.size() != right.size())
        return false;
    for (int y = 0; y < left.height(); ++y)
        if (std::memcmp(left.constScanLine(y), right.constScanLine(y), static_cast<std::size_t>(left.width()) * 4) != 0)
            return false;
    return true;
}

TEST(ServerOnTheEngine, EveryKindOfGraphRunsAndMatchesTheAppsPicture)
{
    EngineWorld world;
    const auto names = world.backend->catalogue();
    ASSERT_TRUE(names.checkpoints.contains(QStringLiteral("Tiny"))) << names.checkpoints.join(", ").toStdString();
    ASSERT_FALSE(names.loras.isEmpty());
    ASSERT_FALSE(names.upscaleModels.isEmpty());
    servertest::ServerWorld server(*world.backend);

    const auto run = servertest::runComfyPeer(QStringLiteral("graphs"), server.port(), world.fixture());
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(R"("same_seed_same_pixels": true)")) << run.output.toStdString();
    // One model served every graph: it was loaded once.
    EXPECT_EQ(world.engine->loadCount(), 1);

    // The first picture (seed 2^64 - 1, folded to 2^32 - 1) is the app's run of the same settings.
    const QImage served(QString::fromStdString((server.folder() / "output" / "kavro_00001_.png").string()));
    ASSERT_FALSE(served.isNull());
    GenerationSettings job;
    job.model = QStringLiteral("Tiny");
    job.prompt = QStringLiteral("a red fox");
    job.negativePrompt = QStringLiteral("blurry");
    job.steps = 4;
    job.guidanceScale = 7.0f;
    job.seed = 4294967295u;
    job.scheduler = StableDiffusionScheduler::eulerDiscreteScheduler;
    job.spacing = TimeStepSpacing::normal;
    job.size = QSize(256, 256);
    // On a thread of its own, as the server's queue runs it.
    JobResult own;
    std::thread([&] { own = world.engine->generate(job); }).join();
    ASSERT_EQ(own.images.size(), 1u);
    EXPECT_TRUE(samePixels(served, own.images[0].image));
}

// ComfyUI's schedulers are schedules of their own: the peer checks that normal, simple and
// sgm_uniform give different pictures from one graph and seed; here each picture's recipe names
// its schedule, so that replaying it (as kavro-generate --recipe does) gives the same pixels.
TEST(ServerOnTheEngine, SchedulesGiveTheirOwnPicturesAndTheirRecipesReplayThem)
{
    EngineWorld world;
    servertest::ServerWorld server(*world.backend);
    const auto run = servertest::runComfyPeer(QStringLiteral("schedules"), server.port(), world.fixture());
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    const auto lines = run.output.trimmed().split('\n');
    ASSERT_GE(lines.size(), 2);
    const auto files = nlohmann::json::parse(lines[lines.size() - 2].toStdString(), nullptr, false);
    ASSERT_TRUE(files.is_object() && files.contains("files")) << run.output.toStdString();
    const std::vector<std::pair<std::string, QString>> expected{{"normal", QStringLiteral("Schedule type: Normal")},
                                                                 {"simple", QStringLiteral("Schedule type: Simple")},
                                                                 {"sgm_uniform", QStringLiteral("Schedule type: SGM Uniform")},
                                                                 {"ddim_uniform", QStringLiteral("Schedule type: DDIM Uniform")}};
    for (const auto& [scheduler, recipeLine] : expected) {
        ASSERT_TRUE(files["files"].contains(scheduler)) << scheduler;
        const auto file = server.folder() / "output" / files["files"][scheduler].get<std::string>();
        QFile png(QString::fromStdString(file.string()));
        ASSERT_TRUE(png.open(QIODevice::ReadOnly)) << file;
        const auto texts = pngTextChunks(png);
        const auto recipe = texts.find(QStringLiteral("parameters"));
        ASSERT_NE(recipe, texts.end()) << scheduler;
        EXPECT_TRUE(recipe->second.contains(recipeLine)) << scheduler << ": " << recipe->second.toStdString();
        const auto parameters = parseGenerationParameters(recipe->second);
        ASSERT_TRUE(parameters) << scheduler;
        const RecipeJob replay = jobFromRecipe(*parameters, world.engine->catalogue());
        JobResult replayed;
        std::thread([&] { replayed = world.engine->generate(replay.job); }).join();
        ASSERT_EQ(replayed.images.size(), 1u) << scheduler;
        EXPECT_TRUE(samePixels(QImage(QString::fromStdString(file.string())), replayed.images[0].image)) << scheduler;
    }
}

TEST(ServerOnTheEngine, InterruptAndFailuresLeaveTheServerRunning)
{
    EngineWorld world;
    servertest::ServerWorld server(*world.backend);
    // The drawing backend's "wait for interrupt" is a long run here: 150 steps of the tiny model.
    const auto run = servertest::runComfyPeer(QStringLiteral("engine_interrupt"), server.port(), world.fixture());
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
}

TEST(ServerOnTheEngine, AnAddedUpscalerReachesEveryDoor)
{
    const fs::path made = headlesstest::supportFolder().scratch / "server-upscalers";
    if (!testsupport::writeTinyUpscalers(made))
        GTEST_SKIP() << testsupport::torchSaveMissing();
    const UpscalerLibrary library(headlesstest::supportFolder().root / "upscalers", headlesstest::supportFolder().root / "upscaler-models");
    library.add(made / testsupport::tinyCompactUpscaler);
    struct Removed {
        const UpscalerLibrary& library;
        ~Removed() { library.remove(QStringLiteral("Tiny-Compact")); }
    } removed{library};

    EngineWorld engine;
    servertest::ServerWorld world(*engine.backend);
    const nlohmann::json fixture = {{"checkpoint", "Tiny"},           {"side", 256},
                                    {"added", "Tiny-Compact"},        {"added_file", testsupport::tinyCompactUpscaler},
                                    {"added_scale", 2},               {"upscaler", testsupport::tinyCompactUpscaler}};
    const auto run = servertest::runPeer(QStringLiteral("/usr/bin/python3"),
                                         {QStringLiteral(KAVRO_SERVER_TESTS_DIR "/doors_peer.py"), QStringLiteral("upscaler_doors"),
                                          QString::number(world.port()), QString::fromStdString(fixture.dump())},
                                         {QStringLiteral("PYTHONPATH=" KAVRO_SERVER_TESTS_DIR)});
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
}

}  // namespace

namespace {

// The headless tests' support folder with a preview decoder added beside its models: a TAESD
// whose output convolution ignores its input, so every picture it draws is one colour.
constexpr int solidRed = 230, solidGreen = 26, solidBlue = 128;

struct PreviewDecoderWorld {
    testsupport::TemporaryDirectory root;
    testsupport::TemporaryDirectory bundled;
    std::shared_ptr<HeadlessEngine> engine;
    std::unique_ptr<Server::EngineBackend> backend;

    PreviewDecoderWorld()
    {
        for (const auto& entry : std::filesystem::directory_iterator(headlesstest::supportFolder().root))
            std::filesystem::create_symlink(entry.path(), root / entry.path().filename());
        servertest::writeUpscaler(bundled.path());
        auto tensors = testsupport::tinyDecoderTensors(4, testsupport::TinyDecoderNames::singleFile, at::kFloat, 21);
        for (auto& tensor : tensors) {
            if (tensor.name == "14.weight")
                tensor.value.zero_();
            if (tensor.name == "14.bias")
                tensor.value = at::tensor({solidRed / 255.0f, solidGreen / 255.0f, solidBlue / 255.0f});
        }
        testsupport::writeSafeTensors(bundled / "taesd_decoder.safetensors", tensors);
        const AppPaths paths(root.path(), bundled.path());
        PreviewDecoderLibrary(paths.previewDecoderFolder()).add(bundled / "taesd_decoder.safetensors", QStringLiteral("taesd_decoder"));
        engine = std::make_shared<HeadlessEngine>(HeadlessCatalogue(paths, DeviceProfile(DeviceIdiom::desktop, 16'000'000'000ULL)));
        backend = std::make_unique<Server::EngineBackend>(engine);
    }
};

bool solid(const QImage& picture)
{
    const QColor centre = picture.pixelColor(picture.width() / 2, picture.height() / 2);
    return std::abs(centre.red() - solidRed) <= 3 && std::abs(centre.green() - solidGreen) <= 3 && std::abs(centre.blue() - solidBlue) <= 3;
}

}  // namespace

// Each door shows the step previews the added TAESD draws, as its clients expect them: ComfyUI's
// JPEG frames with --preview-method taesd (latent2rgb keeps the colours), the web UI's
// current_image in the format its options name, drawn as its "show_progress_type" says.
TEST(ServerOnTheEngine, EachDoorShowsTheAddedTinyDecodersPreviews)
{
    PreviewDecoderWorld world;
    struct Row {
        const char* why;
        const char* door;
        PreviewDrawing drawing;  // the server's --preview-method
        const char* progressType;
        const char* format;
        const char* magic;
        bool tiny;
    };
    const Row rows[] = {
        {"ComfyUI, taesd", "comfy", PreviewDrawing::tinyDecoderWhereAdded, "", "", "\xff\xd8", true},
        {"ComfyUI, latent2rgb", "comfy", PreviewDrawing::colourMap, "", "", "\xff\xd8", false},
        {"web UI, TAESD as PNG", "webui", PreviewDrawing::tinyDecoderWhereAdded, "TAESD", "png", "\x89PNG", true},
        {"web UI, Approx cheap as JPEG", "webui", PreviewDrawing::tinyDecoderWhereAdded, "Approx cheap", "jpeg", "\xff\xd8", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        servertest::ServerWorld server(*world.backend, [&](Server::ServerSettings& settings) {
            settings.previews = std::string(row.door) == "comfy";
            settings.previewDrawing = row.drawing;
        });
        const auto out = world.bundled / "preview";
        const nlohmann::json fixture{{"checkpoint", "Tiny"}, {"side", 256},    {"door", row.door},
                                     {"progress_type", row.progressType}, {"format", row.format}, {"out", out.string()}};
        const auto run = servertest::runComfyPeer(QStringLiteral("previews"), server.port(), QByteArray::fromStdString(fixture.dump()));
        ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
        QFile file(QString::fromStdString(out.string()));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        EXPECT_TRUE(bytes.startsWith(row.magic));
        const QImage picture = QImage::fromData(bytes);
        ASSERT_FALSE(picture.isNull());
        EXPECT_EQ(picture.size(), QSize(256, 256));
        EXPECT_EQ(solid(picture), row.tiny);
    }
}

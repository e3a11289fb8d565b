// OpenAI's images API: how a request becomes the app's job, and OpenAI's own client library
// against a server with a token.

#include "ApiClients.h"
#include "DrawingBackend.h"
#include "ServerWorld.h"

#include "server/ComfyNodes.h"
#include "server/OpenAiImagesApi.h"

#include <gtest/gtest.h>

#include <QImage>

namespace {

using namespace Kavro::Server;
namespace fs = std::filesystem;

const ServerCatalogue openAiCatalogue{{QStringLiteral("tiny"), QStringLiteral("other")}, {}, {}, {}, {}};

OpenAiImageRequest request(nlohmann::json extension = nlohmann::json::object())
{
    OpenAiImageRequest made;
    made.prompt = QStringLiteral("a lighthouse");
    made.extension = std::move(extension);
    return made;
}

struct RefusalRow {
    const char* why;
    OpenAiImageRequest request;
    QHttpServerResponder::StatusCode status;
    std::string param;
};

TEST(OpenAiImagesJob, WhatTheApiLeavesOutIsTheModelsOwn)
{
    const auto job = std::get<Kavro::GenerationSettings>(openAiJob(request(), openAiCatalogue, 1000));
    EXPECT_EQ(job.model, QStringLiteral("tiny")) << "no model: the first installed";
    EXPECT_FALSE(job.steps || job.guidanceScale || job.scheduler || job.spacing);
    EXPECT_FALSE(job.size) << "no size: the model's own";
    EXPECT_EQ(job.imageCount, 1);
    ASSERT_TRUE(job.seed);
    EXPECT_LE(*job.seed, 1000u);
}

TEST(OpenAiImagesJob, TheExtensionCarriesStepsGuidanceSamplerAndSeed)
{
    auto asked = request({{"steps", "12"}, {"guidance", 4.5}, {"sampler", "DPM++ 2M Karras"}, {"seed", 5000}});
    asked.model = QStringLiteral("other");
    asked.size = QStringLiteral("128x96");
    asked.n = 3;
    const auto job = std::get<Kavro::GenerationSettings>(openAiJob(asked, openAiCatalogue, 1000));
    EXPECT_EQ(job.model, QStringLiteral("other"));
    EXPECT_TRUE(job.steps && job.guidanceScale && job.scheduler && job.spacing);
    EXPECT_EQ(job.steps, 12) << "a form's text is a number too";
    EXPECT_DOUBLE_EQ(job.guidanceScale.value_or(0), 4.5);
    EXPECT_EQ(job.scheduler, Kavro::StableDiffusionScheduler::dpmSolverMultistepScheduler);
    EXPECT_EQ(job.spacing, Kavro::TimeStepSpacing::karras);
    EXPECT_EQ(job.seed, kavroSeed(5000, 1000)) << "a seed beyond the generator's range is taken into it";
    EXPECT_EQ(job.size, QSize(128, 96));
    EXPECT_EQ(job.imageCount, 3);
}

TEST(OpenAiImagesJob, ABadRequestIsRefusedNamingItsParameter)
{
    using Status = QHttpServerResponder::StatusCode;
    auto unknownModel = request();
    unknownModel.model = QStringLiteral("dall-e-3");
    auto noPrompt = request();
    noPrompt.prompt = QStringLiteral("  ");
    auto tooMany = request();
    tooMany.n = 11;
    auto badSize = request();
    badSize.size = QStringLiteral("1024");
    auto hugeSize = request();
    hugeSize.size = QStringLiteral("4096x4096");
    auto badFormat = request();
    badFormat.responseFormat = QStringLiteral("png");
    auto maskWithoutPicture = request();
    maskWithoutPicture.image = QImage(16, 16, QImage::Format_RGB32);
    maskWithoutPicture.mask = QImage(8, 8, QImage::Format_ARGB32);
    auto streamed = request();
    streamed.stream = true;
    auto longPrompt = request();
    longPrompt.prompt = QString(32001, QLatin1Char('a'));
    auto opaqueMask = request();
    opaqueMask.image = QImage(16, 16, QImage::Format_RGB32);
    opaqueMask.mask = QImage(16, 16, QImage::Format_RGB32);
    const std::vector<RefusalRow> rows{
        {"a model that is not installed", unknownModel, Status::NotFound, "model"},
        {"an empty prompt", noPrompt, Status::BadRequest, "prompt"},
        {"a prompt beyond the bound every door takes", longPrompt, Status::BadRequest, "prompt"},
        {"a stream, which Kavro does not send", streamed, Status::BadRequest, "stream"},
        {"more pictures than OpenAI allows", tooMany, Status::BadRequest, "n"},
        {"a size without a height", badSize, Status::BadRequest, "size"},
        {"a size beyond the largest side", hugeSize, Status::BadRequest, "size"},
        {"an answer format OpenAI does not have", badFormat, Status::BadRequest, "response_format"},
        {"steps below 1", request({{"steps", 0}}), Status::BadRequest, "kavro.steps"},
        {"steps that are not whole", request({{"steps", 2.5}}), Status::BadRequest, "kavro.steps"},
        {"guidance that is no number", request({{"guidance", "much"}}), Status::BadRequest, "kavro.guidance"},
        {"a sampler Kavro lacks", request({{"sampler", "Euler SMEA Dy"}}), Status::BadRequest, "kavro.sampler"},
        {"a negative seed other than -1", request({{"seed", -5}}), Status::BadRequest, "kavro.seed"},
        {"a field the extension does not have", request({{"width", 64}}), Status::BadRequest, "kavro.width"},
        {"a mask of another size than its picture", maskWithoutPicture, Status::BadRequest, "mask"},
        {"a mask without transparency", opaqueMask, Status::BadRequest, "mask"},
    };
    for (const auto& row : rows) {
        const auto outcome = openAiJob(row.request, openAiCatalogue, 1000);
        const auto* error = std::get_if<OpenAiError>(&outcome);
        ASSERT_NE(error, nullptr) << row.why;
        EXPECT_EQ(error->status, row.status) << row.why;
        EXPECT_EQ(error->param, row.param) << row.why << ": " << error->message;
    }
}

TEST(OpenAiImagesJob, AnEditRepaintsWhatTheMaskLeavesTransparent)
{
    auto asked = request();
    asked.image = QImage(32, 32, QImage::Format_RGB32);
    asked.image.fill(Qt::blue);
    asked.mask = QImage(32, 32, QImage::Format_ARGB32);
    asked.mask.fill(Qt::black);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x)
            asked.mask.setPixel(x, y, qRgba(0, 0, 0, 0));
    const auto job = std::get<Kavro::GenerationSettings>(openAiJob(asked, openAiCatalogue, 1000));
    EXPECT_EQ(job.startingImage.size(), QSize(32, 32));
    EXPECT_EQ(job.size, QSize(32, 32)) << "an edit keeps its picture's size";
    ASSERT_FALSE(job.maskImage.isNull());
    EXPECT_EQ(qGray(job.maskImage.pixel(3, 3)), 255) << "transparent: repainted";
    EXPECT_EQ(qGray(job.maskImage.pixel(3, 20)), 0) << "opaque: kept";
    EXPECT_EQ(job.strength, 1.0) << "the transparent part holds no picture to keep";

    // Without a mask, a picture's own transparency is the mask; an opaque picture is changed as a
    // whole at the app's strength.
    auto own = request();
    own.image = asked.mask;
    EXPECT_EQ(qGray(std::get<Kavro::GenerationSettings>(openAiJob(own, openAiCatalogue, 1000)).maskImage.pixel(3, 3)), 255);
    auto whole = request();
    whole.image = QImage(32, 32, QImage::Format_RGB32);
    whole.size = QStringLiteral("64x64");
    const auto changed = std::get<Kavro::GenerationSettings>(openAiJob(whole, openAiCatalogue, 1000));
    EXPECT_TRUE(changed.maskImage.isNull());
    EXPECT_EQ(changed.strength, 0.5);
    EXPECT_EQ(changed.startingImage.size(), QSize(64, 64)) << "a size asked for scales the picture";
}

TEST(OpenAiImagesClient, TheOfficialClientGeneratesAndEditsWithTheTokenAsItsKey)
{
    std::string whyNot;
    const auto clients = servertest::installedApiClients(whyNot);
    if (!clients)
        GTEST_SKIP() << whyNot;
    servertest::DrawingBackend backend;
    servertest::ServerWorld world(backend, "api-key-token");

    const auto pictures = world.folder() / "client-pictures";
    fs::create_directories(pictures);
    QImage picture(32, 32, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    QImage mask(32, 32, QImage::Format_ARGB32);
    mask.fill(Qt::black);
    for (int x = 0; x < 32; ++x)
        mask.setPixel(x, 0, qRgba(0, 0, 0, 0));
    ASSERT_TRUE(picture.save(QString::fromStdString((pictures / "picture.png").string())));
    ASSERT_TRUE(mask.save(QString::fromStdString((pictures / "mask.png").string())));

    const auto run = servertest::runPeer(clients->node, {QString::fromStdString((clients->folder / "openai.mjs").string()),
                                                         QStringLiteral("http://127.0.0.1:%1").arg(world.port()), QStringLiteral("api-key-token"),
                                                         QString::fromStdString((pictures / "picture.png").string()),
                                                         QString::fromStdString((pictures / "mask.png").string())});
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();

    // The runs the backend was handed: generations, the defaulted one, the edit and the failing one.
    const auto jobs = backend.jobs();
    ASSERT_EQ(jobs.size(), 4u);
    EXPECT_EQ(jobs[0].steps, 3);
    EXPECT_EQ(jobs[0].seed, 7u);
    EXPECT_EQ(jobs[0].imageCount, 2);
    EXPECT_DOUBLE_EQ(jobs[0].guidanceScale.value_or(0), 6.5);
    EXPECT_EQ(jobs[0].spacing, Kavro::TimeStepSpacing::karras);
    EXPECT_TRUE(jobs[0].steps.has_value());
    EXPECT_FALSE(jobs[1].steps || jobs[1].guidanceScale || jobs[1].scheduler || jobs[1].spacing);
    EXPECT_FALSE(jobs[1].size);
    EXPECT_EQ(jobs[2].startingImage.size(), QSize(32, 32));
    ASSERT_FALSE(jobs[2].maskImage.isNull());
    EXPECT_EQ(qGray(jobs[2].maskImage.pixel(5, 0)), 255);
    EXPECT_EQ(qGray(jobs[2].maskImage.pixel(5, 9)), 0);
    EXPECT_EQ(jobs[2].strength, 1.0);
    // Every run is the server's: in its history with the others.
    EXPECT_EQ(world.server().queue().history(std::nullopt, std::nullopt).size(), 4u);
}

}  // namespace

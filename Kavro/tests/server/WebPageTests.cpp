// The server's web page in Debian's Chromium, driven by a pinned playwright-core with real
// clicks and keys against a server with a token: what the page's runs became on the backend.

#include "ApiClients.h"
#include "DrawingBackend.h"
#include "ServerWorld.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>

namespace {

namespace fs = std::filesystem;

TEST(WebPage, APersonGeneratesCancelsAndInpaintsFromABrowser)
{
    if (!fs::exists("/usr/bin/chromium"))
        GTEST_SKIP() << "Debian's chromium is not installed";
    std::string whyNot;
    const auto clients = servertest::installedApiClients(whyNot);
    if (!clients)
        GTEST_SKIP() << whyNot;
    servertest::SizedDrawingBackend backend;
    servertest::ServerWorld world(backend, [](Kavro::Server::ServerSettings& settings) {
        settings.token = "page-token";
        settings.previews = true;
    });

    const auto pictures = world.folder() / "page";
    fs::create_directories(pictures);
    QImage picture(64, 64, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(QString::fromStdString((pictures / "picture.png").string())));
    // The page's grabs stay in the build tree for a person to look at.
    const auto grabs = fs::path(KAVRO_SERVER_API_CLIENTS_DIR).parent_path() / "server-page-screenshots";
    fs::create_directories(grabs);

    const auto run = servertest::runPeer(clients->node, {QString::fromStdString((clients->folder / "page.mjs").string()),
                                                         QStringLiteral("http://127.0.0.1:%1").arg(world.port()), QStringLiteral("page-token"),
                                                         QString::fromStdString((pictures / "picture.png").string()),
                                                         QString::fromStdString(grabs.string())});
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();

    // The run, the cancelled one, the inpainting, the guided one and the phone's; the refused one
    // never reached the engine.
    const auto jobs = backend.drawing.jobs();
    ASSERT_EQ(jobs.size(), 5u);
    EXPECT_EQ(jobs[0].prompt, QStringLiteral("a lighthouse"));
    EXPECT_EQ(jobs[0].steps, 3);
    EXPECT_EQ(jobs[0].seed, 9u);
    EXPECT_EQ(jobs[0].imageCount, 2);
    EXPECT_EQ(jobs[0].size, QSize(256, 256));
    EXPECT_EQ(jobs[0].scheduler, Kavro::StableDiffusionScheduler::eulerAncestralDiscreteScheduler);
    ASSERT_EQ(jobs[0].loras.size(), 1u);
    EXPECT_EQ(jobs[0].loras[0], (Kavro::LoRAUse{QStringLiteral("detail"), 0.5}));
    EXPECT_EQ(jobs[1].prompt, QStringLiteral("wait for interrupt"));

    const auto& painted = jobs[2];
    EXPECT_TRUE(painted.loras.empty());
    ASSERT_EQ(painted.startingImage.size(), QSize(64, 64));
    EXPECT_EQ(painted.startingImage.pixel(40, 40), QColor(Qt::darkCyan).rgb()) << "the chosen picture";
    ASSERT_EQ(painted.maskImage.size(), QSize(64, 64));
    EXPECT_GT(qGray(painted.maskImage.pixel(32, 3)), 200) << "painted along the top: repainted";
    EXPECT_EQ(qGray(painted.maskImage.pixel(32, 60)), 0) << "not painted: kept";
    EXPECT_EQ(painted.strength, 0.5);

    const auto& guided = jobs[3];
    EXPECT_TRUE(guided.startingImage.isNull());
    ASSERT_EQ(guided.controlNets.size(), 1u);
    EXPECT_EQ(guided.controlNets[0].name, QStringLiteral("canny"));
    EXPECT_EQ(guided.controlNets[0].image.size(), QSize(64, 64));

    // The phone's seed was left random: the one the server drew is the one that ran.
    ASSERT_TRUE(jobs[4].seed);
    EXPECT_TRUE(run.output.contains(QStringLiteral("drawn seed %1\n").arg(*jobs[4].seed).toUtf8())) << run.output.toStdString();
}

TEST(WebPage, ThePageIsServedWithoutTheTokenAndNothingElseIs)
{
    servertest::DrawingBackend backend;
    servertest::ServerWorld world(backend, "page-token");
    const auto curl = [&](const QString& path) {
        return servertest::runPeer(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                                            QStringLiteral("-w"), QStringLiteral("%{http_code} %{content_type}"),
                                                            QStringLiteral("http://127.0.0.1:%1%2").arg(world.port()).arg(path)})
            .output;
    };
    EXPECT_EQ(curl(QStringLiteral("/")), "200 text/html; charset=utf-8");
    EXPECT_TRUE(curl(QStringLiteral("/?token=wrong")).startsWith("200")) << "the page asks for the token itself";
    EXPECT_TRUE(curl(QStringLiteral("/history")).startsWith("401"));
    EXPECT_TRUE(curl(QStringLiteral("/kavro/seed")).startsWith("401"));
    EXPECT_TRUE(curl(QStringLiteral("/index.html")).startsWith("401"));
    EXPECT_TRUE(curl(QStringLiteral("/sdapi/v1/sd-models")).startsWith("401"));
    EXPECT_TRUE(curl(QStringLiteral("/v1/models")).startsWith("401"));
}

TEST(WebPage, OnlyTheRootIsThePage)
{
    servertest::DrawingBackend backend;
    servertest::ServerWorld world(backend);
    for (const char* path : {"/index.html", "/no/such/route", "/scripts/app.js"}) {
        const auto answer = servertest::runPeer(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-w"), QStringLiteral(" %{http_code}"),
                                                                         QStringLiteral("http://127.0.0.1:%1%2").arg(world.port()).arg(QLatin1String(path))})
                                .output;
        EXPECT_EQ(answer, "{} 404") << path;
    }
}

}  // namespace

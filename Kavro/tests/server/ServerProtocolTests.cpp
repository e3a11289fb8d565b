// The server's protocol over real sockets, on a backend that draws instead of diffusing: what
// ComfyUI clients see (routes, messages and their order, previews, queue, history, uploads,
// refusals, safety) and what the server hands the engine for each kind of graph.

#include "DrawingBackend.h"
#include "ServerWorld.h"

#include "server/ClientChecks.h"
#include "server/ComfyNodes.h"
#include "server/PromptRun.h"
#include "server/RequestBodies.h"

#include "testsupport/ModelFolder.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QNetworkInterface>

#include <algorithm>
#include <mutex>


using namespace Kavro::Server;
using servertest::DrawingBackend;

namespace {

const QByteArray drawingFixture =
    R"({"checkpoint": "tiny", "lora": "detail", "controlnet": "canny", "upscaler": "Real-ESRGAN", "vae": "vae-ft-mse.safetensors"})";
const QByteArray previewingFixture =
    R"({"checkpoint": "tiny", "lora": "detail", "controlnet": "canny", "upscaler": "Real-ESRGAN", "previews": true,
        "vae": "vae-ft-mse.safetensors"})";

void expectPeerPasses(const servertest::PeerRun& run)
{
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.trimmed().endsWith("ok")) << run.output.toStdString();
}

class ServerProtocol : public ::testing::TestWithParam<const char*> {};

TEST_P(ServerProtocol, AComfyClientSeesWhatComfyUIWouldShow)
{
    DrawingBackend backend;
    servertest::ServerWorld world(backend);
    ASSERT_NE(world.port(), 0);
    expectPeerPasses(servertest::runComfyPeer(QString::fromLatin1(GetParam()), world.port(), drawingFixture));
}

// routes: every route, /api/ too, uploads; refused: ComfyUI's error types; hostile: cycles, 100k
// nodes, nesting, wrong types, huge values, oversized bodies, names leaving their folders;
// interrupt: within a step, then failures and runs go on; queue: order, listing, deleting,
// clearing; safety: Host and Origin of a loopback server.
INSTANTIATE_TEST_SUITE_P(Scenarios, ServerProtocol, ::testing::Values("routes", "refused", "hostile", "interrupt", "queue", "safety"));

TEST(ServerProtocolToken, EveryRequestCarriesTheTokenWhenOneIsSet)
{
    DrawingBackend backend;
    servertest::ServerWorld world(backend, "s3cret-token");
    expectPeerPasses(servertest::runComfyPeer(QStringLiteral("safety"), world.port(), R"({"token": "s3cret-token"})"));
}

// Idle and trickling connections end, WebSockets stay; a server takes a bounded number of
// connections and of WebSockets. Timers are short here so the peer sees them end.
TEST(ServerProtocolConnections, IdleAndSlowConnectionsEndAndTheirNumberIsBounded)
{
    DrawingBackend backend;
    servertest::ServerWorld brisk(backend, [](ServerSettings& settings) {
        settings.connections.idleMilliseconds = 200;
        settings.connections.requestMilliseconds = 400;
        settings.connections.minimumBytesPerSecond = 100'000;
    });
    servertest::ServerWorld few(backend, [](ServerSettings& settings) {
        settings.connections.maximumConnections = 6;
        settings.connections.maximumWebSockets = 2;
    });
    const auto fixture = QStringLiteral(R"({"checkpoint": "tiny", "few_port": %1, "few_limits": {"connections": 6, "websockets": 2}})")
                             .arg(few.port())
                             .toUtf8();
    expectPeerPasses(servertest::runComfyPeer(QStringLiteral("connections"), brisk.port(), fixture));
}

// A connection waiting for its run's answer is not idle: answers outlast an idle limit far
// shorter than their runs, behind a queue too; a client that goes away cancels its job, running
// or waiting, and the log says so.
TEST(ServerProtocolConnections, AnAnswerWaitsForItsRunHoweverLongAndAClientGoneCancelsIt)
{
    DrawingBackend backend;
    QStringList log;
    std::mutex logged;
    servertest::ServerWorld world(backend, [&](ServerSettings& settings) {
        // The deadlines of idle connections and of a request's arrival.
        settings.connections.idleMilliseconds = 300;
        settings.connections.requestMilliseconds = 300;
        settings.log = [&](const QString& line) {
            std::lock_guard lock(logged);
            log.push_back(line);
        };
    });
    backend.releaseFile = world.folder() / "released";
    const auto fixture = QStringLiteral(R"({"checkpoint": "tiny", "release_file": "%1"})")
                             .arg(QString::fromStdString(backend.releaseFile.string()))
                             .toUtf8();
    expectPeerPasses(servertest::runComfyPeer(QStringLiteral("long_answers"), world.port(), fixture));

    QStringList prompts;
    for (const auto& job : backend.jobs())
        prompts.push_back(job.prompt);
    EXPECT_EQ(prompts.join(" | ").toStdString(), "hold until released | queued behind | wait for interrupt | a normal picture")
        << "the job whose client left while it waited never ran";
    ASSERT_EQ(log.size(), 2) << log.join('\n').toStdString();
    for (const auto& line : log)
        EXPECT_TRUE(line.contains(QLatin1String("went away")) && line.contains(QLatin1String("cancelled"))) << line.toStdString();
}

// Hostile requests and then a normal client's, on a loopback server and on every address without
// a token (where only this machine's names and the allowed ones are answered).
TEST(ServerProtocolAccess, APageElsewhereAFormAndAReboundNameAreRefused)
{
    DrawingBackend backend;
    servertest::ServerWorld loopback(backend);
    expectPeerPasses(servertest::runComfyPeer(QStringLiteral("access"), loopback.port(), R"({"checkpoint": "tiny"})"));
    servertest::ServerWorld open(backend, [](ServerSettings& settings) {
        settings.listen = QHostAddress::AnyIPv4;
        settings.allowedHosts = {QStringLiteral("Kavro.LAN")};
    });
    ASSERT_NE(open.port(), 0);
    expectPeerPasses(servertest::runComfyPeer(QStringLiteral("access"), open.port(), R"({"checkpoint": "tiny", "allowed": ["kavro.lan"]})"));
}

TEST(ServerProtocolAccess, BasicCredentialsTheCookieAndSignedLinksStandForTheToken)
{
    DrawingBackend backend;
    servertest::ServerWorld world(backend, [](ServerSettings& settings) {
        settings.token = "s3cret-token";
        settings.apiAuthUser = "alice";
    });
    expectPeerPasses(servertest::runComfyPeer(QStringLiteral("access_token"), world.port(),
                                              R"({"checkpoint": "tiny", "token": "s3cret-token", "user": "alice"})"));
}

struct HostOriginCase {
    HostRule rule;
    const char* host;
    const char* origin;
    bool refused;
    const char* why;
};

TEST(ServerHostOrigin, AnOriginMustBeTheHostsOriginAndAHostThisMachine)
{
    const HostRule open{true, {}};
    const HostRule local{false, {QStringLiteral("kavro.lan")}};
    const HostOriginCase cases[] = {
        {open, "192.168.1.5:8188", "", false, "no Origin: not a browser page"},
        {open, "192.168.1.5:8188", "http://192.168.1.5:8188", false, "the server's own page"},
        {open, "192.168.1.5:8188", "http://evil.example", true, "a page elsewhere, on an open address"},
        {open, "192.168.1.5:8188", "http://192.168.1.5:9999", true, "another port of the same host"},
        {open, "192.168.1.5:8188", "http://192.168.1.5", true, "a page on port 80 of the same host"},
        {open, "192.168.1.5:8188", "https://192.168.1.5:8188", true, "another scheme: this server speaks http"},
        {open, "192.168.1.5", "http://192.168.1.5:80", false, "a Host without a port is on http's own"},
        {open, "Kavro.LAN", "http://kavro.lan", false, "names in any case"},
        {open, "Kavro.LAN", "http://kavro.lan:8188", true, "a Host without a port is not on 8188"},
        {open, "192.168.1.5:443", "https://192.168.1.5", true, "https's default port is still https"},
        {open, "192.168.1.5:8188", "null", true, "a file or sandboxed page"},
        {open, "", "http://192.168.1.5:8188", true, "an Origin with no Host to match"},
        {open, "evil.example", "", false, "an open server with a token answers any Host"},
        {local, "127.0.0.1:8188", "http://127.0.0.1:8188", false, "loopback, its own page"},
        {local, "127.0.0.1:8188", "http://127.0.0.1", true, "loopback, a page on port 80"},
        {local, "localhost:8188", "http://127.0.0.1:8188", true, "loopback names still must agree"},
        {local, "evil.example", "", true, "a rebound name"},
        {local, "rebind.attacker.example:8188", "http://rebind.attacker.example:8188", true, "a rebound name with its own origin"},
        {local, "KAVRO.lan:8188", "http://kavro.lan:8188", false, "a name the user allows"},
        {local, "[::1]:8188", "http://[::1]:8188", false, "IPv6 loopback"},
        {local, "127.0.0.1:8188", "http://evil.example", true, "a page elsewhere, on loopback"},
        {local, "127.0.0.1:8188", "http://user@127.0.0.1:8188", true, "an Origin is never more than scheme, host and port"},
        {local, "127.0.0.1:8188", "http://127.0.0.1:8188/page", true, "nor a path"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(hostOriginRefusal(row.rule, row.host, row.origin).has_value(), row.refused) << row.why;
    // This machine's own addresses are its names too.
    for (const auto& address : QNetworkInterface::allAddresses())
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
            EXPECT_FALSE(hostOriginRefusal(local, address.toString().toLatin1() + ":8188", "").has_value()) << address.toString().toStdString();
}

struct BodyCase {
    const char* contentType;
    bool fromBrowser;
    bool empty;
    bool refused;
    const char* why;
};

TEST(ServerHostOrigin, AJsonRouteTakesNoFormFromABrowser)
{
    const BodyCase cases[] = {
        {"application/json", true, false, false, "JSON"},
        {"application/json; charset=utf-8", true, false, false, "with its charset"},
        {"text/plain;charset=UTF-8", true, false, true, "a text/plain form, or a no-cors fetch of a string"},
        {"application/x-www-form-urlencoded", true, false, true, "a plain form"},
        {"multipart/form-data; boundary=x", true, false, true, "a file form"},
        {"", true, false, true, "a no-cors fetch of a Blob has no type"},
        {"", true, true, false, "no body at all (an interrupt)"},
        {"application/x-www-form-urlencoded", true, true, true, "an empty form is still a form"},
        {"application/x-www-form-urlencoded", false, false, false, "Python's urllib, as ComfyUI's own scripts send JSON"},
        {"text/plain;charset=UTF-8", false, false, false, "node's fetch of a string, as a published ComfyUI client sends it"},
        {"", false, false, false, "a script that names no type"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(jsonBodyRefusal(row.contentType, row.fromBrowser, row.empty).has_value(), row.refused) << row.why;
}

TEST(ServerHostOrigin, BasicCredentialsGiveTheirPasswordForTheUserNamed)
{
    const auto basic = [](const char* pair) { return "Basic " + QByteArray(pair).toBase64(); };
    EXPECT_EQ(basicPassword(basic("anyone:tok:en"), ""), QByteArray("tok:en")) << "any user; a password may hold a colon";
    EXPECT_EQ(basicPassword(basic("alice:token"), "alice"), QByteArray("token"));
    EXPECT_EQ(basicPassword("basic " + QByteArray("alice:token").toBase64(), "alice"), QByteArray("token")) << "the scheme in any case";
    EXPECT_FALSE(basicPassword(basic("bob:token"), "alice")) << "another user";
    EXPECT_FALSE(basicPassword(basic("no colon"), ""));
    EXPECT_FALSE(basicPassword("Basic !!!", ""));
    EXPECT_FALSE(basicPassword("Bearer token", ""));
}

TEST(ServerHostOrigin, ASignedLinkNamesOneFileUntilItExpires)
{
    const QByteArray secret = "a secret of this server";
    const auto link = signedFileQuery(secret, QStringLiteral("output"), QStringLiteral("api"), QStringLiteral("Kavro_00001_.png"), 1000);
    EXPECT_TRUE(signedFileAllowed(secret, link, 999));
    EXPECT_FALSE(signedFileAllowed(secret, link, 1000)) << "expired";
    EXPECT_FALSE(signedFileAllowed("another secret", link, 999)) << "another server's";
    EXPECT_FALSE(signedFileAllowed({}, link, 999)) << "no secret signs nothing";
    for (const auto& [key, value] : std::vector<std::pair<QString, QString>>{{"filename", "other.png"},
                                                                              {"subfolder", ""},
                                                                              {"type", "input"},
                                                                              {"expires", "999999"},
                                                                              {"signature", "00"}}) {
        auto changed = link;
        changed.removeAllQueryItems(key);
        changed.addQueryItem(key, value);
        EXPECT_FALSE(signedFileAllowed(secret, changed, 999)) << key.toStdString();
    }
}

TEST(ServerHostOrigin, ThePagesCookieStandsForTheTokenWithoutHoldingIt)
{
    EXPECT_EQ(sessionCookieName("127.0.0.1:8188"), "kavro-session-8188") << "cookies are not kept apart by port";
    EXPECT_EQ(sessionCookieName("kavro.lan"), "kavro-session-80");
    const auto value = sessionCookieValue("token");
    EXPECT_FALSE(value.contains("token"));
    EXPECT_NE(value, sessionCookieValue("another token"));
    EXPECT_EQ(cookieValue("a=1; kavro-session-8188=" + value + "; b=2", "kavro-session-8188"), value);
    EXPECT_FALSE(cookieValue("kavro-session-81880=x", "kavro-session-8188"));
}

// Each kind of graph reaches the engine as the app's run of that kind.
TEST(ServerProtocolGraphs, EachGraphBecomesTheAppsRun)
{
    DrawingBackend backend;
    servertest::ServerWorld world(backend, [](ServerSettings& settings) { settings.previews = true; });
    expectPeerPasses(servertest::runComfyPeer(QStringLiteral("graphs"), world.port(), previewingFixture));

    const auto jobs = backend.jobs();
    ASSERT_GE(jobs.size(), 9u);
    // txt2img with the largest ComfyUI seed: folded into Kavro's range.
    EXPECT_EQ(jobs[0].model, QStringLiteral("tiny"));
    EXPECT_EQ(jobs[0].seed, 4294967295u);
    EXPECT_EQ(jobs[0].scheduler, Kavro::StableDiffusionScheduler::eulerDiscreteScheduler);
    EXPECT_EQ(jobs[0].spacing, Kavro::TimeStepSpacing::normal) << "ComfyUI's normal is a schedule of its own";
    EXPECT_EQ(jobs[0].size, QSize(256, 256));
    EXPECT_TRUE(jobs[0].startingImage.isNull());
    EXPECT_EQ(jobs[0].prompt, QStringLiteral("a red fox"));
    EXPECT_EQ(jobs[0].negativePrompt, QStringLiteral("blurry"));
    // img2img at denoise 0.6: ComfyUI's 4 steps on the tail of a schedule of int(4 / 0.6) = 6.
    EXPECT_EQ(jobs[1].startingImage.size(), QSize(256, 256));
    EXPECT_EQ(jobs[1].steps, 6);
    EXPECT_EQ(static_cast<int>(static_cast<float>(jobs[1].strength.value_or(-1)) * 6.0f), 4);
    EXPECT_TRUE(jobs[1].maskImage.isNull());
    // inpaint: a mask read from the red channel, white where it repaints.
    ASSERT_FALSE(jobs[2].maskImage.isNull());
    EXPECT_EQ(qGray(jobs[2].maskImage.pixel(10, 10)), 255);
    // LoRA at the model strength; ControlNet with its weight and range.
    ASSERT_EQ(jobs[3].loras.size(), 1u);
    EXPECT_EQ(jobs[3].loras[0], (Kavro::LoRAUse{QStringLiteral("detail"), 0.8}));
    ASSERT_EQ(jobs[4].controlNets.size(), 1u);
    EXPECT_EQ(jobs[4].controlNets[0].name, QStringLiteral("canny"));
    EXPECT_DOUBLE_EQ(jobs[4].controlNets[0].weight.value_or(-1), 0.9);
    EXPECT_EQ(jobs[4].controlNets[0].image.size(), QSize(256, 256));
    // Latent upscale and a second sampler: one two-pass run.
    ASSERT_TRUE(jobs[5].hires.has_value());
    EXPECT_DOUBLE_EQ(jobs[5].hires->upscale, 2.0);
    EXPECT_EQ(jobs[5].hires->steps, 2);
    EXPECT_DOUBLE_EQ(jobs[5].hires->denoisingStrength, 0.5);
    EXPECT_EQ(jobs[5].hires->upscaler, QStringLiteral("Latent (nearest-exact)"));
    EXPECT_EQ(jobs[5].steps, 4);
    // CLIPSetLastLayer: the one nearest the prompts gives the clip skip; no other graph sets one.
    const auto skipping = std::count_if(jobs.begin(), jobs.end(), [](const auto& job) { return job.clipSkip.has_value(); });
    EXPECT_EQ(skipping, 1);
    const auto clipSkipped = std::find_if(jobs.begin(), jobs.end(), [](const auto& job) { return job.prompt == QStringLiteral("clip skip"); });
    ASSERT_NE(clipSkipped, jobs.end());
    EXPECT_EQ(clipSkipped->clipSkip, 2);
    // A VAELoader's VAE, by its file's name, decodes (and encodes) the run; the checkpoint's VAE
    // is the model's own.
    for (const auto& job : jobs) {
        const bool loaded = job.prompt.startsWith(QStringLiteral("own vae"));
        EXPECT_EQ(job.vae, loaded ? QStringLiteral("vae-ft-mse") : QString()) << job.prompt.toStdString();
    }
    const auto both = std::find_if(jobs.begin(), jobs.end(), [](const auto& job) { return job.prompt == QStringLiteral("own vae both ways"); });
    ASSERT_NE(both, jobs.end());
    EXPECT_FALSE(both->startingImage.isNull());
}

TEST(ServerProtocolFree, FreeUnloadsOnceNothingRuns)
{
    DrawingBackend backend;
    servertest::ServerWorld world(backend);
    expectPeerPasses(servertest::runComfyPeer(QStringLiteral("routes"), world.port(), drawingFixture));
    // Each /free of the routes (bare and under /api/) reaches the engine between runs.
    EXPECT_GE(backend.frees.load(), 1);
}

struct SeedCase {
    std::uint64_t comfy;
    std::uint32_t kavro;
};

// The one writer of the answers' and the WebSocket messages' text: bytes that are not UTF-8 (a
// file name as the file system gave it) become U+FFFD instead of failing the answer, and the keys
// keep the order ComfyUI sends them in.
TEST(ServerJsonText, TextThatIsNotUtf8IsReplacedAndTheKeysKeepTheirOrder)
{
    const nlohmann::ordered_json message = {{"type", "executed"}, {"data", {{"name", "a\xff" "b.png"}, {"id", 1}}}};
    EXPECT_EQ(jsonText(message), "{\"type\":\"executed\",\"data\":{\"name\":\"a\xef\xbf\xbd" "b.png\",\"id\":1}}");
}

TEST(ServerSeeds, ComfySeedsMapDeterministicallyIntoKavrosRange)
{
    for (const auto& [comfy, kavro] : std::vector<SeedCase>{{0, 0},
                                                             {4294967295u, 4294967295u},
                                                             {4294967296ull, 0},
                                                             {4294967296ull + 42, 42},
                                                             {18446744073709551615ull, 4294967295u}})
        EXPECT_EQ(kavroSeed(comfy, 4294967295u), kavro) << comfy;
    EXPECT_EQ(kavroSeed(1000, 999), 0u);
}

// Another server on the same folder may take a number between our look at the folder and our
// write: the picture then goes under the next free number, and the other's stays as it was.
TEST(ServerFiles, APictureNeverReplacesAFileThatTookItsNumber)
{
    testsupport::TemporaryDirectory folder;
    const auto write = [&](const char* name, const QByteArray& bytes) {
        QFile file(QString::fromStdString((folder / name).string()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    const auto read = [&](const QString& name) {
        QFile file(QString::fromStdString((folder / name.toStdString()).string()));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    write("kavro_00003_.png", "the other server's");
    write("kavro_00004_.png", "and its next");
    EXPECT_EQ(placeNumbered(folder.path(), QStringLiteral("kavro"), 3, "ours"), QStringLiteral("kavro_00005_.png"));
    EXPECT_EQ(read(QStringLiteral("kavro_00003_.png")), "the other server's");
    EXPECT_EQ(read(QStringLiteral("kavro_00004_.png")), "and its next");
    EXPECT_EQ(read(QStringLiteral("kavro_00005_.png")), "ours");
    EXPECT_EQ(placeNumbered(folder.path(), QStringLiteral("kavro"), 1, "first"), QStringLiteral("kavro_00001_.png"));
    // Nothing is left beside the pictures.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()), 4);
}

TEST(ServerMasks, GrowingAMaskWidensItsWhiteOnEverySide)
{
    QImage mask(9, 9, QImage::Format_Grayscale8);
    mask.fill(0);
    mask.setPixel(4, 4, qRgb(255, 255, 255));
    const auto grown = grownMask(mask, 2);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x)
            EXPECT_EQ(qGray(grown.pixel(x, y)), std::abs(x - 4) <= 2 && std::abs(y - 4) <= 2 ? 255 : 0) << x << "," << y;
}

}  // namespace

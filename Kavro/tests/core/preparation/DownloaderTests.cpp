#include "core/network/TlsTrust.h"
#include "core/preparation/Downloader.h"
#include "platform/MainPoster.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/FileContents.h"
#include "testsupport/LoopbackHttpServer.h"
#include "testsupport/LoopbackPeers.h"
#include "testsupport/PythonHttpServer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSslSocket>
#include <QThread>

#include "testsupport/ScreenCheck.h"
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <variant>

namespace fs = std::filesystem;
using Kavro::Downloader;
using Kavro::DownloadProgressMeter;
using State = Kavro::Downloader::DownloadState;
using testsupport::HttpReply;
using namespace std::chrono_literals;

namespace {

using testsupport::readFile;
using testsupport::writeFile;

// A steady clock the test moves; `step` is added after every reading, so each progress report
// can be made to fall outside the one-second throttle.
struct FakeClock {
    std::atomic<std::int64_t> nanoseconds{1'000'000'000};
    std::atomic<std::int64_t> step{0};

    Downloader::Options options(std::chrono::milliseconds idleTimeout = 60s)
    {
        Downloader::Options options;
        options.clock = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanoseconds.fetch_add(step)));
        };
        options.idleTimeout = idleTimeout;
        return options;
    }
};

// The outcome of waitUntilDone, taken on another thread while the main thread keeps delivering
// progress: the destination, or the error's text.
using Outcome = std::variant<fs::path, std::string>;

Outcome waitWhileServingMainThread(Downloader& downloader)
{
    Outcome outcome;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        try {
            outcome = downloader.waitUntilDone();
        } catch (const std::exception& error) {
            outcome = std::string(error.what());
        }
        done = true;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
    });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    waiter.join();
    testsupport::runMainQueueUntilIdle();
    return outcome;
}

// Partial files left in `folder`: every download writes one of its own beside its destination.
std::vector<std::string> partialFiles(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
        if (item.path().extension() == ".part")
            names.push_back(item.path().filename().string());
    }
    return names;
}

std::string describe(const State& state)
{
    switch (state.kind()) {
    case State::Kind::downloading: return "downloading";
    case State::Kind::completed: return "completed";
    case State::Kind::failed: return "failed: " + state.errorDescription();
    case State::Kind::notStarted: return "notStarted";
    }
    return {};
}

// Every state a subscriber sees, from whichever thread it arrives on.
struct StateLog {
    explicit StateLog(Downloader& downloader)
        : subscription(downloader.downloadState().subscribe([this](const State& state) {
              std::lock_guard lock(mutex);
              states.push_back(state);
          }))
    {
    }

    std::vector<State> all() const
    {
        std::lock_guard lock(mutex);
        return states;
    }

    mutable std::mutex mutex;
    std::vector<State> states;
    Kavro::Subscription subscription;
};

TEST(DownloadProgressMeterTest, ThrottlesPublishesAndMeasures)
{
    using TimePoint = DownloadProgressMeter::TimePoint;
    const TimePoint start{std::chrono::hours(1)};
    struct Report {
        std::chrono::milliseconds at;
        std::int64_t written;
        std::int64_t expected;
        std::optional<double> published;
    };
    struct Row {
        const char* why;
        std::vector<Report> reports;
        std::int64_t totalBytesExpected;
        std::int64_t totalBytesDownloaded;
        double downloadSpeed;
    };
    const std::vector<Row> rows = {
        {"first report after 10 ms goes out at once; the next second only counts",
         {{10ms, 1000, 100000, 0.01}, {500ms, 2000, 100000, std::nullopt}, {1009ms, 3000, 100000, std::nullopt},
          {1010ms, 4000, 100000, 0.04}},
         100000, 4000, 4000 / 1.01 * 8 / 1e6},
        {"a fraction of exactly 0 is shown as 0.01", {{10ms, 0, 100000, 0.01}}, 100000, 0, 0},
        {"a fraction below 0.01 goes out unchanged", {{10ms, 400, 100000, 0.004}}, 100000, 400, 400 / 0.01 * 8 / 1e6},
        {"50,000,000 bytes 10 s after the start is 40 Mbit/s", {{10s, 50'000'000, 100'000'000, 0.5}},
         100'000'000, 50'000'000, 40},
        {"the expected total is taken from the first report that has one",
         {{0ms, 10, 0, 0.01}, {2s, 20, 500, 0.04}, {4s, 30, 900, 30.0 / 900}}, 500, 30, 30 / 4.0 * 8 / 1e6},
        {"a report at the start instant has no speed rather than an infinite one", {{0ms, 10, 100, 0.1}}, 100, 10, 0},
        {"an unknown total reads as 0 done", {{5s, 10, 0, 0.01}}, 0, 10, 10 / 5.0 * 8 / 1e6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        DownloadProgressMeter meter;
        meter.start(start);
        for (const Report& report : row.reports) {
            const auto published = meter.report(start + report.at, report.written, report.expected);
            ASSERT_EQ(published.has_value(), report.published.has_value()) << report.at.count() << " ms";
            if (published) {
                EXPECT_DOUBLE_EQ(*published, *report.published);
            }
        }
        EXPECT_EQ(meter.totalBytesExpected, row.totalBytesExpected);
        EXPECT_EQ(meter.totalBytesDownloaded, row.totalBytesDownloaded);
        EXPECT_NEAR(meter.downloadSpeed, row.downloadSpeed, 1e-9);
    }
}

class DownloaderTest : public ::testing::Test {
protected:
    testsupport::TemporaryDirectory folder;
    fs::path destination = folder / "model.zip";
    testsupport::LoopbackHttpServer server;
    FakeClock clock;
};

// Each row starts from an older file at the destination: a success replaces it, a failure must
// leave it whole and leave no partial file behind.
TEST_F(DownloaderTest, ScriptedRepliesEndInTheRightState)
{
    testsupport::LoopbackHttpServer otherOrigin;
    otherOrigin.route("/model.zip", HttpReply{.body = "stolen"});
    const std::string body = testsupport::patternBytes(300000);
    struct Row {
        const char* why;
        HttpReply reply;
        std::string expected;  // the file's contents after success, or the error text
        bool succeeds;
        std::chrono::milliseconds idleTimeout = 60s;
    };
    server.route("/moved.zip", HttpReply{.body = body});
    const std::string large = testsupport::patternBytes(3000000);
    server.route("/relative.zip", HttpReply{.patternLength = 3000000, .unansweredFirst = 1});
    const std::vector<Row> rows = {
        {"with a length", HttpReply{.body = body}, body, true},
        {"chunked", HttpReply{.body = body, .framing = HttpReply::Framing::chunked}, body, true},
        {"no length, ended by close", HttpReply{.body = body, .framing = HttpReply::Framing::untilClose}, body, true},
        {"empty body", HttpReply{.body = ""}, "", true},
        {"closed mid-body", HttpReply{.body = body, .closeAfter = 120000},
         "Download incomplete: 120000 of 300000 bytes", false},
        // Cut within its last chunk, the connection closed with the last bytes sent.
        {"chunked, cut within a chunk", HttpReply{.patternLength = 500000, .framing = HttpReply::Framing::chunked,
                                                  .closeAfter = 464287},
         "Download incomplete: the reply ended after 464287 bytes, before its last chunk", false},
        {"chunked, whole chunks without the last", HttpReply{.patternLength = 500000, .framing = HttpReply::Framing::chunked,
                                                             .closeAfter = 262144},
         "Download incomplete: the reply ended after 262144 bytes, before its last chunk", false},
        {"404 with an HTML page", HttpReply{.status = 404, .reason = "Not Found", .body = "<html>gone</html>"},
         "HTTP 404", false},
        {"500", HttpReply{.status = 500, .reason = "Oops", .body = "<html>oops</html>"}, "HTTP 500", false},
        {"302 without a location", HttpReply{.status = 302, .reason = "Found"},
         "The server redirected (HTTP 302) without a location", false},
        {"302 to the same origin",
         HttpReply{.status = 302, .reason = "Found", .headers = {{"Location", server.url("/moved.zip").toString().toStdString()}}},
         body, true},
        // A relative location; the connection the redirected request goes out on closes before
        // any answer, so the request is sent a third time.
        {"301 to a relative location, asked again",
         HttpReply{.status = 301, .reason = "Moved Permanently", .headers = {{"Location", "/relative.zip"}}}, large, true},
        {"silence after the headers", HttpReply{.body = body, .silentAfterHeaders = true},
         "The download stalled: nothing arrived for 50 ms", false, 50ms},
        {"garbage instead of HTTP", HttpReply{.raw = std::string("\x01\x02 not http at all\r\n\r\n", 22)}, "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        writeFile(destination, "old archive");
        server.route("/model.zip", row.reply);

        // Qt says so when an error is reported twice on one reply (an abort after a refusal).
        QStringList warnings;
        const testsupport::WarningCollector collector(warnings);
        Downloader downloader(server.url("/model.zip"), destination, clock.options(row.idleTimeout));
        const Outcome outcome = waitWhileServingMainThread(downloader);

        const State final = downloader.downloadState().value();
        if (row.succeeds) {
            ASSERT_TRUE(std::holds_alternative<fs::path>(outcome)) << std::get<std::string>(outcome);
            EXPECT_EQ(std::get<fs::path>(outcome), destination);
            EXPECT_EQ(final.kind(), State::Kind::completed);
            EXPECT_EQ(readFile(destination), row.expected);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
            if (!row.expected.empty()) {
                EXPECT_EQ(std::get<std::string>(outcome), row.expected);
            }
            EXPECT_EQ(final.kind(), State::Kind::failed);
            EXPECT_EQ(readFile(destination), "old archive");
        }
        EXPECT_TRUE(partialFiles(folder.path()).empty());
        EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
    }

    // A redirect to another origin is refused before anything is asked of that origin.
    server.route("/model.zip", HttpReply{.status = 302, .reason = "Found",
                                         .headers = {{"Location", otherOrigin.url("/model.zip").toString().toStdString()}}});
    writeFile(destination, "old archive");
    Downloader downloader(server.url("/model.zip"), destination, clock.options());
    EXPECT_TRUE(std::holds_alternative<std::string>(waitWhileServingMainThread(downloader)));
    EXPECT_EQ(otherOrigin.requestCount("/model.zip"), 0);
    EXPECT_EQ(readFile(destination), "old archive");
}

// The close arrives only after the downloader has taken every byte sent before it: a reply cut
// short is still no download, whichever framing it had.
TEST_F(DownloaderTest, ACloseAfterEveryByteWasReadIsStillACut)
{
    struct Row {
        const char* why;
        HttpReply::Framing framing;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"with a length", HttpReply::Framing::contentLength, "Download incomplete: 70000 of 100000 bytes"},
        {"chunked", HttpReply::Framing::chunked, "Download incomplete: the reply ended after 70000 bytes, before its last chunk"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        writeFile(destination, "old archive");
        testsupport::LoopbackHttpServer dripping;  // its own count of released bytes
        dripping.route("/model.zip", HttpReply{.patternLength = 100000, .framing = row.framing, .drip = true});
        Downloader downloader(dripping.url("/model.zip"), destination, clock.options());
        dripping.release(70000);
        while (downloader.totalBytesDownloaded() < 70000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        dripping.closeConnections();
        EXPECT_EQ(std::get<std::string>(waitWhileServingMainThread(downloader)), row.error);
        EXPECT_EQ(readFile(destination), "old archive");
        EXPECT_TRUE(partialFiles(folder.path()).empty());
    }
}

TEST_F(DownloaderTest, DestinationProblemsFailWithoutTouchingIt)
{
    server.route("/model.zip", HttpReply{.body = "new"});
    struct Row {
        const char* why;
        fs::path destination;
        std::function<void()> prepare;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"relative destination", "model.zip", [] {}, "Invalid destination: model.zip"},
        {"a folder at the destination", destination, [&] { fs::create_directory(destination); }, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        fs::remove_all(folder.path());
        fs::create_directories(folder.path());
        row.prepare();
        std::map<std::string, fs::file_type> before;
        for (const auto& item : fs::directory_iterator(folder.path()))
            before[item.path().filename().string()] = item.symlink_status().type();

        Downloader downloader(server.url("/model.zip"), row.destination, clock.options());
        const Outcome outcome = waitWhileServingMainThread(downloader);

        ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
        if (!row.error.empty()) {
            EXPECT_EQ(std::get<std::string>(outcome), row.error);
        }
        std::map<std::string, fs::file_type> after;
        for (const auto& item : fs::directory_iterator(folder.path()))
            after[item.path().filename().string()] = item.symlink_status().type();
        EXPECT_EQ(after, before);
        EXPECT_FALSE(fs::exists(folder / "elsewhere"));
    }
}

// Whatever sits where an older build kept its partial file is not the new download's business.
TEST_F(DownloaderTest, LeavesItemsNamedLikeOldPartialFilesAlone)
{
    server.route("/model.zip", HttpReply{.body = "new"});
    fs::create_directory(folder / "model.zip.part");
    fs::create_symlink(folder / "elsewhere", folder / "other.zip.part");
    Downloader first(server.url("/model.zip"), destination, clock.options());
    EXPECT_EQ(std::get<fs::path>(waitWhileServingMainThread(first)), destination);
    Downloader second(server.url("/model.zip"), folder / "other.zip", clock.options());
    EXPECT_EQ(std::get<fs::path>(waitWhileServingMainThread(second)), folder / "other.zip");
    EXPECT_EQ(readFile(destination), "new");
    EXPECT_TRUE(fs::is_directory(folder / "model.zip.part"));
    EXPECT_TRUE(fs::is_symlink(folder / "other.zip.part"));
    EXPECT_FALSE(fs::exists(folder / "elsewhere"));
}

// A cancelled download cleans up late, on its own thread; a retry to the same destination that
// starts at once must not lose its partial file to that clean-up.
TEST_F(DownloaderTest, RetryRightAfterCancelCompletes)
{
    const std::string body = testsupport::patternBytes(50000);
    server.route("/slow.zip", HttpReply{.body = body, .drip = true});
    server.route("/model.zip", HttpReply{.body = body});
    for (int attempt = 0; attempt < 30; ++attempt) {
        SCOPED_TRACE(attempt);
        auto cancelled = std::make_unique<Downloader>(server.url("/slow.zip"), destination, clock.options());
        // Cancel once the first download has its partial file open.
        while (partialFiles(folder.path()).empty())
            std::this_thread::yield();
        cancelled->invalidateAndCancel();
        Downloader retry(server.url("/model.zip"), destination, clock.options());
        const Outcome outcome = waitWhileServingMainThread(retry);
        ASSERT_TRUE(std::holds_alternative<fs::path>(outcome)) << std::get<std::string>(outcome);
        EXPECT_EQ(readFile(destination), body);
        EXPECT_EQ(std::get<std::string>(waitWhileServingMainThread(*cancelled)), "The download was cancelled");
        cancelled.reset();
        EXPECT_TRUE(partialFiles(folder.path()).empty());
        fs::remove(destination);
    }
}

TEST_F(DownloaderTest, ProgressQueuedBehindTheFinalStateIsDropped)
{
    clock.step = 2'000'000'000;  // every report is past the throttle
    server.route("/model.zip", HttpReply{.patternLength = 4 << 20});
    Downloader downloader(server.url("/model.zip"), destination, clock.options());
    StateLog log(downloader);

    // The main thread stays blocked until the download has ended, so every progress value is
    // still queued when the final state is set.
    std::thread([&] { EXPECT_EQ(downloader.waitUntilDone(), destination); }).join();
    EXPECT_GT(Kavro::MainPoster::pendingCount(), 0);
    testsupport::runMainQueueUntilIdle();

    std::vector<std::string> seen;
    for (const State& state : log.all())
        seen.push_back(describe(state));
    EXPECT_EQ(seen, (std::vector<std::string>{"downloading", "completed"}));
    EXPECT_EQ(downloader.downloadState().value().kind(), State::Kind::completed);
    EXPECT_EQ(readFile(destination), testsupport::patternBytes(4 << 20));
    EXPECT_EQ(downloader.totalBytesDownloaded(), 4 << 20);
    EXPECT_EQ(downloader.totalBytesExpected(), 4 << 20);
}

TEST_F(DownloaderTest, WaitingAfterTheEndAnswersAtOnceAndNeverOnTheMainThread)
{
    server.route("/good.zip", HttpReply{.body = "archive"});
    server.route("/bad.zip", HttpReply{.status = 404, .reason = "Not Found"});
    Downloader good(server.url("/good.zip"), destination, clock.options());
    Downloader bad(server.url("/bad.zip"), folder / "other.zip", clock.options());

    try {
        good.waitUntilDone();
        FAIL() << "waiting on the main thread was allowed";
    } catch (const Kavro::DownloadError& error) {
        EXPECT_EQ(error.reason(), Kavro::DownloadError::Reason::waitOnMainThread);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(std::get<fs::path>(waitWhileServingMainThread(good)), destination);
        EXPECT_EQ(std::get<std::string>(waitWhileServingMainThread(bad)), "HTTP 404");
    }
}

TEST_F(DownloaderTest, CancelMidTransferFailsAndKeepsTheOldFile)
{
    clock.step = 2'000'000'000;
    writeFile(destination, "old archive");
    server.route("/model.zip", HttpReply{.body = testsupport::patternBytes(100000), .drip = true});
    Downloader downloader(server.url("/model.zip"), destination, clock.options());
    StateLog log(downloader);
    std::atomic<bool> progressOffMainThread{false};
    auto threadCheck = downloader.downloadState().subscribe([&](const State& state) {
        if (state.kind() == State::Kind::downloading && QThread::currentThread() != qApp->thread())
            progressOffMainThread = true;
    });

    server.release(5000);
    while (downloader.downloadState().value().fraction() < 0.05)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    downloader.invalidateAndCancel();
    const Outcome outcome = waitWhileServingMainThread(downloader);

    EXPECT_EQ(std::get<std::string>(outcome), "The download was cancelled");
    EXPECT_EQ(describe(log.all().back()), "failed: The download was cancelled");
    EXPECT_FALSE(progressOffMainThread);
    EXPECT_EQ(readFile(destination), "old archive");
    EXPECT_TRUE(partialFiles(folder.path()).empty());
}

TEST_F(DownloaderTest, MayBeDroppedFromItsOwnFinalStateCallback)
{
    server.route("/model.zip", HttpReply{.body = "archive", .drip = true});
    auto downloader = std::make_unique<Downloader>(server.url("/model.zip"), destination, clock.options());
    std::promise<void> dropped;
    Kavro::Subscription subscription = downloader->downloadState().subscribe([&](const State& state) {
        if (state.isFinal()) {
            downloader.reset();
            dropped.set_value();
        }
    });
    server.release(7);
    dropped.get_future().wait();
    EXPECT_EQ(readFile(destination), "archive");
}

TEST_F(DownloaderTest, EachDownloaderHasItsOwnSessionAndLogsItsStart)
{
    testsupport::CapturedConsole console;
    server.route("/model.zip", HttpReply{.body = "x"});
    const QRegularExpression shape("^com\\.ostrelfin\\.Lumeovale\\.download\\."
                                   "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    std::set<std::string> identifiers;
    for (int i = 0; i < 3; ++i) {
        Downloader downloader(server.url("/model.zip"), folder / ("m" + std::to_string(i)), clock.options());
        EXPECT_TRUE(shape.match(QString::fromStdString(downloader.sessionIdentifier())).hasMatch())
            << downloader.sessionIdentifier();
        identifiers.insert(downloader.sessionIdentifier());
        waitWhileServingMainThread(downloader);
    }
    EXPECT_EQ(identifiers.size(), 3u);
    EXPECT_TRUE(console.contains("Starting download of " + server.url("/model.zip").toString().toStdString()));
}

// Against a server that is not ours: python's http.server, and curl fetching the same file.
TEST(DownloaderExternalTest, MatchesTheSourceAndCurl)
{
    testsupport::TemporaryDirectory folder;
    const std::string contents = testsupport::patternBytes(3'000'000);
    fs::create_directories(folder / "served");
    writeFile(folder / "served" / "model.zip", contents);

    testsupport::PythonHttpServer python(folder / "served");
    ASSERT_TRUE(python.isRunning());
    const QUrl url = python.url("/model.zip");

    FakeClock clock;
    Downloader downloader(url, folder / "ours.zip", clock.options());
    const Outcome outcome = waitWhileServingMainThread(downloader);
    ASSERT_TRUE(std::holds_alternative<fs::path>(outcome)) << std::get<std::string>(outcome);
    ASSERT_EQ(QProcess::execute("curl", {"-sf", "-o", QString::fromStdString((folder / "curl.zip").string()),
                                         url.toString()}), 0);

    const auto sha256 = [](const fs::path& path) {
        QFile file(QString::fromStdString(path.string()));
        file.open(QIODevice::ReadOnly);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(&file);
        return hash.result().toHex().toStdString();
    };
    EXPECT_EQ(sha256(folder / "ours.zip"), sha256(folder / "served" / "model.zip"));
    EXPECT_EQ(sha256(folder / "curl.zip"), sha256(folder / "served" / "model.zip"));
}

// Over TLS, against Python's server with an openssl-made certificate: refused on the system's
// trust alone; once the certificate is a root, a chunked body is taken whole, and one whose
// connection closes inside a chunk is not.
TEST(DownloaderExternalTest, OverTlsTrustsTheSystemRootsAndReadsTheFraming)
{
    ASSERT_TRUE(QSslSocket::supportsSsl());
    testsupport::TemporaryDirectory folder;
    testsupport::SelfSignedCertificate certificate;
    testsupport::PythonPeer server(R"PY(
import http.server, ssl, sys
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(b"6\r\nsecure\r\n5\r\n bod")
        if self.path == "/whole.zip":
            self.wfile.write(b"y\r\n0\r\n\r\n")
        self.wfile.flush()
        self.close_connection = True
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY",
                                   {QString::fromStdString(certificate.certificateFile().string()),
                                    QString::fromStdString(certificate.keyFile().string())});
    const auto url = [&](const char* path) { return QUrl(QString("https://127.0.0.1:%1%2").arg(server.port()).arg(path)); };
    FakeClock clock;

    Downloader refused(url("/whole.zip"), folder / "refused.zip", clock.options());
    EXPECT_TRUE(std::holds_alternative<std::string>(waitWhileServingMainThread(refused)));
    EXPECT_FALSE(fs::exists(folder / "refused.zip"));

    Kavro::addTrustedRootForTesting(certificate.certificate());
    Downloader whole(url("/whole.zip"), folder / "whole.zip", clock.options());
    const Outcome outcome = waitWhileServingMainThread(whole);
    ASSERT_TRUE(std::holds_alternative<fs::path>(outcome)) << std::get<std::string>(outcome);
    EXPECT_EQ(readFile(folder / "whole.zip"), "secure body");

    Downloader cut(url("/cut.zip"), folder / "cut.zip", clock.options());
    EXPECT_EQ(std::get<std::string>(waitWhileServingMainThread(cut)),
              "Download incomplete: the reply ended after 10 bytes, before its last chunk");
    EXPECT_FALSE(fs::exists(folder / "cut.zip"));
    EXPECT_TRUE(partialFiles(folder.path()).empty());
}

}  // namespace

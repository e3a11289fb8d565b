/*
 * Checks HttpClient against small servers on the loopback address, covering replies, size and time
 * limits, headers, redirects and certificates. Most tests set up a route, pass a request to
 * sendAndWait() and examine the Outcome it returns; some also look at what the server recorded.
 * The rule behind them is that a request ends in one completion carrying either a body or an
 * error. Completions arrive through the main thread's event loop, so nothing is delivered unless
 * the test serves it.
 */
#include "core/account/HttpClient.h"
#include "core/network/TlsTrust.h"
#include "platform/HeaderFields.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/LoopbackHttpServer.h"
#include "testsupport/LoopbackPeers.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSslSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>

using Kavro::HttpClient;
using Kavro::HttpRequest;
using testsupport::HttpReply;
using namespace std::chrono_literals;

namespace {

// Starts with neither body nor error. The completion count is kept apart so that a request which
// never finished can be told from one that finished with nothing.
struct Outcome {
    std::optional<QByteArray> body;
    std::optional<QString> error;
    int completions = 0;
};

// Sends and serves the main thread until the completion has run, then a little more to catch a
// second call.
Outcome sendAndWait(HttpClient& client, HttpRequest request)
{
    // The completion writes into this local by reference, which is why the wait comes before the
    // return.
    Outcome outcome;
    client.send(std::move(request), [&](std::optional<QByteArray> body, std::optional<QString> error) {
        outcome.body = std::move(body);
        outcome.error = std::move(error);
        // A counter and not a flag, so that a second call shows up as 2.
        ++outcome.completions;
    });
    testsupport::serveMainThreadUntil([&] { return outcome.completions > 0; });
    return outcome;
}

HttpRequest get(const QUrl& url) { return HttpRequest{url, "GET", {}, std::nullopt}; }

}  // namespace

TEST(HttpClientTest, RepliesBecomeOneBodyOrOneError)
{
    testsupport::LoopbackHttpServer server;
    struct Row {
        const char* why;
        HttpReply reply;
        std::optional<QByteArray> body;
        std::optional<QString> error;
    };
    // The 204 row separates an empty body from no body: the optional must hold a value even though
    // it has no bytes. The last row sends one byte but declares one more than the limit, so the
    // refusal must come from the declared length, not from what was received.
    const std::vector<Row> rows = {
        {"a 2xx body is handed on", HttpReply{.body = R"({"ok":1})"}, QByteArray(R"({"ok":1})"), std::nullopt},
        {"an empty 2xx body is present and empty", HttpReply{.status = 204, .reason = "No Content"}, QByteArray(""),
         std::nullopt},
        {"an error status is an error, its body dropped",
         HttpReply{.status = 500, .reason = "Server Error", .body = R"({"costInToken":0})"}, std::nullopt,
         QString("HTTP 500")},
        {"404 likewise", HttpReply{.status = 404, .reason = "Not Found", .body = "{}"}, std::nullopt,
         QString("HTTP 404")},
        {"a declared length beyond the bound is refused before the body",
         HttpReply{.body = "x", .declaredLength = HttpClient::maximumReplySize + 1}, std::nullopt,
         QString("The reply is too large.")},
    };
    // One client serves all the rows, so an error in one must not spoil the next request.
    HttpClient client;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string path = "/row" + std::to_string(i);
        server.route(path, rows[i].reply);
        const Outcome outcome = sendAndWait(client, get(server.url(path)));
        EXPECT_EQ(outcome.completions, 1) << rows[i].why;
        EXPECT_EQ(outcome.body, rows[i].body) << rows[i].why;
        EXPECT_EQ(outcome.error, rows[i].error) << rows[i].why;
    }
}

TEST(HttpClientTest, BrokenAndEndlessRepliesFailClearly)
{
    testsupport::LoopbackHttpServer server;
    // Four bytes are sent where 100 are announced. The partial body must be reported as an error
    // and not passed on as a short reply.
    server.route("/truncated", HttpReply{.body = "half", .declaredLength = 100});
    server.route("/silent", HttpReply{.body = "never", .silentAfterHeaders = true});
    // Chunked framing announces no total length, so the limit can only be enforced by counting
    // bytes as they arrive. The pattern runs 4,000,000 bytes past it.
    server.route("/endless", HttpReply{.patternLength = HttpClient::maximumReplySize + 4'000'000,
                                       .framing = HttpReply::Framing::chunked});
    HttpClient client;
    // Kept short so that the silent reply fails quickly.
    client.setTransferTimeout(300ms);

    const Outcome truncated = sendAndWait(client, get(server.url("/truncated")));
    EXPECT_FALSE(truncated.body);
    // Only the presence of an error is checked here, while the timeout and size errors below are
    // compared word for word.
    EXPECT_TRUE(truncated.error);

    const Outcome silent = sendAndWait(client, get(server.url("/silent")));
    EXPECT_FALSE(silent.body);
    EXPECT_EQ(silent.error, QString("The request timed out."));

    // Back to the normal limit before the large transfer, so that a pause on a slow machine does
    // not end it as a timeout before the size limit is reached.
    client.setTransferTimeout(HttpClient::defaultTimeout);
    const Outcome endless = sendAndWait(client, get(server.url("/endless")));
    EXPECT_FALSE(endless.body);
    EXPECT_EQ(endless.error, QString("The reply is too large."));

    const testsupport::RefusedPort refusedPort;
    const Outcome refused = sendAndWait(client, get(QUrl(QString("http://127.0.0.1:%1/x").arg(refusedPort.port()))));
    EXPECT_EQ(refused.completions, 1);
    EXPECT_FALSE(refused.body);
    EXPECT_TRUE(refused.error);
}

TEST(HttpClientTest, ATricklingReplyFailsAtTheDeadline)
{
    // One byte every 20 ms never lets the idle timer run out; only the deadline ends it.
    testsupport::LoopbackHttpServer server;
    // At one byte every 20 ms the 100,000 bytes would take about 2,000 seconds. A deadline of 500
    // ms cuts this off after roughly 25 bytes.
    server.route("/trickle", HttpReply{.body = std::string(100'000, 'x'), .drip = true});
    server.route("/quick", HttpReply{.body = "done"});
    // A short deadline for the reply that never ends; one that a loaded machine cannot miss for
    // the reply that ends at once.
    HttpClient shortDeadline, longDeadline;
    shortDeadline.setRequestDeadline(500ms);
    longDeadline.setRequestDeadline(10s);
    QTimer trickle;
    // The timer fires only while the main thread's events are served, which happens inside
    // sendAndWait(), so bytes trickle while a request is being waited for.
    QObject::connect(&trickle, &QTimer::timeout, [&] { server.release(1); });
    trickle.start(20ms);

    struct Row {
        const char* why;
        const char* path;
        // A reference, since each row needs its own deadline and the clients live in the test.
        // They must outlive the rows.
        HttpClient& client;
        std::optional<QByteArray> body;
        std::optional<QString> error;
    };
    const std::vector<Row> rows = {
        {"a body that trickles in for ever", "/trickle", shortDeadline, std::nullopt, QString("The request timed out.")},
        {"a reply within the deadline", "/quick", longDeadline, QByteArray("done"), std::nullopt},
    };
    for (const Row& row : rows) {
        const Outcome outcome = sendAndWait(row.client, get(server.url(row.path)));
        EXPECT_EQ(outcome.completions, 1) << row.why;
        EXPECT_EQ(outcome.body, row.body) << row.why;
        EXPECT_EQ(outcome.error, row.error) << row.why;
    }
    // A new client is asked, because the two above have had their deadlines changed.
    EXPECT_EQ(HttpClient().requestDeadline(), HttpClient::defaultDeadline);
    // If the deadline were the shorter one, it would pass first even for a silent reply, and the
    // idle limit would never decide anything.
    EXPECT_GT(HttpClient::defaultDeadline, HttpClient::defaultTimeout);
}

TEST(HttpClientTest, SendsMethodHeadersInOrderAndNoBody)
{
    testsupport::LoopbackHttpServer server;
    server.route("/v1/account/logout", HttpReply{.body = "bye"});
    HttpClient client;
    // The outcome is ignored on purpose: this test is about the request as the server saw it.
    sendAndWait(client, HttpRequest{server.url("/v1/account/logout"), "POST",
                                    {{"app-id", "ABC"}, {"Authorization", "raw-token"}}, std::nullopt});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine, "POST /v1/account/logout HTTP/1.1");
    EXPECT_EQ(requests[0].body, "");
    std::vector<std::string> ours;
    // Qt adds headers of its own, such as Host, so the list is narrowed to the two that the test
    // sent. The names are compared exactly, which means their upper and lower case must arrive
    // unchanged as well as their order.
    for (const auto& [name, value] : requests[0].headers)
        if (name == "app-id" || name == "Authorization")
            ours.push_back(name + ": " + value);
    EXPECT_EQ(ours, (std::vector<std::string>{"app-id: ABC", "Authorization: raw-token"}));
}

TEST(HttpClientTest, HeaderFieldsWithALineBreakAreRefusedBeforeSending)
{
    testsupport::LoopbackHttpServer server;
    server.route("/v1/x", HttpReply{.body = "ok"});
    HttpClient client;
    struct Row {
        const char* why;
        QByteArray name, value;
    };
    // The NUL row gives its length of 4 explicitly, because a QByteArray made from a plain C
    // string would stop at the NUL and hold just "AB".
    const Row rows[] = {
        {"CR LF in a value would start a second header", "app-id", "ABC\r\nX-Injected: 1"},
        {"a lone LF in a value", "app-id", "ABC\nX-Injected: 1"},
        {"a lone CR in a value", "Authorization", "tok\r"},
        {"a line break in a name", "app-id\r\nX-Injected", "1"},
        {"a NUL in a value", "app-id", QByteArray("AB\0C", 4)},
    };
    for (const Row& row : rows) {
        const Outcome outcome = sendAndWait(client, HttpRequest{server.url("/v1/x"), "GET", {{row.name, row.value}}, std::nullopt});
        // A refused request still completes once, with an error; a caller waiting for its callback
        // is not left hanging.
        EXPECT_EQ(outcome.completions, 1) << row.why;
        EXPECT_FALSE(outcome.body) << row.why;
        // The same fixed text is expected whether the name or the value is at fault.
        EXPECT_EQ(outcome.error.value_or(QString()), QString::fromUtf8(Kavro::unsendableHeaderText)) << row.why;
    }
    // Has to come before the clean request below, which the server does record.
    EXPECT_TRUE(server.requests().empty()) << "nothing reached the server";
    // A clean request still goes.
    EXPECT_EQ(sendAndWait(client, HttpRequest{server.url("/v1/x"), "GET", {{"app-id", "ABC"}}, std::nullopt})
                  .body.value_or(QByteArray()),
              QByteArray("ok"));
}

TEST(HttpClientTest, FollowsNoRedirectToAnotherOrigin)
{
    // A second server has a port of its own, and a different port is enough to make it another
    // origin.
    testsupport::LoopbackHttpServer other;
    other.route("/stolen", HttpReply{.body = "token received"});
    testsupport::LoopbackHttpServer server;
    // A relative Location stays on the same server, so this redirect is followed to its end. The
    // one for "/away" is a full address on the other server.
    server.route("/same", HttpReply{.status = 302, .reason = "Found", .headers = {{"Location", "/final"}}});
    server.route("/final", HttpReply{.body = "same origin"});
    server.route("/away", HttpReply{.status = 302,
                                    .reason = "Found",
                                    .headers = {{"Location", other.url("/stolen").toString().toStdString()}}});
    HttpClient client;

    const Outcome same = sendAndWait(client, get(server.url("/same")));
    EXPECT_EQ(same.body, QByteArray("same origin"));

    // The request carries an Authorization header, so following the redirect could hand it to the
    // other server.
    const Outcome away = sendAndWait(client, HttpRequest{server.url("/away"), "POST",
                                                         {{"Authorization", "secret"}}, std::nullopt});
    EXPECT_FALSE(away.body);
    EXPECT_TRUE(away.error);
    // The error alone would not prove enough, since the request might have been sent on before
    // failing. An empty list shows that the other server was never contacted.
    EXPECT_TRUE(other.requests().empty());
}

// Python's HTTPS server with an openssl-made certificate: refused on the system's trust alone,
// accepted once the test adds the certificate as a root.
TEST(HttpClientTest, TrustsTheSystemRootsOnly)
{
    // Without TLS support the first request would fail as well, and the refusal below would seem
    // to pass for the wrong reason.
    ASSERT_TRUE(QSslSocket::supportsSsl());
    testsupport::SelfSignedCertificate certificate;
    // The script binds to port 0, so the system picks a free port, and the printed number is how
    // it gets out of the process. The flush matters because Python buffers output that goes to a
    // pipe. The two arguments after the script are the certificate and key files, read as
    // sys.argv[1] and sys.argv[2].
    testsupport::PythonPeer server(R"PY(
import http.server, ssl, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"secure"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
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
    const QUrl url(QString("https://127.0.0.1:%1/").arg(server.port()));
    HttpClient client;

    const Outcome refused = sendAndWait(client, get(url));
    EXPECT_FALSE(refused.body);
    EXPECT_TRUE(refused.error);

    // No client is passed, so the added root is not tied to one. The refused request has to run
    // before this call, while the certificate is still unknown.
    Kavro::addTrustedRootForTesting(certificate.certificate());
    // A new client: the first one keeps the refused connection's TLS state for that host.
    HttpClient fresh;
    const Outcome trusted = sendAndWait(fresh, get(url));
    // On a mismatch the client's error text is printed too, which helps to tell a certificate
    // problem from a server that did not answer.
    EXPECT_EQ(trusted.body, QByteArray("secure")) << trusted.error.value_or("").toStdString();
}

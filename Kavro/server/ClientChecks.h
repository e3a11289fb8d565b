#pragma once

// What a request passes before any route reads it: an Origin is the origin of the Host it was
// sent to, a server without a token answers only Host names of this machine (and those the user
// allows), a token is compared in constant time (and given as a cookie to the page), a link to one
// file is signed, a body is bounded as it arrives, idle and slow connections are closed and their
// number bounded, and a file a client names stays inside its folder.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QUrlQuery>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace Kavro::Server {

bool constantTimeEqual(const QByteArray& a, const QByteArray& b);

// "localhost", a loopback address or an address of one of this machine's interfaces.
bool isThisMachine(const QString& hostName);

// Which Host names a server answers.
struct HostRule {
    // An open server with a token answers any name: the token guards it.
    bool anyHost = false;
    // Names answered besides this machine's own (--allowed-host), in any case.
    QStringList allowedHosts;
};

// Why a request's Host and Origin headers are refused, or nothing. A browser sends the Origin of
// the page that made the request, so an Origin must be the origin of the Host it reached (scheme,
// host and port, each scheme's default port filled in, as browsers compare origins: this server
// speaks http), on every address; otherwise a page elsewhere, on another port of this machine too,
// could drive the server. Unless the rule takes any name, the Host must be this machine or a name
// the user allows, so a name rebound to this machine by a foreign DNS cannot reach it.
std::optional<std::string> hostOriginRefusal(const HostRule& rule, const QByteArray& host, const QByteArray& origin);

// Why a POST body to a route that reads JSON is refused (415), or nothing. A page elsewhere can
// send a form (url-encoded, multipart or text/plain) or a no-cors fetch without asking, so what a
// browser sends (it names an Origin with every POST) must be JSON by its type. Other clients are
// taken as ComfyUI takes them, whatever type they name: Python's urllib sends JSON as a form
// unless told otherwise (ComfyUI's own example scripts do), and a published ComfyUI client for
// node as text/plain.
std::optional<std::string> jsonBodyRefusal(const QByteArray& contentType, bool fromBrowser, bool emptyBody);

// The password of HTTP Basic credentials when they name `user` (any user when empty), or nothing.
std::optional<QByteArray> basicPassword(const QByteArray& authorization, const QByteArray& user);

// The page's cookie in place of the token: its name (per port, as cookies are not), and the
// value that stands for `token` (derived from it, so the cookie does not hold the token itself).
QByteArray sessionCookieName(const QByteArray& host);
QByteArray sessionCookieValue(const QByteArray& token);
// A cookie's value in a Cookie header, or nothing.
std::optional<QByteArray> cookieValue(const QByteArray& cookieHeader, const QByteArray& name);

// A link to one file that /view serves without the token until `expires` (seconds since 1970): the
// file's query with an HMAC of the file and the expiry under the server's `secret`.
QUrlQuery signedFileQuery(const QByteArray& secret, const QString& type, const QString& subfolder, const QString& filename,
                          qint64 expires);
// Whether a /view query is such a link, unexpired at `now`.
bool signedFileAllowed(const QByteArray& secret, const QUrlQuery& query, qint64 now);

// A name as a client gives it, kept only when it stays a plain relative path inside its folder.
std::optional<std::filesystem::path> pathInside(const std::filesystem::path& base, const QString& subfolder,
                                                const QString& name);

struct ConnectionLimits {
    qint64 maximumRequestBytes = qint64(100) << 20;
    // Open connections, WebSockets included; one more is closed as it arrives.
    int maximumConnections = 256;
    // Of those, WebSockets (which stay open as long as their client likes).
    int maximumWebSockets = 128;
    // A connection with no request under way is closed after this long; one whose request waits
    // for its answer (a run's pictures) is not idle.
    int idleMilliseconds = 60'000;
    // A request must arrive within this long of its first byte, plus a second for every
    // `minimumBytesPerSecond` it has sent: a slow upload is served, a trickle is not.
    int requestMilliseconds = 60'000;
    qint64 minimumBytesPerSecond = 16 * 1024;
};

// Reads each connection's requests before the HTTP server does: closes any whose body would
// exceed the limit, so that no body beyond it is ever held in memory, and any idle or too slow,
// and takes no more connections than the limit, so no client can use up the server's descriptors.
class BoundedTcpServer final : public QTcpServer {
public:
    BoundedTcpServer(ConnectionLimits limits, QObject* parent);

    int openConnections() const { return *open_; }
    // Lets a connection become a WebSocket, free of request deadlines and still counted; false
    // when the WebSockets are at their limit.
    bool takeUpgrade(QTcpSocket* socket);
    // The connection's request has arrived and waits for an answer that may take long (a run's
    // end): no deadline ends the connection until the answer is written.
    void awaitAnswer(QTcpSocket* socket);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    static void refuse(QTcpSocket* socket);

    ConnectionLimits limits_;
    // Shared with each connection's guard, which may outlive the server.
    std::shared_ptr<int> open_ = std::make_shared<int>(0);
    std::shared_ptr<int> webSockets_ = std::make_shared<int>(0);
};

}  // namespace Kavro::Server

#pragma once

// The server's routes: each API is a thin file that returns its routes (method, path, handler)
// over the parts every API shares (the backend, the queue, the settings). The server checks
// access and body sizes before any route runs, and answers 404 for a path no route takes.

#include "server/GenerationBackend.h"

#include <QByteArray>
#include <QString>
#include <QtHttpServer/QHttpServerRequest>
#include <QtHttpServer/QHttpServerResponder>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Kavro::Server {

class PromptQueue;
struct ServerSettings;

struct HttpReply {
    QHttpServerResponder::StatusCode status = QHttpServerResponder::StatusCode::Ok;
    QByteArray body = "{}";
    QByteArray contentType = "application/json";
    QByteArray disposition;
    // Further headers (a cookie, the page's security policy).
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    // Taken as a WebSocket upgrade: nothing is written.
    bool upgrade = false;

    static HttpReply json(const nlohmann::ordered_json& value,
                          QHttpServerResponder::StatusCode status = QHttpServerResponder::StatusCode::Ok);
    // ComfyUI's error body: {"error": {"type", "message", "details", "extra_info"}}.
    static HttpReply error(QHttpServerResponder::StatusCode status, const std::string& type, const std::string& message);
    static HttpReply notFound();
};

// What every API's routes work on.
struct ServerParts {
    GenerationBackend& backend;
    const ServerSettings& settings;
    PromptQueue& queue;
};

// Sends a reply; called once, on the server's thread, possibly after the handler returned. It
// also tells whoever made the answer wait (a queued run) that its client went away first.
class Respond {
public:
    Respond() = default;
    template <typename Write>
        requires(!std::is_same_v<std::decay_t<Write>, Respond> && std::is_invocable_v<Write, HttpReply>)
    Respond(Write write) : state_(std::make_shared<State>())
    {
        state_->write = std::move(write);
    }

    void operator()(HttpReply reply) const;
    // `gone` runs if the client goes away before its reply is written.
    void whenClientGone(std::function<void()> gone) const;
    // The client went away (the server's part).
    void clientGone() const;

private:
    struct State {
        std::function<void(HttpReply)> write;
        std::function<void()> gone;
        bool done = false;
    };
    std::shared_ptr<State> state_;
};

struct HttpRoute {
    enum class Method { get, post };
    Method method = Method::get;
    // A path ending in '/' (but "/" itself) takes every path below it; the handler gets the rest.
    QString path;
    std::function<HttpReply(const QHttpServerRequest& request, const QString& rest)> handle;
    // In place of `handle`, for a reply that waits (for a run's end): the handler keeps what it
    // needs of the request and calls `respond` when it can.
    std::function<void(const QHttpServerRequest& request, const QString& rest, Respond respond)> answerLater = {};
    // A POST route reads a JSON body unless it takes a multipart form (an upload); the server
    // refuses what a form from another site could send to a JSON route (415) before it runs.
    bool takesForm = false;
};

class RouteTable {
public:
    void add(std::vector<HttpRoute> routes);
    // The route for a request's method and path, or nullptr; GET routes answer HEAD too.
    const HttpRoute* find(QHttpServerRequest::Method method, const QString& path, QString& rest) const;

private:
    std::vector<HttpRoute> routes_;
};

// A request Qt's HTTP server hands to its WebSocket server once handleRequest claims it: an
// Upgrade to websocket with Connection naming "upgrade".
bool asksWebSocketUpgrade(const QHttpServerRequest& request);

// ComfyUI's API: its routes at their paths and again under /api/, as ComfyUI serves them.
std::vector<HttpRoute> comfyRoutes(ServerParts parts);

// The machine's total and available memory in bytes; none where they cannot be read.
std::optional<std::pair<quint64, quint64>> machineMemoryBytes();

// The web page at /, a client of ComfyUI's routes, the route that turns the token the page asks
// for into its cookie, and the one that gives the page a fresh seed by the server's one rule
// (core/request/Seeds.h), for a run whose seed is left random: {"seed": N}, N in 0 … `backend`'s
// largest seed.
std::vector<HttpRoute> webPageRoutes(const ServerSettings& settings, const GenerationBackend& backend);

// The path of that route.
inline const QString sessionPath = QStringLiteral("/kavro/session");

}  // namespace Kavro::Server

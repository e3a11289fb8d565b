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
#include <string>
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

// Sends a reply; called once, on the server's thread, possibly after the handler returned.
using Respond = std::function<void(HttpReply reply)>;

struct HttpRoute {
    enum class Method { get, post };
    Method method = Method::get;
    // A path ending in '/' (but "/" itself) takes every path below it; the handler gets the rest.
    QString path;
    std::function<HttpReply(const QHttpServerRequest& request, const QString& rest)> handle;
    // In place of `handle`, for a reply that waits (for a run's end): the handler keeps what it
    // needs of the request and calls `respond` when it can.
    std::function<void(const QHttpServerRequest& request, const QString& rest, Respond respond)> answerLater = {};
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

// The web page at /, a client of ComfyUI's routes.
std::vector<HttpRoute> webPageRoutes();

}  // namespace Kavro::Server

#include "server/ClientChecks.h"
#include "server/ComfyServer.h"
#include "server/GenerationBackend.h"
#include "server/HttpRoutes.h"

#include "core/request/Seeds.h"

#include <QCryptographicHash>
#include <QFile>

namespace Kavro::Server {
namespace {

// The hashes of the page's inline blocks of one kind ("script", "style"), as a policy names them.
QByteArray inlineHashes(const QByteArray& page, const QByteArray& tag)
{
    QByteArray hashes;
    const QByteArray open = "<" + tag + ">";
    const QByteArray close = "</" + tag + ">";
    for (auto at = page.indexOf(open); at >= 0; at = page.indexOf(open, at)) {
        at += open.size();
        const auto end = page.indexOf(close, at);
        if (end < 0)
            break;
        hashes += " 'sha256-" + QCryptographicHash::hash(page.mid(at, end - at), QCryptographicHash::Sha256).toBase64() + "'";
        at = end;
    }
    return hashes;
}

// What the page may do and nothing more: its own script and style (by hash), pictures from here
// and those a person picks (blob:), requests and its WebSocket to here; no site may frame it.
QByteArray pagePolicy(const QByteArray& page)
{
    return "default-src 'self'; script-src" + inlineHashes(page, "script") + "; style-src" + inlineHashes(page, "style") +
           "; img-src 'self' blob:; connect-src 'self'; base-uri 'none'; frame-ancestors 'none'";
}

}  // namespace

std::vector<HttpRoute> webPageRoutes(const ServerSettings& settings, const GenerationBackend& backend)
{
    // One self-contained file: the page drives the server through ComfyUI's routes and WebSocket.
    HttpRoute page{HttpRoute::Method::get, QStringLiteral("/"), [](const QHttpServerRequest&, const QString&) {
                       QFile file(QStringLiteral(":/Kavro/server/page/index.html"));
                       if (!file.open(QIODevice::ReadOnly))
                           return HttpReply::error(QHttpServerResponder::StatusCode::InternalServerError, "server_error", "The page is missing");
                       HttpReply reply;
                       reply.body = file.readAll();
                       reply.contentType = "text/html; charset=utf-8";
                       reply.headers = {{"Content-Security-Policy", pagePolicy(reply.body)},
                                        {"X-Frame-Options", "DENY"},
                                        {"X-Content-Type-Options", "nosniff"}};
                       return reply;
                   }};
    // Reached with the token (the server checks it before any route): the page's cookie in its
    // place, so that the token never travels in a link and the page's script never holds it.
    HttpRoute session{HttpRoute::Method::post, sessionPath, [token = settings.token](const QHttpServerRequest& request, const QString&) {
                          HttpReply reply = HttpReply::json(nlohmann::ordered_json::object());
                          if (!token.isEmpty())
                              reply.headers = {{"Set-Cookie", sessionCookieName(request.value("host")) + '=' + sessionCookieValue(token) +
                                                                  "; Path=/; HttpOnly; SameSite=Strict; Max-Age=31536000"}};
                          return reply;
                      }};
    HttpRoute seed{HttpRoute::Method::get, QStringLiteral("/kavro/seed"), [&backend](const QHttpServerRequest&, const QString&) {
                       HttpReply reply = HttpReply::json({{"seed", drawSeed(backend.maxSeed())}});
                       // Each answer is a new draw: nothing may keep one.
                       reply.headers = {{"Cache-Control", "no-store"}};
                       return reply;
                   }};
    return {std::move(page), std::move(session), std::move(seed)};
}

}  // namespace Kavro::Server

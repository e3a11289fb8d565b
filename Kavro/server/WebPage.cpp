#include "server/HttpRoutes.h"

#include <QFile>

namespace Kavro::Server {

std::vector<HttpRoute> webPageRoutes()
{
    // One self-contained file: the page drives the server through ComfyUI's routes and WebSocket.
    return {{HttpRoute::Method::get, QStringLiteral("/"), [](const QHttpServerRequest&, const QString&) {
                 QFile page(QStringLiteral(":/Kavro/server/page/index.html"));
                 if (!page.open(QIODevice::ReadOnly))
                     return HttpReply::error(QHttpServerResponder::StatusCode::InternalServerError, "server_error", "The page is missing");
                 HttpReply reply;
                 reply.body = page.readAll();
                 reply.contentType = "text/html; charset=utf-8";
                 return reply;
             }}};
}

}  // namespace Kavro::Server

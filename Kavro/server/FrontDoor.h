#pragma once

// What the server's other APIs share: an answer, and the way one is sent, now or when a run has
// ended. The server has already admitted the request (Host, Origin, token, body size).

#include "server/RequestBodies.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QtHttpServer/QHttpServerResponder>

#include <functional>

namespace Kavro::Server {

struct HttpAnswer {
    QHttpServerResponder::StatusCode status = QHttpServerResponder::StatusCode::Ok;
    QByteArray body;
    QByteArray contentType = "application/json";

    static HttpAnswer json(const nlohmann::ordered_json& value, QHttpServerResponder::StatusCode status = QHttpServerResponder::StatusCode::Ok)
    {
        return {status, QByteArray::fromStdString(jsonText(value)), "application/json"};
    }
};

// Sends the answer; callable once, from the server's thread, possibly after the handler returned.
using Respond = std::function<void(HttpAnswer)>;

}  // namespace Kavro::Server

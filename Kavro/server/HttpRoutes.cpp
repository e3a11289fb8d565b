#include "server/HttpRoutes.h"

#include "server/RequestBodies.h"

namespace Kavro::Server {

HttpReply HttpReply::json(const nlohmann::ordered_json& value, QHttpServerResponder::StatusCode status)
{
    HttpReply reply;
    reply.status = status;
    reply.body = QByteArray::fromStdString(jsonText(value));
    return reply;
}

HttpReply HttpReply::error(QHttpServerResponder::StatusCode status, const std::string& type, const std::string& message)
{
    return json({{"error", {{"type", type}, {"message", message}, {"details", ""}, {"extra_info", nlohmann::ordered_json::object()}}}},
                status);
}

HttpReply HttpReply::notFound()
{
    return json(nlohmann::ordered_json::object(), QHttpServerResponder::StatusCode::NotFound);
}

void Respond::operator()(HttpReply reply) const
{
    if (!state_ || state_->done)
        return;
    state_->done = true;
    state_->gone = nullptr;
    state_->write(std::move(reply));
}

void Respond::whenClientGone(std::function<void()> gone) const
{
    if (state_ && !state_->done)
        state_->gone = std::move(gone);
}

void Respond::clientGone() const
{
    if (!state_ || state_->done)
        return;
    state_->done = true;
    if (auto gone = std::exchange(state_->gone, nullptr))
        gone();
}

bool asksWebSocketUpgrade(const QHttpServerRequest& request)
{
    if (request.value("upgrade").trimmed().compare("websocket", Qt::CaseInsensitive) != 0)
        return false;
    for (const auto& token : request.value("connection").split(','))
        if (token.trimmed().compare("upgrade", Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

void RouteTable::add(std::vector<HttpRoute> routes)
{
    for (auto& route : routes)
        routes_.push_back(std::move(route));
}

const HttpRoute* RouteTable::find(QHttpServerRequest::Method method, const QString& path, QString& rest) const
{
    using Method = QHttpServerRequest::Method;
    const auto wanted = method == Method::Get || method == Method::Head ? HttpRoute::Method::get
                        : method == Method::Post                        ? HttpRoute::Method::post
                                                                        : std::optional<HttpRoute::Method>();
    if (!wanted)
        return nullptr;
    for (const auto& route : routes_) {
        if (route.method != *wanted)
            continue;
        if (route.path == path) {
            rest.clear();
            return &route;
        }
        // The root is a page of its own, not every path below it.
        if (route.path.endsWith('/') && route.path.size() > 1 && path.size() > route.path.size() && path.startsWith(route.path)) {
            rest = path.mid(route.path.size());
            return &route;
        }
    }
    return nullptr;
}

}  // namespace Kavro::Server

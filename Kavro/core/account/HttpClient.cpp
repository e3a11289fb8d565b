/*
 * Runs each request as one transfer on the client's own thread and reports its outcome through the
 * completion. A call from another thread is posted there first. An idle timer, restarted by
 * progress in either direction, and a size bound may abort the reply, and both leave their reason
 * in shared state. The finished handler then weighs that reason, the HTTP status, the network
 * error and the body, in that order.
 */
#include "core/account/HttpClient.h"

#include "core/network/TlsTrust.h"
#include "platform/ConsoleLog.h"
#include "platform/MainPoster.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>

namespace Kavro {

HttpClient& HttpClient::shared()
{
    // Parented to the application, so it goes before the network stack it uses.
    static HttpClient* client = [] {
        auto* application = QCoreApplication::instance();
        // A QObject must be created in the thread of its parent, here the application, so a
        // missing application or another thread stops the program before construction.
        if (!application || QThread::currentThread() != application->thread())
            fatalError("The HTTP client is first used off the main thread", "Kavro/core/HttpClient");
        return new HttpClient(application);
    }();
    return *client;
}

HttpClient::HttpClient(QObject* parent) : QObject(parent), manager_(new QNetworkAccessManager(this)) {}

HttpClient::~HttpClient() = default;

void HttpClient::send(HttpRequest request, Completion completion)
{
    if (QThread::currentThread() == thread()) {
        start(std::move(request), std::move(completion));
        return;
    }
    MainPoster::post(this, [this, request = std::move(request), completion = std::move(completion)]() mutable {
        start(std::move(request), std::move(completion));
    });
}

void HttpClient::start(HttpRequest request, Completion completion)
{
    QNetworkRequest networkRequest(request.url);
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    if (request.url.scheme() == QLatin1String("https"))
        networkRequest.setSslConfiguration(tlsConfiguration());
    // A null value would drop the header; an empty one is sent as it is ("Authorization: ").
    for (const auto& [name, value] : request.headers)
        networkRequest.setRawHeader(name, value.isNull() ? QByteArray("") : value);

    QNetworkReply* reply = request.body
        ? manager_->sendCustomRequest(networkRequest, request.method, *request.body)
        : manager_->sendCustomRequest(networkRequest, request.method);

    // Why the transfer was cut short by us, when it was.
    auto abortReason = std::make_shared<std::optional<QString>>();
    // A child of the reply, so it is destroyed with it and cannot fire for a reply that is gone.
    auto* idleTimer = new QTimer(reply);
    idleTimer->setSingleShot(true);
    idleTimer->setInterval(timeout_);
    const auto abortWith = [reply, abortReason](const QString& reason) {
        // The first reason wins. It is stored before the abort because abort() emits finished,
        // whose handler reads it.
        if (!*abortReason) {
            *abortReason = reason;
            reply->abort();
        }
    };
    connect(idleTimer, &QTimer::timeout, reply, [abortWith] { abortWith(QStringLiteral("The request timed out.")); });
    const auto progressed = [idleTimer, abortWith](qint64 received, qint64 total) {
        // The total is -1 while the length is unknown, so the bytes received are checked too. A
        // declared length above 67108864 bytes stops the transfer early; exactly that many pass.
        if (received > maximumReplySize || total > maximumReplySize) {
            abortWith(QStringLiteral("The reply is too large."));
            return;
        }
        idleTimer->start();
    };
    connect(reply, &QNetworkReply::downloadProgress, idleTimer, progressed);
    connect(reply, &QNetworkReply::uploadProgress, idleTimer, [idleTimer] { idleTimer->start(); });
    idleTimer->start();

    connect(reply, &QNetworkReply::finished, this, [reply, abortReason, completion = std::move(completion)] {
        reply->deleteLater();
        // Tested first, since an aborted reply also carries Qt's own cancellation error, whose
        // text would hide the reason.
        if (*abortReason) {
            completion(std::nullopt, **abortReason);
            return;
        }
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Comes before the network error because Qt reports statuses such as 404 as errors too;
        // this way the text is "HTTP 404". Without any HTTP response the status is invalid and the
        // error below decides.
        if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
            completion(std::nullopt, QStringLiteral("HTTP %1").arg(status.toInt()));
            return;
        }
        if (reply->error() != QNetworkReply::NoError) {
            completion(std::nullopt, reply->errorString());
            return;
        }
        completion(reply->readAll(), std::nullopt);
    });
}

}  // namespace Kavro

#pragma once

// Small HTTP requests of the account and REST services, in place of the platform's URL loading.
// Requests go through one QNetworkAccessManager on the main thread, with the system's TLS trust,
// redirects only within the same origin (so a token never travels to another host), an idle
// time-out and a bound on the reply's size. A reply whose status is not 2xx is an error, never a
// body: "HTTP 500".

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QNetworkAccessManager;

namespace Kavro {

struct HttpRequest {
    QUrl url;
    QByteArray method = "GET";
    std::vector<std::pair<QByteArray, QByteArray>> headers;  // sent in this order
    std::optional<QByteArray> body;                           // none: no body at all
};

class HttpClient : public QObject {
    Q_OBJECT
public:
    // Called once per request on the main thread: the body of a 2xx reply (present and empty for
    // an empty one) and no error, or no body and the error's text.
    using Completion = std::function<void(std::optional<QByteArray> body, std::optional<QString> error)>;

    static constexpr std::chrono::milliseconds defaultTimeout{60'000};
    static constexpr std::int64_t maximumReplySize = 64 * 1024 * 1024;

    // The client of the app, created on the main thread on first use.
    static HttpClient& shared();

    explicit HttpClient(QObject* parent = nullptr);
    ~HttpClient() override;

    // Starts the request and returns at once. Callable from any thread; the transfer and the
    // completion happen on the main thread.
    void send(HttpRequest request, Completion completion);

    // A transfer that moves no byte for this long fails with "The request timed out.".
    void setTransferTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    std::chrono::milliseconds transferTimeout() const { return timeout_; }

private:
    void start(HttpRequest request, Completion completion);

    QNetworkAccessManager* manager_;
    std::chrono::milliseconds timeout_ = defaultTimeout;
};

}  // namespace Kavro

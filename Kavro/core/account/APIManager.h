#pragma once

// core/account: the account and REST services. The REST clients and their replies, cost
// estimate, client statistics, login and wallet state, and the small HTTP client under them.
//
// The client of the render network's REST interface: cost estimates, client analytics and the
// status of the account's jobs. Each request is a GET whose path carries every parameter, with
// the client identifier and the token as headers; the reply body goes, undecoded, to the
// caller's completion on the main thread. Path segments are percent-encoded, so text from the
// keychain or the user's model list never changes which path is asked for.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace Kavro {

class AccountAPIManager;
class HttpClient;
class RemoteWorkerSettings;
class WalletSetup;

enum class StatusJobsType { completed, queued, active };
// The case name: the type segment of the status-jobs path.
QString statusJobsTypeName(StatusJobsType type);

class APIManager {
public:
    // The body of a 2xx reply, or the transfer's error ("HTTP 404" for a status outside 2xx).
    using Completion = std::function<void(std::optional<QByteArray> body, std::optional<QString> error)>;

    static APIManager& shared();
    // `appID` gives the socket client's current identifier, read at each analytics request.
    APIManager(RemoteWorkerSettings& settings, AccountAPIManager& account, WalletSetup& wallet,
               std::function<QString()> appID, HttpClient& http);

    const QString apiVersion = QStringLiteral("v1");

    // The socket endpoint with "wss://" made "https://" and "ws://" made "http://", then
    // "/api/" and the version.
    QString baseURL() const;

    void getJobEstimate(const QString& appID, const QString& modelId, std::int64_t imageCount, std::int64_t stepCount,
                        std::int64_t previewCount, std::int64_t cnEnabled, double denoiseStrength,
                        Completion completion);
    void getClientAnalytics(bool lifetime, bool allDevices, Completion completion);
    void getStatusJobs(const QString& appID, bool isWorker, StatusJobsType type, bool allDevices,
                       Completion completion);

    // One path segment as it goes into an address: percent-encoded, so a segment can never split
    // or end the path. Plain identifiers stay as they are. "." and ".." give nothing: the URL
    // stack decodes "%2E" again and would climb, so such an address is not formed at all.
    static std::optional<QString> pathSegment(const QString& text);

private:
    // Sends the GET, or hands the completion an error when the address cannot be formed.
    void send(const std::optional<QString>& address, const QString& appID, Completion completion);
    QString walletAddress() const;

    RemoteWorkerSettings& settings_;
    AccountAPIManager& account_;
    WalletSetup& wallet_;
    std::function<QString()> appID_;
    HttpClient& http_;
};

}  // namespace Kavro

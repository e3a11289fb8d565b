/*
 * Builds GET addresses for estimates, analytics and job status and sends them with the client
 * identifier and token as headers. The request methods assemble their path from encoded segments,
 * and a segment that cannot be encoded makes the whole address missing. That missing value travels
 * through joined to send, the one place that rejects it, so the request methods need no error
 * handling of their own. Replies and address errors both reach the completion through MainPoster.
 */
#include "core/account/APIManager.h"

#include "core/account/AccountAPIManager.h"
#include "core/account/HttpClient.h"
#include "core/network/NetworkSettings.h"
#include "core/common/NumberText.h"
#include "core/network/RemoteGenWSocketManager.h"
#include "core/account/Wallet.h"
#include "platform/ConsoleLog.h"
#include "platform/MainPoster.h"

#include <QUrl>

namespace Kavro {

QString statusJobsTypeName(StatusJobsType type)
{
    // There is no default case, so compilers can warn when a new enumerator lacks a name; a value
    // outside the enumeration ends in fatalError.
    switch (type) {
    case StatusJobsType::completed: return QStringLiteral("completed");
    case StatusJobsType::queued: return QStringLiteral("queued");
    case StatusJobsType::active: return QStringLiteral("active");
    }
    fatalError("Unknown StatusJobsType", "Kavro/core/APIManager");
}

// The instance is created on first use and not deleted, so it has no destruction order at exit to
// respect. The lambda fetches the identifier when called instead of fixing it here.
APIManager& APIManager::shared()
{
    static auto* instance = new APIManager(
        RemoteWorkerSettings::shared(), AccountAPIManager::shared(), WalletSetup::shared(),
        [] { return RemoteGenWSocketManager::shared().appID(); }, HttpClient::shared());
    return *instance;
}

APIManager::APIManager(RemoteWorkerSettings& settings, AccountAPIManager& account, WalletSetup& wallet,
                       std::function<QString()> appID, HttpClient& http)
    : settings_(settings), account_(account), wallet_(wallet), appID_(std::move(appID)), http_(http)
{
}

QString APIManager::baseURL() const
{
    QString endpoint = endpointsFor(settings_.backEndEnvironment()).socket;
    endpoint.replace(QStringLiteral("wss://"), QStringLiteral("https://"));
    endpoint.replace(QStringLiteral("ws://"), QStringLiteral("http://"));
    return endpoint + "/api/" + apiVersion;
}

// "a/b c" becomes "a%2Fb%20c". Empty text gives an empty segment, not a missing one.
std::optional<QString> APIManager::pathSegment(const QString& text)
{
    if (text == QLatin1String(".") || text == QLatin1String(".."))
        return std::nullopt;
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

QString APIManager::walletAddress() const { return wallet_.walletAddress().value_or(QString()); }

namespace {

// Joins the parts; a missing segment makes the whole address missing.
std::optional<QString> joined(std::initializer_list<std::optional<QString>> parts)
{
    QString text;
    for (const auto& part : parts) {
        if (!part)
            return std::nullopt;
        text += *part;
    }
    return text;
}

}  // namespace

void APIManager::getJobEstimate(const QString& appID, const QString& modelId, std::int64_t imageCount,
                                std::int64_t stepCount, std::int64_t previewCount, std::int64_t cnEnabled,
                                double denoiseStrength, Completion completion)
{
    // A forced worker identifier takes the place of the "relaxed" network name in the path. It is
    // encoded like the model name below, while the numbers go in as formatted.
    const QString network =
        settings_.forceWorkerID().isEmpty() ? QStringLiteral("relaxed") : settings_.forceWorkerID();
    const auto tail = joined({pathSegment(network), "/", pathSegment(modelId), "/" + QString::number(imageCount) + "/"
                              + QString::number(stepCount) + "/" + QString::number(previewCount) + "/"
                              + QString::number(cnEnabled) + "/" + doubleQText(denoiseStrength)});
    if (tail)
        consoleLog(tail->toStdString());
    send(joined({baseURL() + "/job/estimate/", tail}), appID, std::move(completion));
}

void APIManager::getClientAnalytics(bool lifetime, bool allDevices, Completion completion)
{
    // Read once, so the path and the "app-id" header carry the same identifier.
    const QString appID = appID_();
    const auto address = pathSegment(walletAddress());
    const QString period = lifetime ? QStringLiteral("lifetime") : QStringLiteral("day");
    const auto url = allDevices
        ? joined({baseURL() + "/analytics/address/", address, "/" + period})
        : joined({baseURL() + "/analytics/address/", address, "/client/", pathSegment(appID), "/" + period});
    if (url)
        consoleLog(url->toStdString());
    send(url, appID, std::move(completion));
}

void APIManager::getStatusJobs(const QString& appID, bool isWorker, StatusJobsType type, bool allDevices,
                               Completion completion)
{
    const QString role = isWorker ? QStringLiteral("worker") : QStringLiteral("artist");
    const auto base = joined({baseURL() + "/status/jobs/" + statusJobsTypeName(type) + "/" + role + "/address/",
                              pathSegment(walletAddress())});
    // If the wallet segment is missing, `base` is missing too, and joined passes that on. With all
    // devices the client part is left out, so the identifier then appears only in the header.
    const auto url = allDevices ? base : joined({base, "/client/", pathSegment(appID)});
    if (url)
        consoleLog(url->toStdString());
    send(url, appID, std::move(completion));
}

void APIManager::send(const std::optional<QString>& address, const QString& appID, Completion completion)
{
    // The address is already percent-encoded, hence fromEncoded; strict mode keeps QUrl from
    // repairing a malformed one. A missing address becomes an empty QUrl, which is not valid and
    // takes the error branch.
    const QUrl url = address ? QUrl::fromEncoded(address->toUtf8(), QUrl::StrictMode) : QUrl();
    if (!url.isValid() || url.isRelative()) {
        MainPoster::post(nullptr, [completion = std::move(completion)] {
            completion(std::nullopt, QStringLiteral("The request address is not valid."));
        });
        return;
    }
    // Without a token the request still goes out, with an empty "Authorization" value. The header
    // takes the identifier unencoded, unlike the path.
    HttpRequest request{url, "GET",
                        {{"app-id", appID.toUtf8()}, {"Authorization", account_.authToken.value_or(QString()).toUtf8()}},
                        std::nullopt};
    http_.send(std::move(request), [completion = std::move(completion)](std::optional<QByteArray> body,
                                                                        std::optional<QString> error) {
        // The callbacks capture the completion and not `this`; whatever the completion itself
        // refers to must live until the reply arrives.
        MainPoster::post(nullptr, [completion, body = std::move(body), error = std::move(error)] { completion(body, error); });
    });
}

}  // namespace Kavro

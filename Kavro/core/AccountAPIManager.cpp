/*
 * Signs the user out of the account service with one authorised POST. The address is built at call
 * time from the back-end environment in the worker settings, so a changed environment applies to
 * the next request. The outcome arrives in a callback and is only logged.
 */
#include "core/AccountAPIManager.h"

#include "core/HttpClient.h"
#include "core/NetworkSettings.h"
#include "core/Wallet.h"
#include "platform/ConsoleLog.h"
#include "platform/MainPoster.h"

#include <QUrl>

namespace Kavro {

AccountAPIManager& AccountAPIManager::shared()
{
    static auto* instance =
        new AccountAPIManager(RemoteWorkerSettings::shared(), WalletBalanceFetcher::shared(), HttpClient::shared());
    return *instance;
}

AccountAPIManager::AccountAPIManager(RemoteWorkerSettings& settings, WalletBalanceFetcher& balances, HttpClient& http)
    : settings_(settings), balances_(balances), http_(http)
{
}

QString AccountAPIManager::baseURL() const
{
    return endpointsFor(settings_.backEndEnvironment()).accountApi + "/" + apiVersion;
}

void AccountAPIManager::logout()
{
    const QUrl address(baseURL() + "/account/logout", QUrl::StrictMode);
    // A relative address has no host to send to, so the request is dropped without a log line.
    if (!address.isValid() || address.isRelative())
        return;
    // Without a token there is no session to end, and reading authToken below needs one to be set.
    if (!authToken)
        return;
    consoleLog(address.toString().toStdString());
    HttpRequest request{address, "POST", {{"Authorization", authToken->toUtf8()}}, std::nullopt};
    http_.send(std::move(request), [](std::optional<QByteArray> body, std::optional<QString> error) {
        // Success needs a body and no error; an empty body still counts and logs 0 bytes.
        if (body && !error) {
            consoleLog("Logout Successful " + std::to_string(body->size()) + " bytes");
            return;
        }
        MainPoster::post(nullptr, [error] { consoleLog("Logout Error: " + error.value_or(QString()).toStdString()); });
    });
}

}  // namespace Kavro

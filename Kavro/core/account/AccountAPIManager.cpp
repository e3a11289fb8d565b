/*
 * Sends the account's logout request, applies balance messages to the wallet's balance fetcher and
 * removes the stored token. The three jobs are independent: logging out does not delete the token
 * item, and deleting the item does not clear `authToken`. Balance changes are posted to the main
 * thread, so the fetcher is not touched on the thread that delivers the message.
 */
#include "core/account/AccountAPIManager.h"

#include "core/shell/AppServices.h"
#include "core/account/HttpClient.h"
#include "core/network/NetworkSettings.h"
#include "core/common/NumberText.h"
#include "core/network/RenderNetworkMessages.h"
#include "core/account/Wallet.h"
#include "platform/ConsoleLog.h"
#include "platform/MainPoster.h"
#include "platform/SecretStore.h"

#include <QUrl>

namespace Kavro {

// The instance is not deleted, which matters because posted and pooled work holds references to
// its collaborators.
AccountAPIManager& AccountAPIManager::shared()
{
    static auto* instance =
        new AccountAPIManager(RemoteWorkerSettings::shared(), WalletBalanceFetcher::shared(), HttpClient::shared(),
                              AppServices::shared().secrets());
    return *instance;
}

AccountAPIManager::AccountAPIManager(RemoteWorkerSettings& settings, WalletBalanceFetcher& balances, HttpClient& http,
                                     SecretStore& secrets)
    : settings_(settings), balances_(balances), http_(http), secrets_(secrets)
{
}

QString AccountAPIManager::baseURL() const
{
    return endpointsFor(settings_.backEndEnvironment()).accountApi + "/" + apiVersion;
}

void AccountAPIManager::logout()
{
    const QUrl address(baseURL() + "/account/logout", QUrl::StrictMode);
    if (!address.isValid() || address.isRelative())
        return;
    // The address is checked before the token, and neither early return is logged.
    if (!authToken)
        return;
    consoleLog(address.toString().toStdString());
    HttpRequest request{address, "POST", {{"Authorization", authToken->toUtf8()}}, std::nullopt};
    http_.send(std::move(request), [](std::optional<QByteArray> body, std::optional<QString> error) {
        // Success needs a body and no error; an empty body still counts, as only its presence is
        // tested.
        if (body && !error) {
            consoleLog("Logout Successful " + std::to_string(body->size()) + " bytes");
            return;
        }
        MainPoster::post(nullptr, [error] { consoleLog("Logout Error: " + error.value_or(QString()).toStdString()); });
    });
}

void AccountAPIManager::updateAccountBalances(const BalanceUpdate& update)
{
    // The update is copied because the caller's message may be gone when the lambda runs, while
    // the fetcher is captured by reference and must outlive it.
    MainPoster::post(nullptr, [&balances = balances_, update] {
        if (update.tokensSettled) {
            balances.setAcctSettledKavroBalanceStr(doubleQText(*update.tokensSettled));
            balances.setAcctSettledKavroBalance(*update.tokensSettled);
        }
        // Both pending figures are needed; one alone leaves the pending balances as they were.
        // Credits of 5 and debits of 2 give an unsettled balance of 3.
        if (update.tokenCreditsPending && update.tokenDebitsPending) {
            const double credits = *update.tokenCreditsPending;
            const double debits = *update.tokenDebitsPending;
            balances.setAcctUnsettledKavroBalanceStr(doubleQText(credits - debits));
            balances.setAcctUnsettledKavroBalance(credits - debits);
            balances.setAcctUnsettledCreditsPending(credits);
            balances.setAcctUnsettledCreditsPendingStr(doubleQText(credits));
            balances.setAcctUnsettledDebitsPending(debits);
            balances.setAcctUnsettledDebitsPendingStr(doubleQText(debits));
        }
        // The total is the settled balance plus the pending debits, from what the fetcher holds,
        // so figures of an earlier message still count.
        const auto settled = balances.acctSettledKavroBalance();
        const auto debits = balances.acctUnsettledDebitsPending();
        // Until both figures are known the total is left untouched, not computed with zero in
        // place of the absent one.
        if (!settled || !debits)
            return;
        balances.setAcctKavroBalanceStr(doubleQText(*settled + *debits));
        balances.setAcctKavroBalance(*settled + *debits);
    });
}

void AccountAPIManager::deleteAuthToken()
{
    // The removal runs on a pool thread so the caller does not wait for the store; only the
    // resulting flag is passed to the main thread.
    globalPool().start([&secrets = secrets_] {
        const bool removed = removeSecret(secrets, authTokenAccount) == SecretStatus::success;
        MainPoster::post(nullptr, [removed] {
            consoleLog(removed ? "Token successfully removed from Keychain" : "Failed to remove token from Keychain");
        });
    });
}

}  // namespace Kavro

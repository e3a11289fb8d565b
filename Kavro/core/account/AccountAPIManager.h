#pragma once

// The client of the render network's account API: the account's credentials, the logout request
// and the balance messages the socket receives, turned into the balances of the wallet. The
// token is never logged.

#include <QString>

#include <optional>

namespace Kavro {

struct BalanceUpdate;
class HttpClient;
class RemoteWorkerSettings;
class SecretStore;
class WalletBalanceFetcher;

class AccountAPIManager {
public:
    static AccountAPIManager& shared();
    // `secrets` is the app's keychain store, which holds the token item.
    AccountAPIManager(RemoteWorkerSettings& settings, WalletBalanceFetcher& balances, HttpClient& http,
                      SecretStore& secrets);

    static inline const QString authTokenAccount = QStringLiteral("com.kavro.app.authToken");

    // Nothing in the app assigns these after creation; tests set the token.
    std::optional<QString> nonce;
    std::optional<QString> authToken;
    std::optional<QString> kavroPriceContract;
    std::optional<QString> kavroTokenContract;
    std::optional<QString> kavroConsumerFundManagerContract;
    const QString apiVersion = QStringLiteral("v1");

    // The account API's origin for the current environment, "/" and the version.
    QString baseURL() const;

    // Server-side logout: POST <baseURL>/account/logout with "Authorization" set to the token and
    // no body. Without a token, or when the address does not parse, nothing at all happens. The
    // outcome is printed and changes nothing.
    void logout();

    // Applies a balance message of the socket to the wallet's balances and their texts, later,
    // on the main thread, in the order of the calls. Callable from any thread.
    void updateAccountBalances(const BalanceUpdate& update);

    // Deletes the stored token item in the background and prints the outcome on the main thread;
    // a missing item counts as a failure.
    void deleteAuthToken();

private:
    RemoteWorkerSettings& settings_;
    WalletBalanceFetcher& balances_;
    HttpClient& http_;
    SecretStore& secrets_;
};

}  // namespace Kavro

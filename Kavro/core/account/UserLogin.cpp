/*
 * Keeps the login state that QML binds to and starts the logout. One call to logout fans out: a
 * mark posted to the main thread, the socket shut, the wallet's keychain job started and, with a
 * token held, the account API told. The end comes later from WalletSetup::resetAfterDelete, which
 * writes back through the setters here.
 */
#include "core/account/UserLogin.h"

#include "core/account/AccountAPIManager.h"
#include "core/account/ClientStats.h"
#include "core/common/OptionalVariant.h"
#include "core/network/RemoteGenWSocketManager.h"
#include "core/account/Wallet.h"
#include "platform/MainPoster.h"

namespace Kavro {

UserLogin& UserLogin::shared()
{
    // Allocated once and never deleted, so a posted lambda that captured it stays valid until the
    // process ends.
    static auto* instance = new UserLogin(Dependencies{RemoteGenWSocketManager::shared(), WalletSetup::shared(),
                                                       AccountAPIManager::shared(), ClientStats::shared()});
    return *instance;
}

UserLogin::UserLogin(Dependencies dependencies, QObject* parent) : QObject(parent), deps_(dependencies) {}

// The signal goes out even for an unchanged value, so a directly connected slot that sets the same
// flag again would recurse.
#define KAVRO_LOGIN_SETTER(Name, field, signal) \
    void UserLogin::Name(bool value) \
    { \
        field = value; \
        emit signal(); \
    }
KAVRO_LOGIN_SETTER(setIsLoggingIn, isLoggingIn_, isLoggingInChanged)
KAVRO_LOGIN_SETTER(setIsLoggingOut, isLoggingOut_, isLoggingOutChanged)
KAVRO_LOGIN_SETTER(setIsLoggedIn, isLoggedIn_, isLoggedInChanged)
KAVRO_LOGIN_SETTER(setShowLoginView, showLoginView_, showLoginViewChanged)
KAVRO_LOGIN_SETTER(setHasSeenNembaSignupForm, hasSeenNembaSignupForm_, hasSeenNembaSignupFormChanged)
KAVRO_LOGIN_SETTER(setShowArtistHistoryList, showArtistHistoryList_, showArtistHistoryListChanged)
KAVRO_LOGIN_SETTER(setShowClaimsView, showClaimsView_, showClaimsViewChanged)
#undef KAVRO_LOGIN_SETTER

void UserLogin::setUserName(std::optional<QString> value)
{
    userName_ = std::move(value);
    emit userNameChanged();
}

QVariant UserLogin::userNameValue() const { return optionalVariant(userName_); }

void UserLogin::logout()
{
    // Posted before deleteWallet starts its job, so the mark is queued ahead of the reset that
    // clears isLoggingOut_.
    MainPoster::post(this, [this] { markLoggingOut(); });

    // The flag goes first, so whatever disconnect() sets off already finds it set.
    deps_.socket.setUserDidDisconnect(true);
    deps_.socket.disconnect();

    deps_.wallet.deleteWallet(deps_.stats, *this);

    AccountAPIManager& account = deps_.account;
    if (account.authToken) {
        account.logout();
        // The request holds its own copy by now; a later connect or request must not send it.
        account.authToken.reset();
        account.deleteAuthToken();
    }
}

void UserLogin::markLoggingOut()
{
    setIsLoggingIn(false);
    setIsLoggingOut(true);
}

}  // namespace Kavro

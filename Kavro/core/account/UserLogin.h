#pragma once

// The login state of the render-network account and its one behaviour, logout: the network asks
// for it by closing the socket with code 4021. Logout marks itself, stops the socket for good,
// removes the wallet's keychain items and resets the account state, and, with a token held,
// logs out of the account API and deletes the stored token. Nothing here logs a user in.

#include "core/account/RestReplies.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>
#include <vector>

namespace Kavro {

class AccountAPIManager;
class ClientStats;
class RemoteGenWSocketManager;
class WalletSetup;

class UserLogin : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoggingIn READ isLoggingIn WRITE setIsLoggingIn NOTIFY isLoggingInChanged)
    Q_PROPERTY(bool isLoggingOut READ isLoggingOut WRITE setIsLoggingOut NOTIFY isLoggingOutChanged)
    Q_PROPERTY(bool isLoggedIn READ isLoggedIn WRITE setIsLoggedIn NOTIFY isLoggedInChanged)
    Q_PROPERTY(bool showLoginView READ showLoginView WRITE setShowLoginView NOTIFY showLoginViewChanged)
    Q_PROPERTY(bool hasSeenNembaSignupForm READ hasSeenNembaSignupForm WRITE setHasSeenNembaSignupForm
                   NOTIFY hasSeenNembaSignupFormChanged)
    Q_PROPERTY(bool showArtistHistoryList READ showArtistHistoryList WRITE setShowArtistHistoryList
                   NOTIFY showArtistHistoryListChanged)
    Q_PROPERTY(bool showClaimsView READ showClaimsView WRITE setShowClaimsView NOTIFY showClaimsViewChanged)
    Q_PROPERTY(QStringList claimedRewards READ claimedRewards NOTIFY claimedRewardsChanged)
    Q_PROPERTY(QVariant userName READ userNameValue NOTIFY userNameChanged)
public:
    struct Dependencies {
        RemoteGenWSocketManager& socket;
        WalletSetup& wallet;
        AccountAPIManager& account;
        ClientStats& stats;
    };

    static UserLogin& shared();
    explicit UserLogin(Dependencies dependencies, QObject* parent = nullptr);

    bool isLoggingIn() const { return isLoggingIn_; }
    void setIsLoggingIn(bool value);
    bool isLoggingOut() const { return isLoggingOut_; }
    void setIsLoggingOut(bool value);
    bool isLoggedIn() const { return isLoggedIn_; }
    void setIsLoggedIn(bool value);
    bool showLoginView() const { return showLoginView_; }
    void setShowLoginView(bool value);
    bool hasSeenNembaSignupForm() const { return hasSeenNembaSignupForm_; }
    void setHasSeenNembaSignupForm(bool value);
    bool showArtistHistoryList() const { return showArtistHistoryList_; }
    void setShowArtistHistoryList(bool value);
    bool showClaimsView() const { return showClaimsView_; }
    void setShowClaimsView(bool value);
    // Rewards waiting to be claimed; announced by pendingClaimsChanged.
    const std::vector<RewardsData::Reward>& pendingClaims() const { return pendingClaims_; }
    QStringList claimedRewards() const { return claimedRewards_; }
    std::optional<QString> userName() const { return userName_; }
    void setUserName(std::optional<QString> value);
    // Not published, and never logged.
    std::optional<QString> password;
    bool subscribeToNewsletter = true;

    // Runs on the main thread. Returns at once: the marks, the keychain work and the server
    // logout follow later.
    void logout();
    // The main-thread step of logout: no login in progress, a logout in progress.
    void markLoggingOut();

signals:
    void isLoggingInChanged();
    void isLoggingOutChanged();
    void isLoggedInChanged();
    void showLoginViewChanged();
    void hasSeenNembaSignupFormChanged();
    void showArtistHistoryListChanged();
    void showClaimsViewChanged();
    void pendingClaimsChanged();
    void claimedRewardsChanged();
    void userNameChanged();

private:
    QVariant userNameValue() const;

    Dependencies deps_;
    bool isLoggingIn_ = false;
    bool isLoggingOut_ = false;
    bool isLoggedIn_ = false;
    bool showLoginView_ = false;
    bool hasSeenNembaSignupForm_ = true;
    bool showArtistHistoryList_ = false;
    bool showClaimsView_ = false;
    std::vector<RewardsData::Reward> pendingClaims_;
    QStringList claimedRewards_;
    std::optional<QString> userName_;
};

}  // namespace Kavro

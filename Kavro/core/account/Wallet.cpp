/*
 * Keeps the wallet state and the account balances for QML, and takes the wallet out of the
 * keychain at logout. deleteWallet sends the keychain work to a pool thread, where the stored
 * address is read and used as the key to the other items, then returns to the main thread to clear
 * the state shared with UserLogin and ClientStats. The balance half is plain storage: callers push
 * in texts and numbers, and each setter signals the change.
 */
#include "core/account/Wallet.h"

#include "core/shell/AppServices.h"
#include "core/account/AccountAPIManager.h"
#include "core/account/ClientStats.h"
#include "core/account/UserLogin.h"
#include "core/common/OptionalVariant.h"
#include "core/network/RemoteGenWSocketManager.h"
#include "platform/ConsoleLog.h"
#include "platform/MainPoster.h"
#include "platform/SecretStore.h"

#include <QPointer>
#include <QStringDecoder>

#include <algorithm>
#include <iterator>

namespace Kavro {

WalletSetup& WalletSetup::shared()
{
    static auto* instance = new WalletSetup(AppServices::shared());
    return *instance;
}

WalletSetup::WalletSetup(AppServices& services, QObject* parent) : QObject(parent), services_(services) {}

// Changes only the value in memory; the keychain item is left alone. The signal is emitted on the
// calling thread and without comparing old and new.
void WalletSetup::setWalletAddress(std::optional<QString> value)
{
    walletAddress_ = std::move(value);
    emit walletAddressChanged();
}

void WalletSetup::setAcctCreationError(std::optional<QString> value)
{
    acctCreationError_ = std::move(value);
    emit acctCreationErrorChanged();
}

void WalletSetup::setIsLoadingWallet(bool value)
{
    isLoadingWallet_ = value;
    emit isLoadingWalletChanged();
}

void WalletSetup::setLoadingWalletFromKeychainFailed(bool value)
{
    loadingWalletFromKeychainFailed_ = value;
    emit loadingWalletFromKeychainFailedChanged();
}

QVariant WalletSetup::walletAddressValue() const { return optionalVariant(walletAddress_); }
QVariant WalletSetup::acctCreationErrorValue() const { return optionalVariant(acctCreationError_); }

std::optional<QString> WalletSetup::readWalletAddress()
{
    // Starts as notFound because a missing item comes back as an empty optional, not as an
    // exception; only a thrown error replaces it.
    int status = SecretStatus::notFound;
    try {
        if (const auto bytes = services_.secrets().readData(walletAddressAccount)) {
            // Stateless makes a sequence cut off at the end count as an error at once, instead of
            // being held back for a next call. Bytes ending in a lone 0xE2, for example, are
            // refused.
            QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            // The decoder call gives a lazy proxy, and converting it to QString does the decoding.
            // With auto here, hasError() would be asked before any byte was read.
            QString address = utf8(*bytes);
            if (utf8.hasError())
                return std::nullopt;
            return address;
        }
    } catch (const SecretStoreError& error) {
        status = SecretStatus::of(error.kind());
    }
    // Reached for a missing item and for a store error alike; decoded and undecodable bytes have
    // both returned above.
    consoleLog("Error retrieving wallet address from Keychain: " + std::to_string(status));
    return std::nullopt;
}

void WalletSetup::deleteWallet(ClientStats& stats, UserLogin& login)
{
    // QPointer turns null when its object is destroyed, so the job can outlast the statistics or
    // the login object. The wallet itself is captured as a bare pointer and must outlive the job,
    // as the shared instance does.
    globalPool().start([this, stats = QPointer<ClientStats>(&stats), login = QPointer<UserLogin>(&login)] {
        deleteKeychainItems();
        // Without a stored address the reset still runs, so the logout always ends.
        MainPoster::post(this, [this, stats, login] {
            // Tested on the main thread, just before use. With either object gone the whole reset
            // is skipped, the wallet's own fields included.
            if (stats && login)
                resetAfterDelete(*stats, *login);
        });
    });
}

void WalletSetup::deleteKeychainItems()
{
    // Read before anything is deleted, since the address is the account under which the user name
    // and the private key are stored.
    const auto address = readWalletAddress();
    if (!address)
        return;
    // Success prints its text alone; any other status is appended as a number to the failure text.
    // Nothing is thrown or returned from here, so one failed deletion doesn't hold up the next.
    const auto report = [](int status, const char* failure, const char* success) {
        consoleLog(status == SecretStatus::success ? std::string(success) : failure + std::to_string(status));
    };
    // Only the items the wallet owns, each by its service and account, never by account alone.
    report(removeSecret(services_.userNameSecrets(), *address), "Error deleting username from Keychain: ",
           "Username deleted successfully from Keychain");
    // The private key sits among the app's own items, by the address. The address is read from
    // another item, so it could be anything: one that names another of the app's items (the
    // client identifiers, the token, the address item) deletes none of them.
    const QString ownAccounts[] = {walletAddressAccount, AccountAPIManager::authTokenAccount,
                                   RemoteGenWSocketManager::appIDAccount, RemoteGenWSocketManager::workerAppIDAccount};
    // If the stored address were "com.kavro.wa", it would equal walletAddressAccount: the
    // private-key step is skipped with a line in the log, and the address item is still deleted
    // below.
    if (std::find(std::begin(ownAccounts), std::end(ownAccounts), *address) != std::end(ownAccounts))
        consoleLog("Private key not deleted from Keychain: the wallet address is the account of another of the app's items");
    else
        report(removeSecret(services_.secrets(), *address), "Error deleting private key from Keychain: ",
               "Private key deleted successfully from Keychain");
    // Goes last because this item is the only way to find the other two. If the process stops
    // before this point, the next run can still read the address and try them again.
    report(removeSecret(services_.secrets(), walletAddressAccount), "Error deleting wallet address from Keychain: ",
           "Wallet address deleted successfully from Keychain");
}

// The order matters to directly connected slots, which run inside each setter. isLoggingOut_ is
// cleared last, so a slot waiting for the logout to end finds no address, user name or password
// and isLoggedIn_ already false. The password is a plain member, so clearing it signals nothing.
void WalletSetup::resetAfterDelete(ClientStats& stats, UserLogin& login)
{
    setWalletAddress(std::nullopt);
    setIsLoadingWallet(false);
    stats.reset();
    login.setUserName(std::nullopt);
    login.password.reset();
    login.setIsLoggedIn(false);
    login.setIsLoggingOut(false);
}

WalletBalanceFetcher& WalletBalanceFetcher::shared()
{
    static auto* instance = new WalletBalanceFetcher;
    return *instance;
}

WalletBalanceFetcher::WalletBalanceFetcher(QObject* parent) : QObject(parent) {}

// Text and number are set separately and neither is derived from the other. A caller that updates
// a balance must set both, and between the two calls a listener sees one new and one old.
void WalletBalanceFetcher::setAcctSettledKavroBalanceStr(const QString& value)
{
    acctSettledKavroBalanceStr_ = value;
    emit acctSettledKavroBalanceStrChanged();
}

// An empty optional means the number is unknown, which QML sees as null and can tell apart from a
// balance of 0.
void WalletBalanceFetcher::setAcctSettledKavroBalance(std::optional<double> value)
{
    acctSettledKavroBalance_ = value;
    emit acctSettledKavroBalanceChanged();
}

void WalletBalanceFetcher::setAcctUnsettledKavroBalanceStr(const QString& value)
{
    acctUnsettledKavroBalanceStr_ = value;
    emit acctUnsettledKavroBalanceStrChanged();
}

void WalletBalanceFetcher::setAcctUnsettledKavroBalance(std::optional<double> value)
{
    acctUnsettledKavroBalance_ = value;
    emit acctUnsettledKavroBalanceChanged();
}

void WalletBalanceFetcher::setAcctUnsettledCreditsPendingStr(const QString& value)
{
    acctUnsettledCreditsPendingStr_ = value;
    emit acctUnsettledCreditsPendingStrChanged();
}

void WalletBalanceFetcher::setAcctUnsettledCreditsPending(std::optional<double> value)
{
    acctUnsettledCreditsPending_ = value;
    emit acctUnsettledCreditsPendingChanged();
}

void WalletBalanceFetcher::setAcctUnsettledDebitsPendingStr(const QString& value)
{
    acctUnsettledDebitsPendingStr_ = value;
    emit acctUnsettledDebitsPendingStrChanged();
}

void WalletBalanceFetcher::setAcctUnsettledDebitsPending(std::optional<double> value)
{
    acctUnsettledDebitsPending_ = value;
    emit acctUnsettledDebitsPendingChanged();
}

void WalletBalanceFetcher::setAcctKavroBalanceStr(const QString& value)
{
    acctKavroBalanceStr_ = value;
    emit acctKavroBalanceStrChanged();
}

void WalletBalanceFetcher::setAcctKavroBalance(std::optional<double> value)
{
    acctKavroBalance_ = value;
    emit acctKavroBalanceChanged();
}

// No setter exists for this value, the next one or the error message, so all three stay absent and
// read as null in QML.
QVariant WalletBalanceFetcher::ethBalanceValue() const { return optionalVariant(ethBalance_); }
QVariant WalletBalanceFetcher::kavroBalanceValue() const { return optionalVariant(kavroBalance_); }
QVariant WalletBalanceFetcher::acctSettledKavroBalanceValue() const { return optionalVariant(acctSettledKavroBalance_); }
QVariant WalletBalanceFetcher::acctUnsettledKavroBalanceValue() const { return optionalVariant(acctUnsettledKavroBalance_); }
QVariant WalletBalanceFetcher::acctUnsettledCreditsPendingValue() const
{
    return optionalVariant(acctUnsettledCreditsPending_);
}
QVariant WalletBalanceFetcher::acctUnsettledDebitsPendingValue() const
{
    return optionalVariant(acctUnsettledDebitsPending_);
}
QVariant WalletBalanceFetcher::acctKavroBalanceValue() const { return optionalVariant(acctKavroBalance_); }
QVariant WalletBalanceFetcher::errorMessageValue() const { return optionalVariant(errorMessage_); }

}  // namespace Kavro

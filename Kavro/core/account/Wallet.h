#pragma once

// The account's wallet side: the wallet state with the address that REST paths carry, the
// wallet's keychain items, and the account's balances with their display texts. Published state
// lives on the main thread; an optional value is published to QML as a QVariant that is null
// when absent.

#include <QObject>
#include <QString>
#include <QVariant>

#include <optional>

namespace Kavro {

class AppServices;
class ClientStats;
class UserLogin;

// Keychain accounts of the wallet. The user-name item is keyed by the wallet address under the
// service "com.kavro.username" (AppServices::userNameSecrets); the private key by the address
// among the app's own items (AppServices::secrets), like this address item.
inline const QString walletAddressAccount = QStringLiteral("com.kavro.wa");

class WalletSetup : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariant walletAddress READ walletAddressValue NOTIFY walletAddressChanged)
    Q_PROPERTY(QVariant acctCreationError READ acctCreationErrorValue NOTIFY acctCreationErrorChanged)
    Q_PROPERTY(bool isLoadingWallet READ isLoadingWallet NOTIFY isLoadingWalletChanged)
    Q_PROPERTY(bool loadingWalletFromKeychainFailed READ loadingWalletFromKeychainFailed
                   NOTIFY loadingWalletFromKeychainFailedChanged)
public:
    static WalletSetup& shared();
    explicit WalletSetup(AppServices& services, QObject* parent = nullptr);

    std::optional<QString> walletAddress() const { return walletAddress_; }
    void setWalletAddress(std::optional<QString> value);
    std::optional<QString> acctCreationError() const { return acctCreationError_; }
    void setAcctCreationError(std::optional<QString> value);
    bool isLoadingWallet() const { return isLoadingWallet_; }
    void setIsLoadingWallet(bool value);
    bool loadingWalletFromKeychainFailed() const { return loadingWalletFromKeychainFailed_; }
    void setLoadingWalletFromKeychainFailed(bool value);

    // The stored wallet address, read on the calling thread. A missing item or a keychain failure
    // prints "Error retrieving wallet address from Keychain: <status>" and gives nothing; bytes
    // that are not UTF-8 give nothing without a line.
    std::optional<QString> readWalletAddress();

    // The wallet's part of a logout: deleteKeychainItems on the shared pool, then resetAfterDelete
    // on the main thread, which empties `stats` and ends the logout of `login`. Returns at once.
    void deleteWallet(ClientStats& stats, UserLogin& login);
    // Deletes the user-name, private-key and wallet-address items of the stored address, each
    // whatever became of the one before, printing each outcome. Without a readable address
    // nothing is deleted; an address that is the account of another of the app's items deletes no
    // private key. Runs off the main thread.
    void deleteKeychainItems();
    // Main thread: no wallet, no account state, no statistics, the logout over.
    void resetAfterDelete(ClientStats& stats, UserLogin& login);

    AppServices& services() const { return services_; }

signals:
    void walletAddressChanged();
    void acctCreationErrorChanged();
    void isLoadingWalletChanged();
    void loadingWalletFromKeychainFailedChanged();

private:
    QVariant walletAddressValue() const;
    QVariant acctCreationErrorValue() const;

    AppServices& services_;
    std::optional<QString> walletAddress_;
    std::optional<QString> acctCreationError_;
    bool isLoadingWallet_ = false;
    bool loadingWalletFromKeychainFailed_ = false;
};

// The account's balances on the network (settled, unsettled, pending credits and debits, total)
// and the wallet's own balances, which nothing fills here. Each pair is a display text and a
// number; every assignment announces a change, an equal value too.
class WalletBalanceFetcher : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString ethBalanceStr READ ethBalanceStr NOTIFY ethBalanceStrChanged)
    Q_PROPERTY(QVariant ethBalance READ ethBalanceValue NOTIFY ethBalanceChanged)
    Q_PROPERTY(QString kavroBalanceStr READ kavroBalanceStr NOTIFY kavroBalanceStrChanged)
    Q_PROPERTY(QVariant kavroBalance READ kavroBalanceValue NOTIFY kavroBalanceChanged)
    Q_PROPERTY(QString acctSettledKavroBalanceStr READ acctSettledKavroBalanceStr
                   NOTIFY acctSettledKavroBalanceStrChanged)
    Q_PROPERTY(QVariant acctSettledKavroBalance READ acctSettledKavroBalanceValue NOTIFY acctSettledKavroBalanceChanged)
    Q_PROPERTY(QString acctUnsettledKavroBalanceStr READ acctUnsettledKavroBalanceStr
                   NOTIFY acctUnsettledKavroBalanceStrChanged)
    Q_PROPERTY(QVariant acctUnsettledKavroBalance READ acctUnsettledKavroBalanceValue
                   NOTIFY acctUnsettledKavroBalanceChanged)
    Q_PROPERTY(QString acctUnsettledCreditsPendingStr READ acctUnsettledCreditsPendingStr
                   NOTIFY acctUnsettledCreditsPendingStrChanged)
    Q_PROPERTY(QVariant acctUnsettledCreditsPending READ acctUnsettledCreditsPendingValue
                   NOTIFY acctUnsettledCreditsPendingChanged)
    Q_PROPERTY(QString acctUnsettledDebitsPendingStr READ acctUnsettledDebitsPendingStr
                   NOTIFY acctUnsettledDebitsPendingStrChanged)
    Q_PROPERTY(QVariant acctUnsettledDebitsPending READ acctUnsettledDebitsPendingValue
                   NOTIFY acctUnsettledDebitsPendingChanged)
    Q_PROPERTY(QString acctKavroBalanceStr READ acctKavroBalanceStr NOTIFY acctKavroBalanceStrChanged)
    Q_PROPERTY(QVariant acctKavroBalance READ acctKavroBalanceValue NOTIFY acctKavroBalanceChanged)
    Q_PROPERTY(QVariant errorMessage READ errorMessageValue NOTIFY errorMessageChanged)
public:
    static WalletBalanceFetcher& shared();
    explicit WalletBalanceFetcher(QObject* parent = nullptr);

    QString ethBalanceStr() const { return ethBalanceStr_; }
    std::optional<double> ethBalance() const { return ethBalance_; }
    QString kavroBalanceStr() const { return kavroBalanceStr_; }
    std::optional<double> kavroBalance() const { return kavroBalance_; }
    QString acctSettledKavroBalanceStr() const { return acctSettledKavroBalanceStr_; }
    std::optional<double> acctSettledKavroBalance() const { return acctSettledKavroBalance_; }
    QString acctUnsettledKavroBalanceStr() const { return acctUnsettledKavroBalanceStr_; }
    std::optional<double> acctUnsettledKavroBalance() const { return acctUnsettledKavroBalance_; }
    QString acctUnsettledCreditsPendingStr() const { return acctUnsettledCreditsPendingStr_; }
    std::optional<double> acctUnsettledCreditsPending() const { return acctUnsettledCreditsPending_; }
    QString acctUnsettledDebitsPendingStr() const { return acctUnsettledDebitsPendingStr_; }
    std::optional<double> acctUnsettledDebitsPending() const { return acctUnsettledDebitsPending_; }
    QString acctKavroBalanceStr() const { return acctKavroBalanceStr_; }
    std::optional<double> acctKavroBalance() const { return acctKavroBalance_; }
    std::optional<QString> errorMessage() const { return errorMessage_; }

    void setAcctSettledKavroBalanceStr(const QString& value);
    void setAcctSettledKavroBalance(std::optional<double> value);
    void setAcctUnsettledKavroBalanceStr(const QString& value);
    void setAcctUnsettledKavroBalance(std::optional<double> value);
    void setAcctUnsettledCreditsPendingStr(const QString& value);
    void setAcctUnsettledCreditsPending(std::optional<double> value);
    void setAcctUnsettledDebitsPendingStr(const QString& value);
    void setAcctUnsettledDebitsPending(std::optional<double> value);
    void setAcctKavroBalanceStr(const QString& value);
    void setAcctKavroBalance(std::optional<double> value);

signals:
    void ethBalanceStrChanged();
    void ethBalanceChanged();
    void kavroBalanceStrChanged();
    void kavroBalanceChanged();
    void acctSettledKavroBalanceStrChanged();
    void acctSettledKavroBalanceChanged();
    void acctUnsettledKavroBalanceStrChanged();
    void acctUnsettledKavroBalanceChanged();
    void acctUnsettledCreditsPendingStrChanged();
    void acctUnsettledCreditsPendingChanged();
    void acctUnsettledDebitsPendingStrChanged();
    void acctUnsettledDebitsPendingChanged();
    void acctKavroBalanceStrChanged();
    void acctKavroBalanceChanged();
    void errorMessageChanged();

private:
    QVariant ethBalanceValue() const;
    QVariant kavroBalanceValue() const;
    QVariant acctSettledKavroBalanceValue() const;
    QVariant acctUnsettledKavroBalanceValue() const;
    QVariant acctUnsettledCreditsPendingValue() const;
    QVariant acctUnsettledDebitsPendingValue() const;
    QVariant acctKavroBalanceValue() const;
    QVariant errorMessageValue() const;

    QString ethBalanceStr_;
    std::optional<double> ethBalance_;
    QString kavroBalanceStr_;
    std::optional<double> kavroBalance_;
    QString acctSettledKavroBalanceStr_;
    std::optional<double> acctSettledKavroBalance_;
    QString acctUnsettledKavroBalanceStr_;
    std::optional<double> acctUnsettledKavroBalance_;
    QString acctUnsettledCreditsPendingStr_;
    std::optional<double> acctUnsettledCreditsPending_;
    QString acctUnsettledDebitsPendingStr_;
    std::optional<double> acctUnsettledDebitsPending_;
    QString acctKavroBalanceStr_;
    std::optional<double> acctKavroBalance_;
    std::optional<QString> errorMessage_;
};

// A signer of typed wallet data. Declared by the account side; nothing creates or uses one here.
class EIP712Signer {
public:
    explicit EIP712Signer(WalletSetup& walletSetup) : walletSetup(walletSetup) {}
    WalletSetup& walletSetup;
};

}  // namespace Kavro

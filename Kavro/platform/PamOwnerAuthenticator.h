#pragma once

// The owner authenticator of a Linux desktop: the password of the user who runs the app, checked
// by PAM. A request shows our own modal dialog (this object is its model); the password it
// returns is checked on a worker, with null passwords disallowed, then the account is checked.
// A wrong password keeps the request open: the dialog says so and asks again, until a right one,
// a cancel or an invalidation answers it (PAM's own delay and lockout apply to each try). The
// password buffer is zeroed after the check and never logged.

#include "platform/OwnerAuthenticator.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <string>

namespace Kavro {

// What PAM says about one user's password for one service.
enum class PamAnswer {
    success,
    failure,      // wrong or empty password, or an account that may not log in now
    unavailable,  // PAM could not ask: no service, a start error, an unknown user
};

// pam_start for `service` and `user`, pam_authenticate (PAM_DISALLOW_NULL_AUTHTOK) answering
// every prompt with `password`, then pam_acct_mgmt. Blocking; call it off the main thread. The
// service's own file applies, or the system's default policy when there is none.
PamAnswer pamCheckPassword(const std::string& service, const std::string& user, const std::string& password);

// The name of the user who runs the app; empty when the system does not know it.
QString currentUserName();

class PamOwnerAuthenticator : public QObject, public OwnerAuthenticator {
    Q_OBJECT
    Q_PROPERTY(bool prompting READ prompting NOTIFY promptChanged)
    Q_PROPERTY(bool checking READ checking NOTIFY promptChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY promptChanged)
    Q_PROPERTY(QString userName READ userName CONSTANT)
    // Why the last password was not taken; empty before the first try of a request.
    Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY promptChanged)

public:
    struct Parts {
        QString serviceName = QStringLiteral("kavro");  // a setting, so tests can point it elsewhere
        QString userName = {};                          // empty: the user who runs the app
    };

    explicit PamOwnerAuthenticator(QObject* parent = nullptr);
    explicit PamOwnerAuthenticator(Parts parts, QObject* parent = nullptr);
    ~PamOwnerAuthenticator() override;

    bool canEvaluate() override;
    void evaluate(const QString& reason, Reply reply) override;
    void invalidate() override;

    bool prompting() const { return prompting_; }
    bool checking() const { return checking_; }
    const QString& reason() const { return reason_; }
    const QString& userName() const { return parts_.userName; }
    const QString& failureMessage() const { return failureMessage_; }
    const QString& serviceName() const { return parts_.serviceName; }

    // The dialog's buttons. The password's characters are wiped from our copy after use.
    Q_INVOKABLE void submit(QString password);
    Q_INVOKABLE void cancel();

signals:
    void promptChanged();

private:
    void finish(bool success, const QString& error);
    void askAgain();

    Parts parts_;
    bool prompting_ = false;
    bool checking_ = false;
    QString reason_;
    QString failureMessage_;
    Reply pending_;
    std::uint64_t requestSerial_ = 0;
};

}  // namespace Kavro

#pragma once

// The owner authenticator's test double: it records each request and the test answers by hand.
// It is also a dialog model like the PAM one (prompting, reason, userName), so screens can show
// the password dialog without PAM.

#include "platform/OwnerAuthenticator.h"

#include <QObject>
#include <QString>

#include <utility>
#include <vector>

namespace testsupport {

class ScriptedOwnerAuthenticator final : public QObject, public Kavro::OwnerAuthenticator {
    Q_OBJECT
    Q_PROPERTY(bool prompting READ prompting NOTIFY promptChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY promptChanged)
    Q_PROPERTY(QString userName MEMBER userName CONSTANT)
    Q_PROPERTY(bool checking MEMBER checking NOTIFY promptChanged)
    Q_PROPERTY(QString failureMessage MEMBER failureMessage NOTIFY promptChanged)

public:
    bool canEvaluate() override { return can; }
    void evaluate(const QString& reason, Reply reply) override
    {
        reasons.push_back(reason);
        pending = std::move(reply);
        emit promptChanged();
    }
    void invalidate() override
    {
        ++invalidations;
        if (pending)
            answer(false);
    }
    // Answers the pending request (on the calling thread).
    void answer(bool success)
    {
        auto reply = std::exchange(pending, nullptr);
        emit promptChanged();
        reply(success, success ? QString() : QStringLiteral("denied"));
    }

    bool prompting() const { return bool(pending); }
    QString reason() const { return reasons.empty() || !pending ? QString() : reasons.back(); }
    Q_INVOKABLE void submit(const QString&) { answer(false); }
    Q_INVOKABLE void cancel() { answer(false); }

    bool can = true;
    std::vector<QString> reasons;
    Reply pending;
    int invalidations = 0;
    QString userName = QStringLiteral("alice");
    bool checking = false;
    QString failureMessage;  // set by a test, with promptChanged, for a rejected password

signals:
    void promptChanged();
};

}  // namespace testsupport

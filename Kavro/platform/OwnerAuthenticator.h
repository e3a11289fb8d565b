#pragma once

// Asking the device's owner to prove who they are before a protected change (turning the safe
// content filter off). The answer is never bypassable: only a successful authentication says
// yes; whenever the backend cannot ask, the answer is no.
//
// The Linux backend is PAM, for the user who runs the app, with our own modal password dialog:
// PamOwnerAuthenticator is also the dialog's model (prompting, reason, submit, cancel).

#include <QObject>
#include <QString>

#include <functional>

namespace Kavro {

class OwnerAuthenticator {
public:
    // success, and a short description of why not (never the password). May arrive on any thread.
    using Reply = std::function<void(bool success, const QString& error)>;

    virtual ~OwnerAuthenticator() = default;

    // Whether the backend can ask at all (a backend and a known user).
    virtual bool canEvaluate() = 0;
    // Asks once; exactly one reply per call. A call while another is pending is denied at once.
    virtual void evaluate(const QString& reason, Reply reply) = 0;
    // Ends a pending request, whose reply becomes a denial; nothing when none is pending.
    virtual void invalidate() = 0;
};

}  // namespace Kavro

/*
 * Asks for the user's password and has PAM check it, one request at a time. evaluate stores the
 * reply and raises the prompt, submit hands the password to a pool thread, and the answer is
 * posted back to the main thread. There a wrong password reopens the prompt, while any other
 * answer goes through finish, which sends the reply. The prompt state, the pending reply and the
 * request serial are touched on the main thread only; the worker gets copies and a guard that it
 * merely passes on.
 */
#include "platform/PamOwnerAuthenticator.h"

#include "platform/ConsoleLog.h"
#include "platform/MainPoster.h"

#include <security/pam_appl.h>

#include <QPointer>

#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace Kavro {
namespace {

// Answers every prompt with the password; information and error messages get no answer.
int answerWithPassword(int count, const struct pam_message** messages, struct pam_response** responses, void* data)
{
    // A null `data` means there is no password to give, as with the handle canEvaluate opens.
    if (count <= 0 || !messages || !responses || !data)
        return PAM_CONV_ERR;
    const auto& password = *static_cast<const std::string*>(data);
    // PAM takes ownership of the array and its strings and releases them with free, hence calloc
    // and strndup. Zeroed entries double as "no answer" for messages that are not prompts.
    auto* answers = static_cast<pam_response*>(std::calloc(size_t(count), sizeof(pam_response)));
    if (!answers)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const int style = messages[i]->msg_style;
        if (style != PAM_PROMPT_ECHO_OFF && style != PAM_PROMPT_ECHO_ON)
            continue;
        answers[i].resp = strndup(password.c_str(), password.size());
        if (!answers[i].resp) {
            // PAM gets nothing on failure, so the copies made so far are wiped and freed here.
            for (int j = 0; j < i; ++j) {
                if (answers[j].resp) {
                    explicit_bzero(answers[j].resp, strlen(answers[j].resp));
                    std::free(answers[j].resp);
                }
            }
            std::free(answers);
            return PAM_BUF_ERR;
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

PamAnswer answerFor(int status)
{
    switch (status) {
    case PAM_SUCCESS:
        return PamAnswer::success;
    case PAM_USER_UNKNOWN:
    case PAM_AUTHINFO_UNAVAIL:
    case PAM_ABORT:
    case PAM_BUF_ERR:
    case PAM_CONV_ERR:
    case PAM_SYSTEM_ERR:
    case PAM_SERVICE_ERR:
        return PamAnswer::unavailable;
    // Everything else, an expired account included, counts as a refusal, and the dialog asks
    // again. The codes above end the request instead, since another password would not help.
    default:
        return PamAnswer::failure;
    }
}

QString describe(PamAnswer answer)
{
    switch (answer) {
    case PamAnswer::success:
        return {};
    case PamAnswer::failure:
        return QStringLiteral("Authentication failed");
    case PamAnswer::unavailable:
        break;
    }
    return QStringLiteral("Authentication unavailable");
}

}  // namespace

PamAnswer pamCheckPassword(const std::string& service, const std::string& user, const std::string& password)
{
    if (service.empty() || user.empty())
        return PamAnswer::unavailable;
    const pam_conv conversation{answerWithPassword, const_cast<std::string*>(&password)};
    pam_handle_t* handle = nullptr;
    int status = pam_start(service.c_str(), user.c_str(), &conversation, &handle);
    if (status != PAM_SUCCESS) {
        if (handle)
            pam_end(handle, status);
        return PamAnswer::unavailable;
    }
    // The account check runs only after the password is accepted, and its status then replaces the
    // first one, so success needs both.
    status = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (status == PAM_SUCCESS)
        status = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    pam_end(handle, status);
    return answerFor(status);
}

QString currentUserName()
{
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no size; the fallback keeps that from becoming a huge
    // allocation.
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A missing user is reported as 0 with `found` left null, so both are tested. The name points
    // into `buffer` and must be converted before that goes.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
        return {};
    return QString::fromLocal8Bit(found->pw_name);
}

PamOwnerAuthenticator::PamOwnerAuthenticator(QObject* parent) : PamOwnerAuthenticator(Parts(), parent) {}

PamOwnerAuthenticator::PamOwnerAuthenticator(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts))
{
    if (parts_.userName.isEmpty())
        parts_.userName = currentUserName();
}

PamOwnerAuthenticator::~PamOwnerAuthenticator()
{
    // Replies directly rather than through finish, so no change signal leaves a half-destroyed
    // object. A check still running finds its guard null and drops its answer.
    if (pending_)
        std::exchange(pending_, nullptr)(false, QStringLiteral("Authentication cancelled"));
}

bool PamOwnerAuthenticator::canEvaluate()
{
    if (parts_.userName.isEmpty() || parts_.serviceName.isEmpty())
        return false;
    // Only opens and closes a PAM handle: no prompt is made, so the conversation needs no
    // password.
    const pam_conv conversation{answerWithPassword, nullptr};
    pam_handle_t* handle = nullptr;
    const int status = pam_start(parts_.serviceName.toLocal8Bit().constData(), parts_.userName.toLocal8Bit().constData(),
                                 &conversation, &handle);
    if (handle)
        pam_end(handle, status);
    return status == PAM_SUCCESS;
}

void PamOwnerAuthenticator::evaluate(const QString& reason, Reply reply)
{
    // The newcomer is refused and the open request, with its reply and reason, stays untouched.
    if (pending_) {
        reply(false, QStringLiteral("Another authentication is in progress"));
        return;
    }
    if (!canEvaluate()) {
        reply(false, describe(PamAnswer::unavailable));
        return;
    }
    pending_ = std::move(reply);
    reason_ = reason;
    prompting_ = true;
    emit promptChanged();
}

void PamOwnerAuthenticator::invalidate()
{
    if (pending_)
        finish(false, QStringLiteral("Authentication cancelled"));
}

void PamOwnerAuthenticator::cancel()
{
    // Also while a password is checked: the late answer is dropped.
    if (prompting_ || checking_)
        finish(false, QStringLiteral("Authentication cancelled"));
}

void PamOwnerAuthenticator::submit(QString password)
{
    // Without an open prompt, such as on a second submit during a check, the password is wiped and
    // no check starts.
    if (!prompting_) {
        std::fill(password.begin(), password.end(), QChar(0));
        return;
    }
    // One heap buffer of our own, so no short-string copy of the secret is left behind.
    auto secret = std::make_shared<std::string>();
    {
        QByteArray utf8 = password.toUtf8();
        secret->reserve(size_t(utf8.size()) + 64);
        secret->assign(utf8.constData(), size_t(utf8.size()));
        explicit_bzero(utf8.data(), size_t(utf8.size()));
        std::fill(password.begin(), password.end(), QChar(0));
    }
    prompting_ = false;
    checking_ = true;
    emit promptChanged();

    const std::string service = parts_.serviceName.toStdString();
    const std::string user = parts_.userName.toLocal8Bit().toStdString();
    // The answer belongs to this request only: invalidate() or a later request moves the serial on.
    // The guard is made here, on the main thread, and only read there.
    const std::uint64_t request = requestSerial_;
    // pamCheckPassword blocks, so it runs on the pool, with everything it needs captured by value.
    globalPool().start([guard = QPointer<PamOwnerAuthenticator>(this), service, user, secret, request] {
        const PamAnswer answer = pamCheckPassword(service, user, *secret);
        explicit_bzero(secret->data(), secret->capacity());
        secret->clear();
        MainPoster::post(nullptr, [guard, answer, request] {
            // If a check starts at serial 0 and the user cancels, finish moves the serial to 1;
            // the late answer still carries 0 and is ignored, even if a new request is already
            // being checked.
            if (!guard || guard->requestSerial_ != request || !guard->checking_)
                return;
            if (answer == PamAnswer::failure)
                guard->askAgain();
            else
                guard->finish(answer == PamAnswer::success, describe(answer));
        });
    });
}

void PamOwnerAuthenticator::askAgain()
{
    // The pending reply and the serial stay as they are, because this is still the same request.
    checking_ = false;
    prompting_ = true;
    failureMessage_ = QStringLiteral("Wrong password. Try again.");
    emit promptChanged();
}

void PamOwnerAuthenticator::finish(bool success, const QString& error)
{
    // All state is reset and the reply moved out before anything outside is called, so a slot or
    // the reply itself can start a new request without being refused or having its state
    // overwritten.
    ++requestSerial_;
    prompting_ = false;
    checking_ = false;
    reason_.clear();
    failureMessage_.clear();
    Reply reply = std::exchange(pending_, nullptr);
    emit promptChanged();
    if (reply)
        reply(success, error);
}

}  // namespace Kavro

#include "platform/SecretStore.h"

#include <QDBusConnection>
#include <QThread>
#include <qt6keychain/keychain.h>

#include <future>

namespace Kavro {
namespace {

struct JobResult {
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
    QString text;
    QByteArray data;
};

SecretStoreError errorFor(const char* operation, const JobResult& result)
{
    using Kind = SecretStoreError::Kind;
    Kind kind = Kind::failed;
    switch (result.error) {
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        kind = Kind::unavailable;
        break;
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        kind = Kind::accessDenied;
        break;
    default:
        // QtKeychain reports a missing session bus as a generic failure; it means no keyring.
        if (!QDBusConnection::sessionBus().isConnected())
            kind = Kind::unavailable;
        break;
    }
    return SecretStoreError(kind, operation, result.errorString.toStdString());
}

}  // namespace

SecretStoreError::SecretStoreError(Kind kind, const std::string& operation, const std::string& detail)
    : std::runtime_error("The keychain could not " + operation + (detail.empty() ? "" : ": " + detail)), kind_(kind)
{
}

namespace {

// QtKeychain queues every job of the process on one executor that lives on the thread of the
// first job, so all jobs must come from one thread: one keychain thread for the whole process.
// It runs until the process ends.
QObject* keychainThreadContext()
{
    static QObject* context = [] {
        auto* thread = new QThread;
        thread->setObjectName(QStringLiteral("keychain"));
        auto* object = new QObject;
        object->moveToThread(thread);
        thread->start();
        return object;
    }();
    return context;
}

}  // namespace

int SecretStatus::of(SecretStoreError::Kind kind)
{
    switch (kind) {
    case SecretStoreError::Kind::unavailable: return 2;
    case SecretStoreError::Kind::accessDenied: return 3;
    case SecretStoreError::Kind::failed: return 4;
    }
    return 4;
}

int removeSecret(SecretStore& store, const QString& account)
{
    try {
        if (!store.readData(account))
            return SecretStatus::notFound;
        store.remove(account);
        return SecretStatus::success;
    } catch (const SecretStoreError& error) {
        return SecretStatus::of(error.kind());
    }
}

KeychainSecretStore::KeychainSecretStore(QString service) : service_(std::move(service)) {}

KeychainSecretStore::~KeychainSecretStore() = default;

namespace {

// Runs one job on the keychain thread and waits for its answer. The job is made there so that
// QtKeychain's queue and the keyring's callbacks all live on that thread's event loop.
template <class MakeJob>
JobResult runJob(QObject* threadContext, MakeJob makeJob)
{
    std::promise<JobResult> promise;
    auto answer = promise.get_future();
    QMetaObject::invokeMethod(threadContext, [&promise, makeJob] {
        QKeychain::Job* job = makeJob();
        job->setAutoDelete(true);
        job->setInsecureFallback(false);
        QObject::connect(job, &QKeychain::Job::finished, [&promise](QKeychain::Job* finished) {
            JobResult result{finished->error(), finished->errorString(), {}};
            if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(finished); read && !result.error) {
                result.text = read->textData();
                result.data = read->binaryData();
            }
            promise.set_value(std::move(result));
        });
        job->start();
    });
    return answer.get();
}

}  // namespace

namespace {

// The item's text and bytes, or nothing when there is no item.
std::optional<JobResult> readItem(const QString& service, const QString& account)
{
    JobResult result = runJob(keychainThreadContext(), [service, account] {
        auto* job = new QKeychain::ReadPasswordJob(service);
        job->setKey(account);
        return job;
    });
    if (result.error == QKeychain::EntryNotFound)
        return std::nullopt;
    if (result.error)
        throw errorFor("read a secret", result);
    return result;
}

}  // namespace

std::optional<QString> KeychainSecretStore::read(const QString& account)
{
    if (auto item = readItem(service_, account))
        return std::move(item->text);
    return std::nullopt;
}

std::optional<QByteArray> KeychainSecretStore::readData(const QString& account)
{
    if (auto item = readItem(service_, account))
        return std::move(item->data);
    return std::nullopt;
}

void KeychainSecretStore::write(const QString& account, const QString& secret)
{
    const JobResult result = runJob(keychainThreadContext(), [service = service_, account, secret] {
        auto* job = new QKeychain::WritePasswordJob(service);
        job->setKey(account);
        job->setTextData(secret);
        return job;
    });
    if (result.error)
        throw errorFor("store a secret", result);
}

void KeychainSecretStore::remove(const QString& account)
{
    const JobResult result = runJob(keychainThreadContext(), [service = service_, account] {
        auto* job = new QKeychain::DeletePasswordJob(service);
        job->setKey(account);
        return job;
    });
    if (result.error && result.error != QKeychain::EntryNotFound)
        throw errorFor("delete a secret", result);
}

}  // namespace Kavro

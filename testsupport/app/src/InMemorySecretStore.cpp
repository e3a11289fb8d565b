#include "testsupport/AppFixtures.h"

namespace testsupport {

void InMemorySecretStore::failIfAsked(const char* operation) const
{
    if (failure)
        throw Kavro::SecretStoreError(*failure, operation, "test double told to fail");
}

std::optional<QString> InMemorySecretStore::read(const QString& account)
{
    // Decoded as the keyring client decodes text: invalid bytes become replacement characters.
    if (auto bytes = readData(account))
        return QString::fromUtf8(*bytes);
    return std::nullopt;
}

std::optional<QByteArray> InMemorySecretStore::readData(const QString& account)
{
    failIfAsked("read a secret");
    std::lock_guard lock(mutex_);
    const auto found = secrets_.constFind(account);
    if (found == secrets_.constEnd())
        return std::nullopt;
    return *found;
}

void InMemorySecretStore::write(const QString& account, const QString& secret)
{
    writeData(account, secret.toUtf8());
}

void InMemorySecretStore::writeData(const QString& account, const QByteArray& bytes)
{
    failIfAsked("store a secret");
    std::lock_guard lock(mutex_);
    secrets_.insert(account, bytes);
}

void InMemorySecretStore::remove(const QString& account)
{
    failIfAsked("delete a secret");
    std::lock_guard lock(mutex_);
    secrets_.remove(account);
}

}  // namespace testsupport

#include "testsupport/AppFixtures.h"

namespace testsupport {

void InMemorySecretStore::failIfAsked(const char* operation) const
{
    if (failure)
        throw Kavro::SecretStoreError(*failure, operation, "test double told to fail");
}

std::optional<QString> InMemorySecretStore::read(const QString& account)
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
    failIfAsked("store a secret");
    std::lock_guard lock(mutex_);
    secrets_.insert(account, secret);
}

void InMemorySecretStore::remove(const QString& account)
{
    failIfAsked("delete a secret");
    std::lock_guard lock(mutex_);
    secrets_.remove(account);
}

}  // namespace testsupport

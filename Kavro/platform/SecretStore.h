#pragma once

// Secrets by account name: identifiers, tokens, keys. The real store is the desktop's Secret
// Service keyring; there is deliberately no plain-text fallback, so without a keyring every call
// fails with SecretStoreError instead of writing a secret to disk. Neither the secrets nor
// anything derived from them appear in errors or logs.

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace Kavro {

class SecretStoreError : public std::runtime_error {
public:
    enum class Kind { unavailable, accessDenied, failed };

    SecretStoreError(Kind kind, const std::string& operation, const std::string& detail);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Small status numbers for console lines about keychain calls, where the platform printed its own
// status codes: 0 success, 1 no such item, then one per error kind.
namespace SecretStatus {
constexpr int success = 0;
constexpr int notFound = 1;
int of(SecretStoreError::Kind kind);
}  // namespace SecretStatus

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The secret stored for the account, or nothing when there is none.
    virtual std::optional<QString> read(const QString& account) = 0;
    // The secret's bytes as stored, undecoded, for callers that must tell text from other data.
    virtual std::optional<QByteArray> readData(const QString& account) = 0;
    // Stores or replaces the secret of the account.
    virtual void write(const QString& account, const QString& secret) = 0;
    // Deletes the account's secret; an account with no secret is fine.
    virtual void remove(const QString& account) = 0;
};

// Deletes the account's secret and tells how it went as a SecretStatus number: success, notFound
// when there was nothing to delete, or the error's kind. Never throws.
int removeSecret(SecretStore& store, const QString& account);

// The Secret Service keyring through QtKeychain. Calls block until the keyring has answered and
// may come from any thread except the keychain thread itself, where the keyring's jobs run.
class KeychainSecretStore final : public SecretStore {
public:
    explicit KeychainSecretStore(QString service = QStringLiteral("Kavro"));
    ~KeychainSecretStore() override;

    std::optional<QString> read(const QString& account) override;
    std::optional<QByteArray> readData(const QString& account) override;
    void write(const QString& account, const QString& secret) override;
    void remove(const QString& account) override;

    const QString& service() const { return service_; }

private:
    QString service_;
};

}  // namespace Kavro

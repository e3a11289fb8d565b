// Keyring* tests run against a real gnome-keyring in a private session (see the CTest entries);
// NoSessionBus* tests run with the session bus pointed at nothing.
#include "platform/SecretStore.h"

#include "testsupport/AppFixtures.h"

#include <QProcess>
#include <gtest/gtest.h>

using Kavro::KeychainSecretStore;
using Kavro::SecretStoreError;

namespace {

// Attributes come as name and value pairs, as in "server", "KavroTests". Neither the exit code nor
// a failed start is looked at: both leave the output empty, which the comparison with the stored
// text then rejects.
QString secretToolLookup(const QStringList& attributes)
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"), QStringList{QStringLiteral("lookup")} + attributes);
    tool.waitForFinished(-1);
    return QString::fromUtf8(tool.readAllStandardOutput());
}

}  // namespace

TEST(KeyringSecretStore, WriteReadOverwriteDelete)
{
    KeychainSecretStore store(QStringLiteral("KavroTests"));
    // An account that was never written is an ordinary case: reading it gives no value and
    // removing it throws nothing.
    EXPECT_EQ(store.read(QStringLiteral("missing")), std::nullopt);
    EXPECT_NO_THROW(store.remove(QStringLiteral("missing")));

    // The check mark lies outside ASCII, so an exact match also shows that the text's encoding
    // survives the keyring.
    store.write(QStringLiteral("client"), QStringLiteral("first ✓"));
    EXPECT_EQ(store.read(QStringLiteral("client")), QStringLiteral("first ✓"));
    store.write(QStringLiteral("client"), QStringLiteral("second"));
    EXPECT_EQ(store.read(QStringLiteral("client")), QStringLiteral("second"));

    // What we stored is an ordinary keyring item that other tools can find.
    EXPECT_EQ(secretToolLookup({"server", "KavroTests", "user", "client"}), QStringLiteral("second"));

    // Accounts and services are separate.
    KeychainSecretStore other(QStringLiteral("KavroOtherTests"));
    // Asked while "client" is still stored under KavroTests; after the removal below, an empty
    // answer would prove nothing about separate services.
    EXPECT_EQ(other.read(QStringLiteral("client")), std::nullopt);

    store.remove(QStringLiteral("client"));
    EXPECT_EQ(store.read(QStringLiteral("client")), std::nullopt);
}

TEST(KeyringSecretStore, CallableFromAWorkerThread)
{
    KeychainSecretStore store(QStringLiteral("KavroTests"));
    std::optional<QString> read;
    // The store is built on the main thread and used on the worker. The main thread sits in join()
    // meanwhile, so the calls must finish without its event loop, and the join makes `read` ready
    // to compare without a lock.
    std::thread worker([&] {
        store.write(QStringLiteral("worker"), QStringLiteral("token"));
        read = store.read(QStringLiteral("worker"));
        store.remove(QStringLiteral("worker"));
    });
    worker.join();
    EXPECT_EQ(read, QStringLiteral("token"));
}

TEST(NoSessionBusSecretStore, FailsWithATypedErrorAndWritesNoFile)
{
    testsupport::TemporaryDirectory home;
    qputenv("HOME", home.path().c_str());
    qputenv("XDG_CONFIG_HOME", (home / ".config").c_str());
    qputenv("XDG_DATA_HOME", (home / ".local/share").c_str());

    KeychainSecretStore store(QStringLiteral("KavroTests"));
    // Gives no value when the call returns normally, so an operation that quietly succeeds fails
    // the comparison with `unavailable`. Exceptions of other types pass through and fail the test.
    const auto kindOf = [](const auto& call) -> std::optional<SecretStoreError::Kind> {
        try {
            call();
        } catch (const SecretStoreError& error) {
            return error.kind();
        }
        return std::nullopt;
    };
    EXPECT_EQ(kindOf([&] { store.write(QStringLiteral("client"), QStringLiteral("never on disk")); }),
              SecretStoreError::Kind::unavailable);
    EXPECT_EQ(kindOf([&] { (void)store.read(QStringLiteral("client")); }), SecretStoreError::Kind::unavailable);
    EXPECT_EQ(kindOf([&] { store.remove(QStringLiteral("client")); }), SecretStoreError::Kind::unavailable);
    // Even an empty .config or .local folder would fail this: the refused write may leave nothing
    // at all under HOME.
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

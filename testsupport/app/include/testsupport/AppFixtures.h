#pragma once

// Fixtures for the application's tests: a private application-support root, a captured console,
// in-memory defaults and secrets, a device profile fixed by the test, and running the main queue.

#include "core/shell/AppServices.h"
#include "platform/AppPaths.h"
#include "platform/ConsoleLog.h"
#include "platform/DeviceProfile.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "testsupport/ModelFolder.h"

#include <QHash>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// An application-support folder under a fresh temporary folder, removed at scope end.
class TemporaryAppRoot {
public:
    TemporaryAppRoot() : paths_(directory_ / "Application Support") {}

    const Kavro::AppPaths& paths() const { return paths_; }
    const std::filesystem::path& root() const { return directory_.path(); }

private:
    TemporaryDirectory directory_;
    Kavro::AppPaths paths_;
};

// Collects every console line while it exists; the previous sink comes back at scope end.
class CapturedConsole {
public:
    CapturedConsole();
    ~CapturedConsole();
    CapturedConsole(const CapturedConsole&) = delete;
    CapturedConsole& operator=(const CapturedConsole&) = delete;

    std::vector<std::string> lines() const;
    // True when some line contains `text`.
    bool contains(const std::string& text) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    Kavro::ConsoleSink previous_;
};

inline Kavro::DeviceProfile fixedProfile(Kavro::DeviceIdiom idiom = Kavro::DeviceIdiom::desktop,
                                         std::uint64_t physicalMemory = 16'000'000'000ULL)
{
    return Kavro::DeviceProfile(idiom, physicalMemory);
}

inline std::shared_ptr<Kavro::UserDefaults> inMemoryDefaults() { return Kavro::UserDefaults::inMemory(); }

// The keychain's test double: a map, with an optional error that every call throws.
class InMemorySecretStore final : public Kavro::SecretStore {
public:
    std::optional<QString> read(const QString& account) override;
    std::optional<QByteArray> readData(const QString& account) override;
    void write(const QString& account, const QString& secret) override;
    void remove(const QString& account) override;

    // Stores bytes that need not be text, as another program could have.
    void writeData(const QString& account, const QByteArray& bytes);

    // When set, every call throws this error kind (a locked or missing keyring).
    std::optional<Kavro::SecretStoreError::Kind> failure;

private:
    void failIfAsked(const char* operation) const;

    std::mutex mutex_;
    QHash<QString, QByteArray> secrets_;
};

// Parts for an AppServices that touches nothing outside `root`: in-memory defaults and secrets
// (both stores), a desktop profile unless the test says otherwise, and a processor with bfloat16
// products and without 8-bit products whatever the machine's, so that the screens show the same
// choices everywhere.
inline Kavro::AppServices::Parts appParts(const TemporaryAppRoot& root,
                                          Kavro::DeviceProfile profile = fixedProfile())
{
    Kavro::AppServices::Parts parts{root.paths(), profile, inMemoryDefaults(), std::make_shared<InMemorySecretStore>(),
                                    std::make_shared<InMemorySecretStore>()};
    parts.bfloat16Products = true;
    parts.cpuRunsEightBitProducts = false;
    // The CPU alone, whatever Vulkan drivers the machine has.
    parts.computeDevices = {{"CPU", StableDiffusion::ComputeDeviceKind::cpu, 0, false}};
    return parts;
}

// Runs queued main-thread work (posted work, notifications, queued signals) until none of ours is
// left, including work that the work itself posts. Must be called on the main thread.
void runMainQueueUntilIdle();

// Serves the main thread until `done` holds, then runs the main queue until idle. The bound of a
// minute guards against a hung test; it is not a timing assumption.
void serveMainThreadUntil(const std::function<bool()>& done);

}  // namespace testsupport

#pragma once

// Fixtures for the application's tests: a private application-support root, a captured console
// and a device profile fixed by the test.

#include "platform/AppPaths.h"
#include "platform/ConsoleLog.h"
#include "platform/DeviceProfile.h"
#include "testsupport/ModelFolder.h"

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

}  // namespace testsupport

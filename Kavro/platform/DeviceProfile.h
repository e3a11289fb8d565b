#pragma once

// What kind of device the app behaves as. Linux has no user-interface idiom, so the profile is
// chosen at start (--profile or KAVRO_PROFILE) and defaults to desktop, which follows the rules
// of the Mac build: the wide catalogue and the relaxed memory rules.

#include <QStringList>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace Kavro {

enum class DeviceIdiom { phone, tablet, desktop };

class DeviceProfileError : public std::runtime_error {
public:
    explicit DeviceProfileError(const std::string& value)
        : std::runtime_error("Unknown device profile \"" + value + "\" (use phone, tablet or desktop)")
    {
    }
};

class DeviceProfile {
public:
    static constexpr std::uint64_t nineGigabytes = 9'000'000'000ULL;
    // Below or at this the device does not meet the minimum requirements.
    static constexpr std::uint64_t minimumRequiredMemory = 3'853'990'000ULL;

    DeviceProfile(DeviceIdiom idiom, std::uint64_t physicalMemory) : idiom_(idiom), physicalMemory_(physicalMemory) {}

    // "--profile X" or "--profile=X" in the arguments wins over KAVRO_PROFILE; memory is the
    // machine's own. Throws DeviceProfileError for a name it does not know.
    static DeviceProfile fromEnvironment(const QStringList& arguments);
    static std::optional<DeviceIdiom> idiomNamed(const QString& name);
    // Physical memory in bytes from sysconf; 0 when the system does not say.
    static std::uint64_t systemPhysicalMemory();

    DeviceIdiom idiom() const { return idiom_; }
    std::uint64_t physicalMemory() const { return physicalMemory_; }

    // Runs with the rules of the Mac build.
    bool isMacCatalystApp() const { return idiom_ == DeviceIdiom::desktop; }
    bool isPadIdiom() const { return idiom_ == DeviceIdiom::tablet; }
    bool hasOver9GBMemory() const { return physicalMemory_ > nineGigabytes; }
    bool hasOver3850MBMemory() const { return physicalMemory_ > minimumRequiredMemory; }

private:
    DeviceIdiom idiom_;
    std::uint64_t physicalMemory_;
};

}  // namespace Kavro

#pragma once

// Whether the network can be reached, as a flag word: the reachable bit and the
// connection-required bit. The Linux source answers from QNetworkInformation.

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace Kavro {

namespace ReachabilityFlags {
inline constexpr std::uint32_t reachable = 2;
inline constexpr std::uint32_t connectionRequired = 4;
}  // namespace ReachabilityFlags

class ReachabilitySource {
public:
    virtual ~ReachabilitySource() = default;

    // Calls `onChange` with the new flags whenever they change, from the main thread. One
    // handler; a new one replaces the old.
    virtual void startMonitoring(std::function<void(std::uint32_t flags)> onChange) = 0;
    // The flags now, or nothing when they cannot be read.
    virtual std::optional<std::uint32_t> currentFlags() const = 0;
};

// Over QNetworkInformation: online or site sets the reachable bit; local, disconnected or
// unknown give 0. Only one backend can be loaded per process; this one is shared.
class NetworkInformationReachability final : public QObject, public ReachabilitySource {
    Q_OBJECT
public:
    // The glib backend, else networkmanager; nothing when neither loads.
    static std::unique_ptr<NetworkInformationReachability> make();

    void startMonitoring(std::function<void(std::uint32_t flags)> onChange) override;
    std::optional<std::uint32_t> currentFlags() const override;

private:
    NetworkInformationReachability() = default;
    std::function<void(std::uint32_t)> onChange_;
    QMetaObject::Connection connection_;
};

}  // namespace Kavro

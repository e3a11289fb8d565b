#pragma once

// The device's thermal state. Linux has no process-wide thermal state, so the Linux source
// derives one from the kernel's thermal zones and their trip points.

#include "platform/BackgroundPoller.h"

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>

namespace Kavro {

// The four named states; a source may also hand over a value outside them, which readers treat
// as unknown.
enum class ThermalState : int { nominal = 0, fair = 1, serious = 2, critical = 3 };

class ThermalSource {
public:
    virtual ~ThermalSource() = default;

    // The last state known; cheap, called on the main thread.
    virtual ThermalState thermalState() const = 0;
    // Called with the new state whenever it changes, on any thread. One handler; a new one
    // replaces the old, and once this returns the old one is neither running nor called again.
    virtual void setChangeHandler(std::function<void(ThermalState)> handler) = 0;
};

// How hot the zones under `thermalRoot` (normally /sys/class/thermal) are, the hottest zone
// deciding:
// - at or above a "hot" or "critical" trip point: critical;
// - at or above the lowest "passive" trip point: serious;
// - within `fairMargin` millidegrees below it: fair;
// - otherwise, for a zone without trip points, or when nothing can be read: nominal.
// Unreadable or malformed files count as absent. Blocks on file reads: keep it off the main thread.
ThermalState readSysfsThermalState(const std::filesystem::path& thermalRoot);

inline constexpr int thermalFairMarginMillidegrees = 10'000;

// Polls the thermal zones every `interval` milliseconds on the background pool and reports each
// change from there. The state starts nominal until the first read has come back.
class SysfsThermalSource final : public QObject, public ThermalSource {
    Q_OBJECT
public:
    explicit SysfsThermalSource(std::filesystem::path thermalRoot = "/sys/class/thermal", int interval = 5000,
                                QObject* parent = nullptr);
    ~SysfsThermalSource() override;

    ThermalState thermalState() const override;
    void setChangeHandler(std::function<void(ThermalState)> handler) override;

    // Starts one read now (unless one is already running).
    void poll() { poller_.poll(); }

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    BackgroundPoller poller_;
};

}  // namespace Kavro

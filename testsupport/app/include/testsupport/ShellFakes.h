#pragma once

// Test doubles of the platform seams the app shell uses: a clock moved by hand, and sources of
// thermal state, reachability and memory warnings that the test drives.

#include "platform/MainClock.h"
#include "platform/MemoryPressureSource.h"
#include "platform/ReachabilitySource.h"
#include "platform/ThermalSource.h"

#include <QPointer>

#include <optional>
#include <vector>

namespace testsupport {

// Scheduled work runs only when the test advances the clock, in order of due time (then of
// scheduling), on the calling thread, which must be the main thread.
class ManualMainClock final : public Kavro::MainClock {
public:
    std::shared_ptr<Kavro::ScheduledWork> schedule(double seconds, QObject* context,
                                                   std::function<void()> work) override;

    // Moves time forward and runs whatever falls due, work scheduled meanwhile included.
    void advance(double seconds);
    double now() const { return now_; }
    // Scheduled, not yet run and not cancelled.
    int pendingCount() const;

private:
    struct Entry {
        double due;
        std::uint64_t order;
        std::shared_ptr<Kavro::ScheduledWork> item;
        QPointer<QObject> context;
        bool watched;
        std::function<void()> work;
    };
    double now_ = 0;
    std::uint64_t nextOrder_ = 0;
    std::vector<Entry> entries_;
};

class FakeThermalSource final : public Kavro::ThermalSource {
public:
    Kavro::ThermalState thermalState() const override { return state; }
    void setChangeHandler(std::function<void(Kavro::ThermalState)> handler) override { handler_ = std::move(handler); }

    // Sets the state and reports it as the system would.
    void change(Kavro::ThermalState newState)
    {
        state = newState;
        if (handler_)
            handler_(newState);
    }

    Kavro::ThermalState state = Kavro::ThermalState::nominal;

private:
    std::function<void(Kavro::ThermalState)> handler_;
};

class FakeReachabilitySource final : public Kavro::ReachabilitySource {
public:
    void startMonitoring(std::function<void(std::uint32_t)> onChange) override { onChange_ = std::move(onChange); }
    std::optional<std::uint32_t> currentFlags() const override { return flags; }

    // A change callback with these flags.
    void report(std::uint32_t newFlags)
    {
        flags = newFlags;
        if (onChange_)
            onChange_(newFlags);
    }

    std::optional<std::uint32_t> flags;  // nothing: the flags cannot be read

private:
    std::function<void(std::uint32_t)> onChange_;
};

class FakeMemoryPressureSource final : public Kavro::MemoryPressureSource {
public:
    void setWarningHandler(std::function<void()> handler) override { handler_ = std::move(handler); }
    void warn()
    {
        if (handler_)
            handler_();
    }

private:
    std::function<void()> handler_;
};

}  // namespace testsupport

#pragma once

// Delayed work on the main thread. Screens and watches schedule their delays here rather than on
// a timer of their own, so a test can replace the clock and move time forward by hand.

#include <QObject>

#include <functional>
#include <memory>

namespace Kavro {

// One scheduled piece of work. Cancelling stops it from running if it has not run yet; a
// cancelled or finished item stays valid to hold and to cancel again.
class ScheduledWork {
public:
    void cancel() { cancelled_ = true; }
    bool isCancelled() const { return cancelled_; }

private:
    bool cancelled_ = false;  // main thread only
};

class MainClock {
public:
    virtual ~MainClock() = default;

    // Runs `work` once on the main thread `seconds` from now, unless the returned item is
    // cancelled first or `context` is destroyed. Called on the main thread.
    virtual std::shared_ptr<ScheduledWork> schedule(double seconds, QObject* context, std::function<void()> work) = 0;

    // The process's clock, on Qt's timers.
    static MainClock& system();
};

class SystemMainClock final : public MainClock {
public:
    std::shared_ptr<ScheduledWork> schedule(double seconds, QObject* context, std::function<void()> work) override;
};

}  // namespace Kavro

#pragma once

// Delayed steps on the main thread. The network client waits through this, so tests can run its
// delays in virtual time.

#include <QObject>

#include <chrono>
#include <functional>

namespace Kavro {

class MainScheduler {
public:
    virtual ~MainScheduler() = default;
    // Runs `work` on the main thread after `delay`, unless `context` is gone by then.
    virtual void schedule(std::chrono::milliseconds delay, QObject* context, std::function<void()> work) = 0;

    // The scheduler on real time.
    static MainScheduler& realTime();
};

}  // namespace Kavro

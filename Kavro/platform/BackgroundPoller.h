#pragma once

// Runs a blocking read (a file under /proc or /sys) every `interval` milliseconds on the
// background pool, one read at a time, so the main thread never waits on the kernel. The read
// owns whatever state it needs (capture it by shared pointer); it may still be running for a
// moment after the poller is gone.

#include <QObject>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>

namespace Kavro {

class BackgroundPoller : public QObject {
    Q_OBJECT
public:
    BackgroundPoller(int interval, std::function<void()> read, QObject* parent = nullptr);

    // Starts one read now, unless one is already running.
    void poll();

private:
    std::shared_ptr<std::atomic<bool>> reading_ = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> read_;
    QTimer timer_;
};

}  // namespace Kavro

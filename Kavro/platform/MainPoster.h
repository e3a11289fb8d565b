#pragma once

// Getting work onto the main thread and off it. Published state belongs to the main thread;
// work done elsewhere posts its visible results back with MainPoster.

#include <QObject>
#include <QThreadPool>

#include <functional>

namespace Kavro {

class MainPoster {
public:
    // Runs `work` later on the main thread, after everything posted before it. The work is
    // dropped if `context` has been destroyed by then; a null context means "always run".
    static void post(QObject* context, std::function<void()> work);

    // Work posted and neither run nor dropped yet (notifications included), for tests that run
    // the main queue until it is idle.
    static int pendingCount();

private:
    friend class NotificationCenter;
    static void willPost();
    static void didFinish();
};

// The shared pool for background work (filtering, image work, keychain calls).
QThreadPool& globalPool();

}  // namespace Kavro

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
    // Once shutdown has begun the work is dropped at once, on the calling thread: the event loop
    // that would run it is over, and the application object may be going.
    static void post(QObject* context, std::function<void()> work);

    // Work posted and neither run nor dropped yet (notifications included), for tests that run
    // the main queue until it is idle. Work that Qt deletes undelivered counts as dropped.
    static int pendingCount();

    // From now on every post is dropped. When this returns, no post is on its way into Qt's
    // queue. Also begun by the application object's destruction.
    static void beginShutdown();
    static bool isShuttingDown();
    // Posts run again; for tests that shut down and carry on in the same process.
    static void endShutdown();
};

// The shared pool for short background work (filtering, image work, keychain calls). Long
// blocking work runs on a thread of its own (startDedicatedThread).
QThreadPool& globalPool();

}  // namespace Kavro

// Built with -fsanitize=thread: the way out of a quitting app while work runs everywhere it can.
// Dedicated threads register their tokens and work until cancelled, and threads keep registering
// and dropping tokens, while the main thread begins the shutdown, cancels everything and waits for
// the threads and the pools (one of its own, as the photo import's, registered). Any data race
// makes the sanitizer fail the run; work left running fails it too. (Work on the pools themselves
// is left out: Qt's hand-over to a pool thread is invisible to the sanitizer.)
#include "core/common/BackgroundWork.h"
#include "platform/DedicatedThreads.h"
#include "platform/MainPoster.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <atomic>
#include <cstdio>
#include <thread>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    using namespace Kavro;
    using StableDiffusion::CancellationToken;

    static QThreadPool importPool;
    importPool.setMaxThreadCount(2);
    BackgroundWork::addPool(importPool);

    std::atomic<int> started = 0;
    for (int i = 0; i < 4; ++i) {
        startDedicatedThread("race-long", [&started] {
            const CancellationToken token;
            const auto tracking = BackgroundWork::track(token);
            ++started;
            while (!token.isCancelled())
                std::this_thread::yield();
        });
    }
    // Short-lived registrations on their own threads, also after the quit has begun.
    for (int i = 0; i < 2; ++i) {
        startDedicatedThread("race-churn", [] {
            for (int round = 0; round < 2000; ++round) {
                const CancellationToken token;
                // Seen before registering: a quit that begins after this look may still be on its
                // way to cancelAll, and the token is then cancelled there, not here.
                const bool quitBegun = MainPoster::isShuttingDown();
                const auto tracking = BackgroundWork::track(token);
                if (quitBegun && !token.isCancelled())
                    std::abort();  // registered after the quit began, yet not cancelled
            }
        });
    }
    while (started.load() < 4)
        std::this_thread::yield();

    MainPoster::beginShutdown();
    BackgroundWork::cancelAll();
    if (!BackgroundWork::waitForAll(QDeadlineTimer(20000))) {
        std::fprintf(stderr, "background work still running after the quit\n");
        return 1;
    }
    if (runningDedicatedThreads() != 0) {
        std::fprintf(stderr, "dedicated threads still counted\n");
        return 1;
    }
    std::printf("all background work ended\n");
    return 0;
}

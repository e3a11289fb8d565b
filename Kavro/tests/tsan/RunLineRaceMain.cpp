// Built with -fsanitize=thread: generation runs on the run line's threads while the main thread
// reads the count, cancels the run in hand and then quits with runs still waiting their turn. The
// runs share a record with no lock of its own, so runs that overlapped would race on it; each
// holds something that must be let go before it counts as ended. Any data race makes the
// sanitizer fail the run; a run that never ran, is left running or still holds on fails it too.
#include "core/common/BackgroundWork.h"
#include "core/engine/RunLine.h"
#include "platform/DedicatedThreads.h"
#include "platform/MainPoster.h"

#include <QCoreApplication>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    using namespace Kavro;
    using StableDiffusion::CancellationToken;

    constexpr int runs = 8;
    RunLine line;
    std::vector<int> record;  // written by the runs only: the line keeps them apart
    std::atomic<int> held = 0;
    std::atomic<bool> firstStarted = false;
    std::vector<CancellationToken> tokens(runs);
    for (int i = 0; i < runs; ++i) {
        // What a run holds (its pipeline): counted while it lives.
        auto holding = std::shared_ptr<int>(new int(i), [&held](int* value) {
            --held;
            delete value;
        });
        ++held;
        line.start(tokens[i], [&record, &firstStarted, holding, token = tokens[i], i] {
            record.push_back(*holding);
            if (i == 0) {
                firstStarted = true;
                // The first run works until it is cancelled, as a long diffusion would.
                while (!token.isCancelled())
                    std::this_thread::yield();
            }
            for (int step = 0; step < 1000 && !token.isCancelled(); ++step)
                record.back() = step;
        });
    }
    while (!firstStarted.load())
        std::this_thread::yield();
    int seen = 0;
    for (int i = 0; i < 1000; ++i)
        seen += line.running();
    tokens[0].cancel();  // the run in hand

    // Half the runs are still waiting their turn when the app quits.
    MainPoster::beginShutdown();
    BackgroundWork::cancelAll();
    if (!line.waitUntilIdle(QDeadlineTimer(30000)) || !BackgroundWork::waitForAll(QDeadlineTimer(30000))) {
        std::fprintf(stderr, "runs still going after the quit\n");
        return 1;
    }
    if (line.running() != 0 || runningDedicatedThreads() != 0) {
        std::fprintf(stderr, "runs still counted\n");
        return 1;
    }
    if (held.load() != 0) {
        std::fprintf(stderr, "%d runs still hold what they were given\n", held.load());
        return 1;
    }
    if (record.size() != std::size_t(runs)) {
        std::fprintf(stderr, "%zu of %d runs ran\n", record.size(), runs);
        return 1;
    }
    std::printf("runs ended (count read %d times above zero)\n", seen > 0 ? 1 : 0);
    return 0;
}

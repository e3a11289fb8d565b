#pragma once

// Generation runs go one after the other, each on a dedicated thread of its own. A run counts
// from its start until it has ended and let go of everything it holds (a pipeline, whose models
// are unloaded when the last holder lets go), so that waiting for the line means nothing of a
// run is left. Started and waited for from any thread.

#include <StableDiffusion/CancellationToken.h>

#include <QDeadlineTimer>

#include <functional>
#include <memory>

namespace Kavro {

class RunLine {
public:
    RunLine();
    RunLine(const RunLine&) = delete;
    RunLine& operator=(const RunLine&) = delete;

    // Starts `run` on a thread of its own, where it waits for the runs started before it. While
    // it works its token is registered, so a quit cancels it. Throws what starting the thread
    // throws; nothing is counted then.
    void start(StableDiffusion::CancellationToken cancellation, std::function<void()> run);
    // Runs started and not ended yet.
    int running() const;
    // Waits until no run is left or the deadline has passed; true when none is left.
    bool waitUntilIdle(QDeadlineTimer deadline) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace Kavro

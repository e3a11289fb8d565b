#include "core/engine/RunLine.h"

#include "core/common/BackgroundWork.h"
#include "platform/DedicatedThreads.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Kavro {

struct RunLine::State {
    std::mutex serial;
    mutable std::mutex countMutex;
    mutable std::condition_variable countChanged;
    int running = 0;

    void ended()
    {
        std::lock_guard lock(countMutex);
        --running;
        countChanged.notify_all();
    }
};

RunLine::RunLine() : state_(std::make_shared<State>()) {}

void RunLine::start(StableDiffusion::CancellationToken cancellation, std::function<void()> run)
{
    {
        std::lock_guard lock(state_->countMutex);
        ++state_->running;
    }
    try {
        startDedicatedThread("kavro-run", [state = state_, cancellation, run = std::move(run)]() mutable {
            {
                const auto tracking = BackgroundWork::track(cancellation);
                std::lock_guard serial(state->serial);
                run();
                // What the run holds goes before it counts as ended.
                run = nullptr;
            }
            state->ended();
        });
    } catch (...) {
        state_->ended();
        throw;
    }
}

int RunLine::running() const
{
    std::lock_guard lock(state_->countMutex);
    return state_->running;
}

bool RunLine::waitUntilIdle(QDeadlineTimer deadline) const
{
    std::unique_lock lock(state_->countMutex);
    const auto none = [this] { return state_->running == 0; };
    if (deadline.isForever()) {
        state_->countChanged.wait(lock, none);
        return true;
    }
    return state_->countChanged.wait_for(lock, std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime())),
                                         none);
}

}  // namespace Kavro

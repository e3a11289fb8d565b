#include "platform/DedicatedThreads.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace Kavro {
namespace {

std::mutex countMutex;
std::condition_variable countChanged;
int running = 0;
std::atomic<int> refusedStarts = 0;

// Takes one refusal, if any is left.
bool refuseThisStart()
{
    int left = refusedStarts.load();
    while (left > 0)
        if (refusedStarts.compare_exchange_weak(left, left - 1))
            return true;
    return false;
}

}  // namespace

void refuseDedicatedThreadStartsForTesting(int count) { refusedStarts.store(count); }

void startDedicatedThread(const std::string& name, std::function<void()> work)
{
    const auto ended = [] {
        std::lock_guard lock(countMutex);
        --running;
        countChanged.notify_all();
    };
    // Counted before the thread starts, so that no wait misses it; a thread that cannot be made
    // is not counted.
    {
        std::lock_guard lock(countMutex);
        ++running;
    }
    try {
        if (refuseThisStart())
            throw std::system_error(EAGAIN, std::generic_category(), "Cannot start a thread for " + name);
        std::thread([name, work = std::move(work), ended]() mutable {
            ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
            work();
            // What the work holds goes before it counts as ended.
            work = nullptr;
            ended();
        }).detach();
    } catch (...) {
        ended();
        throw;
    }
}

int runningDedicatedThreads()
{
    std::lock_guard lock(countMutex);
    return running;
}

bool waitForDedicatedThreads(QDeadlineTimer deadline)
{
    std::unique_lock lock(countMutex);
    while (running > 0) {
        if (deadline.isForever()) {
            countChanged.wait(lock);
        } else if (countChanged.wait_for(lock, std::chrono::milliseconds(deadline.remainingTime()))
                       == std::cv_status::timeout) {
            return running == 0;
        }
    }
    return true;
}

}  // namespace Kavro

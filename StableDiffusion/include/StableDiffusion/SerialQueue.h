#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace StableDiffusion {

// A labelled serial executor that runs work synchronously on the caller's thread, one piece of
// work at a time. Work submitted from inside running work of the same queue would wait on itself
// for ever; that is refused with an error instead.
class SerialQueue {
public:
    explicit SerialQueue(std::string label) : label_(std::move(label)) {}
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    template <typename Work>
    std::invoke_result_t<Work> sync(Work&& work) {
        if (runner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            throw std::logic_error("serial queue " + label_ + ": work submitted from its own work");
        }
        std::lock_guard lock(mutex_);
        runner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        struct Release {
            std::atomic<std::thread::id>& runner;
            ~Release() { runner.store(std::thread::id(), std::memory_order_relaxed); }
        } release{runner_};
        return std::forward<Work>(work)();
    }

private:
    std::string label_;
    std::mutex mutex_;
    std::atomic<std::thread::id> runner_{};
};

}  // namespace StableDiffusion

#pragma once

// A value that tells its subscribers whenever it changes. A new subscriber gets the current
// value at once, on its own thread, then every later value on the thread that sent it. Callbacks
// run outside the subject's lock, so they may read the subject, send to it or cancel.
//
// Holding the Subscription keeps delivery going; dropping it (or cancel()) ends it, and once
// that returns no callback of the subscription is running or will run, so a callback may capture
// objects that die with the token. Each subscriber sees values in the order they were sent: a
// value overtaken by a newer one on another thread is skipped rather than delivered late.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Kavro {

class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
    Subscription& operator=(Subscription&& other) noexcept
    {
        if (this != &other) {
            cancel();
            cancel_ = std::exchange(other.cancel_, {});
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel()
    {
        if (auto cancel = std::exchange(cancel_, {}))
            cancel();
    }
    bool isActive() const { return bool(cancel_); }

private:
    std::function<void()> cancel_;
};

template <class T>
class CurrentValueSubject {
public:
    using Callback = std::function<void(const T&)>;

    explicit CurrentValueSubject(T initial) : state_(std::make_shared<State>(std::move(initial))) {}
    CurrentValueSubject(const CurrentValueSubject&) = delete;
    CurrentValueSubject& operator=(const CurrentValueSubject&) = delete;

    T value() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // Sets the value and hands it to every subscriber on this thread before returning.
    void send(T value)
    {
        std::vector<std::shared_ptr<Subscriber>> receivers;
        std::uint64_t version;
        {
            std::lock_guard lock(state_->mutex);
            state_->value = value;
            version = ++state_->version;
            receivers = state_->subscribers;
        }
        for (const auto& receiver : receivers)
            receiver->deliver(value, version);
    }

    [[nodiscard]] Subscription subscribe(Callback callback)
    {
        auto subscriber = std::make_shared<Subscriber>(std::move(callback));
        auto [current, version] = [&] {
            std::lock_guard lock(state_->mutex);
            state_->subscribers.push_back(subscriber);
            return std::pair<T, std::uint64_t>(state_->value, state_->version);
        }();
        subscriber->deliver(current, version);
        std::weak_ptr<State> weakState = state_;
        return Subscription([weakState, subscriber] {
            subscriber->end();
            if (auto state = weakState.lock()) {
                std::lock_guard lock(state->mutex);
                std::erase(state->subscribers, subscriber);
            }
        });
    }

private:
    class Subscriber {
    public:
        explicit Subscriber(Callback callback) : callback_(std::move(callback)) {}

        void deliver(const T& value, std::uint64_t version)
        {
            std::lock_guard lock(delivering_);
            if (ended_ || (delivered_ && version <= lastVersion_))
                return;
            delivered_ = true;
            lastVersion_ = version;
            callback_(value);
        }

        // Waits for a callback in flight on another thread; from inside a callback it just
        // stops the next one.
        void end()
        {
            std::lock_guard lock(delivering_);
            ended_ = true;
        }

    private:
        std::recursive_mutex delivering_;
        Callback callback_;
        bool ended_ = false;
        bool delivered_ = false;
        std::uint64_t lastVersion_ = 0;
    };

    struct State {
        explicit State(T initial) : value(std::move(initial)) {}
        mutable std::mutex mutex;
        T value;
        std::uint64_t version = 0;
        std::vector<std::shared_ptr<Subscriber>> subscribers;
    };

    std::shared_ptr<State> state_;
};

}  // namespace Kavro

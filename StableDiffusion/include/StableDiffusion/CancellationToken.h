#pragma once

// A request to stop one piece of work, shared between whoever may ask (a Cancel button, a
// quitting app) and the work itself, which looks at it between its stages. Copies share one
// flag; a token made by default is a fresh one nobody has cancelled. Safe from any thread.

#include <atomic>
#include <memory>

namespace StableDiffusion {

class CancellationToken {
public:
    CancellationToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    void cancel() const { flag_->store(true); }
    bool isCancelled() const { return flag_->load(); }
    // Whether both are copies of one token.
    bool sharesFlagWith(const CancellationToken& other) const { return flag_ == other.flag_; }

    // A token is no part of what a request asks for: requests that differ only in their tokens
    // are the same request.
    bool operator==(const CancellationToken&) const { return true; }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace StableDiffusion

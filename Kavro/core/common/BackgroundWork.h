#pragma once

// What a quitting app has to stop and wait for. Long work (a run, a preparation, an unpack, an
// upscale) runs on dedicated threads, which are counted; short work runs on pools, each of which
// is registered here; work that can stop early registers its cancellation token while it runs.
// The quit cancels every token, then waits for the threads and the pools, boundedly. A new kind
// of job only has to do the same to be stopped and waited for.

#include <StableDiffusion/CancellationToken.h>

#include <QDeadlineTimer>

#include <cstdint>

class QThreadPool;

namespace Kavro::BackgroundWork {

using StableDiffusion::CancellationToken;

// Keeps a token registered until it goes. Move-only.
class Tracking {
public:
    Tracking() = default;
    explicit Tracking(std::uint64_t id) : id_(id) {}
    Tracking(Tracking&& other) noexcept : id_(other.id_) { other.id_ = 0; }
    Tracking& operator=(Tracking&& other) noexcept;
    Tracking(const Tracking&) = delete;
    Tracking& operator=(const Tracking&) = delete;
    ~Tracking();

private:
    std::uint64_t id_ = 0;
};

// Registers `token` until the result goes. Once the quit has begun (MainPoster's shutdown), the
// token is cancelled at once: work that starts then is not worth finishing.
[[nodiscard]] Tracking track(const CancellationToken& token);

// Registers a pool the quit waits for; the pool must live until the process ends.
void addPool(QThreadPool& pool);

// The quit, after MainPoster's shutdown has begun: cancels every token registered.
void cancelAll();

// Waits until every dedicated thread and every registered pool (the shared pool included) is
// idle, or the deadline has passed; true when all are.
bool waitForAll(QDeadlineTimer deadline);

}  // namespace Kavro::BackgroundWork

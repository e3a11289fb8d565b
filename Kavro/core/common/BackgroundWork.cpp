#include "core/common/BackgroundWork.h"

#include "platform/DedicatedThreads.h"
#include "platform/MainPoster.h"

#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace Kavro::BackgroundWork {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::uint64_t, CancellationToken> tokens;
    std::uint64_t nextId = 1;
    std::vector<QThreadPool*> pools;
};

Registry& registry()
{
    // Never destroyed: threads still running at static destruction may unregister.
    static Registry* const instance = new Registry;
    return *instance;
}

}  // namespace

Tracking& Tracking::operator=(Tracking&& other) noexcept
{
    if (this != &other) {
        Tracking gone(std::move(*this));
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

Tracking::~Tracking()
{
    if (id_ == 0)
        return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.tokens.erase(id_);
}

Tracking track(const CancellationToken& token)
{
    std::uint64_t id = 0;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        id = r.nextId++;
        r.tokens.emplace(id, token);
    }
    // Registered first: a quit that began before this look has its cancelAll still to come or
    // sees the token; one that began after it finds the token registered.
    if (MainPoster::isShuttingDown())
        token.cancel();
    return Tracking(id);
}

void addPool(QThreadPool& pool)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (std::find(r.pools.begin(), r.pools.end(), &pool) == r.pools.end())
        r.pools.push_back(&pool);
}

void cancelAll()
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [id, token] : r.tokens)
        token.cancel();
}

bool waitForAll(QDeadlineTimer deadline)
{
    bool ended = waitForDedicatedThreads(deadline);
    std::vector<QThreadPool*> pools;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        pools = r.pools;
    }
    pools.push_back(&globalPool());
    for (QThreadPool* pool : pools) {
        const int remaining = deadline.isForever() ? -1 : int(std::max<qint64>(0, deadline.remainingTime()));
        ended = pool->waitForDone(remaining) && ended;
    }
    return ended;
}

}  // namespace Kavro::BackgroundWork

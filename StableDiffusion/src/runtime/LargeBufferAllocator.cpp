// Large tensors (a UNet's activations at 64 x 64 latents reach a gigabyte for one attention score
// matrix) would otherwise be fresh mappings on every call: glibc serves anything above its mmap
// threshold (32 MB at most) with a new mapping, the kernel zeroes each 4 KB page on first touch,
// and the free unmaps it again, layer after layer and step after step. Here such buffers are 2 MB
// aligned mappings marked for transparent huge pages, and a released buffer is kept and handed to
// a later request of the same rounded size (or up to half its size). A model's calls repeat the
// same sizes, so from the second call on they touch no new page. Only the whole huge pages of the
// first request are marked: its last part stays in 4 KB pages, since a huge page there would make
// the unused rest of the block resident too (most weights end in such a part, which for SDXL's
// UNet would add 0.7 GB).
//
// The cache never lets the footprint (live + cached) grow past the live total the stage started
// from by more than one and a half times the most the stage has added to it: a request that
// misses first unmaps the least recently released buffers until it fits under that mark. A stage
// runs from one emptying of the cache to the next, and its floor is the least live total since
// then: the resident weights, which are large buffers too and would otherwise let the cache keep
// as many bytes again as the models weigh. Destroying a model empties the cache (MLModel calls
// releaseUnusedRuntimeMemory), so does a call that starts a new stage, and so does a mapping that
// fails for want of memory.

#include "LargeBufferAllocator.h"

#include <c10/core/Allocator.h>
#include <c10/core/CPUAllocator.h>
#include <c10/util/Exception.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

namespace StableDiffusion::runtime {

namespace {

constexpr std::size_t hugePage = std::size_t(2) << 20;

std::size_t roundedSize(std::size_t bytes) { return (bytes + hugePage - 1) / hugePage * hugePage; }

// A 2 MB aligned anonymous mapping of `bytes` (a multiple of 2 MB) for a request of `used` bytes,
// or null.
void* mapAligned(std::size_t bytes, std::size_t used) {
    const std::size_t span = bytes + hugePage;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const auto aligned = (start + hugePage - 1) / hugePage * hugePage;
    if (aligned > start) munmap(raw, aligned - start);
    const std::size_t tail = start + span - (aligned + bytes);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    void* block = reinterpret_cast<void*>(aligned);
    // Without transparent huge pages the advice fails and the block keeps 4 KB pages; the reuse
    // still spares every fault after the first call.
#ifdef MADV_HUGEPAGE
    if (const std::size_t whole = std::min(used, bytes) / hugePage * hugePage; whole > 0) {
        madvise(block, whole, MADV_HUGEPAGE);
    }
#endif
    return block;
}

class LargeBufferAllocator final : public c10::Allocator {
public:
    explicit LargeBufferAllocator(c10::Allocator* small) : small_(small) {}

    c10::DataPtr allocate(std::size_t bytes) const override {
        if (bytes < largeBufferThreshold) return small_->allocate(bytes);
        void* block = const_cast<LargeBufferAllocator*>(this)->take(roundedSize(bytes), bytes);
        return {block, block, &release, c10::Device(c10::DeviceType::CPU)};
    }

    // Raw allocations (oneDNN's tensors go through it) are released here whatever their size.
    c10::DeleterFnPtr raw_deleter() const override { return &release; }

    void releaseCached() noexcept {
        std::lock_guard lock(mutex_);
        while (!lru_.empty()) evictOldest();
        stageFloor_ = stagePeak_ = stats_.liveBytes;
    }

    void markPeak() {
        std::lock_guard lock(mutex_);
        stats_.peakLiveBytesSinceMark = stats_.liveBytes;
        stats_.peakHeldBytesSinceMark = stats_.liveBytes + stats_.cachedBytes;
    }

    CallGrowthMark markCall() {
        std::lock_guard lock(mutex_);
        callPeak_ = stats_.liveBytes;
        return {++callMarks_, stats_.liveBytes};
    }

    std::optional<std::size_t> callGrowth(const CallGrowthMark& mark) {
        std::lock_guard lock(mutex_);
        if (mark.id != callMarks_) return std::nullopt;
        return callPeak_ - std::min(callPeak_, mark.liveAtStart);
    }

    LargeBufferStatistics statistics() {
        std::lock_guard lock(mutex_);
        return stats_;
    }

    static LargeBufferAllocator& shared() {
        static auto* allocator = new LargeBufferAllocator(c10::GetDefaultCPUAllocator());
        return *allocator;
    }

private:
    struct Cached {
        void* block;
        std::size_t bytes;
    };

    void* take(std::size_t bytes, std::size_t used) {
        {
            std::lock_guard lock(mutex_);
            // The smallest cached block that fits, if it is at most twice the request: a model
            // run in another precision, or a ControlNet between UNet steps, then reuses the
            // blocks of the other rather than evicting them.
            if (auto it = bySize_.lower_bound(bytes); it != bySize_.end() && it->first <= 2 * bytes) {
                const std::size_t size = it->first;
                auto entry = it->second;
                bySize_.erase(it);
                void* block = entry->block;
                lru_.erase(entry);
                stats_.cachedBytes -= size;
                noteLive(block, size);
                ++stats_.hits;
                return block;
            }
            // Keep live + cached within the stage's floor plus one and a half times the most it
            // has added (or the new live total, when this request raises it). Calls of one model
            // repeat their sizes and settle well under the mark; the half leaves room for two
            // models whose sizes differ (a ControlNet and the UNet it feeds) to keep each other's
            // buffers.
            const std::size_t grown = std::max(stagePeak_, stats_.liveBytes + bytes) - stageFloor_;
            const std::size_t mark = stageFloor_ + grown + grown / 2;
            while (!lru_.empty() && stats_.liveBytes + stats_.cachedBytes + bytes > mark) evictOldest();
            ++stats_.misses;
        }
        void* block = mapAligned(bytes, used);
        if (!block) {
            // Memory is short: give back everything cached and try once more.
            releaseCached();
            block = mapAligned(bytes, used);
        }
        TORCH_CHECK(block, "DefaultCPUAllocator: can't allocate memory: you tried to allocate ", bytes, " bytes.");
        std::lock_guard lock(mutex_);
        noteLive(block, bytes);
        return block;
    }

    void noteLive(void* block, std::size_t bytes) {
        live_.emplace(block, bytes);
        stats_.liveBytes += bytes;
        stats_.peakLiveBytes = std::max(stats_.peakLiveBytes, stats_.liveBytes);
        stats_.peakLiveBytesSinceMark = std::max(stats_.peakLiveBytesSinceMark, stats_.liveBytes);
        stats_.peakHeldBytesSinceMark = std::max(stats_.peakHeldBytesSinceMark, stats_.liveBytes + stats_.cachedBytes);
        stagePeak_ = std::max(stagePeak_, stats_.liveBytes);
        callPeak_ = std::max(callPeak_, stats_.liveBytes);
    }


    // Returns a large block to the cache; anything else belongs to the small allocator.
    static void release(void* pointer) {
        if (!pointer) return;
        auto& self = shared();
        {
            std::lock_guard lock(self.mutex_);
            if (auto it = self.live_.find(pointer); it != self.live_.end()) {
                const std::size_t bytes = it->second;
                self.live_.erase(it);
                self.stats_.liveBytes -= bytes;
                self.stats_.cachedBytes += bytes;
                self.stageFloor_ = std::min(self.stageFloor_, self.stats_.liveBytes);
                auto entry = self.lru_.insert(self.lru_.end(), Cached{pointer, bytes});
                self.bySize_.emplace(bytes, entry);
                return;
            }
        }
        self.small_->raw_deleter()(pointer);
    }

    void evictOldest() {
        const Cached oldest = lru_.front();
        auto [first, last] = bySize_.equal_range(oldest.bytes);
        for (auto it = first; it != last; ++it) {
            if (it->second == lru_.begin()) {
                bySize_.erase(it);
                break;
            }
        }
        lru_.pop_front();
        stats_.cachedBytes -= oldest.bytes;
        munmap(oldest.block, oldest.bytes);
    }

    c10::Allocator* small_;
    std::mutex mutex_;
    std::unordered_map<void*, std::size_t> live_;
    std::list<Cached> lru_;  // oldest release first
    std::multimap<std::size_t, std::list<Cached>::iterator> bySize_;
    LargeBufferStatistics stats_;
    std::size_t stageFloor_ = 0;  // the least live total since the cache was last emptied
    std::size_t stagePeak_ = 0;   // the largest since then
    std::size_t callPeak_ = 0;    // the largest since the last call's measure began
    std::uint64_t callMarks_ = 0;
};

std::mutex installMutex;
bool installed = false;

}  // namespace

void useLargeBufferAllocator(bool enabled) {
    std::lock_guard lock(installMutex);
    // The priority lets this choice replace any earlier one, in either direction.
    c10::SetCPUAllocator(enabled ? static_cast<c10::Allocator*>(&LargeBufferAllocator::shared())
                                 : c10::GetDefaultCPUAllocator(),
                         /*priority=*/1);
    installed = enabled;
}

bool isUsingLargeBufferAllocator() {
    std::lock_guard lock(installMutex);
    return installed;
}

void releaseCachedLargeBuffers() noexcept { LargeBufferAllocator::shared().releaseCached(); }

LargeBufferStatistics largeBufferStatistics() { return LargeBufferAllocator::shared().statistics(); }

void markLargeBufferPeak() { LargeBufferAllocator::shared().markPeak(); }

CallGrowthMark markCallGrowth() { return LargeBufferAllocator::shared().markCall(); }

std::optional<std::size_t> callGrowth(const CallGrowthMark& mark) {
    if (!isUsingLargeBufferAllocator()) return std::nullopt;
    return LargeBufferAllocator::shared().callGrowth(mark);
}

}  // namespace StableDiffusion::runtime

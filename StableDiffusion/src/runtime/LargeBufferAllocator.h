#pragma once

// The tensor runtime's CPU allocator for large buffers. Internal to the runtime layer; the
// benchmarks and tests reach it to compare against the plain allocator.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace StableDiffusion::runtime {

// Requests of at least this size come from the large-buffer cache; smaller ones go to the
// runtime's own allocator.
inline constexpr std::size_t largeBufferThreshold = std::size_t(2) << 20;

struct LargeBufferStatistics {
    std::size_t liveBytes = 0;    // handed out and not yet released
    std::size_t cachedBytes = 0;  // released, kept mapped for the next request of the same size
    std::size_t peakLiveBytes = 0;
    std::size_t peakLiveBytesSinceMark = 0;  // the largest live total since markLargeBufferPeak()
    std::size_t peakHeldBytesSinceMark = 0;  // the largest live + cached total since then
    std::size_t hits = 0;         // requests served from the cache
    std::size_t misses = 0;       // requests that mapped fresh memory
};

// Installs the large-buffer allocator as the runtime's CPU allocator (`true`) or puts the
// runtime's default allocator back (`false`). Buffers already handed out keep their own release.
void useLargeBufferAllocator(bool enabled);
bool isUsingLargeBufferAllocator();

// Unmaps every cached buffer; live ones are untouched.
void releaseCachedLargeBuffers() noexcept;

LargeBufferStatistics largeBufferStatistics();

// Starts peakLiveBytesSinceMark afresh from the live total, to measure the peak of one stretch of
// work (a model's load, one call).
void markLargeBufferPeak();

// What one model call adds to the live total, measured apart from the mark above: begun by
// markCallGrowth, read by callGrowth. None when another call began its own measure in between
// (calls on two threads at once), or when the large-buffer allocator is not in use.
struct CallGrowthMark {
    std::uint64_t id = 0;
    std::size_t liveAtStart = 0;
};
CallGrowthMark markCallGrowth();
std::optional<std::size_t> callGrowth(const CallGrowthMark& mark);

}  // namespace StableDiffusion::runtime

#pragma once

// How the packed products and the Winograd convolutions cut their work and keep their working
// memory. Every count here is the shapes', never the thread pool's, so results are the same bits
// at any number of threads. (Not for the kernel files built for AVX2 or AVX-512: inline code compiled there
// could be picked by the linker for callers on any CPU.)

#include "PackedKernels.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace StableDiffusion::runtime::packed {

inline std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }
inline std::int64_t roundUp(std::int64_t a, std::int64_t to) { return ceilDiv(a, to) * to; }

// Enough tasks to keep a pool of up to 16 threads evenly busy.
inline constexpr std::int64_t wantedTasks = 48;
// Steps of depth per block: a block of 16 columns (16 KB) stays in the first-level cache while
// every panel of rows goes past it.
inline constexpr std::int64_t depthStep = 256;

// Runs task(t) for every t < tasks, each thread taking the next task until none is left: a
// thread the host slows holds up no other's share. Which thread sums an output changes nothing in
// it.
template <typename Task>
void forEachTask(std::int64_t tasks, const Task& task) {
    std::atomic<std::int64_t> next{0};
    at::parallel_for(0, std::min<std::int64_t>(tasks, at::get_num_threads()), 1, [&](std::int64_t, std::int64_t) {
        for (std::int64_t t = next++; t < tasks; t = next++) task(t);
    });
}

// Visits panels [0, panels) of 16 columns in order: two at a time (count 2) while both lie among
// the first `pairable`, then one at a time (count 1). Pairs go to the wide kernels, so callers pass
// 0 where those do not run.
template <typename Panel>
void forEachPanel(std::int64_t panels, std::int64_t pairable, const Panel& panel) {
    std::int64_t jr = 0;
    for (; jr + 2 <= pairable; jr += 2) panel(jr, 2);
    for (; jr < panels; ++jr) panel(jr, 1);
}

// multiplyTile over `count` adjacent panels (1 or 2), the second's values `second` floats after
// the first's.
inline void multiplyPanels(std::int64_t count, std::int64_t depth, const float* a, const float* b, std::int64_t second, float* c,
                           std::int64_t ldc, bool accumulate) {
    if (count == 2) {
        multiplyTilePair(depth, a, b, second, c, ldc, accumulate);
    } else {
        multiplyTile(depth, a, b, c, ldc, accumulate);
    }
}

// A thread's working floats, aligned to cache lines, kept between calls (the old ones let go
// before a larger block is taken).
struct AlignedFloats {
    std::unique_ptr<float, decltype(&std::free)> data{nullptr, &std::free};
    std::size_t size = 0;
    float* get(std::size_t wanted) {
        if (wanted > size) {
            data.reset();
            size = 0;
            const auto bytes = static_cast<std::size_t>(roundUp(static_cast<std::int64_t>(wanted * sizeof(float)), 64));
            data.reset(static_cast<float*>(std::aligned_alloc(64, bytes)));
            if (!data) throw std::bad_alloc();
            size = wanted;
        }
        return data.get();
    }
};

}  // namespace StableDiffusion::runtime::packed

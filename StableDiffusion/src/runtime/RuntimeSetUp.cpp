// The tensor runtime's set-up, once per process, and what the process gives back between models.

#include <StableDiffusion/MLModel.h>

#include "LargeBufferAllocator.h"
#include "MLModelImpl.h"
#include "ProgramOperations.h"

#include <ATen/Parallel.h>
#include <torch/csrc/jit/passes/autocast.h>

#include <sched.h>
#include <omp.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace StableDiffusion {

namespace {

// Physical cores among the CPUs this process may run on, counted from distinct (package, core)
// pairs; logical CPUs of one core share its arithmetic units, so more threads than cores only
// adds contention.
int physicalCoreCount() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const bool haveMask = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    const int logical = haveMask ? CPU_COUNT(&allowed) : static_cast<int>(std::thread::hardware_concurrency());

    std::ifstream cpuinfo("/proc/cpuinfo");
    std::set<std::pair<std::string, std::string>> cores;
    std::string line, package = "0";
    int processor = -1;
    auto usable = [&] { return !haveMask || (processor >= 0 && processor < CPU_SETSIZE && CPU_ISSET(processor, &allowed)); };
    while (std::getline(cpuinfo, line)) {
        auto value = [&] { auto colon = line.find(':'); return colon == std::string::npos ? std::string() : line.substr(colon + 1); };
        if (line.rfind("processor", 0) == 0) processor = std::atoi(value().c_str());
        else if (line.rfind("physical id", 0) == 0) package = value();
        else if (line.rfind("core id", 0) == 0 && usable()) cores.emplace(package, value());
    }
    const int count = cores.empty() ? logical : std::min(logical, static_cast<int>(cores.size()));
    return std::max(1, count);
}

int explicitThreadCount() {
    const char* value = std::getenv("OMP_NUM_THREADS");
    if (!value) return 0;
    const int n = std::atoi(value);
    return n > 0 ? n : 0;
}

}  // namespace

int runtimeThreadCount() {
    static const int count = explicitThreadCount() ? explicitThreadCount() : physicalCoreCount();
    return count;
}

// Once, before the first model loads: one thread pool size for the process (physical cores
// unless OMP_NUM_THREADS says otherwise, which the runtime then reads itself), the large-buffer
// allocator, and casting to reduced precision at dispatch only (the script executor would
// otherwise bake the autocast state it first sees into the optimised graph it keeps).
void ensureRuntimeSetUp() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!explicitThreadCount()) at::set_num_threads(runtimeThreadCount());
#if !defined(__SANITIZE_ADDRESS__)
        // (An address-sanitised build keeps every tensor on the checked heap.)
        runtime::useLargeBufferAllocator(true);
#endif
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
        // What stays under the large-buffer size comes from glibc's heap. Left to itself, glibc
        // maps such buffers afresh while its threshold is still learning and gives the top of the
        // heap back as soon as a few megabytes are free there, so every call faulted in some
        // 60 MB of pages again (16 000 to 30 000 faults, 5 to 10 % of an SD 1.5 step). A fixed
        // threshold and a trim that waits for more keep the calls' small buffers resident
        // between calls; releaseUnusedRuntimeMemory still hands everything back when a model goes
        // or another model's stage begins.
        mallopt(M_MMAP_THRESHOLD, static_cast<int>(runtime::largeBufferThreshold));
        mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
        torch::jit::setAutocastMode(false);
    });
}

// Each thread that has run parallel work keeps a team of worker threads for the next. Once the
// threads of the process's teams outnumber its processors, the runtime's workers stop spinning
// between parallel regions and sleep at once, so every region waits for them to wake: a model's
// calls on the thread that runs them took a sixth longer, a small classifier's four times as
// long. A thread that only loaded models (often one that lives on, such as an application's
// main thread) therefore gives its team back; should it call a model later, it makes a new one
// then, in about a millisecond.
void releaseThreadWorkers() noexcept { (void)omp_pause_resource_all(omp_pause_soft); }

void allowModelOperation(std::string_view qualifiedName) { runtime::allowOperation(qualifiedName); }

void releaseUnusedRuntimeMemory() noexcept {
    runtime::releaseCachedLargeBuffers();
    // glibc keeps freed memory in its heap; hand it back so the next model loaded under reduced
    // memory does not stack on top of it.
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace StableDiffusion

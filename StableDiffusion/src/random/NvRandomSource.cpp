#include <StableDiffusion/RandomSource.h>

#include "random/RandomDraw.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace StableDiffusion {

namespace {

constexpr std::uint32_t lastOffset = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t largestBatch = std::numeric_limits<std::uint32_t>::max();

// Counters are processed a run at a time: four parallel word arrays, each of the ten rounds
// applied to the whole run before the next.
constexpr std::size_t runLength = 1024;

struct CounterRun {
    std::uint32_t c0[runLength], c1[runLength], c2[runLength], c3[runLength];
    double radius[runLength], sine[runLength];
};

void philoxRounds(CounterRun& run, std::size_t n, std::uint32_t k0, std::uint32_t k1) {
    for (int round = 0; round < 10; ++round) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t p = std::uint64_t{run.c2[i]} * 0xCD9E8D57u;
            const std::uint64_t q = std::uint64_t{run.c0[i]} * 0xD2511F53u;
            const std::uint32_t c1 = run.c1[i], c3 = run.c3[i];
            run.c0[i] = static_cast<std::uint32_t>(p >> 32) ^ c1 ^ k0;
            run.c1[i] = static_cast<std::uint32_t>(p);
            run.c2[i] = static_cast<std::uint32_t>(q >> 32) ^ c3 ^ k1;
            run.c3[i] = static_cast<std::uint32_t>(q);
        }
        k0 += 0x9E3779B9u;
        k1 += 0xBB67AE85u;
    }
}

}  // namespace

NvRandomSource::NvRandomSource(std::uint64_t seed, std::uint32_t offset) : seed_(seed), offset_(offset) {}

double NvRandomSource::nextNormal(double mean, double stdev) { return normalArray(1, mean, stdev)[0]; }

std::vector<double> NvRandomSource::normalArray(std::size_t count, double mean, double stdev) {
    if (count > largestBatch) throw RandomDrawError(RandomDrawError::Kind::batchTooLarge);
    // Handing out the last offset would leave nowhere to advance to; wrapping round would repeat
    // the noise of offset 0.
    if (offset_ == lastOffset) throw RandomDrawError(RandomDrawError::Kind::offsetExhausted);
    std::vector<double> values = allocateDraw(count);

    const auto k0 = static_cast<std::uint32_t>(seed_);
    const auto k1 = static_cast<std::uint32_t>(seed_ >> 32);
    // One scratch run per thread: single values (the VAE encoder draws them one at a time) then
    // cost no allocation.
    thread_local CounterRun scratch;
    CounterRun* run = &scratch;
    for (std::size_t start = 0; start < count; start += runLength) {
        const std::size_t n = std::min(runLength, count - start);
        for (std::size_t i = 0; i < n; ++i) {
            run->c0[i] = offset_;
            run->c1[i] = 0;
            run->c2[i] = static_cast<std::uint32_t>(start + i);
            run->c3[i] = 0;
        }
        philoxRounds(*run, n, k0, k1);
        // Stage by stage over the run, so that the library calls do not wait on one another.
        for (std::size_t i = 0; i < n; ++i) run->radius[i] = std::log(run->c0[i] * 0x1p-32 + 0x1p-33);
        for (std::size_t i = 0; i < n; ++i) run->radius[i] = std::sqrt(run->radius[i] * -2.0);
        for (std::size_t i = 0; i < n; ++i) {
            run->sine[i] = std::sin(run->c1[i] * 1.4629180792671596e-9 + 7.314590396335798e-10);
        }
        for (std::size_t i = 0; i < n; ++i) values[start + i] = run->radius[i] * stdev * run->sine[i] + mean;
    }
    ++offset_;
    return values;
}

}  // namespace StableDiffusion

#pragma once

// The cores' own float32 rate, measured in the run whose figures are set against it: twelve
// independent chains of fused multiply-adds on each thread, which keep every arithmetic unit busy.
// A share of this rate is what the float32 benchmarks report, so that a loaded or slower host
// shows in both.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace benchrates {

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// `rounds` of twelve independent 8-lane fused multiply-adds.
__attribute__((target("avx2,fma"))) inline float fusedMultiplyAddRounds8(std::int64_t rounds) {
    __m256 sums[12];
    for (auto& sum : sums) sum = _mm256_setzero_ps();
    __m256 a = _mm256_set1_ps(1.0f), b = _mm256_set1_ps(1e-7f);
    for (std::int64_t round = 0; round < rounds; ++round) {
#pragma GCC unroll 12
        for (auto& sum : sums) sum = _mm256_fmadd_ps(a, b, sum);
        asm volatile("" : "+x"(a), "+x"(b));
    }
    float lanes[8], total = 0;
    for (const auto& sum : sums) {
        _mm256_storeu_ps(lanes, sum);
        for (const float v : lanes) total += v;
    }
    return total;
}

// The same with 16 lanes.
__attribute__((target("avx512f"))) inline float fusedMultiplyAddRounds16(std::int64_t rounds) {
    __m512 sums[12];
    for (auto& sum : sums) sum = _mm512_setzero_ps();
    __m512 a = _mm512_set1_ps(1.0f), b = _mm512_set1_ps(1e-7f);
    for (std::int64_t round = 0; round < rounds; ++round) {
#pragma GCC unroll 12
        for (auto& sum : sums) sum = _mm512_fmadd_ps(a, b, sum);
        asm volatile("" : "+v"(a), "+v"(b));
    }
    float total = 0;
    for (const auto& sum : sums) total += _mm512_reduce_add_ps(sum);
    return total;
}
#pragma GCC diagnostic pop
#endif

// Floating-point operations a second (a multiply and an add counted apart) of `threads` threads
// each running `rounds`: the wider of AVX2's and AVX-512's where the CPU has both (some run
// 512-bit ones at half rate), its vector width in `lanes`. 0 (and no lanes) without AVX2 and FMA.
inline double fusedMultiplyAddPeak(std::int64_t threads, std::int64_t rounds, int& lanes) {
    lanes = 0;
#if defined(__x86_64__)
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return 0;
    auto measure = [&](float (*kernel)(std::int64_t), int width) {
        std::atomic<float> sink{0};
        std::vector<std::thread> cores;
        const auto began = std::chrono::steady_clock::now();
        for (std::int64_t t = 0; t < threads; ++t) cores.emplace_back([&] { sink = sink + kernel(rounds); });
        for (auto& core : cores) core.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        return double(threads) * double(rounds) * 12 * 2 * width / seconds;
    };
    double best = measure(&fusedMultiplyAddRounds8, 8);
    lanes = 8;
    if (__builtin_cpu_supports("avx512f")) {
        if (const double wide = measure(&fusedMultiplyAddRounds16, 16); wide > best) {
            best = wide;
            lanes = 16;
        }
    }
    return best;
#else
    (void)threads;
    (void)rounds;
    return 0;
#endif
}

}  // namespace benchrates

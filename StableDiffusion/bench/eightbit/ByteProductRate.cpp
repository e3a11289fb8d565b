// Compiled with -mavx2 (bench/CMakeLists.txt); entered only where the CPU has AVX2. No template
// or inline function of another header is used here: the linker could keep this file's copy of it
// for callers that run on any CPU.

#include "ByteProductRate.h"

#include <immintrin.h>

namespace eightbit {

std::int32_t byteProductRounds(std::int64_t rounds) {
    // Six products a round, of three rows of bytes by two of weights, each into its own sum, as
    // the micro-tile makes them. Written out in assembly: the compiler would merge products it
    // can see are alike, and its choice of registers for a loop this tight spills sums.
    const __m256i x0 = _mm256_set1_epi8(1), x1 = _mm256_set1_epi8(2), x2 = _mm256_set1_epi8(3);
    const __m256i b0 = _mm256_set1_epi8(1), b1 = _mm256_set1_epi8(-1), ones = _mm256_set1_epi16(1);
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, t0, t1;
    if (rounds > 0) {
        asm volatile(
            "1:\n\t"
            "vpmaddubsw %[b0], %[x0], %[t0]\n\t"
            "vpmaddubsw %[b1], %[x0], %[t1]\n\t"
            "vpmaddwd %[ones], %[t0], %[t0]\n\t"
            "vpmaddwd %[ones], %[t1], %[t1]\n\t"
            "vpaddd %[t0], %[s0], %[s0]\n\t"
            "vpaddd %[t1], %[s1], %[s1]\n\t"
            "vpmaddubsw %[b0], %[x1], %[t0]\n\t"
            "vpmaddubsw %[b1], %[x1], %[t1]\n\t"
            "vpmaddwd %[ones], %[t0], %[t0]\n\t"
            "vpmaddwd %[ones], %[t1], %[t1]\n\t"
            "vpaddd %[t0], %[s2], %[s2]\n\t"
            "vpaddd %[t1], %[s3], %[s3]\n\t"
            "vpmaddubsw %[b0], %[x2], %[t0]\n\t"
            "vpmaddubsw %[b1], %[x2], %[t1]\n\t"
            "vpmaddwd %[ones], %[t0], %[t0]\n\t"
            "vpmaddwd %[ones], %[t1], %[t1]\n\t"
            "vpaddd %[t0], %[s4], %[s4]\n\t"
            "vpaddd %[t1], %[s5], %[s5]\n\t"
            "dec %[n]\n\t"
            "jnz 1b\n\t"
            : [s0] "+x"(s0), [s1] "+x"(s1), [s2] "+x"(s2), [s3] "+x"(s3), [s4] "+x"(s4), [s5] "+x"(s5), [n] "+r"(rounds),
              [t0] "=&x"(t0), [t1] "=&x"(t1)
            : [x0] "x"(x0), [x1] "x"(x1), [x2] "x"(x2), [b0] "x"(b0), [b1] "x"(b1), [ones] "x"(ones)
            : "cc");
    }
    const __m256i all = _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(s0, s1), _mm256_add_epi32(s2, s3)), _mm256_add_epi32(s4, s5));
    std::int32_t lanes[8], total = 0;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), all);
    for (const std::int32_t v : lanes) total += v;
    return total;
}

}  // namespace eightbit

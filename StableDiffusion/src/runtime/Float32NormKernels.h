#pragma once

// Group normalisation (with SiLU) in 32-bit floats on AVX2 and FMA, for models run in 32-bit
// floats: one group at a time, its three passes in the core's cache, where the library's group
// norm and a SiLU make four passes over the whole tensor, writing a fresh one each time. Compiled
// for AVX2 and FMA alone; call it only where cpuHasAVX2AndFMA() (Float32BlockAttention.h) says so.

#include <cstdint>

namespace StableDiffusion::runtime::avx2 {

// One group: `channels` planes of `positions` values each, adjacent, from `in` into `out`
// normalised by the group's mean and variance (each channel's sums in 8 lanes of float, the
// channels' added in double, always in one order), then times weight[c] plus bias[c] (either may
// be null), then y / (1 + e^-y) where `silu`.
void groupNormSiLUGroup(const float* in, float* out, std::int64_t channels, std::int64_t positions, const float* weight,
                        const float* bias, float eps, bool silu);

// `count` values from `in` into `out` (which may be `in`): y = x * scale + shift, then
// y / (1 + e^-y), the formula of groupNormSiLUGroup's last pass.
void scaleShiftSiLU(const float* in, float* out, std::int64_t count, float scale, float shift);

}  // namespace StableDiffusion::runtime::avx2

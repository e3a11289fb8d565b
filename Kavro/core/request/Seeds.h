#pragma once

// The one place a random seed is drawn: the window's seed button, a run without a seed, and the
// server's doors that name the seed they run before queueing the job all draw it here.

#include "core/request/SamplingRanges.h"

#include <cstdint>
#include <functional>

namespace Kavro {

// 32 random bits.
using RandomDraw = std::function<std::uint32_t()>;

// The system's random source.
RandomDraw systemRandomDraw();

// A uniformly random value in 0 ..< bound without modulo bias (multiply, shift, reject), drawn
// from `draw`. `bound` is at least 1.
std::uint32_t randomSeed(std::uint32_t bound, const RandomDraw& draw);

// A fresh seed in 0 … maxSeed, each as likely: the whole draw when that is the full range. An
// empty `draw` takes the system's random source.
std::uint32_t drawSeed(std::uint32_t maxSeed = SamplingRanges::seedMaximum, const RandomDraw& draw = {});

}  // namespace Kavro

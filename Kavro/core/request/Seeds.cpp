#include "core/request/Seeds.h"

#include <QRandomGenerator>

namespace Kavro {

RandomDraw systemRandomDraw()
{
    return [] { return QRandomGenerator::system()->generate(); };
}

std::uint32_t randomSeed(std::uint32_t bound, const RandomDraw& draw)
{
    const std::uint32_t n = bound == 0 ? 1 : bound;
    // (2^32 - n) mod n: the low words below it would make the small results more likely.
    const std::uint32_t rejectBelow = static_cast<std::uint32_t>(0u - n) % n;
    std::uint64_t m = std::uint64_t(draw()) * n;
    while (static_cast<std::uint32_t>(m) < rejectBelow)
        m = std::uint64_t(draw()) * n;
    return static_cast<std::uint32_t>(m >> 32);
}

std::uint32_t drawSeed(std::uint32_t maxSeed, const RandomDraw& draw)
{
    const RandomDraw& source = draw ? draw : systemRandomDraw();
    if (maxSeed == SamplingRanges::seedMaximum)
        return source();
    return randomSeed(maxSeed + 1, source);
}

}  // namespace Kavro

#pragma once

#include <StableDiffusion/RandomGenerator.h>

#include <cstdint>
#include <vector>

namespace schedulertest {

// Hands out 0.3, −0.7, 1.1, 0.5, −0.2 over and over, so a stochastic step's noise is known and
// the reference values worked apart from the library can draw the same.
class CyclingNoise final : public StableDiffusion::RandomGenerator {
public:
    std::uint64_t next() override { return 0; }
    double nextNormal(double, double) override { return values_[position_++ % values_.size()]; }
    std::size_t drawn() const { return position_; }

private:
    std::vector<double> values_{0.3, -0.7, 1.1, 0.5, -0.2};
    std::size_t position_ = 0;
};

}  // namespace schedulertest

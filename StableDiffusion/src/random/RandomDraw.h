#pragma once

#include <cstddef>
#include <vector>

namespace StableDiffusion {

// The result buffer of a draw, allocated before any state advances so that a refused or failed
// allocation leaves the source or generator untouched. Refuses counts no array can hold.
std::vector<double> allocateDraw(std::size_t count);

}  // namespace StableDiffusion

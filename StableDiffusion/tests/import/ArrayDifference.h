#pragma once

#include <StableDiffusion/MLShapedArray.h>

#include <algorithm>
#include <cmath>

namespace importtest {

// The largest absolute difference between two arrays of the same number of elements.
inline double largestDifference(const MLShapedArray<float>& a, const MLShapedArray<float>& b) {
    double largest = 0;
    for (std::size_t i = 0; i < a.scalars().size(); ++i)
        largest = std::max(largest, std::abs(double(a.scalars()[i]) - double(b.scalars()[i])));
    return largest;
}

}  // namespace importtest

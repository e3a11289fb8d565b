#pragma once

#include <StableDiffusion/MLShapedArray.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

namespace importtest {

// The largest absolute difference between two arrays of the same number of elements.
inline double largestDifference(const MLShapedArray<float>& a, const MLShapedArray<float>& b) {
    double largest = 0;
    for (std::size_t i = 0; i < a.scalars().size(); ++i)
        largest = std::max(largest, std::abs(double(a.scalars()[i]) - double(b.scalars()[i])));
    return largest;
}

// A file of raw 32-bit floats, as a reference script writes them.
inline std::vector<float> readFloats(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<float> values;
    float value;
    while (in.read(reinterpret_cast<char*>(&value), sizeof value)) values.push_back(value);
    return values;
}

}  // namespace importtest

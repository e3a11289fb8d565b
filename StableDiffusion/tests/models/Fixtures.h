/*
 * Gives the tests short ways to make a default configuration, build float arrays from values or a
 * constant, and read their contents back for comparison.
 */
#pragma once

// Small helpers shared by the wrapper tests: configurations, arrays and model folders.

#include <StableDiffusion/MLModel.h>

#include <testsupport/ModelFolder.h>

#include <memory>
#include <vector>

namespace modelfixtures {

// Each call makes a new object, so wrappers built with separate calls share no configuration.
inline std::shared_ptr<const StableDiffusion::MLModelConfiguration> config() {
    return std::make_shared<StableDiffusion::MLModelConfiguration>();
}

inline StableDiffusion::MLShapedArray<float> floats(std::vector<float> values, StableDiffusion::Shape shape) {
    return StableDiffusion::MLShapedArray<float>(std::move(values), std::move(shape));
}

inline StableDiffusion::MLShapedArray<float> filledWith(float value, StableDiffusion::Shape shape) {
    return StableDiffusion::MLShapedArray<float>(value, std::move(shape));
}

inline std::vector<float> scalars(const StableDiffusion::MLShapedArray<float>& array) { return array.scalarsCopy(); }

}  // namespace modelfixtures

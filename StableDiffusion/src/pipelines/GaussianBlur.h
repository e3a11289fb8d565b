#pragma once

// A separable Gaussian blur for the small RGB sketches the latent preview draws.

#include <StableDiffusion/CGImage.h>

#include <vector>

namespace StableDiffusion {

// Normalised weights of a Gaussian with standard deviation `sigma`, from -radius to +radius,
// radius = ceil(3 × sigma). Refuses a sigma that is not a positive finite number.
std::vector<float> gaussianKernel(float sigma);

// The colour channels blurred with `sigma` (rows, then columns), alpha kept. Pixels beyond an edge
// repeat the edge pixel, so the border keeps its colour instead of fading to black.
CGImage gaussianBlurred(const CGImage& image, float sigma);

}  // namespace StableDiffusion

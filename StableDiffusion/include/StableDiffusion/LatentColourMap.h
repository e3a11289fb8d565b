#pragma once

// A preview of latents that costs microseconds instead of a decode: each latent pixel's channels
// mapped linearly to red, green and blue, each drawn as the block of pixels it decodes to. The map
// of a model's latent space is fitted to one image its decoder made, so it needs no table of
// factors and suits any model whose decoder enlarges each latent pixel to a block.

#include <StableDiffusion/CGImage.h>
#include <StableDiffusion/MLShapedArray.h>

#include <array>
#include <optional>
#include <vector>

namespace StableDiffusion {

struct LatentColourMap {
    int channels = 0;
    // Red, green and blue weights of each channel (channels × 3), and the offsets, in -1...1.
    std::vector<std::array<float, 3>> weights;
    std::array<float, 3> offset{};

    // The least-squares fit of each latent pixel of `latent` ([1, C, h, w] or [C, h, w]) to the
    // mean colour of the block of `image` (a whole multiple of h × w, the same for both sides) it
    // decoded to. None when the sizes do not match or the latents vary too little to tell the
    // channels apart.
    static std::optional<LatentColourMap> fitted(const MLShapedArray<float>& latent, const CGImage& image);

    // The preview: w × h colours enlarged `enlargement` times (opaque). Throws ShapeError for
    // latents of another channel count or shape.
    CGImage preview(const MLShapedArray<float>& latent, int enlargement = 8) const;
};

}  // namespace StableDiffusion

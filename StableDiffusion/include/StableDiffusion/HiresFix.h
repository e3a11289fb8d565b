#pragma once

// A two-pass run: a first pass at the configuration's size, its result enlarged (its latents, or
// its image through an upscaler), then an image-to-image pass at the larger size with the same
// seed, its own step count and its own strength (the "denoising strength").

#include <StableDiffusion/CGImage.h>
#include <StableDiffusion/MLShapedArray.h>
#include <StableDiffusion/PipelineConfiguration.h>
#include <StableDiffusion/StableDiffusionPipelineProtocol.h>

#include <functional>

namespace StableDiffusion {

// How latents are enlarged. Bilinear is "Latent": torch's interpolate with mode "bilinear",
// align_corners false and no antialiasing (sample centres at (i + 0.5) × in / out − 0.5, clamped
// at the edges); nearest takes cell floor(i × in / out), nearestExact cell floor((i + 0.5) × in / out).
enum class LatentUpscale { bilinear, nearest, nearestExact };

// [N, C, h, w] latents enlarged (or reduced) to [N, C, height, width].
MLShapedArray<float> upscaledLatent(const MLShapedArray<float>& latent, int height, int width, LatentUpscale mode);

// Enlarges a first pass's image to exactly `width` × `height` pixels (an upscaler model and a
// resize after it).
using ImageEnlarger = std::function<CGImage(const CGImage& image, int width, int height)>;

struct HiresFix {
    // The second pass's size in pixels.
    int width = 0;
    int height = 0;
    // The second pass's step count before the strength trims it; 0 takes the first pass's.
    int steps = 0;
    // The second pass's strength.
    float denoisingStrength = 0.7f;
    LatentUpscale latentUpscale = LatentUpscale::bilinear;
    // When set, the first pass's image is enlarged through it and encoded again instead of its
    // latents being enlarged.
    ImageEnlarger enlargeImage;

    // The second pass's configuration: `firstPass` at this size, steps and strength, starting from
    // `start` (an enlarged latent) or from the enlarged image.
    PipelineConfiguration secondPass(const PipelineConfiguration& firstPass) const;
};

// Runs both passes on `pipeline`. Progress counts the steps of both as one run: the second pass's
// steps follow the first's, and every report's step count is the two together. The first pass is
// not checked for safety (nobody sees it); the second is as the configuration says. Returns the
// second pass's images, or none when the handler or the cancellation stopped either pass. Errors
// pass to the caller as generateImages gives them.
PipelineImages generateImagesWithHiresFix(const StableDiffusionPipelineProtocol& pipeline,
                                          const PipelineConfiguration& configuration, const HiresFix& hires,
                                          const PipelineProgressHandler& progressHandler);

}  // namespace StableDiffusion

#pragma once

// A two-pass run: a first pass at the configuration's size, its result enlarged (its latents, or
// its image through an upscaler) to cover the second pass's size and cropped to it about the
// centre, then an image-to-image pass at that size with the same seed, its own step count and its
// own strength (the "denoising strength"). The second pass runs as the web UI runs it: exactly its
// step count, the last steps of a schedule of int(steps / min(strength, 0.999)).

#include <StableDiffusion/CGImage.h>
#include <StableDiffusion/ImageSize.h>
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
    // The steps the second pass runs; 0 takes the first pass's count.
    int steps = 0;
    // The second pass's strength, 0 to 1.
    float denoisingStrength = 0.7f;
    LatentUpscale latentUpscale = LatentUpscale::bilinear;
    // When set, the first pass's image is enlarged through it and encoded again instead of its
    // latents being enlarged.
    ImageEnlarger enlargeImage;

    // The second pass's configuration: `firstPass` at this size, its schedule and strength as
    // secondPassSchedule gives them, without the first pass's start or mask.
    PipelineConfiguration secondPass(const PipelineConfiguration& firstPass) const;
};

// A schedule of `stepCount` steps of which the pipelines run the last int(stepCount × strength).
struct PartialSchedule {
    int stepCount = 0;
    float strength = 1.0f;
    bool operator==(const PartialSchedule&) const = default;
};

// The web UI's second pass in the pipelines' terms: `steps` run, the last of a schedule of
// int(steps / min(strength, 0.999)) (the whole of `steps` at strength 1; none at strength 0).
// The strength returned is the share whose product with the schedule truncates to `steps`.
// Throws PipelineArgumentError for a strength outside 0 to 1 or a schedule past any scheduler's.
PartialSchedule secondPassSchedule(int steps, float strength);

// The web UI's plain image-to-image run (its default, without "fix steps"): of a schedule of
// `steps`, the last int(min(strength, 0.999) × steps) + 1 run. Returned as the strength that runs
// those steps of the same schedule under the pipelines' rule; strength 0 stays 0.
float webUIImageToImageStrength(int steps, float strength);

// How the first pass is enlarged for a second pass of another shape: to `enlarged` pixels, its
// aspect kept and covering the target, then `cropLeft` and `cropTop` latent cells dropped before
// the target's width and height are kept (the web UI's rule: the excess in whole cells, halved,
// the odd cell cut at the right or bottom). The same shape enlarges straight to the target.
struct CoveringEnlargement {
    ImageSize enlarged;
    int cropLeft = 0;
    int cropTop = 0;
    bool operator==(const CoveringEnlargement&) const = default;
};
CoveringEnlargement coveringEnlargement(ImageSize firstPass, ImageSize target);

// Runs both passes on `pipeline`. Every argument (both sizes, the image count, the second pass's
// steps and strength) is checked before the first step, as far as `pipeline` can check without
// running a model. Progress counts the steps of both as one run: the second pass's steps follow
// the first's, and every report's step count is the two together. The first pass is
// not checked for safety (nobody sees it); the second is as the configuration says. Returns the
// second pass's images, or none when the handler or the cancellation stopped either pass. Errors
// pass to the caller as generateImages gives them.
PipelineImages generateImagesWithHiresFix(const StableDiffusionPipelineProtocol& pipeline,
                                          const PipelineConfiguration& configuration, const HiresFix& hires,
                                          const PipelineProgressHandler& progressHandler);

}  // namespace StableDiffusion

/*
 * Draws a rough colour preview of a latent without running a decoder. Each position's 16 channel
 * values are multiplied by a fixed table of colour factors, the colours are turned into bytes of a
 * small image, and that image is enlarged eightfold and blurred. Of the latents passed in, the
 * first is drawn, so the returned list holds one picture.
 */
#include <StableDiffusion/StableDiffusion3Pipeline.h>

#include "pipelines/GaussianBlur.h"

#include <cmath>
#include <iostream>
#include <limits>

namespace StableDiffusion {

namespace {

constexpr int latentChannels = 16;
constexpr int enlargement = 8;
constexpr float blurRadius = 4.0f;

// The byte of one colour value in -1...1; NaN and anything below -1 give 0.
std::uint8_t colourByte(float v) {
    float scaled = (v + 1.0f) * 0.5f * 255.0f;
    scaled = std::min(scaled, 255.0f);
    // NaN passes through the std::min above because its comparison is false and the first argument
    // is returned; the negated test here then turns it into 0. Swapping those arguments would make
    // NaN come out as 255.
    if (!(scaled >= 0.0f)) scaled = 0.0f;
    return static_cast<std::uint8_t>(scaled);
}

}  // namespace

// One row per latent channel, in channel order, with the red, green and blue factors. There is no
// offset, so a latent of zeros comes out as mid grey, byte 127.
const StableDiffusion3Pipeline::RGBFactors StableDiffusion3Pipeline::rgbFactors{{
    {-0.0645f, 0.0177f, 0.1052f},  {0.0028f, 0.0312f, 0.065f},    {0.1848f, 0.0762f, 0.036f},
    {0.0944f, 0.036f, 0.0889f},    {0.0897f, 0.0506f, -0.0364f},  {-0.002f, 0.1203f, 0.0284f},
    {0.0855f, 0.0118f, 0.0283f},   {-0.0539f, 0.0658f, 0.1047f},  {-0.0057f, 0.0116f, 0.07f},
    {-0.0412f, 0.0281f, -0.0039f}, {0.1106f, 0.1171f, 0.122f},    {-0.0248f, 0.0682f, -0.0481f},
    {0.0815f, 0.0846f, 0.1207f},   {-0.012f, -0.0055f, -0.0867f}, {-0.0749f, -0.0634f, -0.0456f},
    {-0.1418f, -0.1457f, -0.1259f},
}};

std::optional<CGImage> StableDiffusion3Pipeline::rgbImage(int width, int height, const std::vector<float>& values) {
    // Dividing by the height keeps the check free of overflow: at height 128 the widest image
    // allowed is 67108863 / 128 = 524287. Both sides then still fit an int after the enlargement.
    constexpr int largest = std::numeric_limits<int>::max() / (4 * enlargement);
    if (width < 1 || height < 1 || width > largest / height) {
        std::cout << "Failed to create CGContext." << std::endl;
        return std::nullopt;
    }
    CGImage small(width, height);
    const std::size_t pixelCount = static_cast<std::size_t>(width) * height;
    auto pixels = small.mutablePixels();
    for (std::size_t p = 0; p < pixelCount; ++p) {
        // Pixels are addressed as one run, which relies on rows of exactly 4 * width bytes.
        std::uint8_t* px = pixels.data() + 4 * p;
        // If values is too short, the remaining pixels keep the colour the new image started with
        // and are still made opaque.
        if (3 * p + 2 < values.size()) {
            for (std::size_t k = 0; k < 3; ++k) px[k] = colourByte(values[3 * p + k]);
        }
        px[3] = 255;
    }
    return small.resized(width * enlargement, height * enlargement);
}

std::vector<CGImage> StableDiffusion3Pipeline::previewImage(const std::vector<MLShapedArray<float>>& latents) const {
    if (latents.empty()) throw DecodeError();
    const MLShapedArray<float>& latent = latents.front();

    // [1, 16, H, W] from the pipeline, or one image's [16, H, W]; a 1024-pixel model gives 128 × 128.
    const Shape& shape = latent.shape();
    const bool batched = shape.size() == 4 && shape[0] == 1;
    const std::size_t axis = batched ? 1 : 0;
    // The rank is tested before the axes are read, so a shape with too few dimensions is not
    // indexed past its end.
    if (!(batched || shape.size() == 3) || shape[axis] != latentChannels || shape[axis + 1] < 1 || shape[axis + 2] < 1) {
        throw ShapeError("latent preview needs a [1, 16, height, width] latent, got " + describeShape(shape));
    }
    const int height = shape[axis + 1], width = shape[axis + 2];
    const std::size_t plane = static_cast<std::size_t>(height) * width;

    // colours (positions × 3) = positions (positions × 16) × factors (16 × 3), read straight from
    // the channel planes.
    const float* in = latent.scalars().data();
    std::vector<float> colours(plane * 3, 0.0f);
    // Channels form the outer loop so that each plane is read in memory order.
    for (int c = 0; c < latentChannels; ++c) {
        const float* channel = in + static_cast<std::size_t>(c) * plane;
        const auto& factor = rgbFactors[static_cast<std::size_t>(c)];
        for (std::size_t p = 0; p < plane; ++p) {
            colours[3 * p + 0] += channel[p] * factor[0];
            colours[3 * p + 1] += channel[p] * factor[1];
            colours[3 * p + 2] += channel[p] * factor[2];
        }
    }

    auto image = rgbImage(width, height, colours);
    // The missing image from a refused size becomes an exception here, so callers get either a
    // picture or an error.
    if (!image) throw PipelineError(PipelineError::Code::errorCreatingPreview);
    return {gaussianBlurred(*image, blurRadius)};
}

}  // namespace StableDiffusion

#pragma once

// Masks for repainting part of a picture: a mask image as the models take it, the compositing that
// keeps the unmasked pixels as they were, the region an "only masked" run cuts out, and the
// enlarged canvas and mask of an outpainting.
//
// A mask is an image of the guide image's size: white repaints, black keeps, grey in between. Its
// grey level is the luminance an 8-bit grey conversion gives (0.299 R + 0.587 G + 0.114 B).

#include <StableDiffusion/CGImage.h>
#include <StableDiffusion/MLShapedArray.h>

#include <cstdint>
#include <optional>

namespace StableDiffusion {

// [1, 1, H, W]: each pixel's grey level over 255, 0 keeps and 1 repaints.
MLShapedArray<float> maskWeights(const CGImage& mask);

// 1 where a weight is 0.5 or more, 0 below: the models see a hard edge, as they were trained with.
MLShapedArray<float> binarisedMask(const MLShapedArray<float>& weights);

// A [1, 1, H, W] mask at `height` × `width` by nearest neighbour: output row i reads input row
// floor(i × H / height), and columns alike, which for the latents' eighth of the size is every
// eighth pixel, starting with the first.
MLShapedArray<float> maskForLatents(const MLShapedArray<float>& mask, int height, int width);

// The image in -1...1, [1, 3, H, W], with every pixel the binarised mask repaints set to 0: what
// an inpainting model is told the kept picture is.
MLShapedArray<float> maskedImagePixels(const CGImage& image, const MLShapedArray<float>& binarised);

// `mask` with its edge feathered over `blur` pixels (a Gaussian reaching `blur` pixels out); 0 gives
// the mask as it is. A pixel farther than `blur` from every non-black mask pixel stays black.
CGImage blurredMask(const CGImage& mask, int blur);

// `generated` over `guide` through the mask feathered by `blur`: guide × (1 − m) + generated × m per
// channel, opaque. Where the feathered mask is black the guide's pixels come through bit for bit.
// All three images must have one size.
CGImage compositedOverGuide(const CGImage& generated, const CGImage& guide, const CGImage& mask, int blur);

struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PixelRect&) const = default;
};

// What an "only masked" run cuts out of a guide image: the bounding box of the mask's non-black
// pixels grown by `padding` on every side, then widened or heightened about its centre to the
// aspect ratio of `targetWidth` × `targetHeight` (the model's size), all kept inside the image. None
// when the mask is black everywhere.
std::optional<PixelRect> maskedRegion(const CGImage& mask, int padding, int targetWidth, int targetHeight);

// The pixels of `rect` (inside the image) as an image of their own.
CGImage croppedImage(const CGImage& image, const PixelRect& rect);

// `patch` (of `region`'s size) put in `region` of `guide` and composited over it through the
// feathered mask: the same picture as compositedOverGuide of the guide with the patch pasted in,
// at a cost that grows with the region, not the guide.
CGImage pastedOverGuide(const CGImage& patch, const PixelRect& region, const CGImage& guide, const CGImage& mask, int blur);

// How many pixels an outpainting adds on each side; each a multiple of 64, none negative.
struct CanvasExtension {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool operator==(const CanvasExtension&) const = default;
};

struct OutpaintCanvas {
    // The picture at its place on the enlarged canvas; the new area holds its edge colours
    // stretched outwards plus a little seeded noise, so the model has colour and texture to go on.
    CGImage image;
    // White over the new area and `overlap` pixels into the old picture along each extended edge, so
    // the seam is repainted too; black elsewhere.
    CGImage mask;
    // Where the old picture sits on the canvas.
    PixelRect picture;
};

// Refuses (std::invalid_argument) a side that is negative or not a multiple of 64, and an
// overlap below 0.
OutpaintCanvas extendedCanvas(const CGImage& image, const CanvasExtension& extension, int overlap, std::uint32_t seed);

}  // namespace StableDiffusion

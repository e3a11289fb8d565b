#pragma once

// The sizes a model runs at. A model folder records one size, its own; the graphs are written for
// any, so a run asks for the width and height it wants, each a multiple of 8 (one latent cell)
// from 256 up to twice the model's own side, width and height chosen independently. Where a side's
// latents do not halve evenly down the UNet, each upsampling takes its skip connection's size.

#include <optional>
#include <string>

namespace StableDiffusion {

struct ImageSize {
    int width = 0;
    int height = 0;

    bool operator==(const ImageSize&) const = default;
};

inline constexpr int imageSizeStep = 8;
inline constexpr int smallestImageSide = 256;

// The largest side a model of `native` size runs at on each axis: twice its own.
ImageSize largestImageSize(ImageSize native);

// Why `requested` is not a size a model of `native` size runs at ("width 300 is not a multiple of
// 8", ...); none when it is one. The model's own size is always allowed, whatever it is.
std::optional<std::string> imageSizeRefusal(ImageSize requested, ImageSize native);

// The size a run asks for: `width` and `height` as given, or the model's own where they are 0.
ImageSize requestedImageSize(int width, int height, ImageSize native);

// The size a run that starts from a picture of `picture` size takes on a model of `native` size:
// the picture's own where the model runs at it, else the allowed size nearest it in its own
// aspect (scaled into the allowed range, each side rounded to the step). A model whose range is
// empty (smaller than the smallest side) keeps its own.
ImageSize fittedImageSize(ImageSize picture, ImageSize native);

}  // namespace StableDiffusion

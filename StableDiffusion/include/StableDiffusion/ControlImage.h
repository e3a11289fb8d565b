#pragma once

// Control images of ControlNets: how one is fitted to the picture's size, and the preprocessors
// that need no model of their own (edges, an inverted drawing, the image as it is, the picture
// itself for tile ControlNets). Names are those other tools show and write in recipes.

#include <StableDiffusion/CGImage.h>

#include <optional>
#include <string_view>
#include <vector>

namespace StableDiffusion {

enum class ControlImageResizeMode {
    justResize,     // stretched over the picture
    cropAndResize,  // scaled to cover the picture, the overhang cut off evenly
    resizeAndFill,  // scaled to fit inside the picture, the rest black
};

// "Just Resize", "Crop and Resize", "Resize and Fill".
std::string_view displayName(ControlImageResizeMode mode);
std::optional<ControlImageResizeMode> controlImageResizeModeNamed(std::string_view name);

// The image fitted to width × height, opaque: "Just Resize" stretches it; "Crop and Resize" cuts
// the centre of the picture's aspect from it and scales only that; "Resize and Fill" scales it whole
// to fit inside and pads it, centred, with the median colour of its border. The cost follows the
// image's pixels and the picture's, whatever the image's aspect.
CGImage fittedControlImage(const CGImage& image, int width, int height, ControlImageResizeMode mode);

enum class ControlPreprocessor {
    none,    // the image as it is: a depth map, a pose skeleton, an edge image
    canny,   // white edges on black
    invert,  // a drawing black on white as the white on black scribble and lineart ControlNets take
    tile,    // the picture itself
};

// The preprocessor's module name in recipes ("none", "canny", "invert", "tile_resample") and back.
std::string_view moduleName(ControlPreprocessor preprocessor);
std::optional<ControlPreprocessor> controlPreprocessorNamed(std::string_view module);

// Canny edges as other tools find them on colour images: 3x3 Sobel gradients of each channel,
// per pixel the channel of the largest |dx| + |dy|, thin edges where that magnitude is a maximum
// across the edge, kept above `highThreshold` and where joined to such through pixels above
// `lowThreshold`. White edges on black, opaque.
CGImage cannyEdges(const CGImage& image, int lowThreshold, int highThreshold);

// Each colour channel c as 255 - c, opaque.
CGImage invertedImage(const CGImage& image);

// The control image the preprocessor makes of `image` (the thresholds serve Canny).
CGImage preprocessedControlImage(const CGImage& image, ControlPreprocessor preprocessor, int lowThreshold = 100,
                                 int highThreshold = 200);

// How a control image is made of the image the user chose, whatever the picture's size.
struct ControlImageSettings {
    ControlPreprocessor preprocessor = ControlPreprocessor::none;
    // Canny's thresholds.
    int lowThreshold = 100;
    int highThreshold = 200;
    ControlImageResizeMode resizeMode = ControlImageResizeMode::cropAndResize;
    // An image whose shorter side is longer is first scaled down to it, so that a large photo
    // gives the preprocessor the lines a small one does; 0 takes every image at its own size.
    int processorResolution = 0;

    bool operator==(const ControlImageSettings&) const = default;
};

// The control image a picture of width × height takes from `image`: scaled down to the
// processor resolution, made by the preprocessor, then fitted as the resize mode says. The one
// place a control image is prepared: a run does it where its size is known, and a preview of
// what the run will use calls it too.
CGImage preparedControlImage(const CGImage& image, const ControlImageSettings& settings, int width, int height);

}  // namespace StableDiffusion

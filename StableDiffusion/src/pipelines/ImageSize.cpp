/*
 * Works out which picture sizes a model can be asked for, relative to its own native size. Zero
 * sides in a request are filled in from the native size, a size outside the rules is refused with
 * a text naming the first bad side, and a picture's size is brought within the rules by one common
 * scale followed by rounding of each side. The refusal and the fitting share the same upper limit,
 * twice the native size.
 */
#include <StableDiffusion/ImageSize.h>

#include <algorithm>
#include <cmath>

namespace StableDiffusion {

ImageSize largestImageSize(ImageSize native) { return {2 * native.width, 2 * native.height}; }

std::optional<std::string> imageSizeRefusal(ImageSize requested, ImageSize native) {
    // The native size passes before the rules are tried, so it is accepted even if it breaks the
    // step or minimum rule.
    if (requested == native) return std::nullopt;
    const ImageSize largest = largestImageSize(native);
    const auto side = [&](const char* name, int value, int limit) -> std::optional<std::string> {
        const std::string text = std::string(name) + " " + std::to_string(value);
        if (value % imageSizeStep != 0) return text + " is not a multiple of " + std::to_string(imageSizeStep);
        if (value < smallestImageSide) return text + " is below " + std::to_string(smallestImageSide);
        if (value > limit) return text + " is above " + std::to_string(limit) + ", twice the model's own";
        return std::nullopt;
    };
    if (auto refusal = side("width", requested.width, largest.width)) return refusal;
    return side("height", requested.height, largest.height);
}

ImageSize requestedImageSize(int width, int height, ImageSize native) {
    return {width == 0 ? native.width : width, height == 0 ? native.height : height};
}

ImageSize fittedImageSize(ImageSize picture, ImageSize native) {
    if (!imageSizeRefusal(picture, native)) return picture;
    const ImageSize largest = largestImageSize(native);
    // Zero sides would become divisors below, and a limit under the smallest side would hand
    // std::clamp reversed bounds, which is undefined.
    if (picture.width <= 0 || picture.height <= 0 || largest.width < smallestImageSide ||
        largest.height < smallestImageSide) {
        return native;
    }
    const double width = picture.width, height = picture.height;
    // Down into the largest size first; then up to the smallest side, which wins for a picture
    // too long and thin for both (its sides are clamped below).
    double scale = std::min({1.0, largest.width / width, largest.height / height});
    scale = std::max({scale, smallestImageSide / width, smallestImageSide / height});
    const auto side = [&](double value, int limit) {
        const double steps = std::round(value * scale / imageSizeStep);
        // The step count is bounded while still a double, because casting an out-of-range double
        // to int is undefined.
        const int rounded = static_cast<int>(std::clamp(steps, 0.0, 1e6)) * imageSizeStep;
        return std::clamp(rounded, smallestImageSide, limit / imageSizeStep * imageSizeStep);
    };
    return {side(width, largest.width), side(height, largest.height)};
}

}  // namespace StableDiffusion

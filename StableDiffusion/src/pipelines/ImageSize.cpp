#include <StableDiffusion/ImageSize.h>

namespace StableDiffusion {

ImageSize largestImageSize(ImageSize native) { return {2 * native.width, 2 * native.height}; }

std::optional<std::string> imageSizeRefusal(ImageSize requested, ImageSize native) {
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

}  // namespace StableDiffusion

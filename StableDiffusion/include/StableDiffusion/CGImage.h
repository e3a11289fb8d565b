#pragma once

// The library's bitmap: 8-bit RGBA pixels, straight (not premultiplied) alpha, row 0 at the top,
// rows `bytesPerRow` apart. Rows may carry spare bytes after their width × 4 pixel bytes, as
// buffers handed in by image decoders often do. Conversions to and from the planar float tensors
// the models exchange live here too.

#include <StableDiffusion/MLShapedArray.h>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace StableDiffusion {

class CGImage {
public:
    // Errors of the tensor conversions; the description is the case's raw value.
    class ShapedArrayError : public std::runtime_error {
    public:
        enum class Code {
            wrongNumberOfChannels,
            incorrectFormatsConvertingToShapedArray,
            vImageConverterNotInitialized,
        };

        explicit ShapedArrayError(Code code);
        // The case whose raw value is `rawValue`; nothing for any other text.
        static std::optional<ShapedArrayError> fromRawValue(std::string_view rawValue);

        Code code() const { return code_; }
        std::string_view rawValue() const;
        bool operator==(const ShapedArrayError& other) const { return code_ == other.code_; }

    private:
        Code code_;
    };

    // A transparent black image with tightly packed rows.
    CGImage(int width, int height);
    // Adopts `pixels`; refuses sizes below 1, rows shorter than width × 4 bytes and a buffer that
    // does not hold every row (the last row needs only its pixel bytes).
    CGImage(int width, int height, std::size_t bytesPerRow, std::vector<std::uint8_t> pixels);

    int width() const { return width_; }
    int height() const { return height_; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }
    std::span<const std::uint8_t> pixels() const { return pixels_; }
    std::span<std::uint8_t> mutablePixels() { return pixels_; }

    // The four bytes red, green, blue, alpha of one pixel.
    std::span<const std::uint8_t, 4> pixel(int x, int y) const;
    void setPixel(int x, int y, std::uint8_t red, std::uint8_t green, std::uint8_t blue, std::uint8_t alpha);

    // Same size, same pixel bytes; spare row bytes do not count.
    bool operator==(const CGImage& other) const;

    // [1, 3, height, width] planes red, green, blue; level 0 maps to `minValue` and 255 to
    // `maxValue`, linearly. Pixels whose alpha maps to exactly 0.0 get -1.0 in every channel: with
    // a range starting at 0 that marks the fully transparent pixels for models that mask them.
    MLShapedArray<float> planarRGBShapedArray(float minValue, float maxValue) const;

    // Batch item 0 of a [N, 3, H, W] tensor in -1...1 as an opaque W × H image; values outside the
    // range are clipped. Throws wrongNumberOfChannels when dimension 1 is not 3, and ShapeError
    // for a tensor that is not four-dimensional or has no batch item or pixel.
    static CGImage fromShapedArray(const MLShapedArray<float>& array);

    // [1, 3, height, width] in -1...1 from the premultiplied colour, as a drawing context holds it;
    // pixels with alpha 0 get `maskValue` in every channel.
    MLShapedArray<float> toRGBShapedArray(float maskValue) const;

    // The image stretched over width × height pixels with an area-weighted linear filter,
    // composited over black and opaque, as drawing it into a context without alpha gives.
    CGImage resized(int width, int height) const;

private:
    int width_;
    int height_;
    std::size_t bytesPerRow_;
    std::vector<std::uint8_t> pixels_;
};

}  // namespace StableDiffusion

#include <StableDiffusion/CGImage.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

namespace StableDiffusion {

namespace {

constexpr std::array<std::string_view, 3> shapedArrayErrorRawValues{
    "wrongNumberOfChannels",
    "incorrectFormatsConvertingToShapedArray",
    "vImageConverterNotInitialized",
};

std::string_view rawValueOf(CGImage::ShapedArrayError::Code code) {
    return shapedArrayErrorRawValues[static_cast<std::size_t>(code)];
}

// 0...1 onto 0...255, clipping first; NaN counts as 0.
inline std::uint8_t unitToByte(float unit) {
    const float clipped = unit > 0.0f ? (unit < 1.0f ? unit : 1.0f) : 0.0f;
    return static_cast<std::uint8_t>(clipped * 255.0f + 0.5f);
}

// Four lanes at a time through the compiler's portable vector types (SSE on x86, NEON on ARM):
// the conversions run on every preview, so they are kept close to the cost of a copy.
using Floats4 = float __attribute__((vector_size(16)));
using Words4 = std::uint32_t __attribute__((vector_size(16)));
using Ints4 = std::int32_t __attribute__((vector_size(16)));
static_assert(std::endian::native == std::endian::little, "pixels are read as little-endian words");

inline Words4 loadPixels4(const std::uint8_t* p) {
    Words4 words;
    std::memcpy(&words, p, sizeof words);
    return words;
}

inline Floats4 loadFloats4(const float* p) {
    Floats4 values;
    std::memcpy(&values, p, sizeof values);
    return values;
}

inline void storeFloats4(float* p, Floats4 values) { std::memcpy(p, &values, sizeof values); }

// -1...1 onto 0...255 as four lanes of words, clipping first; NaN counts as 0.
inline Words4 signedUnitToBytes4(Floats4 value) {
    Floats4 unit = (value + 1.0f) * 0.5f;
    unit = unit > 0.0f ? unit : 0.0f;
    unit = unit < 1.0f ? unit : 1.0f;
    return __builtin_convertvector(__builtin_convertvector(unit * 255.0f + 0.5f, Ints4), Words4);
}

// Premultiplies one colour byte by an alpha byte, rounding to nearest.
inline std::uint8_t premultiplied(std::uint8_t colour, std::uint8_t alpha) {
    return static_cast<std::uint8_t>((colour * alpha + 127) / 255);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors

CGImage::ShapedArrayError::ShapedArrayError(Code code)
    : std::runtime_error(std::string(rawValueOf(code))), code_(code) {}

std::string_view CGImage::ShapedArrayError::rawValue() const { return rawValueOf(code_); }

std::optional<CGImage::ShapedArrayError> CGImage::ShapedArrayError::fromRawValue(std::string_view rawValue) {
    for (std::size_t i = 0; i < shapedArrayErrorRawValues.size(); ++i) {
        if (shapedArrayErrorRawValues[i] == rawValue) return ShapedArrayError(static_cast<Code>(i));
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The bitmap

CGImage::CGImage(int width, int height)
    : CGImage(width, height, static_cast<std::size_t>(std::max(width, 0)) * 4,
              std::vector<std::uint8_t>(static_cast<std::size_t>(std::max(width, 0)) * 4 *
                                        static_cast<std::size_t>(std::max(height, 0)))) {}

CGImage::CGImage(int width, int height, std::size_t bytesPerRow, std::vector<std::uint8_t> pixels)
    : width_(width), height_(height), bytesPerRow_(bytesPerRow), pixels_(std::move(pixels)) {
    if (width < 1 || height < 1) {
        throw ShapeError("image: size " + std::to_string(width) + " x " + std::to_string(height) +
                         " has no pixel");
    }
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    if (bytesPerRow < rowBytes) {
        throw ShapeError("image: " + std::to_string(bytesPerRow) + " bytes per row cannot hold " +
                         std::to_string(width) + " pixels");
    }
    const std::size_t needed = bytesPerRow * static_cast<std::size_t>(height - 1) + rowBytes;
    if (pixels_.size() < needed) {
        throw ShapeError("image: " + std::to_string(pixels_.size()) + " bytes of pixels, " +
                         std::to_string(needed) + " needed");
    }
}

std::span<const std::uint8_t, 4> CGImage::pixel(int x, int y) const {
    if (x < 0 || x >= width_ || y < 0 || y >= height_) {
        throw ShapeError("image: pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") outside " +
                         std::to_string(width_) + " x " + std::to_string(height_));
    }
    return std::span<const std::uint8_t, 4>(
        pixels_.data() + static_cast<std::size_t>(y) * bytesPerRow_ + static_cast<std::size_t>(x) * 4, 4);
}

void CGImage::setPixel(int x, int y, std::uint8_t red, std::uint8_t green, std::uint8_t blue, std::uint8_t alpha) {
    const std::size_t offset =
        static_cast<std::size_t>(pixel(x, y).data() - pixels_.data());  // checks the position
    pixels_[offset] = red;
    pixels_[offset + 1] = green;
    pixels_[offset + 2] = blue;
    pixels_[offset + 3] = alpha;
}

bool CGImage::operator==(const CGImage& other) const {
    if (width_ != other.width_ || height_ != other.height_) return false;
    const std::size_t rowBytes = static_cast<std::size_t>(width_) * 4;
    for (int y = 0; y < height_; ++y) {
        const auto* a = pixels_.data() + static_cast<std::size_t>(y) * bytesPerRow_;
        const auto* b = other.pixels_.data() + static_cast<std::size_t>(y) * other.bytesPerRow_;
        if (!std::equal(a, a + rowBytes, b)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Image to tensor

MLShapedArray<float> CGImage::planarRGBShapedArray(float minValue, float maxValue) const {
    // The table serves the row ends and tells which alpha levels map to exactly 0.0.
    std::array<float, 256> level;
    std::array<bool, 256> transparent;
    bool anyTransparent = false;
    for (int l = 0; l < 256; ++l) {
        level[l] = minValue + static_cast<float>(l) * (maxValue - minValue) / 255.0f;
        transparent[l] = level[l] == 0.0f;
        anyTransparent = anyTransparent || transparent[l];
    }

    const std::size_t plane = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    // Every element is written below, so the planes start uninitialised rather than zeroed.
    const std::shared_ptr<float[]> storage(new float[3 * plane]);
    {
        const float low = minValue;
        const float range = maxValue - minValue;
        float* red = storage.get();
        float* green = red + plane;
        float* blue = green + plane;
        for (int y = 0; y < height_; ++y) {
            const std::uint8_t* row = pixels_.data() + static_cast<std::size_t>(y) * bytesPerRow_;
            int x = 0;
            for (; x + 4 <= width_; x += 4) {
                const Ints4 px = std::bit_cast<Ints4>(loadPixels4(row + 4 * x));
                // The same operations as the table, lane by lane, so both give identical values.
                storeFloats4(red + x, low + __builtin_convertvector(px & 0xFF, Floats4) * range / 255.0f);
                storeFloats4(green + x, low + __builtin_convertvector((px >> 8) & 0xFF, Floats4) * range / 255.0f);
                storeFloats4(blue + x, low + __builtin_convertvector((px >> 16) & 0xFF, Floats4) * range / 255.0f);
            }
            for (; x < width_; ++x) {
                const std::uint8_t* p = row + 4 * x;
                red[x] = level[p[0]];
                green[x] = level[p[1]];
                blue[x] = level[p[2]];
            }
            if (anyTransparent) {
                for (x = 0; x < width_; ++x) {
                    if (transparent[row[4 * x + 3]]) red[x] = green[x] = blue[x] = -1.0f;
                }
            }
            red += width_;
            green += width_;
            blue += width_;
        }
    }
    return MLShapedArray<float>::adopting(storage, storage.get(), {1, 3, height_, width_});
}

MLShapedArray<float> CGImage::toRGBShapedArray(float maskValue) const {
    const std::size_t plane = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    return MLShapedArray<float>::filled({1, 3, height_, width_}, [&](std::span<float> out) {
        for (int y = 0; y < height_; ++y) {
            const std::uint8_t* p = pixels_.data() + static_cast<std::size_t>(y) * bytesPerRow_;
            for (int x = 0; x < width_; ++x, p += 4) {
                const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                                      static_cast<std::size_t>(x);
                for (std::size_t c = 0; c < 3; ++c) {
                    out[c * plane + i] = p[3] == 0 ? maskValue
                                                   : static_cast<float>(premultiplied(p[c], p[3])) / 127.5f - 1.0f;
                }
            }
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Tensor to image

CGImage CGImage::fromShapedArray(const MLShapedArray<float>& array) {
    const Shape& shape = array.shape();
    if (shape.size() != 4) {
        throw ShapeError("image from tensor: shape " + describeShape(shape) + " is not [N, 3, H, W]");
    }
    if (shape[1] != 3) throw ShapedArrayError(ShapedArrayError::Code::wrongNumberOfChannels);
    if (shape[0] < 1 || shape[2] < 1 || shape[3] < 1) {
        throw ShapeError("image from tensor: shape " + describeShape(shape) + " holds no image");
    }
    const int height = shape[2];
    const int width = shape[3];
    CGImage image(width, height);
    const std::size_t plane = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const float* red = array.scalars().data();  // batch item 0 comes first
    const float* green = red + plane;
    const float* blue = green + plane;
    std::uint8_t* out = image.pixels_.data();
    std::size_t i = 0;
    for (; i + 4 <= plane; i += 4, out += 16) {
        const Words4 opaque = {0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u};
        const Words4 px = signedUnitToBytes4(loadFloats4(red + i)) | (signedUnitToBytes4(loadFloats4(green + i)) << 8) |
                          (signedUnitToBytes4(loadFloats4(blue + i)) << 16) | opaque;
        std::memcpy(out, &px, sizeof px);
    }
    for (; i < plane; ++i, out += 4) {
        out[0] = unitToByte((red[i] + 1.0f) * 0.5f);
        out[1] = unitToByte((green[i] + 1.0f) * 0.5f);
        out[2] = unitToByte((blue[i] + 1.0f) * 0.5f);
        out[3] = 255;
    }
    return image;
}

// ---------------------------------------------------------------------------------------------
// Resizing

namespace {

// Source taps and weights of each output position along one axis. A triangle filter whose width
// grows with the reduction factor, so shrinking averages every source pixel instead of skipping.
struct AxisTaps {
    std::vector<int> first;
    std::vector<int> count;
    std::vector<float> weights;  // `maxTaps` per output position
    int maxTaps = 0;
};

AxisTaps axisTaps(int sourceSize, int outputSize) {
    const double scale = static_cast<double>(sourceSize) / outputSize;
    const double support = std::max(scale, 1.0);
    AxisTaps taps;
    taps.maxTaps = static_cast<int>(std::ceil(support)) * 2 + 1;
    taps.first.resize(static_cast<std::size_t>(outputSize));
    taps.count.resize(static_cast<std::size_t>(outputSize));
    taps.weights.assign(static_cast<std::size_t>(outputSize) * static_cast<std::size_t>(taps.maxTaps), 0.0f);
    for (int o = 0; o < outputSize; ++o) {
        const double centre = (o + 0.5) * scale;
        const int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
        const int hi = std::min(sourceSize, static_cast<int>(std::ceil(centre + support)));
        double total = 0;
        std::vector<double> w;
        for (int s = lo; s < hi; ++s) {
            const double distance = std::abs((s + 0.5 - centre) / support);
            w.push_back(distance < 1.0 ? 1.0 - distance : 0.0);
            total += w.back();
        }
        if (total <= 0) {  // cannot happen with support >= 1, kept so weights always sum to 1
            w.assign(w.size(), 0.0);
            w[0] = total = 1.0;
        }
        const int n = std::min(static_cast<int>(w.size()), taps.maxTaps);
        taps.first[static_cast<std::size_t>(o)] = lo;
        taps.count[static_cast<std::size_t>(o)] = n;
        for (int k = 0; k < n; ++k) {
            taps.weights[static_cast<std::size_t>(o) * static_cast<std::size_t>(taps.maxTaps) +
                         static_cast<std::size_t>(k)] = static_cast<float>(w[static_cast<std::size_t>(k)] / total);
        }
    }
    return taps;
}

}  // namespace

CGImage CGImage::resized(int width, int height) const {
    CGImage result(width, height);  // checks the size
    const AxisTaps columns = axisTaps(width_, width);
    const AxisTaps rows = axisTaps(height_, height);

    // Horizontal pass on premultiplied colour, one source row at a time, kept only while the
    // output rows that read it are made: a window of `rows.maxTaps` rows, whatever the image's height.
    const std::size_t slots = static_cast<std::size_t>(rows.maxTaps);
    std::vector<float> across(slots * static_cast<std::size_t>(width) * 3);
    std::vector<int> slotRow(slots, -1);
    const auto acrossRow = [&](int y) -> const float* {
        float* out = across.data() + (static_cast<std::size_t>(y) % slots) * static_cast<std::size_t>(width) * 3;
        if (slotRow[static_cast<std::size_t>(y) % slots] == y) return out;
        slotRow[static_cast<std::size_t>(y) % slots] = y;
        const float* start = out;
        const std::uint8_t* source = pixels_.data() + static_cast<std::size_t>(y) * bytesPerRow_;
        for (int x = 0; x < width; ++x, out += 3) {
            const float* w = columns.weights.data() + static_cast<std::size_t>(x) * static_cast<std::size_t>(columns.maxTaps);
            float r = 0, g = 0, b = 0;
            for (int k = 0; k < columns.count[static_cast<std::size_t>(x)]; ++k) {
                const std::uint8_t* p = source + static_cast<std::size_t>(columns.first[static_cast<std::size_t>(x)] + k) * 4;
                const float alpha = p[3] / 255.0f;
                r += w[k] * (p[0] * alpha);
                g += w[k] * (p[1] * alpha);
                b += w[k] * (p[2] * alpha);
            }
            out[0] = r;
            out[1] = g;
            out[2] = b;
        }
        return start;
    };

    // Vertical pass into the opaque result.
    for (int y = 0; y < height; ++y) {
        const float* w = rows.weights.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(rows.maxTaps);
        std::uint8_t* out = result.pixels_.data() + static_cast<std::size_t>(y) * result.bytesPerRow_;
        const int taps = rows.count[static_cast<std::size_t>(y)];
        std::array<const float*, 64> fixedSources{};
        std::vector<const float*> manySources(taps > 64 ? static_cast<std::size_t>(taps) : 0);
        const float** sources = taps > 64 ? manySources.data() : fixedSources.data();
        for (int k = 0; k < taps; ++k) sources[k] = acrossRow(rows.first[static_cast<std::size_t>(y)] + k);
        for (int x = 0; x < width; ++x, out += 4) {
            float sum[3] = {0, 0, 0};
            for (int k = 0; k < taps; ++k) {
                const float* p = sources[k] + static_cast<std::size_t>(x) * 3;
                for (int c = 0; c < 3; ++c) sum[c] += w[k] * p[c];
            }
            for (int c = 0; c < 3; ++c) out[c] = unitToByte(sum[c] / 255.0f);
            out[3] = 255;
        }
    }
    return result;
}

}  // namespace StableDiffusion

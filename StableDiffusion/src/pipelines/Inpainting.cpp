/*
 * Prepares masks and pictures for repainting part of an image, and merges the repainted pixels
 * back. In a mask, white marks what is repainted and black what is kept. For the model, a mask
 * becomes weights, is binarised, is resized to the latent grid and blanks the image pixels it
 * covers. For the picture, a region around the mask can be cropped out and the result pasted back
 * through a blurred mask, while a canvas for outpainting is built together with its own mask.
 */
#include <StableDiffusion/Inpainting.h>
#include <StableDiffusion/PipelineError.h>

#include "pipelines/GaussianBlur.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace StableDiffusion {

namespace {

// The grey level of an 8-bit grey conversion, in fixed point as image libraries compute it.
std::uint8_t greyLevel(std::span<const std::uint8_t, 4> p) {
    // The three weights add up to 65536, so white stays exactly 255 and black exactly 0 after the
    // shift; 0x8000 is one half and makes it round to nearest. Alpha is not read, so a transparent
    // white pixel still counts as white.
    return static_cast<std::uint8_t>((p[0] * 19595u + p[1] * 38470u + p[2] * 7471u + 0x8000u) >> 16);
}

void requireSameSize(const CGImage& a, const CGImage& b, const char* what) {
    if (a.width() != b.width() || a.height() != b.height()) {
        throw PipelineArgumentError(PipelineArgumentError::Kind::mask,
                                    std::string(what) + " " + std::to_string(a.width()) + "x" + std::to_string(a.height()) +
                                        " and " + std::to_string(b.width()) + "x" + std::to_string(b.height()));
    }
}

}  // namespace

// The result is [1, 1, height, width] in 0...1, row by row, the layout that maskForLatents checks
// for and maskedImagePixels indexes.
MLShapedArray<float> maskWeights(const CGImage& mask) {
    const int width = mask.width(), height = mask.height();
    return MLShapedArray<float>::filled({1, 1, height, width}, [&](std::span<float> out) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                out[static_cast<std::size_t>(y) * width + x] = static_cast<float>(greyLevel(mask.pixel(x, y))) / 255.0f;
            }
        }
    });
}

MLShapedArray<float> binarisedMask(const MLShapedArray<float>& weights) {
    return MLShapedArray<float>::filled(weights.shape(), [&](std::span<float> out) {
        const auto in = weights.scalars();
        // A weight of exactly 0.5 counts as masked. From 8-bit grey, 127 gives 0.498 and is kept,
        // while 128 gives 0.502 and is repainted. maskedImagePixels splits at the same threshold,
        // so the two must change together.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = in[i] < 0.5f ? 0.0f : 1.0f;
    });
}

// Nearest sampling without averaging, so a binarised mask stays purely 0 and 1. From 512 rows to
// 64, target row 3 reads source row 3 * 512 / 64 = 24, the first row of its cell; a thin stroke
// lying between sampled rows leaves no trace in the result.
MLShapedArray<float> maskForLatents(const MLShapedArray<float>& mask, int height, int width) {
    const Shape& shape = mask.shape();
    // An empty mask has no pixel to read from.
    if (shape.size() != 4 || shape[0] != 1 || shape[1] != 1 || shape[2] < 1 || shape[3] < 1 || height < 1 || width < 1) {
        throw ShapeError("a mask must be [1, 1, H, W] of at least one pixel and its target size positive, got " +
                         describeShape(shape) + " to " + std::to_string(height) + "x" + std::to_string(width));
    }
    const int inHeight = shape[2], inWidth = shape[3];
    const auto in = mask.scalars();
    return MLShapedArray<float>::filled({1, 1, height, width}, [&](std::span<float> out) {
        for (int y = 0; y < height; ++y) {
            // The product is taken in 64 bits because row times height could overflow int for
            // large sizes; the division rounds down.
            const int sy = std::min(static_cast<int>(static_cast<std::int64_t>(y) * inHeight / height), inHeight - 1);
            for (int x = 0; x < width; ++x) {
                const int sx = std::min(static_cast<int>(static_cast<std::int64_t>(x) * inWidth / width), inWidth - 1);
                out[static_cast<std::size_t>(y) * width + x] = in[static_cast<std::size_t>(sy) * inWidth + sx];
            }
        }
    });
}

MLShapedArray<float> maskedImagePixels(const CGImage& image, const MLShapedArray<float>& binarised) {
    const MLShapedArray<float> pixels = image.planarRGBShapedArray(-1.0f, 1.0f);
    const std::size_t plane = static_cast<std::size_t>(image.width()) * image.height();
    if (binarised.scalarCount() != plane) {
        throw PipelineArgumentError(PipelineArgumentError::Kind::mask, "mask of another size than the image");
    }
    const auto keep = binarised.scalars();
    // The single mask plane is applied to each of the three colour planes in turn. Masked pixels
    // become 0, which is mid grey in the -1...1 range and not black.
    return MLShapedArray<float>::filled(pixels.shape(), [&](std::span<float> out) {
        const auto in = pixels.scalars();
        for (std::size_t c = 0; c < 3; ++c) {
            for (std::size_t i = 0; i < plane; ++i) out[c * plane + i] = keep[i] < 0.5f ? in[c * plane + i] : 0.0f;
        }
    });
}

CGImage blurredMask(const CGImage& mask, int blur) {
    if (blur <= 0) return mask;
    // Three deviations reach `blur` pixels, where the kernel ends.
    return gaussianBlurred(mask, static_cast<float>(blur) / 3.0f);
}

CGImage compositedOverGuide(const CGImage& generated, const CGImage& guide, const CGImage& mask, int blur) {
    requireSameSize(generated, guide, "generated image and guide image");
    // A region covering the whole guide makes the paste a full composite; the mask's size is
    // checked over there.
    return pastedOverGuide(generated, {0, 0, guide.width(), guide.height()}, guide, mask, blur);
}

// Takes the bounding box of the masked pixels, pads it, then widens one axis to the target's
// shape. With no padding and a square target in a 512x512 mask, columns 100 to 199 and rows 200 to
// 249 give a box of 100x50; the height grows by 25 on both ends, and the region is x 100, y 175,
// 100x100. A mask that is black throughout gives no region.
std::optional<PixelRect> maskedRegion(const CGImage& mask, int padding, int targetWidth, int targetHeight) {
    const int width = mask.width(), height = mask.height();
    // The box starts inside out, so the first masked pixel sets all four sides; right stays at -1
    // if there is none.
    int left = width, top = height, right = -1, bottom = -1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Any level above black counts here, even one that binarisedMask would turn to 0, so
            // soft mask edges lie within the region.
            if (greyLevel(mask.pixel(x, y)) == 0) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (right < 0) return std::nullopt;
    padding = std::max(padding, 0);
    double x0 = std::max(left - padding, 0), y0 = std::max(top - padding, 0);
    // The + 1 turns the last masked column and row into exclusive ends, so differences below are
    // sizes.
    double x1 = std::min(right + 1 + padding, width), y1 = std::min(bottom + 1 + padding, height);

    // Grow the short side about the centre to the target's aspect ratio, shifting back inside the
    // image where it would leave it, and stopping at the image's own size.
    const double aspect = static_cast<double>(std::max(targetWidth, 1)) / std::max(targetHeight, 1);
    // Near a border the span keeps its length and slides. From 0...50 with 100 wanted, it becomes
    // -25...75 and then 0...100. Capping the wanted length at the limit first is what guarantees
    // that it fits after sliding.
    const auto grow = [](double& low, double& high, double wanted, int limit) {
        wanted = std::min(wanted, static_cast<double>(limit));
        const double extra = wanted - (high - low);
        if (extra <= 0) return;
        low -= extra / 2;
        high += extra / 2;
        if (low < 0) {
            high -= low;
            low = 0;
        }
        if (high > limit) {
            low -= high - limit;
            high = limit;
        }
        // Since the length fits, only rounding error can leave low under zero at this point.
        low = std::max(low, 0.0);
    };
    if ((x1 - x0) / (y1 - y0) < aspect) {
        grow(x0, x1, (y1 - y0) * aspect, width);
    } else {
        grow(y0, y1, (x1 - x0) / aspect, height);
    }
    PixelRect rect;
    // Rounding goes outwards, low ends down and high ends up, so no masked pixel drops out of the
    // region. The aspect ratio can be off by a pixel as a result.
    rect.x = static_cast<int>(std::floor(x0));
    rect.y = static_cast<int>(std::floor(y0));
    rect.width = std::min(static_cast<int>(std::ceil(x1)), width) - rect.x;
    rect.height = std::min(static_cast<int>(std::ceil(y1)), height) - rect.y;
    return rect;
}

CGImage croppedImage(const CGImage& image, const PixelRect& rect) {
    if (rect.x < 0 || rect.y < 0 || rect.width < 1 || rect.height < 1 || rect.x + rect.width > image.width() ||
        rect.y + rect.height > image.height()) {
        throw PipelineArgumentError(PipelineArgumentError::Kind::mask, "a region outside the image");
    }
    CGImage result(rect.width, rect.height);
    for (int y = 0; y < rect.height; ++y) {
        // Copying goes row by row because source and result have different row lengths; the factor
        // 4 is the bytes of one pixel.
        const auto row = image.pixels().subspan(static_cast<std::size_t>(rect.y + y) * image.bytesPerRow() +
                                                    static_cast<std::size_t>(rect.x) * 4,
                                                static_cast<std::size_t>(rect.width) * 4);
        std::copy(row.begin(), row.end(), result.mutablePixels().begin() + static_cast<std::ptrdiff_t>(y * result.bytesPerRow()));
    }
    return result;
}

// Mask and guide must share one size, the patch must match the region's size, and the region is
// given in guide coordinates. The guide itself is not altered; the result is a copy.
CGImage pastedOverGuide(const CGImage& patch, const PixelRect& region, const CGImage& guide, const CGImage& mask, int blur) {
    requireSameSize(mask, guide, "mask and guide image");
    if (patch.width() != region.width || patch.height() != region.height) {
        throw PipelineArgumentError(PipelineArgumentError::Kind::mask, "a patch of another size than its region");
    }
    // The mask is feathered over the region and as far around it as the blur reaches, so each
    // feathered value in the region is what the whole mask's blur gives there. Outside the region
    // the patch is not, and the guide comes through unchanged.
    const int reach = blur > 0 ? static_cast<int>(gaussianKernel(static_cast<float>(blur) / 3.0f).size() / 2) + 1 : 0;
    const int left = std::max(region.x - reach, 0), top = std::max(region.y - reach, 0);
    const PixelRect around{left, top, std::min(region.x + region.width + reach, guide.width()) - left,
                           std::min(region.y + region.height + reach, guide.height()) - top};
    // When the surroundings cover the whole mask, the crop would be a plain copy and is skipped.
    const CGImage feathered = around.width == mask.width() && around.height == mask.height()
                                  ? blurredMask(mask, blur)
                                  : blurredMask(croppedImage(mask, around), blur);
    CGImage result = guide;
    // Opaque, as a whole composite is.
    for (int y = 0; y < result.height(); ++y) {
        auto row = result.mutablePixels().subspan(static_cast<std::size_t>(y) * result.bytesPerRow(), static_cast<std::size_t>(result.width()) * 4);
        for (std::size_t i = 3; i < row.size(); i += 4) row[i] = 255;
    }
    for (int y = 0; y < region.height; ++y) {
        for (int x = 0; x < region.width; ++x) {
            // Three coordinate systems meet here: the guide's, the patch's starting at the region,
            // and the feathered mask's starting at the surroundings. With region.x 100 and a reach
            // of 5, around.x is 95, so patch column 0 reads mask column 5.
            const int gx = region.x + x, gy = region.y + y;
            // The level is the share of the patch. At 128, a guide byte of 100 and a patch byte of
            // 200 give (100 * 127 + 200 * 128 + 127) / 255 = 150.
            const unsigned m = greyLevel(feathered.pixel(gx - around.x, gy - around.y));
            const auto g = guide.pixel(gx, gy);
            const auto r = patch.pixel(x, y);
            std::uint8_t out[3];
            // Integer blend: m = 0 gives the guide's byte exactly, m = 255 the generated one.
            for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>((g[c] * (255u - m) + r[c] * m + 127u) / 255u);
            result.setPixel(gx, gy, out[0], out[1], out[2], 255);
        }
    }
    return result;
}

// Places the picture on a larger canvas and marks in the mask what is to be painted. New pixels
// repeat the nearest edge pixel of the picture with noise added, so the colours carry on across
// the seam.
OutpaintCanvas extendedCanvas(const CGImage& image, const CanvasExtension& extension, int overlap, std::uint32_t seed) {
    for (int side : {extension.left, extension.top, extension.right, extension.bottom}) {
        if (side < 0 || side % 64 != 0) {
            throw PipelineArgumentError(PipelineArgumentError::Kind::mask,
                                        "an extension of " + std::to_string(side) + " pixels (not a multiple of 64)");
        }
    }
    if (overlap < 0) throw PipelineArgumentError(PipelineArgumentError::Kind::mask, "a negative overlap");
    const int width = image.width() + extension.left + extension.right;
    const int height = image.height() + extension.top + extension.bottom;
    const PixelRect picture{extension.left, extension.top, image.width(), image.height()};

    OutpaintCanvas canvas{CGImage(width, height), CGImage(width, height), picture};
    // The new area's noise: small, seeded, the same for every channel of a pixel.
    std::mt19937 random(seed);
    // One number is drawn per new pixel in row order, so another loop order would change the
    // canvas for a given seed. The distribution's algorithm is left to the standard library, so
    // equal seeds can differ between libraries.
    std::uniform_int_distribution<int> noise(-24, 24);
    for (int y = 0; y < height; ++y) {
        // Clamping sends a row outside the picture to its nearest edge row. With the same done for
        // columns, the canvas corners repeat the picture's corner pixels.
        const int sy = std::clamp(y - picture.y, 0, picture.height - 1);
        const bool insideRows = y >= picture.y && y < picture.y + picture.height;
        for (int x = 0; x < width; ++x) {
            const int sx = std::clamp(x - picture.x, 0, picture.width - 1);
            const bool inside = insideRows && x >= picture.x && x < picture.x + picture.width;
            const auto p = image.pixel(sx, sy);
            if (inside) {
                canvas.image.setPixel(x, y, p[0], p[1], p[2], 255);
            } else {
                const int n = noise(random);
                // The sum is an int, so 250 + 24 is cut to 255 and does not wrap round when
                // narrowed to a byte.
                const auto channel = [n](std::uint8_t v) { return static_cast<std::uint8_t>(std::clamp(v + n, 0, 255)); };
                canvas.image.setPixel(x, y, channel(p[0]), channel(p[1]), channel(p[2]), 255);
            }
            // Repainted: the new area, and the old picture within `overlap` of an extended edge.
            const bool repaint = !inside || (extension.left > 0 && sx < overlap) ||
                                 (extension.right > 0 && sx >= picture.width - overlap) ||
                                 (extension.top > 0 && sy < overlap) ||
                                 (extension.bottom > 0 && sy >= picture.height - overlap);
            // With only the left side extended by 64 and an overlap of 8, canvas columns 0 to 71
            // are white and black starts at 72. Sides that are not extended get no overlap band.
            const std::uint8_t level = repaint ? 255 : 0;
            canvas.mask.setPixel(x, y, level, level, level, 255);
        }
    }
    return canvas;
}

}  // namespace StableDiffusion

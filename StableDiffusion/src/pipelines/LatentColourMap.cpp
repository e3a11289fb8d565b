/*
 * Learns a linear map from latent channels to colour from one latent and its matching image, and
 * uses it to draw previews of other latents. The fit is a least-squares one: each latent position
 * is paired with the mean colour of the image block it covers, and the sums are solved as normal
 * equations. Drawing then needs one weighted sum per position. Both steps read the latent's shape
 * through the same helper, and the channel count stored by the fit is checked again when drawing.
 */
#include <StableDiffusion/LatentColourMap.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace StableDiffusion {

namespace {

struct LatentColourPlanes {
    int channels = 0, height = 0, width = 0;
};

// [1, C, h, w] or [C, h, w]; none for anything else.
std::optional<LatentColourPlanes> latentPlanesOf(const MLShapedArray<float>& latent) {
    const Shape& shape = latent.shape();
    const bool batched = shape.size() == 4 && shape[0] == 1;
    if (!batched && shape.size() != 3) return std::nullopt;
    // The index of the channel axis; height and width follow it in both layouts.
    const std::size_t axis = batched ? 1 : 0;
    const LatentColourPlanes planes{shape[axis], shape[axis + 1], shape[axis + 2]};
    if (planes.channels < 1 || planes.height < 1 || planes.width < 1) return std::nullopt;
    return planes;
}

// Solves the symmetric system a x = b (n × n, with `columns` right-hand sides) in place by
// elimination with partial pivoting; false when it is singular.
bool solveNormalEquations(std::vector<double>& a, std::vector<double>& b, int n, int columns) {
    // Both matrices are stored row by row. On success b holds the solution and a is used up; on
    // failure both are left half worked.
    for (int k = 0; k < n; ++k) {
        int pivot = k;
        for (int r = k + 1; r < n; ++r) {
            if (std::abs(a[r * n + k]) > std::abs(a[pivot * n + k])) pivot = r;
        }
        // Written as a negated comparison so that a NaN pivot is also taken as singular.
        if (!(std::abs(a[pivot * n + k]) > 1e-12)) return false;
        if (pivot != k) {
            for (int c = 0; c < n; ++c) std::swap(a[k * n + c], a[pivot * n + c]);
            for (int c = 0; c < columns; ++c) std::swap(b[k * columns + c], b[pivot * columns + c]);
        }
        for (int r = k + 1; r < n; ++r) {
            const double factor = a[r * n + k] / a[k * n + k];
            // Columns before k are already zero in this row, so the subtraction can start at k.
            for (int c = k; c < n; ++c) a[r * n + c] -= factor * a[k * n + c];
            for (int c = 0; c < columns; ++c) b[r * columns + c] -= factor * b[k * columns + c];
        }
    }
    // Back substitution runs from the last row up, because each unknown needs the ones after it,
    // already stored in b.
    for (int k = n - 1; k >= 0; --k) {
        for (int c = 0; c < columns; ++c) {
            double value = b[k * columns + c];
            for (int j = k + 1; j < n; ++j) value -= a[k * n + j] * b[j * columns + c];
            b[k * columns + c] = value / a[k * n + k];
        }
    }
    return true;
}

// The byte of one colour value in -1...1, rounded; NaN gives 0.
std::uint8_t mappedColourByte(float v) {
    const float scaled = (v + 1.0f) * 127.5f + 0.5f;
    // The negated test catches NaN as well as negatives, before a cast to a byte that would be
    // undefined for them. For ordinary values, 0 gives 128 and 1 gives 255.5, which is cut to 255.
    if (!(scaled >= 0.0f)) return 0;
    return static_cast<std::uint8_t>(std::min(scaled, 255.0f));
}

}  // namespace

// Each latent position supplies one equation per colour. With four channels there are five
// unknowns, so fewer than five positions, or channels that depend on each other, cannot settle the
// map; the solver's pivot test is there to turn these down.
std::optional<LatentColourMap> LatentColourMap::fitted(const MLShapedArray<float>& latent, const CGImage& image) {
    const auto planes = latentPlanesOf(latent);
    if (!planes || image.width() % planes->width != 0 || image.height() % planes->height != 0) return std::nullopt;
    const int block = image.width() / planes->width;
    // Blocks must be square: a 512x512 image over a 64x64 latent gives 8, while 512x1024 over
    // 64x64 is turned down. An image of no width passes the remainder test and is stopped by the
    // check for a block below 1.
    if (block < 1 || image.height() / planes->height != block) return std::nullopt;

    // Normal equations of [channels..., 1] against the block's mean colour.
    const int n = planes->channels + 1;
    std::vector<double> gram(static_cast<std::size_t>(n) * n, 0.0), moments(static_cast<std::size_t>(n) * 3, 0.0);
    const float* values = latent.scalars().data();
    const std::size_t plane = static_cast<std::size_t>(planes->height) * planes->width;
    std::vector<double> row(static_cast<std::size_t>(n));
    // Takes a block's byte sum to 0...2, and subtracting 1 later gives -1...1. A white 8x8 block
    // sums to 16320, and 16320 / 8160 - 1 = 1.
    const double perBlock = 1.0 / (127.5 * block * block);
    for (int y = 0; y < planes->height; ++y) {
        for (int x = 0; x < planes->width; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * planes->width + x;
            for (int c = 0; c < planes->channels; ++c) row[c] = values[c * plane + at];
            // The constant 1 lets the fit find a colour offset beside the channel weights.
            row[n - 1] = 1.0;
            double colour[3] = {0, 0, 0};
            for (int by = 0; by < block; ++by) {
                for (int bx = 0; bx < block; ++bx) {
                    const auto px = image.pixel(x * block + bx, y * block + by);
                    for (int k = 0; k < 3; ++k) colour[k] += px[k];
                }
            }
            for (int k = 0; k < 3; ++k) colour[k] = colour[k] * perBlock - 1.0;
            for (int i = 0; i < n; ++i) {
                // One infinite or NaN value would spread through the sums and spoil the whole fit,
                // so it ends the attempt.
                if (!std::isfinite(row[i])) return std::nullopt;
                // Adding up products as they come keeps the memory at n * n, however many
                // positions the latent has.
                for (int j = 0; j < n; ++j) gram[i * n + j] += row[i] * row[j];
                for (int k = 0; k < 3; ++k) moments[i * 3 + k] += row[i] * colour[k];
            }
        }
    }
    if (!solveNormalEquations(gram, moments, n, 3)) return std::nullopt;
    LatentColourMap map;
    map.channels = planes->channels;
    map.weights.resize(static_cast<std::size_t>(planes->channels));
    for (int c = 0; c < planes->channels; ++c) {
        for (int k = 0; k < 3; ++k) map.weights[c][k] = static_cast<float>(moments[c * 3 + k]);
    }
    // The last row of the solution belongs to the constant 1, hence the offset; the rows before it
    // are the channels.
    for (int k = 0; k < 3; ++k) map.offset[k] = static_cast<float>(moments[(n - 1) * 3 + k]);
    return map;
}

CGImage LatentColourMap::preview(const MLShapedArray<float>& latent, int enlargement) const {
    const auto planes = latentPlanesOf(latent);
    // The limits are divided instead of the sizes being multiplied, so the check itself cannot
    // overflow. The extra 4 leaves room for the bytes of a pixel in a row's length.
    if (!planes || planes->channels != channels || enlargement < 1 ||
        planes->width > std::numeric_limits<int>::max() / enlargement / 4 ||
        planes->height > std::numeric_limits<int>::max() / enlargement) {
        throw ShapeError("latent preview needs [1, " + std::to_string(channels) + ", height, width] latents, got " +
                         describeShape(latent.shape()));
    }
    const int width = planes->width * enlargement, height = planes->height * enlargement;
    CGImage picture(width, height);
    const float* values = latent.scalars().data();
    const std::size_t plane = static_cast<std::size_t>(planes->height) * planes->width;
    auto pixels = picture.mutablePixels();
    const std::size_t stride = picture.bytesPerRow();
    for (int y = 0; y < planes->height; ++y) {
        for (int x = 0; x < planes->width; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * planes->width + x;
            // Starting from the offset stands in for the constant 1 of the fit.
            std::array<float, 3> colour = offset;
            for (int c = 0; c < channels; ++c) {
                const float v = values[c * plane + at];
                for (int k = 0; k < 3; ++k) colour[k] += v * weights[c][k];
            }
            const std::uint8_t rgba[4] = {mappedColourByte(colour[0]), mappedColourByte(colour[1]), mappedColourByte(colour[2]), 255};
            // Each position becomes a flat square of enlargement by enlargement pixels, with no
            // blending between neighbours. Rows are stepped by the picture's own stride.
            for (int by = 0; by < enlargement; ++by) {
                std::uint8_t* out = pixels.data() + (static_cast<std::size_t>(y) * enlargement + by) * stride +
                                    static_cast<std::size_t>(x) * enlargement * 4;
                for (int bx = 0; bx < enlargement; ++bx) std::copy(rgba, rgba + 4, out + 4 * bx);
            }
        }
    }
    return picture;
}

}  // namespace StableDiffusion

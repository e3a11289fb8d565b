#include "pipelines/GaussianBlur.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace StableDiffusion {

std::vector<float> gaussianKernel(float sigma) {
    if (!(sigma > 0.0f) || !std::isfinite(sigma) || sigma > 1024.0f) {
        throw std::invalid_argument("Gaussian blur needs a positive finite sigma, got " + std::to_string(sigma));
    }
    const int radius = static_cast<int>(std::ceil(3.0f * sigma));
    std::vector<float> weights(static_cast<std::size_t>(2 * radius + 1));
    double total = 0;
    for (int k = -radius; k <= radius; ++k) {
        const double w = std::exp(-0.5 * (k / double{sigma}) * (k / double{sigma}));
        weights[static_cast<std::size_t>(k + radius)] = static_cast<float>(w);
        total += w;
    }
    for (float& w : weights) w = static_cast<float>(w / total);
    return weights;
}

CGImage gaussianBlurred(const CGImage& image, float sigma) {
    const std::vector<float> weights = gaussianKernel(sigma);
    const int radius = static_cast<int>(weights.size() / 2);
    const int width = image.width(), height = image.height();
    const auto src = image.pixels();
    const std::size_t stride = image.bytesPerRow();
    const std::size_t rowFloats = static_cast<std::size_t>(width) * 3;

    // Rows first, into floats with the edges repeated by `radius` pixels on each side.
    std::vector<float> padded(static_cast<std::size_t>(width + 2 * radius) * 3);
    std::vector<float> horizontal(rowFloats * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = src.data() + static_cast<std::size_t>(y) * stride;
        for (int x = -radius; x < width + radius; ++x) {
            const std::uint8_t* px = row + static_cast<std::size_t>(std::clamp(x, 0, width - 1)) * 4;
            float* out = padded.data() + static_cast<std::size_t>(x + radius) * 3;
            out[0] = px[0];
            out[1] = px[1];
            out[2] = px[2];
        }
        float* out = horizontal.data() + rowFloats * static_cast<std::size_t>(y);
        for (std::size_t i = 0; i < rowFloats; ++i) {
            float sum = 0;
            for (std::size_t k = 0; k < weights.size(); ++k) sum += weights[k] * padded[i + 3 * k];
            out[i] = sum;
        }
    }

    // Then columns, a whole row of sums at a time so the inner loop runs along memory.
    CGImage result(width, height);
    auto dst = result.mutablePixels();
    std::vector<float> sums(rowFloats);
    for (int y = 0; y < height; ++y) {
        std::fill(sums.begin(), sums.end(), 0.0f);
        for (int k = -radius; k <= radius; ++k) {
            const float w = weights[static_cast<std::size_t>(k + radius)];
            const float* row = horizontal.data() + rowFloats * static_cast<std::size_t>(std::clamp(y + k, 0, height - 1));
            for (std::size_t i = 0; i < rowFloats; ++i) sums[i] += w * row[i];
        }
        std::uint8_t* out = dst.data() + result.bytesPerRow() * static_cast<std::size_t>(y);
        const std::uint8_t* alpha = src.data() + static_cast<std::size_t>(y) * stride + 3;
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                const float v = std::clamp(sums[static_cast<std::size_t>(x) * 3 + c], 0.0f, 255.0f);
                out[x * 4 + c] = static_cast<std::uint8_t>(v + 0.5f);
            }
            out[x * 4 + 3] = alpha[static_cast<std::size_t>(x) * 4];
        }
    }
    return result;
}

}  // namespace StableDiffusion

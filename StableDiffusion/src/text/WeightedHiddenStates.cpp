#include <StableDiffusion/PromptWeighting.h>

#include <algorithm>
#include <cmath>
#include <span>

namespace StableDiffusion {

MLShapedArray<float> weightedHiddenStates(const MLShapedArray<float>& hidden, const std::vector<float>& weights) {
    if (std::all_of(weights.begin(), weights.end(), [](float w) { return w == 1.0f; })) return hidden;
    const Shape& shape = hidden.shape();
    if (shape.size() != 3 || shape[0] != 1 || static_cast<std::size_t>(shape[1]) != weights.size()) {
        throw ShapeError("weights for " + std::to_string(weights.size()) + " tokens cannot scale hidden states " +
                         describeShape(shape));
    }
    const auto tokens = static_cast<std::size_t>(shape[1]);
    const auto channels = static_cast<std::size_t>(shape[2]);
    const std::span<const float> in = hidden.scalars();
    double originalSum = 0;
    for (const float v : in) originalSum += v;
    std::vector<float> scaled(in.size());
    double scaledSum = 0;
    for (std::size_t t = 0; t < tokens; ++t) {
        for (std::size_t c = 0; c < channels; ++c) {
            const float v = in[t * channels + c] * weights[t];
            scaled[t * channels + c] = v;
            scaledSum += v;
        }
    }
    // Sums over the same count: their ratio is the ratio of the means. A weighted output whose
    // mean is zero cannot be brought back to any other mean.
    const double ratio = originalSum / scaledSum;
    if (std::isfinite(ratio)) {
        const auto factor = static_cast<float>(ratio);
        for (float& v : scaled) v *= factor;
    }
    return MLShapedArray<float>(std::move(scaled), shape);
}

}  // namespace StableDiffusion

/*
 * Settles which packed weights run in 8 bits, then puts them in that form. packedWeightsOf
 * supplies the list of weights, chooseEightBitLayers works purely on indices and measured
 * departures, calling back through errorWith to try each candidate set, and holdInEightBits
 * commits a weight. Holding comes after choosing: it drops the panels that products in 32-bit
 * floats read, while a trial still runs the layers left out in floats.
 */
#include "EightBitDecision.h"

#include "EightBitProducts.h"
#include "LargeBufferAllocator.h"
#include "PackedProducts.h"

#include <StableDiffusion/MLModel.h>

#include <algorithm>
#include <unordered_set>

namespace StableDiffusion::runtime {

EightBitChoice chooseEightBitLayers(const std::vector<double>& departures,
                                    const std::function<double(const std::vector<std::size_t>& kept)>& errorWith) {
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < departures.size(); ++i) {
        // A NaN departure fails this comparison, which is what keeps unmeasured layers out.
        if (departures[i] <= eightBitLayerBound) kept.push_back(i);
    }
    // Worst first, so that halving drops the front; ties in the order given.
    std::stable_sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) { return departures[a] > departures[b]; });
    for (int call = 0; call < eightBitCallsAtMost && !kept.empty(); ++call) {
        const double error = errorWith(kept);
        if (error <= eightBitErrorBound) {
            std::sort(kept.begin(), kept.end());
            return {std::move(kept), error};
        }
        // Rounding up lets a lone layer go too: 5 kept become 2, then 1, then none, which ends the
        // loop.
        kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>((kept.size() + 1) / 2));
    }
    return {};
}

std::string byteProductsName(eightbit::ByteProducts products) {
    switch (products) {
        case eightbit::ByteProducts::none: return "none";
        case eightbit::ByteProducts::avx2: return "avx2";
        case eightbit::ByteProducts::avxVnni: return "avxVnni";
        case eightbit::ByteProducts::avx512Vnni: return "avx512Vnni";
    }
    return "none";
}

std::vector<const packed::PackedWeight*> packedWeightsOf(const torch::jit::Module& module) {
    std::vector<const packed::PackedWeight*> weights;
    std::unordered_set<const packed::PackedWeight*> seen;
    for (const auto& attribute : module.named_attributes(/*recurse=*/true)) {
        if (!attribute.value.isTensor()) continue;
        const auto* weight = packed::packedWeightOf(attribute.value.toTensor());
        // Modules sharing one weight yield the same pointer, so the set drops the repeat while the
        // vector keeps first-seen order.
        if (weight && seen.insert(weight).second) weights.push_back(weight);
    }
    return weights;
}

bool holdInEightBits(const packed::PackedWeight& weight) {
    // A form already made, as for a trial, is reused.
    if (!weight.eightBit) weight.eightBit = eightbit::quantized(weight);
    if (!weight.eightBit) return false;
    // The handle's storage owns the weight, which the module reaches only through const
    // pointers; its panels are read by no product once the 8-bit form is there.
    const_cast<packed::PackedWeight&>(weight).panels = at::Tensor();
    return true;
}

std::size_t holdInEightBits(const std::vector<const packed::PackedWeight*>& weights, const std::function<void()>& betweenWeights) {
    std::size_t held = 0;
    for (const auto* weight : weights) {
        if (betweenWeights) betweenWeights();
        releaseCachedLargeBuffers();
        if (holdInEightBits(*weight)) ++held;
    }
    return held;
}

}  // namespace StableDiffusion::runtime

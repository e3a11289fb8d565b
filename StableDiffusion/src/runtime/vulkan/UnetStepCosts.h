#pragma once

// The dispatches the Vulkan path makes for one call of an SD 1.x UNet, reckoned from its shape
// alone, each with its kernel's cost as the kernels count it: the same kernels, shapes, fusions
// and tiles the graph executor records, so that a roofline of the step can be drawn where there
// is no GPU (the tests hold it to what the executor counts on a small UNet).

#include "KernelCosts.h"

#include <cstdint>
#include <vector>

namespace StableDiffusion::runtime::vulkan {

struct UnetStepShape {
    std::uint32_t batch = 2;  // a guided step: the prompt's and the empty prompt's latents
    std::uint32_t latentSide = 64, latentChannels = 4;
    std::vector<std::uint32_t> levels = {320, 640, 1280, 1280};
    std::vector<bool> attention = {true, true, true, false};  // the middle always has a transformer
    std::uint32_t heads = 8;
    std::uint32_t contextLength = 77, contextWidth = 768;
    Storage storage = Storage::float16Weights;  // 16-bit weights, 32-bit activations and sums
    ProductTiles tiles{};  // the device's largest (productTilesFor)
};

// SD 1.5 at 512 x 512.
inline UnetStepShape sd15GuidedStep() { return {}; }

std::vector<KernelCost> unetStepDispatches(const UnetStepShape& shape);

}  // namespace StableDiffusion::runtime::vulkan

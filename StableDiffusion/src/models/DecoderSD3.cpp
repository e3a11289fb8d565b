#include <StableDiffusion/DecoderSD3.h>

#include "WrapperSupport.h"

namespace StableDiffusion {

DecoderSD3::DecoderSD3(const std::filesystem::path& modelAt, std::shared_ptr<const MLModelConfiguration> configuration)
    : model_(std::make_shared<ManagedMLModel>(modelAt, std::move(configuration))) {}

std::vector<CGImage> DecoderSD3::decode(const std::vector<MLShapedArray<float>>& latents, float scaleFactor,
                                        float shiftFactor) const {
    std::vector<MLShapedArray<float>> shifted;
    shifted.reserve(latents.size());
    for (const auto& latent : latents) {
        shifted.push_back(wrappers::mapped(latent, [=](float x) {
            const float scaled = x / scaleFactor;
            return scaled + shiftFactor;
        }));
    }
    return wrappers::decodeToImages(*model_, shifted);
}

}  // namespace StableDiffusion

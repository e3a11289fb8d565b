#include <StableDiffusion/Decoder.h>

#include "WrapperSupport.h"

namespace StableDiffusion {

Decoder::Decoder(const std::filesystem::path& modelAt, std::shared_ptr<const MLModelConfiguration> configuration)
    : model_(std::make_shared<ManagedMLModel>(modelAt, std::move(configuration))) {}

std::vector<CGImage> Decoder::decode(const std::vector<MLShapedArray<float>>& latents, float scaleFactor) const {
    std::vector<MLShapedArray<float>> scaled;
    scaled.reserve(latents.size());
    for (const auto& latent : latents) {
        scaled.push_back(wrappers::mapped(latent, [scaleFactor](float x) { return x / scaleFactor; }));
    }
    return wrappers::decodeToImages(*model_, scaled);
}

}  // namespace StableDiffusion

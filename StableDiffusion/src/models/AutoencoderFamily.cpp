#include <StableDiffusion/Autoencoder.h>

// The family names live below the pipelines: the importer records them too.

namespace StableDiffusion {

namespace {

constexpr std::pair<AutoencoderFamily, std::string_view> familyNames[] = {
    {AutoencoderFamily::stableDiffusion, "Stable Diffusion 1.x/2.x"},
    {AutoencoderFamily::stableDiffusionXL, "Stable Diffusion XL"},
    {AutoencoderFamily::stableDiffusion3, "Stable Diffusion 3"},
};

}  // namespace

std::string_view displayName(AutoencoderFamily family) {
    for (const auto& [named, text] : familyNames) {
        if (named == family) return text;
    }
    return "Stable Diffusion";
}

std::optional<AutoencoderFamily> autoencoderFamilyNamed(std::string_view name) {
    for (const auto& [family, text] : familyNames) {
        if (text == name) return family;
    }
    return std::nullopt;
}

}  // namespace StableDiffusion

#include <StableDiffusion/TinyDecoder.h>

#include "WrapperSupport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>

namespace StableDiffusion {

namespace {

constexpr std::string_view tinyDecoderFamilyNames[] = {"TAESD", "TAESDXL", "TAESD3"};

}  // namespace

std::string_view displayName(TinyDecoderFamily family) { return tinyDecoderFamilyNames[static_cast<int>(family)]; }

int latentChannelsOf(TinyDecoderFamily family) { return family == TinyDecoderFamily::stableDiffusion3 ? 16 : 4; }

std::optional<TinyDecoderFamily> tinyDecoderFamilyNamed(std::string_view name) {
    for (int i = 0; i < 3; ++i) {
        const std::string_view known = tinyDecoderFamilyNames[i];
        if (known.size() == name.size() &&
            std::equal(known.begin(), known.end(), name.begin(), [](char a, char b) { return a == std::toupper(static_cast<unsigned char>(b)); })) {
            return static_cast<TinyDecoderFamily>(i);
        }
    }
    return std::nullopt;
}

TinyDecoder::TinyDecoder(std::filesystem::path modelAt, std::shared_ptr<const MLModelConfiguration> configuration)
    : model_(std::make_shared<ManagedMLModel>(std::move(modelAt), std::move(configuration))) {}

std::optional<TinyDecoderInfo> TinyDecoder::describe(const std::filesystem::path& modelAt) {
    std::ifstream in(modelAt / "model.json");
    if (!in) return std::nullopt;
    const auto json = nlohmann::json::parse(in, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto entry = json.find(tinyDecoderDescriptionKey);
    if (entry == json.end() || !entry->is_object()) return std::nullopt;
    const auto family = tinyDecoderFamilyNamed(entry->value("family", std::string()));
    const int channels = entry->value("latentChannels", 0);
    const int scale = entry->value("scale", 0);
    if (!family || channels != latentChannelsOf(*family) || scale < 2 || scale > 64) return std::nullopt;
    return TinyDecoderInfo{*family, channels, scale};
}

std::vector<CGImage> TinyDecoder::decode(const std::vector<MLShapedArray<float>>& latents) const {
    const Shape declared = wrappers::declaredInputShape(*model_, wrappers::firstInputName(*model_));
    std::vector<MLShapedArray<float>> batch;
    batch.reserve(latents.size());
    for (const auto& latent : latents) {
        // One image's [C, h, w] is taken as [1, C, h, w].
        const Shape& shape = latent.shape();
        const bool single = shape.size() == 3;
        if ((!single && (shape.size() != 4 || shape[0] != 1)) || declared.size() != 4 ||
            shape[single ? 0 : 1] != declared[1]) {
            throw ShapeError("the preview decoder takes [1, " + std::to_string(declared.size() == 4 ? declared[1] : 0) +
                             ", height, width] latents, got " + describeShape(shape));
        }
        if (!single) {
            batch.push_back(latent);
            continue;
        }
        batch.push_back(MLShapedArray<float>::filled({1, shape[0], shape[1], shape[2]}, [&](std::span<float> out) {
            std::copy(latent.scalars().begin(), latent.scalars().end(), out.begin());
        }));
    }
    return wrappers::decodeToImages(*model_, batch);
}

}  // namespace StableDiffusion

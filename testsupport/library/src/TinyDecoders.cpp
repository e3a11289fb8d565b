#include "testsupport/TinyDecoders.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

namespace testsupport {

std::vector<NamedTensor> tinyDecoderTensors(int latentChannels, TinyDecoderNames names, at::ScalarType dtype, std::uint64_t seed) {
    at::manual_seed(seed);
    std::vector<NamedTensor> tensors;
    // Layer indices as the single files count them (the clamp is layer 0).
    const auto name = [&](int layer, const std::string& rest) {
        return names == TinyDecoderNames::singleFile ? std::to_string(layer) + "." + rest
                                                     : "decoder.layers." + std::to_string(layer - 1) + "." + rest;
    };
    const auto conv = [&](const std::string& prefix, std::int64_t out, std::int64_t in, std::int64_t kernel, bool bias) {
        // A little above PyTorch's own bound, so the random signal survives every layer.
        const double bound = 1.5 / std::sqrt(double(in * kernel * kernel));
        tensors.push_back({prefix + "weight", (at::rand({out, in, kernel, kernel}) * 2 - 1).mul(bound).to(dtype)});
        if (bias) tensors.push_back({prefix + "bias", (at::rand({out}) * 2 - 1).mul(bound).to(dtype)});
    };
    const auto block = [&](int layer, std::int64_t in, std::int64_t out) {
        conv(name(layer, "conv.0."), out, in, 3, true);
        conv(name(layer, "conv.2."), out, out, 3, true);
        conv(name(layer, "conv.4."), out, out, 3, true);
        if (in != out) conv(name(layer, "skip."), out, in, 1, false);
    };
    conv(name(1, ""), 8, latentChannels, 3, true);
    block(3, 8, 8);
    block(4, 8, 12);
    conv(name(6, ""), 12, 12, 3, false);
    block(7, 12, 12);
    conv(name(9, ""), 12, 12, 3, false);
    block(10, 12, 12);
    conv(name(12, ""), 12, 12, 3, false);
    block(13, 12, 12);
    conv(name(14, ""), 3, 12, 3, true);
    if (names == TinyDecoderNames::autoencoderTiny) {
        // The encoder a whole AutoencoderTiny carries, which the decoder's import leaves.
        tensors.push_back({"encoder.layers.0.weight", at::rand({8, 3, 3, 3}).to(dtype)});
        tensors.push_back({"encoder.layers.0.bias", at::rand({8}).to(dtype)});
    }
    return tensors;
}

void writeTinyDecoderFile(const std::filesystem::path& file, int latentChannels, std::uint64_t seed, at::ScalarType dtype) {
    writeSafeTensors(file, tinyDecoderTensors(latentChannels, TinyDecoderNames::singleFile, dtype, seed));
}

void writeAutoencoderTinyFolder(const std::filesystem::path& folder, int latentChannels, const std::string& nameOrPath,
                                std::uint64_t seed) {
    std::filesystem::create_directories(folder);
    writeSafeTensors(folder / "diffusion_pytorch_model.safetensors",
                     tinyDecoderTensors(latentChannels, TinyDecoderNames::autoencoderTiny, at::kFloat, seed));
    const nlohmann::json config{{"_class_name", "AutoencoderTiny"},
                                {"_name_or_path", nameOrPath},
                                {"latent_channels", latentChannels},
                                {"decoder_block_out_channels", {8, 12, 12, 12}},
                                {"num_decoder_blocks", {2, 1, 1, 1}},
                                {"upsampling_scaling_factor", 2},
                                {"scaling_factor", 1.0}};
    std::ofstream(folder / "config.json") << config.dump(2);
}

}  // namespace testsupport

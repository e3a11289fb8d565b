#pragma once

// Tiny preview decoders made in code: the layers of TAESD's decoder (a clamp, 3x3 convolutions,
// blocks with a skip, three nearest upsamplings) at widths of 8 and 12 with seeded random weights,
// in the names of the single files (`taesd_decoder.safetensors`: "1.weight", "3.conv.0.weight" …)
// or of an AutoencoderTiny folder ("decoder.layers.0.weight" …, beside an encoder's weights).

#pragma push_macro("slots")
#undef slots
#include <ATen/ATen.h>
#pragma pop_macro("slots")

#include "testsupport/Checkpoints.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

enum class TinyDecoderNames { singleFile, autoencoderTiny };

std::vector<NamedTensor> tinyDecoderTensors(int latentChannels, TinyDecoderNames names, at::ScalarType dtype, std::uint64_t seed);

// A single file of those tensors at `file`.
void writeTinyDecoderFile(const std::filesystem::path& file, int latentChannels, std::uint64_t seed = 1,
                          at::ScalarType dtype = at::kFloat);

// An AutoencoderTiny folder: config.json (with `nameOrPath` as its "_name_or_path") and
// diffusion_pytorch_model.safetensors.
void writeAutoencoderTinyFolder(const std::filesystem::path& folder, int latentChannels, const std::string& nameOrPath,
                                std::uint64_t seed = 1);

}  // namespace testsupport

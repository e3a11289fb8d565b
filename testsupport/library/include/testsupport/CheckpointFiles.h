#pragma once

// Weight files for tests that do not see libtorch (the application's): the checkpoints, LoRAs,
// embeddings and ControlNets Checkpoints.h and ControlNets.h write, described by plain values.
// Parsing libtorch's headers would cost each of those test units more than the rest of it.

#include "testsupport/CheckpointSizes.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

enum class WeightType { float32, float16, bfloat16 };

// A tensor of `shape` whose every element is `value`, but those `others` sets (by flat index).
struct FilledTensor {
    std::string name;
    std::vector<std::int64_t> shape;
    float value = 0.0f;
    WeightType type = WeightType::float32;
    std::vector<std::pair<std::int64_t, float>> others = {};
};

// A `.safetensors` file of those tensors, in order, with `metadata`.
void writeFilledSafeTensors(const std::filesystem::path& file, const std::vector<FilledTensor>& tensors,
                            const std::map<std::string, std::string>& metadata = {});

// A LoRA of one module at 16 bits: `<module>.lora_down.weight` (rank x in) and
// `<module>.lora_up.weight` (out x rank), both libtorch's seeded normal values halved.
struct SeededLoRA {
    std::string module;
    std::int64_t rank;
    std::int64_t in;
    std::int64_t out;
    std::uint64_t seed;
};
void writeSeededLoRA(const std::filesystem::path& file, const SeededLoRA& lora,
                     const std::map<std::string, std::string>& metadata = {});

void writeSDCheckpoint(const std::filesystem::path& file, const SDCheckpointSize& size, WeightType type,
                       std::uint64_t seed);
void writeSD3Checkpoint(const std::filesystem::path& file, const SD3CheckpointSize& size, WeightType type,
                        std::uint64_t seed);

// The VAE of the single-file checkpoint `checkpoint` as a VAE file of its own: in the original
// layout ("encoder.down.0.block.0.…", as the published SD 1.5 VAEs), or in the diffusers one (a
// `vae/` folder's weights).
void writeVAEFile(const std::filesystem::path& checkpoint, const std::filesystem::path& file, bool diffusers = false);
// `checkpoint` with the VAE of `vaeFrom` in place of its own, as a merge that bakes a VAE in writes it.
void writeCheckpointWithVAE(const std::filesystem::path& checkpoint, const std::filesystem::path& vaeFrom,
                            const std::filesystem::path& file);

// A copy of an SD 1.x checkpoint whose UNet's first layer also takes the mask and the masked
// image (9 channels, the new ones zero), as an inpainting model's does.
void writeInpaintingCopy(const std::filesystem::path& from, const std::filesystem::path& to);

// A 16-bit ControlNet for the UNet of `size` in the original single-file layout, with `extra`
// entries after its own.
void writeControlNetFile(const std::filesystem::path& file, const SDCheckpointSize& size, std::uint64_t seed,
                         const std::vector<FilledTensor>& extra = {});
// The same ControlNet in the diffusers folder layout (its weights named as a 16-bit copy's where
// `fp16Name` says so).
void writeControlNetFolder(const std::filesystem::path& folder, const SDCheckpointSize& size, std::uint64_t seed,
                           bool fp16Name = false);

}  // namespace testsupport

#pragma once

// Community checkpoints made in code: `.safetensors` files written from tensors, Stable Diffusion
// 1.x/2.x checkpoints of every key of the original single-file layout at any width (tiny ones for
// tests, the real size for benchmarks), the same tensors in the multi-folder layout, and NumPy
// `.npy` arrays read back as tensors.

// libtorch names a member `slots`, which Qt defines as a keyword: the tests of the application
// include this after Qt's headers.
#pragma push_macro("slots")
#undef slots
#include <ATen/ATen.h>
#pragma pop_macro("slots")

#include "testsupport/CheckpointSizes.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct NamedTensor {
    std::string name;
    at::Tensor value;
};

// Writes `tensors` (in their own dtypes: F32, F16, BF16, I64) in order, with `metadata`.
void writeSafeTensors(const std::filesystem::path& file, const std::vector<NamedTensor>& tensors,
                      const std::map<std::string, std::string>& metadata = {});
// Every entry of a `.safetensors` file, copied out, in the order of their data.
std::vector<NamedTensor> readSafeTensors(const std::filesystem::path& file);

// A `.npy` file (little-endian f4, f8, i4 or i8, C order) as a tensor of the same type.
at::Tensor readNpy(const std::filesystem::path& file);

// Writes a checkpoint of that layout with seeded, well-scaled random weights in `dtype`, one
// tensor at a time (a real-size one never needs the whole model in memory).
void writeSDCheckpoint(const std::filesystem::path& file, const SDCheckpointSize& size, at::ScalarType dtype,
                       std::uint64_t seed);

void writeSD3Checkpoint(const std::filesystem::path& file, const SD3CheckpointSize& size, at::ScalarType dtype,
                        std::uint64_t seed);

// The tensors of a single-file checkpoint (SD 1.x, SDXL or SD3) in the multi-folder layout: unet/
// or transformer/, vae/, text_encoder/ (_2, _3) with their weights and config.json files,
// tokenizer/ copied from `tokenizerFolder` (and tokenizer_3/ from `t5Tokenizer`'s tokenizer.json
// and tokenizer_config.json when given), scheduler/ and model_index.json. `prediction` goes to
// the scheduler's configuration ("epsilon" or "v_prediction").
void writeMultiFolderLayout(const std::vector<NamedTensor>& original, const std::filesystem::path& folder,
                            const std::filesystem::path& tokenizerFolder, const std::string& prediction = "epsilon",
                            const std::filesystem::path& t5Tokenizer = {});

}  // namespace testsupport

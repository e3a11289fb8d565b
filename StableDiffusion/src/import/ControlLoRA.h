#pragma once

// Control LoRAs: a ControlNet kept as the changes it makes to an SDXL UNet. The parts it shares with
// the UNet (the time and size embeddings, the down path, the middle) are low-rank pairs, each
// weight W of the UNet becoming W + up·down (no alpha, no scale), or whole where they have one
// dimension (norms, biases); its own parts (the hint encoder, the zero convolutions, the middle's
// output) are whole. A "lora_controlnet" entry marks the file.
//
// Imported at the ControlNet door, such a file is checked and kept as it is; the ControlNet is
// made, once per model folder, from that model's UNet weights and the changes, and imported as any
// ControlNet file is.

#include "import/CheckpointLayout.h"

#include <filesystem>
#include <memory>
#include <string>

namespace StableDiffusion::import {

// The changes a control LoRA's import keeps in its folder.
inline constexpr const char* controlLoRAWeightsFile = "ControlLoRA.safetensors";

// The layout of a control LoRA file (`controlNet` and `controlLoRA` set), every name placed, every
// pair of factors fitting, every value finite. Throws CheckpointImportError.
CheckpointLayout readControlLoRA(std::unique_ptr<weights::SafeTensorsFile> file, const std::string& where,
                                 const CheckpointImportOptions& options);

// Writes the control LoRA's weights, as stored, to `file` (a safetensors file).
void writeControlLoRAWeights(const CheckpointWeights& weights, const std::filesystem::path& file);

}  // namespace StableDiffusion::import

#pragma once

// ControlNet files as they are published: a single `.safetensors` in the original layout
// ("control_model.…") or in the multi-folder naming, or a folder with a `config.json` and
// `diffusion_pytorch_model[.fp16].safetensors`. Both are read into one form, the weights named as
// the UNet parts they mirror ("model.diffusion_model.input_blocks.…") beside the ControlNet's own
// ("input_hint_block", "zero_convs", "middle_block_out"), so one graph writer serves both.

#include "import/CheckpointLayout.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace StableDiffusion::import {

// Whether the file's keys are those of a ControlNet or of a relative of it (a T2I adapter, a
// control LoRA): such a file is read here, and refused with what it is when it cannot run.
bool isControlNetFile(const weights::SafeTensorsFile& file);
// Whether the folder holds a ControlNet or an adapter in the multi-folder form (its config.json
// names the class).
bool isControlNetFolder(const std::filesystem::path& folder);

// The layout of an SD 1.x/2.x or SDXL ControlNet (`controlNet` set), its family read from its
// weights. Throws CheckpointImportError.
CheckpointLayout readControlNetFile(std::unique_ptr<weights::SafeTensorsFile> file, const std::filesystem::path& where,
                                    const CheckpointImportOptions& options);
CheckpointLayout readControlNetFolder(const std::filesystem::path& folder, const CheckpointImportOptions& options);

// The hash other tools name a ControlNet by in recipes: the first 8 hex digits of the SHA-256 of
// the 64 KiB at 1 MiB into the file (less where the file is shorter). Empty when unreadable.
std::string controlNetFileHash(const std::filesystem::path& file);


}  // namespace StableDiffusion::import

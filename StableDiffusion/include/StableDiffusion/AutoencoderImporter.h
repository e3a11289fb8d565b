#pragma once

// VAE files people bring (`.safetensors`, or pickled `.pt`/`.ckpt`/`.pth` read without running
// them), in the original layout ("encoder.down.0.block.0.…") or the diffusers one
// ("encoder.down_blocks.0.resnets.0.…"), converted into a folder the pipelines run in place of a
// model's own VAE (Autoencoder.h): its decoder, its encoder where the file has one, and a
// description. Refusals are CheckpointImportErrors, said before anything is written.

#include <StableDiffusion/Autoencoder.h>
#include <StableDiffusion/CancellationToken.h>
#include <StableDiffusion/CheckpointImporter.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace StableDiffusion {

struct AutoencoderImportOptions {
    // The name runs and recipes know it by; empty: the file's name without its extension.
    std::string name;
    // Whose latents it reads; none: told from the file. SD 1.x/2.x and SDXL VAEs have the same
    // shapes, so the file's metadata or its name ("sdxl_vae", "sdxl-vae-fp16-fix") tells SDXL's apart.
    std::optional<AutoencoderFamily> family;
    CancellationToken cancellation;
    // Told on the importing thread as the folder's bytes are written (`bytesDone` of `bytesTotal`).
    std::function<void(const CheckpointImportProgress&)> progress;
};

struct AutoencoderSummary {
    AutoencoderFamily family = AutoencoderFamily::stableDiffusion;
    // How the family was told, for the user.
    std::string familyReason;
    bool diffusersLayout = false;
    bool hasEncoder = false;
    // The first 10 hex digits of the file's SHA-256, as recipes name a VAE; empty from inspect.
    std::string hash;
};

// What the file is, without writing anything. Throws CheckpointImportError.
AutoencoderSummary inspectAutoencoder(const std::filesystem::path& input, const AutoencoderImportOptions& options = {});

// Converts `input` into the new folder `output` (Autoencoder reads it). Throws CheckpointImportError;
// nothing is left at `output` when it fails or is cancelled.
AutoencoderSummary importAutoencoder(const std::filesystem::path& input, const std::filesystem::path& output,
                                     const AutoencoderImportOptions& options = {});

}  // namespace StableDiffusion

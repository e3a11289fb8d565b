#pragma once

// Tiny preview decoders as they are published, into the compiled model folder TinyDecoder runs:
// the single files (`taesd_decoder.safetensors`, `taesdxl_decoder…`, `taesd3_decoder…`, or a whole
// TAESD's file with its encoder beside, pickled forms read without running them) and the
// `AutoencoderTiny` folders (config.json and diffusion_pytorch_model.safetensors), whose decoder
// names its layers apart. The family is read from the latent channels: 16 for TAESD3; 4 for TAESD
// or TAESDXL, told apart by the user's choice, else by the name of the file or folder (or the
// name the folder's config.json keeps) holding "xl".

#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/TinyDecoder.h>

#include <filesystem>
#include <optional>
#include <string>

namespace StableDiffusion {

struct TinyDecoderSummary {
    TinyDecoderInfo info;
    // What was read: "single file" or "AutoencoderTiny folder".
    std::string layout;
};

// What an import of `input` would make; `family` is the user's word for a 4-channel decoder.
// Throws CheckpointImportError: `notACheckpoint` for what holds no weights, `damaged` for what is
// not laid out as a tiny decoder (an encoder alone, a full autoencoder), `unsupported` for another
// latent width or a family that contradicts the weights.
TinyDecoderSummary inspectTinyDecoder(const std::filesystem::path& input, std::optional<TinyDecoderFamily> family = std::nullopt);

// Writes the decoder into `output` (which must not exist; nothing is left there on failure).
TinyDecoderSummary importTinyDecoder(const std::filesystem::path& input, const std::filesystem::path& output,
                                     std::optional<TinyDecoderFamily> family = std::nullopt);

}  // namespace StableDiffusion

#pragma once

// SHA-256 of a file, as the model hash of recipes is made from the checkpoint file.

#include <filesystem>
#include <stop_token>
#include <string>

namespace StableDiffusion::import {

// The digest as 64 lower-case hex digits. Throws std::runtime_error when the file cannot be read.
// Empty when `stop` is requested before the end.
std::string sha256OfFile(const std::filesystem::path& file, std::stop_token stop = {});

// The digest of bytes in memory; with `processorInstructions` false, without the processor's SHA
// instructions even where it has them (both ways must agree).
std::string sha256OfBytes(std::string_view bytes, bool processorInstructions = true);

}  // namespace StableDiffusion::import

#pragma once

// SHA-256 of a file, as the model hash of recipes is made from the checkpoint file.

#include <filesystem>
#include <string>

namespace StableDiffusion::import {

// The digest as 64 lower-case hex digits. Throws std::runtime_error when the file cannot be read.
std::string sha256OfFile(const std::filesystem::path& file);

// The digest of bytes in memory.
std::string sha256OfBytes(std::string_view bytes);

}  // namespace StableDiffusion::import

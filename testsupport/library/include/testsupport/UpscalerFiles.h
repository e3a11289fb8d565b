#pragma once

// Tiny upscaler files as people bring them, with random weights, made by Debian's python3-torch:
// an ESRGAN RRDBNet ×4 in the original sequential layout, wrapped in `params_ema` as trainers
// save it, and a Real-ESRGAN SRVGGNetCompact ×2 as `.safetensors`. Small enough that every pixel
// sees less than the tiles' margin, so a tiled run gives what a whole one gives.

#include <filesystem>

namespace testsupport {

inline constexpr const char* tinyRrdbUpscaler = "Tiny-RRDB.pth";        // ×4
inline constexpr const char* tinyCompactUpscaler = "Tiny-Compact.safetensors";  // ×2

// Writes both into `folder` (made if missing); false when python3-torch is missing or fails.
bool writeTinyUpscalers(const std::filesystem::path& folder);

}  // namespace testsupport

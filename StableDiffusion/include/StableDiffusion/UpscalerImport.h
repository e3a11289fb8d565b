#pragma once

// The upscalers people bring: ESRGAN and Real-ESRGAN networks as `.pth` or `.safetensors` files.
// Two architectures, read from the weights alone (no file says which it is):
// - RRDBNet: a trunk of residual-in-residual dense blocks, then nearest-neighbour enlargements by
//   2 with a convolution each. Its weights come under three key layouts (the original ESRGAN's
//   sequential "model.N", ESRGAN's later named one, and Real-ESRGAN's), all read into one form.
//   Real-ESRGAN's ×2 and ×1 models fold the input into 4 or 16 channels first (pixel unshuffle).
// - SRVGGNetCompact: a plain chain of convolutions and PReLUs at the input's size, a pixel
//   shuffle by the scale, plus the input enlarged by nearest neighbour.
// A trainer's wrapping (`params_ema`, else `params`) is unwrapped. A weight the architecture does
// not have, or one of another shape than the others imply, refuses the file with one line.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace StableDiffusion {

class UpscalerImportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct UpscalerArchitecture {
    enum class Kind { rrdbNet, compact };
    Kind kind = Kind::rrdbNet;
    // How many times larger each side comes out.
    int scale = 4;
    // Channels of the features the network carries.
    int features = 64;
    // RRDBNet: residual-in-residual dense blocks; compact: convolutions between the first and last.
    int blocks = 23;
    // RRDBNet: channels each dense layer adds.
    int growth = 32;
    // RRDBNet: the factor the input is folded by before the trunk (Real-ESRGAN ×2: 2); 1 for none.
    int unshuffle = 1;

    // "ESRGAN ×4 (RRDBNet, 23 blocks, 64 features)", "Real-ESRGAN compact ×4 (16 convolutions, 64 features)".
    std::string description() const;
    bool operator==(const UpscalerArchitecture&) const = default;
};

// Reads the architecture of the weights in `file` (any name; `.safetensors` or pickled) and checks
// every weight against it. Throws UpscalerImportError naming the file and what is wrong.
UpscalerArchitecture inspectUpscaler(const std::filesystem::path& file);

// Writes the network as a compiled model folder at `folder` (replacing one there): input "input"
// [1, 3, H, W] RGB in 0...1 at any size, output "output" [1, 3, H × scale, W × scale], weights in
// 32-bit floats; its model.json also keeps the architecture under "upscaler". Throws
// UpscalerImportError as above, or when the folder cannot be written.
UpscalerArchitecture importUpscaler(const std::filesystem::path& file, const std::filesystem::path& folder);

// The architecture kept in a folder importUpscaler wrote; throws UpscalerImportError when the
// folder holds none.
UpscalerArchitecture importedUpscalerArchitecture(const std::filesystem::path& folder);

}  // namespace StableDiffusion

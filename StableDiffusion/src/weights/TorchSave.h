#pragma once

// Reading the files `torch.save` writes (`.ckpt`, `.pt`, `.pth`, `.bin`) without running them: a
// ZIP archive holding `data.pkl` and one record per storage, or the legacy form (pickles of a magic
// number, the protocol, the system's sizes, the object and its storage keys, then the storages one
// after another). The pickle stream is interpreted here, by an allow-list of what rebuilds tensors
// and plain containers (the one PyTorch's `weights_only` loader keeps): anything else it names,
// calls, builds or persists is refused by name, and nothing of the file runs. Every storage is
// found by offset and checked against the file, every tensor against its storage.

#include "weights/SafeTensors.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace StableDiffusion::weights {

// A tensor of the file, named by where the object holds it ("state_dict" unwrapped, DataParallel's
// "module." dropped, nesting joined with dots: "string_to_param.*").
struct TorchSaveTensor {
    std::string name;
    std::string dtype;  // as a safetensors header names it: "F32", "F16", "BF16", "I64" ...
    std::vector<std::int64_t> shape;
    std::uint64_t offset = 0;     // of its first byte in the file, when `copy` is empty
    std::uint64_t size = 0;       // bytes
    std::vector<std::byte> copy;  // its elements gathered in row-major order, when they are not so in the file
};

// Limits no real file comes near: a checkpoint's pickle is some hundreds of kilobytes and nests
// three or four levels.
inline constexpr std::uint64_t maximumPickleSize = 64u << 20;
inline constexpr std::size_t maximumPickleDepth = 64;

// The tensors of `file` (its whole bytes, mapped). Throws RefusedPickleError when the pickle asks
// for anything but data (naming the global, the call or the opcode), SafeTensorsError when the
// file is damaged; each message is one line starting with the path.
std::vector<TorchSaveTensor> readTorchSave(std::span<const std::byte> file, const std::filesystem::path& path);

// Whether these first bytes start a file `readTorchSave` reads (a ZIP archive or a pickle).
bool startsAsTorchSave(std::span<const unsigned char> start);

}  // namespace StableDiffusion::weights

#pragma once

// Whole-file reads and writes for test fixtures and expectations.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& contents)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// A model folder's items, empty: enough for the installed test, which only looks for them, and
// for pipelines made by a fake factory. `denoiser` names the UNet, its first chunk or the SD3
// transformer.
inline void writeModelFolderItems(const std::filesystem::path& folder, const char* denoiser = "Unet.mlmodelc")
{
    for (const char* item : {denoiser, "VAEDecoder.mlmodelc", "TextEncoder.mlmodelc"})
        std::filesystem::create_directories(folder / item);
    writeFile(folder / "vocab.json", "{}");
    writeFile(folder / "merges.txt", "");
}

}  // namespace testsupport

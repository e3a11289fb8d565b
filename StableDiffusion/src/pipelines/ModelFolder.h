#pragma once

#include <filesystem>
#include <system_error>

namespace StableDiffusion {

// Whether a model folder holds `path`, a file or a compiled model (which is a folder). A path that
// cannot be examined (no permission, a link loop) counts as absent: an optional part the pipeline
// cannot read is left out rather than failing the whole pipeline.
inline bool modelFolderHolds(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

}  // namespace StableDiffusion

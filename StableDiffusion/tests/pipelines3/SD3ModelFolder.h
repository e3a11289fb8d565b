#pragma once

// Tiny SD3 model folders: real text widths (77 tokens, CLIP widths 768 + 1280, T5 width 4096) and
// a small transformer and decoder that work on 16 × 8 × 8 latents.

#include <StableDiffusion/StableDiffusion3Pipeline.h>

#include <testsupport/ModelFolder.h>

#include <filesystem>
#include <string>
#include <vector>

namespace sd3fixtures {

inline const StableDiffusion::Shape latentShape{1, 16, 8, 8};

struct FolderOptions {
    bool t5Model = true;
    bool t5Config = true;
    bool t5Data = true;
    int t5TokenCount = 100;     // above 77, so the pipeline must crop
    bool encoder = false;
    bool brokenEncoder = false;  // a description without a program: fails to load
};

// Writes every file of an SD3 model folder that `options` asks for, and returns `folder`.
std::filesystem::path writeSD3Folder(const std::filesystem::path& folder, const FolderOptions& options = {});

// Names of the models the pipeline holds resident now, in loading order.
std::vector<std::string> residentModels(const StableDiffusion::StableDiffusion3Pipeline& pipeline);

}  // namespace sd3fixtures

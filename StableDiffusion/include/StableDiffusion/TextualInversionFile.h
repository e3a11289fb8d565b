#pragma once

// Textual-inversion embedding files: `.safetensors` with rows under "emb_params" (SD 1.x: [n, 768],
// SD 2.x: [n, 1024]) or "clip_l" and "clip_g" (SDXL: [n, 768] and [n, 1280]). The pickled forms
// (.pt, .bin, .ckpt) are refused: loading them can run code.

#include <StableDiffusion/PromptWeighting.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace StableDiffusion {

enum class EmbeddingArchitecture { stableDiffusion1, stableDiffusion2, stableDiffusionXL };

// "Stable Diffusion 1.x", "Stable Diffusion 2.x", "Stable Diffusion XL": the names the importer
// gives the architectures of checkpoints.
std::string_view displayName(EmbeddingArchitecture architecture);

class TextualInversionError : public std::runtime_error {
public:
    enum class Kind {
        pickled,         // .pt, .bin, .ckpt
        notAnEmbedding,  // no rows under a known key, or of no known width
        damaged,         // not a readable safetensors file
    };
    TextualInversionError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

struct TextualInversionFile {
    TextualInversion inversion;  // named by the file name without its extension
    EmbeddingArchitecture architecture;
};

// Reads and checks an embedding file. Throws TextualInversionError.
TextualInversionFile readTextualInversion(const std::filesystem::path& file);

}  // namespace StableDiffusion

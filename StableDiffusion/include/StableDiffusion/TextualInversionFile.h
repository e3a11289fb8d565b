#pragma once

// Textual-inversion embedding files: `.safetensors` with rows under "emb_params" (SD 1.x: [n, 768],
// SD 2.x: [n, 1024]), under "string_to_param.*", or as the only tensor of the file (named by its
// token, one row [width] or rows [n, width]); or under "clip_l" and "clip_g" (SDXL: [n, 768] and
// [n, 1280]). The width tells the kind of model. The pickled forms (.pt, .bin: the trainers'
// "string_to_param" dict, diffusers' one tensor named by its token) are read the same way, without
// running them.

#include <StableDiffusion/PromptWeighting.h>

#include <cstdint>
#include <filesystem>
#include <optional>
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
        pickled,         // a pickled file that asks to run code: refused unrun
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

// Embeddings are a few kilobytes; a file far larger is something else, refused before it is read.
inline constexpr std::uintmax_t maximumEmbeddingFileSize = std::uintmax_t(64) << 20;

// Reads and checks an embedding file: every value finite and within 16-bit range, the file whole
// when read. Throws TextualInversionError.
TextualInversionFile readTextualInversion(const std::filesystem::path& file);

// The embeddings the model in `modelFolder` takes, by the width of the rows its text encoders
// take: 768 for SD 1.x, 1024 for SD 2.x, 1280 beside 768 for SDXL. None when its encoders take no
// embedding rows (or it has none): then no embedding can be used with it.
std::optional<EmbeddingArchitecture> embeddingArchitectureOf(const std::filesystem::path& modelFolder);

}  // namespace StableDiffusion

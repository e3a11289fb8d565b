#include <StableDiffusion/TextualInversionFile.h>

#include "import/SafeTensors.h"
#include "import/ScriptProgram.h"

#include <cstring>

namespace StableDiffusion {

namespace {

using InversionKind = TextualInversionError::Kind;

// An embedding longer than this is no embedding: a chunk holds 75 tokens.
constexpr std::int64_t maximumRows = 75;

MLShapedArray<float> rowsOf(const import::SafeTensor& tensor, const std::filesystem::path& file) {
    if (tensor.shape.size() != 2 || tensor.shape[0] < 1 || tensor.shape[0] > maximumRows) {
        throw TextualInversionError(InversionKind::notAnEmbedding, file.filename().string() + ": \"" + tensor.name +
                                                              "\" is not between 1 and 75 rows of vectors");
    }
    std::vector<float> values(static_cast<std::size_t>(tensor.elementCount()));
    const std::byte* data = tensor.bytes.data();
    for (std::size_t i = 0; i < values.size(); ++i) {
        switch (tensor.type) {
            case import::SafeTensorsDType::F32:
                std::memcpy(&values[i], data + 4 * i, 4);
                break;
            case import::SafeTensorsDType::F16: {
                std::uint16_t half;
                std::memcpy(&half, data + 2 * i, 2);
                values[i] = import::halfToFloat(half);
                break;
            }
            case import::SafeTensorsDType::BF16: {
                std::uint16_t brain;
                std::memcpy(&brain, data + 2 * i, 2);
                const std::uint32_t bits = std::uint32_t(brain) << 16;
                std::memcpy(&values[i], &bits, 4);
                break;
            }
            case import::SafeTensorsDType::other:
                throw TextualInversionError(InversionKind::notAnEmbedding, file.filename().string() + ": \"" + tensor.name +
                                                                      "\" is not floating point");
        }
    }
    return MLShapedArray<float>(std::move(values), Shape{static_cast<int>(tensor.shape[0]), static_cast<int>(tensor.shape[1])});
}

}  // namespace

std::string_view displayName(EmbeddingArchitecture architecture) {
    switch (architecture) {
        case EmbeddingArchitecture::stableDiffusion1: return "Stable Diffusion 1.x";
        case EmbeddingArchitecture::stableDiffusion2: return "Stable Diffusion 2.x";
        case EmbeddingArchitecture::stableDiffusionXL: return "Stable Diffusion XL";
    }
    return "Stable Diffusion";
}

TextualInversionFile readTextualInversion(const std::filesystem::path& file) {
    std::string extension = file.extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".pt" || extension == ".bin" || extension == ".ckpt" || extension == ".pth") {
        throw TextualInversionError(InversionKind::pickled, "Pickled embeddings (.pt, .bin) are refused: opening one can run "
                                                   "code hidden in the file. Look for the .safetensors version.");
    }
    std::optional<import::SafeTensorsFile> tensors;
    try {
        tensors.emplace(file);
    } catch (const import::SafeTensorsError& error) {
        throw TextualInversionError(InversionKind::damaged, error.what());
    }
    TextualInversionFile result{{file.stem().string(), {}}, EmbeddingArchitecture::stableDiffusion1};
    const import::SafeTensor* params = tensors->find("emb_params");
    const import::SafeTensor* clipL = tensors->find("clip_l");
    const import::SafeTensor* clipG = tensors->find("clip_g");
    if (clipL && clipG) {
        auto l = rowsOf(*clipL, file);
        auto g = rowsOf(*clipG, file);
        if (l.shape()[1] != 768 || g.shape()[1] != 1280 || l.shape()[0] != g.shape()[0]) {
            throw TextualInversionError(InversionKind::notAnEmbedding, file.filename().string() +
                                                                  ": \"clip_l\" and \"clip_g\" are not SDXL's widths "
                                                                  "(768 and 1280) over the same rows");
        }
        result.inversion.rows.emplace("clip_l", std::move(l));
        result.inversion.rows.emplace("clip_g", std::move(g));
        result.architecture = EmbeddingArchitecture::stableDiffusionXL;
        return result;
    }
    if (params) {
        auto rows = rowsOf(*params, file);
        const int width = rows.shape()[1];
        if (width != 768 && width != 1024) {
            throw TextualInversionError(InversionKind::notAnEmbedding, file.filename().string() + ": rows of " +
                                                                  std::to_string(width) +
                                                                  " fit no text encoder (768 for SD 1.x, 1024 for SD 2.x)");
        }
        result.architecture = width == 768 ? EmbeddingArchitecture::stableDiffusion1 : EmbeddingArchitecture::stableDiffusion2;
        result.inversion.rows.emplace("emb_params", std::move(rows));
        return result;
    }
    throw TextualInversionError(InversionKind::notAnEmbedding, file.filename().string() +
                                                          " holds no embedding (\"emb_params\", or \"clip_l\" and \"clip_g\")");
}

}  // namespace StableDiffusion

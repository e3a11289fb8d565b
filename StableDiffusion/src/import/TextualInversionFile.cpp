#include <StableDiffusion/TextualInversionFile.h>

#include <StableDiffusion/MLModel.h>

#include "weights/SafeTensors.h"
#include "import/ScriptProgram.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace StableDiffusion {

namespace {

using InversionKind = TextualInversionError::Kind;

// An embedding longer than this is no embedding: a chunk holds 75 tokens.
constexpr std::int64_t maximumRows = 75;
// Text encoders may run at 16 bits: a value past the largest 16-bit float is no embedding's.
constexpr float largestValue = 65504.0f;

// Rows [n, width], or one row [width] as single-vector files hold it.
MLShapedArray<float> rowsOf(const weights::SafeTensor& tensor, const std::filesystem::path& file) {
    const std::string shown = file.filename().string() + ": \"" + tensor.name + "\"";
    if (tensor.type == weights::SafeTensorsDType::other) {
        throw TextualInversionError(InversionKind::notAnEmbedding, shown + " is not floating point (it is " + tensor.dtype + ")");
    }
    const bool oneRow = tensor.shape.size() == 1;
    const std::int64_t rows = oneRow ? 1 : tensor.shape.size() == 2 ? tensor.shape[0] : 0;
    const std::int64_t width = tensor.shape.empty() ? 0 : tensor.shape.back();
    if (rows < 1 || rows > maximumRows || width < 1 || width > std::numeric_limits<int>::max()) {
        throw TextualInversionError(InversionKind::notAnEmbedding, shown + " is not between 1 and 75 rows of vectors");
    }
    std::vector<float> values(static_cast<std::size_t>(tensor.elementCount()));
    const std::byte* data = tensor.bytes.data();
    for (std::size_t i = 0; i < values.size(); ++i) {
        switch (tensor.type) {
            case weights::SafeTensorsDType::F32:
                std::memcpy(&values[i], data + 4 * i, 4);
                break;
            case weights::SafeTensorsDType::F16: {
                std::uint16_t half;
                std::memcpy(&half, data + 2 * i, 2);
                values[i] = import::halfToFloat(half);
                break;
            }
            case weights::SafeTensorsDType::BF16: {
                std::uint16_t brain;
                std::memcpy(&brain, data + 2 * i, 2);
                const std::uint32_t bits = std::uint32_t(brain) << 16;
                std::memcpy(&values[i], &bits, 4);
                break;
            }
            case weights::SafeTensorsDType::other: break;
        }
        if (!(std::abs(values[i]) <= largestValue)) {
            throw TextualInversionError(InversionKind::notAnEmbedding,
                                        shown + " holds " + (std::isnan(values[i]) ? std::string("NaN") : std::to_string(values[i])) +
                                            ", not a value an embedding holds (a finite number of at most 65504)");
        }
    }
    return MLShapedArray<float>(std::move(values), Shape{static_cast<int>(rows), static_cast<int>(width)});
}

// The tensor holding the vectors of an SD 1.x or 2.x embedding: "emb_params", the textual-inversion
// trainers' "string_to_param.*", or the only tensor of a file that holds one (named by its token).
const weights::SafeTensor* singleEncoderRows(const weights::SafeTensorsFile& tensors) {
    for (const char* key : {"emb_params", "string_to_param.*"}) {
        if (const auto found = tensors.weights().find(key); found != tensors.weights().end()) return &found->second;
        if (const auto found = tensors.others().find(key); found != tensors.others().end()) return &found->second;
    }
    if (tensors.weights().size() + tensors.others().size() != 1) return nullptr;
    const weights::SafeTensor* only = tensors.weights().empty() ? &tensors.others().begin()->second : &tensors.weights().begin()->second;
    // Half of SDXL's pair is no embedding of its own.
    return only->name == "clip_l" || only->name == "clip_g" ? nullptr : only;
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
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (!error && size > maximumEmbeddingFileSize) {
        throw TextualInversionError(InversionKind::notAnEmbedding, file.filename().string() + " is " + std::to_string(size >> 20) +
                                                              " MB, far larger than any embedding");
    }
    std::optional<weights::SafeTensorsFile> tensors;
    try {
        tensors.emplace(file);
    } catch (const weights::RefusedPickleError& error) {
        throw TextualInversionError(InversionKind::pickled, error.what());
    } catch (const weights::SafeTensorsError& error) {
        throw TextualInversionError(InversionKind::damaged, error.what());
    }
    TextualInversionFile result{{file.stem().string(), {}}, EmbeddingArchitecture::stableDiffusion1};
    const weights::SafeTensor* clipL = tensors->find("clip_l");
    const weights::SafeTensor* clipG = tensors->find("clip_g");
    const weights::SafeTensor* single = singleEncoderRows(*tensors);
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
    } else if (single) {
        auto rows = rowsOf(*single, file);
        const int width = rows.shape()[1];
        if (width != 768 && width != 1024) {
            throw TextualInversionError(InversionKind::notAnEmbedding, file.filename().string() + ": rows of " +
                                                                  std::to_string(width) +
                                                                  " fit no text encoder (768 for SD 1.x, 1024 for SD 2.x)");
        }
        result.architecture = width == 768 ? EmbeddingArchitecture::stableDiffusion1 : EmbeddingArchitecture::stableDiffusion2;
        result.inversion.rows.emplace("emb_params", std::move(rows));
    } else {
        throw TextualInversionError(InversionKind::notAnEmbedding,
                                    file.filename().string() + " holds no embedding (\"emb_params\", \"string_to_param.*\", "
                                                               "one tensor of vectors, or \"clip_l\" and \"clip_g\")");
    }
    // What was read past a new end of a file cut short read as zeros.
    try {
        tensors->checkWhole();
    } catch (const weights::SafeTensorsError& error) {
        throw TextualInversionError(InversionKind::damaged, error.what());
    }
    return result;
}

std::optional<EmbeddingArchitecture> embeddingArchitectureOf(const std::filesystem::path& modelFolder) {
    const auto width = [&](const char* encoder) {
        try {
            const MLModelDescription description = readModelDescription(modelFolder / encoder / "model.json");
            const MLFeatureDescription* input = description.input("token_vectors");
            return input && !input->shape.empty() ? input->shape.back() : 0;
        } catch (const std::exception&) {
            return 0;  // no such encoder, or one that takes no embedding rows
        }
    };
    if (width("TextEncoder2.mlmodelc") == 1280) return EmbeddingArchitecture::stableDiffusionXL;
    switch (width("TextEncoder.mlmodelc")) {
        case 768: return EmbeddingArchitecture::stableDiffusion1;
        case 1024: return EmbeddingArchitecture::stableDiffusion2;
        default: return std::nullopt;
    }
}

}  // namespace StableDiffusion

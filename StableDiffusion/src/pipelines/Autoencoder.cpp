#include <StableDiffusion/Autoencoder.h>

#include <StableDiffusion/PipelineError.h>

#include "runtime/StoredFile.h"

#include <nlohmann/json.hpp>

namespace StableDiffusion {

namespace fs = std::filesystem;

namespace {

bool holdsModel(const fs::path& folder) {
    std::error_code error;
    return fs::is_directory(folder, error);
}

}  // namespace

Autoencoder::Autoencoder(const fs::path& folder, const MLModelConfiguration& configuration) {
    nlohmann::json description;
    try {
        description = readJsonFile(folder / autoencoderDescriptionFile, 64 * 1024, 8);
    } catch (const StoredFileError& error) {
        throw AutoencoderFolderError(folder.string() + " holds no imported VAE: " + error.what());
    }
    const auto family = description.is_object() && description.value("family", nlohmann::json()).is_string()
                            ? autoencoderFamilyNamed(description["family"].get<std::string>())
                            : std::nullopt;
    if (!family) throw AutoencoderFolderError(folder.string() + " does not say which models its VAE is for");
    family_ = *family;
    name_ = description.value("name", nlohmann::json()).is_string() ? description["name"].get<std::string>() : folder.filename().string();
    const auto shared = std::make_shared<const MLModelConfiguration>(configuration);
    const fs::path decoder = folder / "VAEDecoder.mlmodelc";
    if (!holdsModel(decoder)) throw AutoencoderFolderError(folder.string() + " has no VAE decoder");
    if (family_ == AutoencoderFamily::stableDiffusion3) decoderSD3_.emplace(decoder, shared);
    else decoder_.emplace(decoder, shared);
    if (holdsModel(folder / "VAEEncoder.mlmodelc")) encoder_.emplace(folder / "VAEEncoder.mlmodelc", shared);
}

const Decoder& Autoencoder::decoder() const {
    if (!decoder_) throw PipelineArgumentError(PipelineArgumentError::Kind::autoencoder, name_);
    return *decoder_;
}

const DecoderSD3& Autoencoder::decoderSD3() const {
    if (!decoderSD3_) throw PipelineArgumentError(PipelineArgumentError::Kind::autoencoder, name_);
    return *decoderSD3_;
}

void Autoencoder::unloadResources() noexcept {
    if (decoder_) decoder_->unloadResources();
    if (decoderSD3_) decoderSD3_->unloadResources();
    if (encoder_) encoder_->unloadResources();
}

void requireAutoencoderFamily(const Autoencoder* autoencoder, AutoencoderFamily model) {
    if (!autoencoder || autoencoder->family() == model) return;
    throw PipelineArgumentError(PipelineArgumentError::Kind::autoencoder, autoencoder->name(),
                                "The VAE \"" + autoencoder->name() + "\" is for " + std::string(displayName(autoencoder->family())) +
                                    " models, not for " + std::string(displayName(model)) + " ones");
}

}  // namespace StableDiffusion

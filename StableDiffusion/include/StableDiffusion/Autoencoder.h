#pragma once

// A VAE imported on its own (AutoencoderImporter.h), run in place of a model's own: its decoder
// and, where the file had one, its encoder, with the family of models whose latents it reads. A
// run takes one through PipelineConfiguration::autoencoder; a pipeline refuses one of another
// family before any model runs.

#include <StableDiffusion/Decoder.h>
#include <StableDiffusion/DecoderSD3.h>
#include <StableDiffusion/Encoder.h>
#include <StableDiffusion/MLModel.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace StableDiffusion {

// Whose latents a VAE reads: SD 1.x and 2.x share theirs; SDXL's are of the same shape but
// another scale; SD3's have 16 channels.
enum class AutoencoderFamily { stableDiffusion, stableDiffusionXL, stableDiffusion3 };

// "Stable Diffusion 1.x/2.x", "Stable Diffusion XL", "Stable Diffusion 3": what the import records.
std::string_view displayName(AutoencoderFamily family);
std::optional<AutoencoderFamily> autoencoderFamilyNamed(std::string_view name);

// The file an imported VAE's folder describes itself in.
inline constexpr const char* autoencoderDescriptionFile = "ImportedVAE.json";

// A folder that holds no imported VAE (or a damaged one).
class AutoencoderFolderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Autoencoder {
public:
    // Reads the folder's description; loads no model. Throws AutoencoderFolderError.
    explicit Autoencoder(const std::filesystem::path& folder, const MLModelConfiguration& configuration = {});

    const std::string& name() const { return name_; }
    AutoencoderFamily family() const { return family_; }
    // SD 1.x/2.x and SDXL's decoder, and SD3's (which shifts its latents too): whichever the
    // family runs.
    const Decoder& decoder() const;
    const DecoderSD3& decoderSD3() const;
    // None when the file held no encoder: a run from a starting image then keeps the model's own.
    const std::optional<Encoder>& encoder() const { return encoder_; }

    void unloadResources() noexcept;

private:
    std::string name_;
    AutoencoderFamily family_ = AutoencoderFamily::stableDiffusion;
    std::optional<Decoder> decoder_;
    std::optional<DecoderSD3> decoderSD3_;
    std::optional<Encoder> encoder_;
};

// Refuses (PipelineArgumentError, kind autoencoder) a chosen VAE of another family than `model`'s.
void requireAutoencoderFamily(const Autoencoder* autoencoder, AutoencoderFamily model);

}  // namespace StableDiffusion

#pragma once

// Where the application keeps its files. Everything lives under one application-support folder,
// so a test (or a second profile) can point the whole app at a temporary root.

#include <filesystem>

namespace Kavro {

class AppPaths {
public:
    // The bundled models are looked for in "<applicationSupport>/bundled-models" unless a folder
    // is given.
    explicit AppPaths(std::filesystem::path applicationSupport, std::filesystem::path bundledModels = {});

    // KAVRO_APP_SUPPORT when set, else Qt's AppDataLocation for this user. The bundled models:
    // KAVRO_BUNDLED_MODELS when set, else "bundled-models" beside the executable.
    static AppPaths fromEnvironment();

    const std::filesystem::path& applicationSupport() const { return applicationSupport_; }

    // Installed model folders, and archives while they are downloaded and unpacked.
    std::filesystem::path sdModelsFolder() const { return applicationSupport_ / "sd-models"; }
    // Shared ControlNet models, the target of each model folder's "controlnet" link.
    std::filesystem::path controlNetFolder() const { return applicationSupport_ / "controlnet"; }
    // The LoRAs the user added.
    std::filesystem::path loraFolder() const { return applicationSupport_ / "loras"; }
    // The upscalers the user added (ESRGAN and Real-ESRGAN files, kept as they came).
    std::filesystem::path upscalersFolder() const { return applicationSupport_ / "upscalers"; }
    // The model programs made of them, one folder each, made again when a file changes.
    std::filesystem::path upscalerModelsFolder() const { return applicationSupport_ / "upscaler-models"; }
    // The VAEs the user added, each imported into a folder.
    std::filesystem::path vaeFolder() const { return applicationSupport_ / "vae"; }
    // The tiny preview decoders the user added (TAESD and its kin).
    std::filesystem::path previewDecoderFolder() const { return applicationSupport_ / "preview-decoders"; }
    // Textual-inversion embeddings the user added.
    std::filesystem::path embeddingsFolder() const { return applicationSupport_ / "embeddings"; }
    // The models folder of earlier versions; only ever renamed to sdModelsFolder.
    std::filesystem::path legacyModelsFolder() const { return applicationSupport_ / "hf-diffusion-models"; }
    // The models that ship with the application ("NSFW.mlmodelc", the upscalers).
    const std::filesystem::path& bundledModelsFolder() const { return bundledModels_; }
    // Where the bundled models run from the app's own side, keeping their precision decisions.
    std::filesystem::path bundledModelDecisionsFolder() const { return applicationSupport_ / "bundled-model-decisions"; }
    // The app's private documents folder; a phone app's Documents folder belongs to the app alone,
    // so it lives under the application-support root rather than in the user's home.
    std::filesystem::path documentsFolder() const { return applicationSupport_ / "Documents"; }
    // The user defaults file.
    std::filesystem::path defaultsFile() const { return applicationSupport_ / "UserDefaults.json"; }

private:
    std::filesystem::path applicationSupport_;
    std::filesystem::path bundledModels_;
};

}  // namespace Kavro

#pragma once

// The tiny preview decoders the user added (TAESD for SD 1.x/2.x, TAESDXL, TAESD3): compiled
// models in the support folder's `preview-decoders/`, one per name, each for one family of
// models. A run's step previews (and, when asked, its final decode) use the first of its model's
// family, by name; a model whose family has none keeps the latent colour map.

#include <StableDiffusion/TinyDecoder.h>

#include <QString>

#include <filesystem>
#include <optional>
#include <vector>

namespace Kavro {

class PreviewDecoderLibrary {
public:
    struct Entry {
        QString name;
        StableDiffusion::TinyDecoderFamily family = StableDiffusion::TinyDecoderFamily::stableDiffusion;
        std::filesystem::path folder;
    };

    explicit PreviewDecoderLibrary(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }
    // Every decoder, by name.
    std::vector<Entry> entries() const;
    // Imports the file or AutoencoderTiny folder `input` as `name`; `family` is the user's word
    // for a 4-channel decoder (TAESD or TAESDXL), read from the name otherwise. Throws
    // StableDiffusion::CheckpointImportError for what is no tiny decoder and for a name in use.
    Entry add(const std::filesystem::path& input, const QString& name,
              std::optional<StableDiffusion::TinyDecoderFamily> family = std::nullopt);
    // The name `input` is added under: a file's name without its extensions, an AutoencoderTiny
    // folder's name (for the folder, its config.json or its weight file); then " 2", " 3" …
    // while that name is taken.
    QString nameFor(const std::filesystem::path& input) const;
    void remove(const QString& name);

    // The models a family's decoders draw for: "Stable Diffusion 1.x and 2.x", "Stable Diffusion
    // XL", "Stable Diffusion 3".
    static QString modelsOf(StableDiffusion::TinyDecoderFamily family);
    // The decoder a run of a model of `family` takes; none when the user added none for it.
    std::optional<Entry> decoderFor(StableDiffusion::TinyDecoderFamily family) const;

private:
    std::filesystem::path folder_;
};

}  // namespace Kavro

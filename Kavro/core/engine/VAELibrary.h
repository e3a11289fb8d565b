#pragma once

// The VAEs the user added: each VAE file (`.safetensors`, or pickled) imported into a folder of the
// support folder's `vae/`, named by the file's name without its extension, with the family of
// models it is for and the file's short hash. Which VAE each model runs with is kept here too
// ("the model's own" unless one was chosen). Names arrive from prompts, recipes, servers and the
// command line: only a plain name of a VAE here ever becomes a folder.

#include "core/common/FileHash.h"
#include "core/engine/Pipeline.h"

#include <StableDiffusion/Autoencoder.h>
#include <StableDiffusion/MLModel.h>

#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace Kavro {

// A VAE that cannot run as asked (unknown, of another family, damaged): the text is for the user.
class VAEChoiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class VAELibrary {
public:
    struct Entry {
        QString name;
        // "Stable Diffusion 1.x/2.x", "Stable Diffusion XL" or "Stable Diffusion 3".
        QString family;
        // The file's SHA-256, its first 10 hex digits, as the web UI's recipes name a VAE.
        QString hash;
        // The file it was imported from ("vae-ft-mse-840000-ema-pruned.safetensors"): what the web
        // UI's recipes and lists call it.
        QString source;
        std::filesystem::path folder;
    };

    explicit VAELibrary(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }
    // Every VAE, by name.
    std::vector<Entry> entries() const;
    // By its name or its file's name, in any case; none for anything else.
    std::optional<Entry> entry(const QString& name) const;
    // By the short hash a recipe gives.
    std::optional<Entry> entryWithHash(const QString& hash) const;

    // Imports `file` as the file's name (without its extension), telling `progress` (on this
    // thread) as it writes. Throws StableDiffusion::CheckpointImportError for a file that is no
    // VAE, for a name in use, and when `cancellation` stopped it; nothing is left then.
    Entry add(const std::filesystem::path& file, const StableDiffusion::CancellationToken& cancellation = {},
              std::function<void(const StableDiffusion::CheckpointImportProgress&)> progress = {});
    // The name add() gives `file`.
    static QString nameFor(const std::filesystem::path& file) { return QString::fromStdString(file.stem().string()); }
    void remove(const QString& name);

    // The VAE chosen for the model `modelKey` (an id or folder name); empty: the model's own.
    QString chosenFor(const QString& modelKey) const;
    // Empty chooses the model's own again.
    void choose(const QString& modelKey, const QString& vae);

    // The family of VAE a model of `kind` reads.
    static StableDiffusion::AutoencoderFamily familyFor(PipelineModelKind kind);
    // Why `entry` cannot run with a model of `kind` ("The VAE "x" is for Stable Diffusion XL
    // models, not for Stable Diffusion 1.x/2.x ones"); empty when it can.
    static QString misfit(const Entry& entry, PipelineModelKind kind);

    // The VAE named `name` for a run of a model of `kind`, ready to hand to the pipeline. Throws
    // VAEChoiceError naming the VAE when it is not here or does not fit.
    std::shared_ptr<const StableDiffusion::Autoencoder> load(const QString& name, PipelineModelKind kind,
                                                             const StableDiffusion::MLModelConfiguration& configuration = {}) const;

private:
    std::filesystem::path folderNamed(const QString& name) const;

    std::filesystem::path folder_;
};

}  // namespace Kavro

#pragma once

// core/embeddings: the textual-inversion embeddings the user added, kept as checked `.safetensors`
// (or pickled `.pt`, `.bin`) files in the support folder's `embeddings/` and named by their file
// names. A run gets them all;
// each pipeline takes the ones that fit its text encoders.

#include "core/common/FileHash.h"

#include <StableDiffusion/PromptWeighting.h>
#include <StableDiffusion/TextualInversionFile.h>

#include <QString>
#include <QStringList>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace Kavro {

// An embedding could not be added or removed; the text says why, for the user.
class EmbeddingLibraryError : public std::runtime_error {
public:
    explicit EmbeddingLibraryError(const QString& text) : std::runtime_error(text.toStdString()), text_(text) {}
    const QString& text() const { return text_; }

private:
    QString text_;
};

struct InstalledEmbedding {
    QString name;  // as the prompt names it
    StableDiffusion::EmbeddingArchitecture architecture;
    std::filesystem::path file;
    // The file's short hash, as recipes name it; computed when the file is added.
    QString hash;
};

// Which embeddings a model takes, by the width of its text encoders' rows: SD 1.x's (768), SD
// 2.x's (1024) or SDXL's pair; SD3 and models whose encoders take no rows take none.
enum class EmbeddingModelClass { stableDiffusion1, stableDiffusion2, stableDiffusionXL, none };

// The class of the model in `modelFolder`, as its text encoders declare it.
EmbeddingModelClass embeddingModelClassOf(const std::filesystem::path& modelFolder);

class EmbeddingLibrary {
public:
    explicit EmbeddingLibrary(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }

    // Every embedding in the folder that reads as one, by name; unreadable files are left out.
    std::vector<InstalledEmbedding> list() const;
    // Checks `source` and copies it in under its own file name (whole or not at all). Refuses a
    // pickled file that asks to run code, a file that holds no embedding, and a name already taken.
    InstalledEmbedding add(const std::filesystem::path& source);
    // Removes the embedding of that name; nothing when there is none.
    void remove(const QString& name);

    // Every embedding, read for a run.
    std::shared_ptr<const StableDiffusion::TextualInversions> forRun() const;

    // The embeddings `prompt` names that a model of `modelClass` cannot take, as a notice; empty
    // when there are none.
    QString otherArchitectureNotice(const QString& prompt, EmbeddingModelClass modelClass) const;
    // The embeddings of `modelClass` that `prompt` names, for the run's recipe.
    std::vector<NamedHash> usedBy(const QString& prompt, EmbeddingModelClass modelClass) const;

private:
    std::filesystem::path folder_;
};

}  // namespace Kavro

#pragma once

// Importing a user's checkpoint: a `.safetensors` file or a folder in the multi-folder layout is
// converted into a model folder under the models folder and becomes a user model in the
// catalogue. The conversion runs on a thread of its own, counted like a preparation, so the
// orderly quit cancels and waits for it; the folder is written into a staging folder and renamed
// into place only when whole, and the catalogue entry is added on the main thread once it is.

#include "core/catalogue/ModelCatalogue.h"
#include "core/catalogue/ModelInfo.h"

#include <StableDiffusion/CheckpointImporter.h>

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace Kavro {

// What the user says a model is where the checkpoint cannot tell: a few-step distillation reads
// like its base model.
enum class ModelImportKind { standard, lcm, turbo };

struct ImportedModelFlags {
    bool isXL = false;
    bool isSD3 = false;
    bool isLCM = false;
    bool isTurboXL = false;
    bool operator==(const ImportedModelFlags&) const = default;
};

// The library's word for the kind, which the folder's ImportedModel.json keeps.
StableDiffusion::CheckpointKind checkpointKind(ModelImportKind kind);

// The catalogue flags of an imported model, from its architecture and the kind the user chose.
ImportedModelFlags importedModelFlags(StableDiffusion::CheckpointArchitecture architecture, ModelImportKind kind);

// The "Imported …" family an imported model is listed under.
std::string_view importedModelFamily(const ImportedModelFlags& flags);

// The suffix every package of a user model is named with: an import writes one folder, which
// serves whatever the compute units choose.
inline constexpr const char* importedModelSuffix = "original_compiled";

// "user-" and the name's letters and digits in lower case, runs of anything else as one "-";
// "user-model" when the name has none. Path-safe.
std::string importedModelId(std::string_view displayName);

// The name the file dialog's choice is shown by at first: the file's name without ".safetensors",
// or the folder's name.
std::string defaultImportName(const std::filesystem::path& input);

struct ModelImportRequest {
    std::filesystem::path input;
    std::string displayName;
    ModelImportKind kind = ModelImportKind::standard;
    std::optional<int> imageSize;  // the architecture's own when absent
    // What the model predicts, when the user says; the import decides when absent.
    std::optional<StableDiffusion::PredictionType> prediction;
};

// The catalogue entry an import makes: a user model with the id, the flags, the family, and a
// custom size where the size is not the architecture's default.
ModelInfo importedModelInfo(const ModelImportRequest& request, const StableDiffusion::CheckpointSummary& summary,
                            const std::string& modelId);

// The folder the import writes: the models folder / modelId + "_" + the suffix.
std::filesystem::path importedModelFolder(const std::filesystem::path& sdModelsFolder, const std::string& modelId);

// The size an import recorded in the model folder's ImportedModel.json; none for a folder without
// one (not imported here) or with a size that cannot be right.
std::optional<int> recordedImageSize(const std::filesystem::path& modelFolder);

// The entry an import makes for the model folder it wrote, from the ImportedModel.json beside its
// models (its name, architecture, kind and size), under `modelId`; nothing for a folder without
// a readable one. The folder may have any name: a tool imports under the name it is given.
std::optional<ModelInfo> importedModelOfFolder(const std::filesystem::path& folder, const std::string& modelId);

// An import killed between putting its folder in place and saving the catalogue leaves a model
// no one could see or delete. Once at start, on the main thread: every imported model's folder in
// `sdModelsFolder` that no user model names is listed again, from what the import wrote beside
// its models. Nothing is done while the stored list cannot be read. Returns the ids listed.
std::vector<std::string> listUnlistedImportedModels(ModelCatalogue& catalogue, const std::filesystem::path& sdModelsFolder);

// Where a file given to the model import belongs: a model, or a section of its own in the controls.
enum class ImportSection { model, controlNet, lora, embedding, upscaler, previewDecoder };

// The section of a file the model import could not take as a model (`refusal` says why): a LoRA,
// an embedding or an upscaler, as their own readers take it; a model otherwise (the refusal
// stands). Reads headers only.
ImportSection sectionOfRefused(const std::filesystem::path& input, const StableDiffusion::CheckpointImportError& refusal);

// "ControlNet", "LoRA", "Embedding", "Upscaler", "Preview decoder"; empty for a model.
QString sectionItemName(ImportSection section);
// Where the controls list them: "ControlNets", "LoRAs", "Embeddings", "Upscaling"; empty for a model.
QString sectionListName(ImportSection section);

// Whether `file` looks, from a glance at its header, like a whole model the import takes: a
// folder's model_index.json, or a .safetensors or pickled file that names weights of a model's
// UNet in the original layout and none of a ControlNet's. For the file dialog's first choice, not a check.
bool looksLikeModelCheckpoint(const std::filesystem::path& file);

// The words a user is shown for an importer's refusal or failure.
QString importErrorText(const StableDiffusion::CheckpointImportError& error);

// Asks every import in progress to stop; their threads end soon after and leave nothing behind.
// The orderly quit calls it.
void cancelModelImports();

// One import. Main thread; its results arrive through the signals, on the main thread.
class ModelImportJob : public QObject {
    Q_OBJECT
public:
    struct Parts {
        ModelCatalogue* catalogue = nullptr;
        std::filesystem::path sdModelsFolder;
        // vocab.json and merges.txt of CLIP's tokenizer, for single files.
        std::filesystem::path tokenizerFolder;
        // The last stage, the check of the models on this computer, so the first generation
        // does not pay it.
        bool checkPrecision = true;
    };

    explicit ModelImportJob(Parts parts, QObject* parent = nullptr);
    ~ModelImportJob() override;

    // What an import of `request` would make, with no test run of the UNet (a file that leaves
    // its prediction type to one says so). Throws CheckpointImportError.
    StableDiffusion::CheckpointSummary inspect(const ModelImportRequest& request) const;

    // Starts converting on a thread of its own; false when one is running already or no thread
    // could be made. `modelId` must be free.
    bool start(const ModelImportRequest& request, const std::string& modelId);
    // Asks the running import to stop; `cancelled` follows once its staging folder is gone.
    void cancel();
    bool isRunning() const { return running_ != nullptr; }
    // What inspect() and start() hand the library for `request`.
    StableDiffusion::CheckpointImportOptions importOptions(const ModelImportRequest& request) const;

signals:
    // The model folder being written and the bytes converted so far, coalesced; then, with every
    // byte written, the last stage: the check of the models on this computer.
    void progress(const QString& model, quint64 bytesDone, quint64 bytesTotal, bool checking);
    // The folder is in place and the user model is in the catalogue.
    void finished(const QString& modelId);
    void failed(const QString& message);
    void cancelled();

private:
    struct Running;
    void deliverProgress();

    Parts parts_;
    std::shared_ptr<Running> running_;
};

}  // namespace Kavro

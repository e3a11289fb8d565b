#pragma once

// Community checkpoints into model folders the pipelines load: a single `.safetensors` or pickled
// file (`.ckpt`, `.pt`, `.pth`, `.bin`, read without running it) in the original key layout, or a folder in the multi-folder layout (`model_index.json`, `unet/`, `vae/`,
// `text_encoder/`, `tokenizer/`). The architecture is read from the keys and the tensor shapes; the
// weights keep 16 bits on disk; everything is written into a staging folder beside the output and
// renamed into place only when whole.

#include <StableDiffusion/CancellationToken.h>
#include <StableDiffusion/LoRA.h>
#include <StableDiffusion/PipelineOptions.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace StableDiffusion {

enum class CheckpointArchitecture {
    stableDiffusion1,
    stableDiffusion2,
    stableDiffusionXL,
    stableDiffusionXLRefiner,
    stableDiffusion3,
};

// The name a user is shown: "Stable Diffusion 1.x", "Stable Diffusion 2.x", "Stable Diffusion XL",
// "Stable Diffusion XL Refiner", "Stable Diffusion 3".
std::string_view displayName(CheckpointArchitecture architecture);

// Variants the weights cannot tell apart from their architecture's standard models (LCM and Turbo
// distillations); the user says, and the folder's ImportedModel.json keeps it.
enum class CheckpointKind { standard, lcm, turbo };

// What the import's last stage hands its check: the folder as written, what it holds, and how to
// stop. `carryOn` is asked between the check's stages (it reports the import's progress); a false
// answer or a cancelled token ends the check as cancelled.
struct CheckpointCheckRequest {
    std::filesystem::path folder;
    CheckpointArchitecture architecture = CheckpointArchitecture::stableDiffusion1;
    // A ControlNet's folder (with its hint encoder), rather than a model folder.
    bool controlNet = false;
    CancellationToken cancellation;
    std::function<bool()> carryOn;
    // The user's switch for 8-bit products (MLModelConfiguration::eightBitProducts): the models
    // are checked as the user's generations will run them.
    bool eightBitProducts = true;
};

// How a check ended. `failed` carries what the user is told; the import then fails as damaged and
// leaves nothing behind, as it does when cancelled.
struct CheckpointCheckResult {
    enum class Outcome { passed, cancelled, failed };
    Outcome outcome = Outcome::passed;
    std::string message;
};

using CheckpointCheck = std::function<CheckpointCheckResult(const CheckpointCheckRequest&)>;

struct CheckpointImportOptions {
    // The side of the images the model makes: a multiple of 64 from 256 to 1024. The
    // architecture's own when absent.
    std::optional<int> imageSize;
    // What the model predicts, when the user says; otherwise the model's scheduler configuration,
    // a single file's marker keys, the .yaml beside it or its metadata say, and an SD 2.x file
    // that says nothing is judged by a test run of its UNet.
    std::optional<PredictionType> prediction;
    // Whether that test run may happen here (it takes seconds and the UNet's weights in memory).
    // When it may not, such a file's summary says the prediction type is still open.
    bool testRun = true;
    // 32-bit checkpoints are stored at 16 bits unless this is set.
    bool keepFloat32 = false;
    CheckpointKind kind = CheckpointKind::standard;
    // vocab.json and merges.txt of CLIP's tokenizer, for single files, which carry none.
    std::filesystem::path tokenizerFolder;
    // The name the model is shown by, kept in the folder's ImportedModel.json with what the
    // import found; the checkpoint's file name when empty.
    std::string name;
    // The last stage, run on the whole folder before it is put in place (a refiner, in its base's
    // folder): checkImportedPrecision (ImportPrecisionCheck.h) runs every model written once as a
    // first generation runs it, so the first generation pays no check. The importer's callers
    // pass it because it runs the pipelines, which stand above the importer. Empty: no check.
    CheckpointCheck check;
    // The user's switch for 8-bit products, which the check's request carries.
    bool eightBitProducts = true;
    // Stops the import like a progress answer of false, and also inside the check's model calls.
    CancellationToken cancellation;
    // LoRAs baked into the written weights (merged in 32-bit floats, stored as the folder stores
    // its weights; at 32 bits with keepFloat32); ImportedModel.json lists them.
    std::vector<LoRA> loras;
};

// What an import will make, known before any weight is converted.
struct CheckpointSummary {
    CheckpointArchitecture architecture;
    int imageSize = 512;         // the size the import will record
    int defaultImageSize = 512;  // the architecture's own
    std::string storedPrecision;  // "float16", "bfloat16" or "float32": the weights on disk
    std::uint64_t bytesToWrite = 0;  // about what the folder will take
    bool hasImageEncoder = false;
    CheckpointKind kind = CheckpointKind::standard;
    // An inpainting model: its UNet also takes a mask and the masked image (9 input channels).
    bool inpainting = false;
    // What the user should know of the result, such as a part left out; empty when nothing.
    std::string note;
    // What the model predicts, whether its noise schedule ends at zero signal, and one sentence
    // saying which prediction type was chosen and why. The folder's ImportedModel.json keeps them,
    // with the guidance rescale such a schedule asks for.
    PredictionType prediction = PredictionType::epsilon;
    bool zeroTerminalSNR = false;
    std::string predictionReason;
    // Left to a test run that was not allowed: the import decides.
    bool predictionOpen = false;
    // A ControlNet for the architecture's models: the output is one compiled model, for the
    // ControlNet folder, rather than a model folder.
    bool controlNet = false;
    // A control LoRA: the ControlNet's changes to an SDXL UNet, kept as they are; each model it
    // runs with makes the ControlNet from them (provideControlLoRAs).
    bool controlLoRA = false;
};

struct CheckpointImportProgress {
    std::string model;         // the model folder being written, "Unet.mlmodelc"
    std::uint64_t bytesDone = 0;
    std::uint64_t bytesTotal = 0;
    // In the last stage, the check of the models written (every byte is written by then).
    bool checking = false;
};

// A refusal or failure, with a message that says what to do.
class CheckpointImportError : public std::runtime_error {
public:
    enum class Kind {
        notACheckpoint,   // no safetensors file or layout there
        pickled,          // a pickled file that asks to run code (a global off the allow-list): refused unrun
        damaged,          // a truncated or malformed file
        unsupported,      // an architecture or variant this build cannot run
        vPrediction,      // a model that predicts v
        partial,          // a layout with parts missing, a LoRA or other partial file
        tokenizerMissing, // no tokenizer to ship with a single file
        outputExists,     // the output folder is already there
        writeFailed,      // the disk refused (full, read-only)
        cancelled,
        lora,             // a LoRA to bake in that cannot be read or does not fit the model
    };
    CheckpointImportError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Whether `folder` is the staging folder of an import that is still being written, by this
// process or another: the writer holds a lock on it for as long as it writes. A sweep of leftovers
// must leave such a folder alone. The same for an import's claim on a name (a ".lock" file).
bool isImportStagingInUse(const std::filesystem::path& folder);

// Removes from `folder` what imports that were killed left there: their staging folders (".staging-
// NAME-N", marked as an import's), their claims on names (".staging-NAME.lock") and a refiner
// placed in its base's folder whose check never ended. What a live import writes is left alone.
// Each import does this beside its output; the app does it at start in each folder it imports into.
void sweepInterruptedImports(const std::filesystem::path& folder);

// Reads the layout and the header of every weight file and says what an import would make.
// Throws CheckpointImportError.
CheckpointSummary inspectCheckpoint(const std::filesystem::path& input, const CheckpointImportOptions& options);

// Writes the model folder `output` (which must not exist) from `input`. An SDXL refiner is
// imported into the folder of an SDXL base imported before it, as its refiner UNet, at the base's
// image size. `progress` is called as graphs are stated and bytes written; returning false cancels.
// Nothing is left behind on failure or cancel, and staging folders that earlier imports left
// beside the output (killed ones) are removed first.
// Throws CheckpointImportError.
CheckpointSummary importCheckpoint(const std::filesystem::path& input, const std::filesystem::path& output,
                                   const CheckpointImportOptions& options,
                                   const std::function<bool(const CheckpointImportProgress&)>& progress = {});

// Makes, in the model folder `modelFolder`, the ControlNet of each control LoRA among `names` (as
// its "controlnet" folder holds them) that the model has not made yet: the control LoRA's changes
// applied to the model's own UNet weights, imported as a ControlNet file is. Names of whole
// ControlNets, and any name for a model that is not SDXL, are left to the pipeline, which takes or
// refuses them by name. Call it before making an SDXL pipeline with ControlNets. Throws
// CheckpointImportError (a model imported before its folder recorded its UNet's weights is asked
// to be imported again).
void provideControlLoRAs(const std::filesystem::path& modelFolder, const std::vector<std::string>& names);

}  // namespace StableDiffusion

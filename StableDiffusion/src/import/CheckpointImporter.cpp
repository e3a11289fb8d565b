#include <StableDiffusion/CheckpointImporter.h>

#include "adapters/LoRAMerge.h"
#include "import/CheckpointLayout.h"
#include "import/ControlLoRA.h"
#include "import/ControlNetLayout.h"
#include "import/ModelGraphs.h"
#include "import/ScriptProgram.h"
#include "runtime/PrecisionRecord.h"
#include "runtime/StoredFile.h"
#include "import/Sha256.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <random>
#include <system_error>
#include <thread>

namespace StableDiffusion {

namespace fs = std::filesystem;
using Kind = CheckpointImportError::Kind;

std::string_view displayName(CheckpointArchitecture architecture) {
    switch (architecture) {
        case CheckpointArchitecture::stableDiffusion1: return "Stable Diffusion 1.x";
        case CheckpointArchitecture::stableDiffusion2: return "Stable Diffusion 2.x";
        case CheckpointArchitecture::stableDiffusionXL: return "Stable Diffusion XL";
        case CheckpointArchitecture::stableDiffusionXLRefiner: return "Stable Diffusion XL Refiner";
        case CheckpointArchitecture::stableDiffusion3: return "Stable Diffusion 3";
    }
    return "Stable Diffusion";
}

namespace {

using import::CheckpointLayout;
using import::GraphBuilder;
using import::ModelFeatures;

// One model folder of the output and the writer of its graph.
struct OutputModel {
    const char* folder;
    std::function<ModelFeatures(GraphBuilder&)> write;
};

std::vector<OutputModel> outputModels(const CheckpointLayout& layout) {
    const auto& w = layout.weights;
    const auto unet = [&](GraphBuilder& g) { return import::writeUnet(g, w, layout.unet); };
    // A control LoRA's graphs are written when a model makes its ControlNet.
    if (layout.controlLoRA) return {};
    if (layout.controlNet) {
        return {{"", [&](GraphBuilder& g) { return import::writeControlNet(g, w, layout.unet); }},
                {import::hintEncoderFolder, [&](GraphBuilder& g) { return import::writeHintEncoder(g, w, layout.unet); }}};
    }
    if (layout.architecture == CheckpointArchitecture::stableDiffusionXLRefiner) return {{"UnetRefiner.mlmodelc", unet}};
    std::vector<OutputModel> models{{"TextEncoder.mlmodelc", [&](GraphBuilder& g) { return import::writeTextEncoder(g, w, layout.text); }}};
    if (layout.architecture == CheckpointArchitecture::stableDiffusion3) {
        models.push_back({"TextEncoder2.mlmodelc", [&](GraphBuilder& g) { return import::writeTextEncoder(g, w, layout.text2); }});
        if (layout.hasT5) {
            models.push_back({"TextEncoderT5.mlmodelc", [&](GraphBuilder& g) { return import::writeT5Encoder(g, w, 77); }});
        }
        models.push_back({"MultiModalDiffusionTransformer.mlmodelc",
                          [&](GraphBuilder& g) {
                              return import::writeDiffusionTransformer(g, w, {layout.unet.latentSide, layout.transformerScaleFirst});
                          }});
        models.push_back({"VAEDecoder.mlmodelc", [&](GraphBuilder& g) { return import::writeDecoder(g, w, layout.unet.latentSide); }});
        return models;
    }
    if (layout.architecture == CheckpointArchitecture::stableDiffusionXL) {
        models.push_back({"TextEncoder2.mlmodelc", [&](GraphBuilder& g) { return import::writeTextEncoder(g, w, layout.text2); }});
    }
    models.push_back({"Unet.mlmodelc", unet});
    models.push_back({"VAEDecoder.mlmodelc", [&](GraphBuilder& g) { return import::writeDecoder(g, w, layout.unet.latentSide); }});
    if (layout.hasImageEncoder) {
        models.push_back({"VAEEncoder.mlmodelc", [&](GraphBuilder& g) { return import::writeEncoder(g, w, layout.imageSize); }});
    }
    return models;
}

// The weights LoRAs can change, by name, with their shapes.
std::map<std::string, std::vector<std::int64_t>> loraTargetShapes(const import::CheckpointWeights& weights) {
    std::map<std::string, std::vector<std::int64_t>> shapes;
    for (const char* prefix : {"model.diffusion_model.", "cond_stage_model.transformer.", "text_encoder_2."}) {
        for (const auto& name : weights.namesStartingWith(prefix)) shapes.emplace(name, weights.shape(name));
    }
    return shapes;
}

// The LoRAs to bake in, each module matched to the checkpoint's weight it changes.
std::unique_ptr<adapters::MergePlan> bakedLoRAs(const CheckpointLayout& layout, const CheckpointImportOptions& options) {
    if (options.loras.empty()) return nullptr;
    const auto family = adapters::familyNamed(std::string(displayName(layout.architecture)));
    if (!family || *family == adapters::Family::transformer) {
        throw CheckpointImportError(Kind::lora, "LoRAs can be applied to Stable Diffusion 1.x, 2.x and XL models only, not to " +
                                                    std::string(displayName(layout.architecture)));
    }
    try {
        return std::make_unique<adapters::MergePlan>(options.loras, adapters::TargetNames(*family, loraTargetShapes(layout.weights)));
    } catch (const LoRAError& e) {
        throw CheckpointImportError(Kind::lora, e.what());
    }
}

// Which checkpoint weight each program parameter holds, per model, and the shapes of the weights
// LoRAs can change: what applying LoRAs at load needs of the folder.
void writeCheckpointWeights(const fs::path& file, const CheckpointLayout& layout, const nlohmann::json& models) {
    nlohmann::json shapes = nlohmann::json::object();
    for (const auto& [name, shape] : loraTargetShapes(layout.weights)) shapes[name] = shape;
    const nlohmann::json description = {{"weights", std::move(shapes)}, {"models", models}};
    import::writeCheckedFile(file, description.dump() + "\n");
}

// Every graph stated without making anything: each weight it needs is looked up and counted, so a
// partial checkpoint is refused before anything is written.
CheckpointSummary summarise(const CheckpointLayout& layout, bool keepFloat32, const adapters::MergePlan* loras = nullptr) {
    CheckpointSummary summary{layout.architecture, layout.imageSize, layout.defaultImageSize, {}, 0,
                              layout.hasImageEncoder, layout.kind, layout.inpainting, layout.note};
    summary.prediction = layout.prediction;
    summary.zeroTerminalSNR = layout.zeroTerminalSNR;
    summary.predictionReason = layout.predictionReason;
    summary.predictionOpen = layout.predictionOpen;
    summary.controlNet = layout.controlNet;
    summary.controlLoRA = layout.controlLoRA;
    if (layout.controlLoRA) {
        for (const auto& name : layout.weights.namesStartingWith("")) {
            const auto& entry = layout.weights.entry(name);
            summary.bytesToWrite += entry.bytes.size();
            if (summary.storedPrecision.empty()) {
                summary.storedPrecision = entry.type == weights::SafeTensorsDType::F16    ? "float16"
                                          : entry.type == weights::SafeTensorsDType::BF16 ? "bfloat16"
                                                                                          : "float32";
            }
        }
    }
    std::uint64_t unetBytes = 0;
    for (const auto& model : outputModels(layout)) {
        GraphBuilder g(layout.weights, keepFloat32, /*dryRun=*/true);
        g.bake(loras);
        model.write(g);
        summary.bytesToWrite += g.storedBytes();
        if (g.storedBytes() > unetBytes) {
            unetBytes = g.storedBytes();
            summary.storedPrecision = g.storedPrecision();
        }
    }
    for (const auto& file : {layout.vocabulary, layout.merges}) {
        std::error_code error;
        const auto size = file.empty() ? 0 : fs::file_size(file, error);
        if (!error) summary.bytesToWrite += size;
    }
    return summary;
}

// Staging folders of imports are ".staging-<name>-<n>", hold this marker from their first moment
// until their contents are in place, and are locked by their writer for as long as it writes.
const char* const stagingMarker = ".kavro-import";
// In a staging folder kept while a refiner is checked in its base's folder: the refiner's name in
// the folder the staging folder stands in.
const char* const placedRefinerFile = "placed-refiner";

fs::path stagingFolderFor(const fs::path& output) {
    std::random_device entropy;
    const auto tag = std::to_string(std::uniform_int_distribution<std::uint64_t>()(entropy) % 1000000000ULL);
    return output.parent_path() / (".staging-" + output.filename().string() + "-" + tag);
}

// A lock held on an open file or folder for the life of the object.
class HeldLock {
public:
    HeldLock() = default;
    explicit HeldLock(int descriptor) : descriptor_(descriptor) {}
    HeldLock(HeldLock&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    HeldLock& operator=(HeldLock&& other) noexcept {
        std::swap(descriptor_, other.descriptor_);
        return *this;
    }
    ~HeldLock() {
        if (descriptor_ >= 0) ::close(descriptor_);  // closing releases the lock
    }
    int descriptor() const { return descriptor_; }

private:
    int descriptor_ = -1;
};

// Locks `folder` (or a claim file) for writing without waiting; none when it is locked already or
// cannot be opened.
std::optional<HeldLock> lockFolder(const fs::path& folder, bool isFolder = true) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | (isFolder ? O_DIRECTORY : 0) | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        ::close(descriptor);
        return std::nullopt;
    }
    return HeldLock(descriptor);
}

// Claims the output's name for this import, so that a second import to the same name is told at
// once, before it converts anything. The claim is a locked file beside the output, removed when
// the import ends; a claim file whose lock is gone (its import was killed) is taken over.
class NameClaim {
public:
    explicit NameClaim(const fs::path& output) : file_(output.parent_path() / (".staging-" + output.filename().string() + ".lock")) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            const int descriptor = ::open(file_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (descriptor < 0) {
                throw CheckpointImportError(Kind::writeFailed, "Cannot write in " + file_.parent_path().string() + ": " + import::writeFailureReason(errno));
            }
            HeldLock lock(descriptor);
            if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
                throw CheckpointImportError(Kind::outputExists, "Another import is writing " + output.string() + " now; choose another name");
            }
            // The file may have been removed by the claim before this one as this one opened it.
            struct stat held, named;
            if (::fstat(descriptor, &held) == 0 && ::stat(file_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
                held.st_dev == named.st_dev) {
                lock_ = std::move(lock);
                return;
            }
        }
        throw CheckpointImportError(Kind::writeFailed, "Cannot claim the name " + output.string());
    }
    ~NameClaim() { ::unlink(file_.c_str()); }  // while still locked: no one else holds this file
    NameClaim(const NameClaim&) = delete;
    NameClaim& operator=(const NameClaim&) = delete;

private:
    fs::path file_;
    HeldLock lock_;
};

// The refiner a killed import placed beside its staging folder, as that folder names it: a plain
// name of a real folder there, never anything a link or ".." reaches.
std::optional<fs::path> placedRefiner(const fs::path& staging) {
    std::ifstream in(staging / placedRefinerFile);
    std::string name;
    if (!in || !std::getline(in, name) || name.empty() || name.size() > 255 || name == "." || name == ".." ||
        name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    const fs::path placed = staging.parent_path() / name;
    std::error_code error;
    if (fs::symlink_status(placed, error).type() != fs::file_type::directory) return std::nullopt;
    return placed;
}

}  // namespace

void sweepInterruptedImports(const fs::path& parent) {
    std::error_code error;
    for (fs::directory_iterator it(parent.empty() ? fs::path(".") : parent, error), end; !error && it != end; it.increment(error)) {
        const fs::path item = it->path();
        const std::string name = item.filename().string();
        if (!name.starts_with(".staging-")) continue;
        const fs::file_type type = it->symlink_status(error).type();
        std::error_code ignored;
        if (type == fs::file_type::regular && name.ends_with(".lock")) {
            // A claim whose import was killed; one taken over meanwhile is locked.
            if (auto lock = lockFolder(item, /*isFolder=*/false)) fs::remove(item, ignored);
            continue;
        }
        if (type != fs::file_type::directory) continue;
        // Unmarked ones are not an import's (the app's own unpacks, say).
        if (fs::symlink_status(item / stagingMarker, error).type() != fs::file_type::regular) continue;
        if (auto lock = lockFolder(item)) {
            if (const auto refiner = placedRefiner(item)) fs::remove_all(*refiner, ignored);
            fs::remove_all(item, ignored);
        }
    }
}

namespace {

// A rename that never replaces what is at `to`.
void renameIntoPlace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EEXIST || errno == ENOTEMPTY) {
        throw CheckpointImportError(Kind::outputExists, to.string() + " already exists; choose a new folder");
    }
    throw CheckpointImportError(Kind::writeFailed, "Cannot move " + to.filename().string() + " into place: " + import::writeFailureReason(errno));
}

void syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void copyChecked(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::copy_file(from, to, fs::copy_options::none, error);
    if (error) throw CheckpointImportError(Kind::writeFailed, "Cannot write " + to.string() + ": " + import::writeFailureReason(error.value()));
}

// How the model was trained, as the pipelines read it back: a zero-terminal-SNR model is guided
// with a rescale of 0.7, the value its training recipe recommends.
nlohmann::json trainingDescription(const CheckpointSummary& summary) {
    return {{"prediction", summary.prediction == PredictionType::v ? "v" : "epsilon"},
            {"zeroTerminalSNR", summary.zeroTerminalSNR},
            {"guidanceRescale", summary.zeroTerminalSNR ? 0.7 : 0.0}};
}

// What the import found, for whoever lists the folder later.
void writeDescription(const fs::path& file, const fs::path& input, const CheckpointImportOptions& options,
                      const CheckpointSummary& summary, const std::string& modelHash) {
    const std::string name = options.name.empty() ? input.stem().string() : options.name;
    nlohmann::json description = {{"name", name},
                                        {"architecture", std::string(displayName(summary.architecture))},
                                        {"imageSize", summary.imageSize},
                                        {"storedPrecision", summary.storedPrecision},
                                        {"kind", summary.kind == CheckpointKind::lcm     ? "lcm"
                                                 : summary.kind == CheckpointKind::turbo ? "turbo"
                                                                                         : "standard"},
                                        {"inpainting", summary.inpainting},
                                        {"source", input.filename().string()}};
    if (!options.loras.empty()) {
        nlohmann::json baked = nlohmann::json::array();
        for (const auto& lora : options.loras) baked.push_back({{"file", lora.file.filename().string()}, {"weight", lora.weight}});
        description["loras"] = std::move(baked);
    }
    if (summary.controlNet) description["controlNet"] = true;
    if (summary.controlLoRA) {
        // Names what each model makes of this import: another import under the name is made again.
        std::random_device entropy;
        char identity[17];
        std::snprintf(identity, sizeof identity, "%08x%08x", entropy(), entropy());
        description["controlLoRA"] = identity;
    }
    else description.update(trainingDescription(summary));
    // Recipes name the model by the first 10 hex digits of the checkpoint file's SHA-256, as
    // other tools do; a folder of many files has no such hash.
    if (!modelHash.empty()) description["modelHash"] = modelHash.substr(0, 10);
    if (summary.controlNet && fs::is_regular_file(input)) description["modelHash"] = import::controlNetFileHash(input);
    import::writeCheckedFile(file, description.dump(2) + "\n");
}

// What an earlier import wrote about the folder, if it is one.
std::optional<nlohmann::json> baseDescription(const fs::path& folder) {
    try {
        auto description = readJsonFile(folder / "ImportedModel.json", 64 * 1024, 8);
        if (!description.is_object()) return std::nullopt;
        return description;
    } catch (const StoredFileError&) {
        return std::nullopt;
    }
}

std::string firstLine(const std::string& text) {
    const auto end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace

bool isImportStagingInUse(const fs::path& folder) {
    std::error_code error;
    const fs::file_type type = fs::symlink_status(folder, error).type();
    if (type != fs::file_type::directory && type != fs::file_type::regular) return false;
    return !lockFolder(folder, type == fs::file_type::directory).has_value();
}

CheckpointSummary inspectCheckpoint(const fs::path& input, const CheckpointImportOptions& options) {
    const CheckpointLayout layout = import::readCheckpointLayout(input, options);
    const auto loras = bakedLoRAs(layout, options);
    return summarise(layout, options.keepFloat32, loras.get());
}

CheckpointSummary importCheckpoint(const fs::path& input, const fs::path& output, const CheckpointImportOptions& options,
                                   const std::function<bool(const CheckpointImportProgress&)>& progress) {
    CheckpointLayout layout = import::readCheckpointLayout(input, options);
    std::error_code error;
    const bool refiner = layout.architecture == CheckpointArchitecture::stableDiffusionXLRefiner;
    // A refiner's UNet joins an imported SDXL base, at the base's image size.
    fs::path target = output;
    if (refiner) {
        const auto base = baseDescription(output);
        if (!base || base->value("architecture", std::string()) != displayName(CheckpointArchitecture::stableDiffusionXL)) {
            throw CheckpointImportError(Kind::partial, "An SDXL refiner needs a base: import the SDXL base model first, "
                                                       "then import the refiner into the base's folder");
        }
        const auto baseSize = base->find("imageSize");
        if (baseSize == base->end() || !baseSize->is_number_integer()) {
            throw CheckpointImportError(Kind::damaged, (output / "ImportedModel.json").string() + " does not say the base's image size");
        }
        const int size = baseSize->get<int>();
        if (options.imageSize && *options.imageSize != size) {
            // The pipeline runs both UNets on one latent: a refiner of another size breaks the base.
            throw CheckpointImportError(Kind::unsupported, "The refiner must make the base's image size, " + std::to_string(size) +
                                                               " pixels, not " + std::to_string(*options.imageSize));
        }
        CheckpointImportOptions sized = options;
        sized.imageSize = size;
        layout = import::readCheckpointLayout(input, sized);
        target = output / "UnetRefiner.mlmodelc";
    }
    const auto loras = bakedLoRAs(layout, options);
    const CheckpointSummary summary = summarise(layout, options.keepFloat32, loras.get());

    // First, so that a refiner a killed import placed unchecked does not count as one that exists.
    if (!target.filename().empty()) sweepInterruptedImports(target.parent_path());
    if (target.filename().empty() || fs::symlink_status(target, error).type() != fs::file_type::not_found) {
        throw CheckpointImportError(Kind::outputExists, target.string() + " already exists; choose a new folder");
    }
    if (!target.parent_path().empty() && !fs::is_directory(target.parent_path(), error)) {
        fs::create_directories(target.parent_path(), error);
        if (error || !fs::is_directory(target.parent_path(), error)) {
            throw CheckpointImportError(Kind::writeFailed, "Cannot create the folder " + target.parent_path().string() + ": " +
                                                               (error ? error.message() : std::string("something else is there")));
        }
    }
    const NameClaim claim(target);
    if (fs::symlink_status(target, error).type() != fs::file_type::not_found) {
        throw CheckpointImportError(Kind::outputExists, target.string() + " already exists; choose a new folder");
    }
    const fs::path staging = stagingFolderFor(target);
    if (!fs::create_directory(staging, error) || error) {
        throw CheckpointImportError(Kind::writeFailed, "Cannot create " + staging.string() + ": " + import::writeFailureReason(error.value()));
    }
    // Locked, then marked at once (a sweep never takes a locked one): whatever stops the import
    // from here on, the folder is swept.
    const auto stagingLock = lockFolder(staging);
    // The precision records the check writes in the folder (a ControlNet's staging folder is its
    // model's own) go ahead under this lock.
    std::optional<runtime::FolderLockedByThisProcess> stagingHeld;
    if (stagingLock) stagingHeld.emplace(staging);
    std::ofstream(staging / stagingMarker).close();

    // The checkpoint's hash is read beside the conversion, which reads the same file; an import
    // that ends early stops it.
    std::string modelHash;
    std::exception_ptr hashFailure;
    std::jthread hashing;
    if (!refiner && fs::is_regular_file(input, error)) {
        hashing = std::jthread([&](std::stop_token stop) {
            try {
                modelHash = import::sha256OfFile(input, stop);
            } catch (...) {
                hashFailure = std::current_exception();
            }
        });
    }

    try {
        if (fs::symlink_status(staging / stagingMarker, error).type() != fs::file_type::regular) {
            throw CheckpointImportError(Kind::writeFailed, "Cannot write in " + staging.string());
        }
        CheckpointImportProgress state{{}, 0, summary.bytesToWrite};
        nlohmann::json parameterSources = nlohmann::json::object();
        const auto carryOn = [&] { return !options.cancellation.isCancelled() && (!progress || progress(state)); };
        const auto goOn = [&] {
            if (!carryOn()) throw CheckpointImportError(Kind::cancelled, "The import was cancelled");
        };
        // The last stage, on the whole folder before it is put in place.
        const auto check = [&](const fs::path& folder) {
            // A control LoRA runs nothing until a model makes its ControlNet.
            if (!options.check || layout.controlLoRA) return;
            state = {{}, summary.bytesToWrite, summary.bytesToWrite, /*checking=*/true};
            goOn();
            const CheckpointCheckResult result =
                options.check({folder, layout.architecture, layout.controlNet, options.cancellation, carryOn, options.eightBitProducts});
            switch (result.outcome) {
                case CheckpointCheckResult::Outcome::passed: return;
                case CheckpointCheckResult::Outcome::cancelled: throw CheckpointImportError(Kind::cancelled, "The import was cancelled");
                case CheckpointCheckResult::Outcome::failed: throw CheckpointImportError(Kind::damaged, result.message);
            }
        };
        for (const auto& model : outputModels(layout)) {
            state.model = model.folder;
            goOn();
            GraphBuilder g(layout.weights, options.keepFloat32, /*dryRun=*/false);
            g.onEachWeight(goOn);
            g.bake(loras.get());
            const ModelFeatures features = model.write(g);
            nlohmann::json& sources = parameterSources[model.folder] = nlohmann::json::object();
            for (const auto& source : g.parameterSources()) {
                sources[source.parameter] = {source.weight, source.firstRow, source.rows};
            }
            const torch::jit::Module module = g.program().build();
            goOn();
            import::writeCompiledModel(staging / model.folder, module, features.inputs, features.outputs,
                                       nlohmann::json::object(), [&](const void* data, std::size_t size) {
                                           g.releaseWritten(data, size);
                                           state.bytesDone = std::min(state.bytesDone + size, state.bytesTotal);
                                           layout.weights.checkWhole();
                                           goOn();
                                       });
            layout.weights.checkWhole();
        }
        if (refiner) {
            // A refiner runs only beside its base: it is checked in place, and leaves if it fails.
            // The marked staging folder names it meanwhile, so that a sweep removes it too when
            // the import is killed before the check ends.
            import::writeCheckedFile(staging / placedRefinerFile, target.filename().string() + "\n");
            syncFolder(staging);
            renameIntoPlace(staging / target.filename(), target);
            try {
                check(output);
            } catch (...) {
                fs::remove_all(target, error);
                throw;
            }
            fs::remove(staging / placedRefinerFile);
            fs::remove_all(staging);
        } else {
            if (hashing.joinable()) hashing.join();
            if (hashFailure) std::rethrow_exception(hashFailure);
            writeDescription(staging / "ImportedModel.json", input, options, summary, modelHash);
            if (layout.controlLoRA) import::writeControlLoRAWeights(layout.weights, staging / import::controlLoRAWeightsFile);
            if (!layout.controlNet) {
                writeCheckpointWeights(staging / checkpointWeightsFileName, layout, parameterSources);
                copyChecked(layout.vocabulary, staging / "vocab.json");
                copyChecked(layout.merges, staging / "merges.txt");
            }
            if (layout.hasT5) {
                for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) copyChecked(layout.t5Tokenizer / name, staging / name);
            }
            check(staging);
            syncFolder(staging);
            renameIntoPlace(staging, target);
            // Until here the folder was an import's, to sweep; from here it is the model's.
            fs::remove(target / stagingMarker);
        }
        syncFolder(target.parent_path().empty() ? fs::path(".") : target.parent_path());
    } catch (...) {
        fs::remove_all(staging, error);
        try {
            throw;
        } catch (const CheckpointImportError&) {
            throw;
        } catch (const LoRAError& e) {
            throw CheckpointImportError(Kind::lora, e.what());
        } catch (const weights::SafeTensorsError& e) {
            throw CheckpointImportError(Kind::damaged, e.what());
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const fs::filesystem_error& e) {
            if (e.code().value() == ENOSPC || e.code().value() == EDQUOT) {
                throw CheckpointImportError(Kind::writeFailed, "Cannot write " + e.path1().string() + ": " + import::writeFailureReason(e.code().value()));
            }
            throw CheckpointImportError(Kind::writeFailed, firstLine(e.what()));
        } catch (const std::exception& e) {
            // The writer's own failures (a full disk) name the file; anything else the runtime
            // says is a model it could not state, which this layout reading should have refused.
            const std::string why = firstLine(e.what());
            throw CheckpointImportError(why.starts_with("Cannot write") ? Kind::writeFailed : Kind::damaged, why);
        }
    }
    return summary;
}

}  // namespace StableDiffusion

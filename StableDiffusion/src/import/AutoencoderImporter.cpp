#include <StableDiffusion/AutoencoderImporter.h>

#include "import/CheckpointWeights.h"
#include "import/ModelGraphs.h"
#include "import/ScriptProgram.h"
#include "import/Sha256.h"
#include "weights/WeightNames.h"

#include <algorithm>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <random>

namespace StableDiffusion {

namespace fs = std::filesystem;
using Kind = CheckpointImportError::Kind;

namespace {

[[noreturn]] void refuseAutoencoder(Kind kind, const std::string& message) { throw CheckpointImportError(kind, message); }

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Where a VAE file's own names start: some keep the whole model's prefix, diffusers' pipelines "vae.".
std::optional<std::string> vaeName(const std::string& name) {
    std::string_view rest = name;
    for (std::string_view prefix : {std::string_view("first_stage_model."), std::string_view("vae.")}) {
        if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    }
    for (std::string_view part : {"encoder.", "decoder.", "quant_conv.", "post_quant_conv."}) {
        if (rest.starts_with(part)) return std::string(rest);
    }
    return std::nullopt;  // a trainer's loss and discriminator, EMA counters: not the VAE's
}

struct AutoencoderLayout {
    import::CheckpointWeights weights;
    AutoencoderSummary summary;
    int latentSide = 64;
};

AutoencoderLayout readAutoencoder(const fs::path& input, const AutoencoderImportOptions& options) {
    std::error_code error;
    if (!fs::is_regular_file(input, error)) refuseAutoencoder(Kind::notACheckpoint, input.string() + " is not a VAE file");
    std::unique_ptr<weights::SafeTensorsFile> file;
    try {
        file = std::make_unique<weights::SafeTensorsFile>(input);
    } catch (const weights::RefusedPickleError& e) {
        refuseAutoencoder(Kind::pickled, input.filename().string() + ": " + e.reason());
    } catch (const weights::SafeTensorsError& e) {
        refuseAutoencoder(Kind::damaged, e.what());
    }
    AutoencoderLayout layout;
    int decoderLevels = 0;
    bool unet = false, adapter = false;
    for (const auto& [name, tensor] : file->weights()) {
        unet = unet || name.starts_with(weights::unetPrefix);
        adapter = adapter || name.starts_with("lora_") || name.find(".lora_") != std::string::npos || name.find(".lora.") != std::string::npos;
        const auto own = vaeName(name);
        if (!own) continue;
        layout.summary.diffusersLayout = layout.summary.diffusersLayout || own->find("_blocks.") != std::string::npos ||
                                         own->find(".mid_block.") != std::string::npos;
        if (own->starts_with("decoder.up_blocks.")) {
            const auto level = own->substr(18, own->find('.', 18) - 18);
            if (!level.empty() && level.size() < 3 && std::all_of(level.begin(), level.end(), ::isdigit)) {
                decoderLevels = std::max(decoderLevels, std::stoi(level) + 1);
            }
        }
    }
    const std::string shown = input.filename().string();
    if (adapter) refuseAutoencoder(Kind::partial, shown + " is a LoRA, not a VAE: add it as a LoRA");
    if (unet) refuseAutoencoder(Kind::unsupported, shown + " is a whole model, not a VAE: import it as a model");
    const auto metadata = file->metadata();
    layout.weights.add(std::move(file), [&](const std::string& name) -> std::optional<std::string> {
        const auto own = vaeName(name);
        if (!own) return std::nullopt;
        return weights::autoencoderName(*own, decoderLevels);
    });
    const std::string& P = weights::autoencoderPrefix;
    if (!layout.weights.has(P + "decoder.conv_in.weight")) refuseAutoencoder(Kind::partial, shown + " holds no VAE decoder");
    const auto& first = layout.weights.shape(P + "decoder.conv_in.weight");
    const std::int64_t channels = first.size() == 4 ? first[1] : 0;
    AutoencoderSummary& summary = layout.summary;
    if (channels == 16) {
        summary.family = AutoencoderFamily::stableDiffusion3;
        summary.familyReason = "its latents have 16 channels";
    } else if (channels != 4) {
        refuseAutoencoder(Kind::unsupported, shown + " is a VAE of " + std::to_string(channels) +
                                      "-channel latents; Kavro runs those of SD 1.x/2.x and SDXL (4 channels) and SD3 (16)");
    } else if (options.family) {
        if (*options.family == AutoencoderFamily::stableDiffusion3) {
            refuseAutoencoder(Kind::unsupported, shown + " reads 4-channel latents, not Stable Diffusion 3's 16");
        }
        summary.family = *options.family;
        summary.familyReason = "as chosen";
    } else {
        const auto architecture = metadata.find("modelspec.architecture");
        if (architecture != metadata.end() && lowerCased(architecture->second).find("xl") != std::string::npos) {
            summary.family = AutoencoderFamily::stableDiffusionXL;
            summary.familyReason = "its metadata says " + architecture->second;
        } else if (lowerCased(input.stem().string()).find("xl") != std::string::npos) {
            summary.family = AutoencoderFamily::stableDiffusionXL;
            summary.familyReason = "its name says SDXL";
        } else {
            summary.family = AutoencoderFamily::stableDiffusion;
            summary.familyReason = "4-channel latents and nothing saying SDXL";
        }
    }
    if (options.family && summary.family != *options.family) {
        refuseAutoencoder(Kind::unsupported, shown + " is a " + std::string(displayName(summary.family)) + " VAE, not a " +
                                      std::string(displayName(*options.family)) + " one");
    }
    summary.hasEncoder = layout.weights.has(P + "encoder.conv_in.weight") && layout.weights.has(P + "quant_conv.weight");
    layout.latentSide = summary.family == AutoencoderFamily::stableDiffusion ? 64 : 128;
    return layout;
}

struct AutoencoderModel {
    const char* folder;
    std::function<import::ModelFeatures(import::GraphBuilder&)> write;
};

std::vector<AutoencoderModel> autoencoderModels(const AutoencoderLayout& layout) {
    const auto& w = layout.weights;
    const int side = layout.latentSide;
    std::vector<AutoencoderModel> models{{"VAEDecoder.mlmodelc", [&w, side](import::GraphBuilder& g) { return import::writeDecoder(g, w, side); }}};
    if (layout.summary.hasEncoder) {
        models.push_back({"VAEEncoder.mlmodelc", [&w, side](import::GraphBuilder& g) { return import::writeEncoder(g, w, side * 8); }});
    }
    return models;
}

// A lock held on the staging folder while it is written, so that a sweep of interrupted imports
// leaves it alone; closing releases it.
class StagingLock {
public:
    explicit StagingLock(const fs::path& folder) : descriptor_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (descriptor_ >= 0) ::flock(descriptor_, LOCK_EX | LOCK_NB);
    }
    ~StagingLock() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    StagingLock(const StagingLock&) = delete;
    StagingLock& operator=(const StagingLock&) = delete;

private:
    int descriptor_;
};

}  // namespace

AutoencoderSummary inspectAutoencoder(const fs::path& input, const AutoencoderImportOptions& options) {
    AutoencoderLayout layout = readAutoencoder(input, options);
    for (const auto& model : autoencoderModels(layout)) {
        import::GraphBuilder g(layout.weights, /*keepFloat32=*/false, /*dryRun=*/true);
        model.write(g);
    }
    return layout.summary;
}

AutoencoderSummary importAutoencoder(const fs::path& input, const fs::path& output, const AutoencoderImportOptions& options) {
    AutoencoderLayout layout = readAutoencoder(input, options);
    // Every graph stated first: a partial file is refused before anything is written.
    CheckpointImportProgress state;
    for (const auto& model : autoencoderModels(layout)) {
        import::GraphBuilder g(layout.weights, false, true);
        model.write(g);
        state.bytesTotal += g.storedBytes();
    }
    const auto tell = [&] {
        if (options.progress) options.progress(state);
    };
    std::error_code error;
    if (output.filename().empty() || fs::symlink_status(output, error).type() != fs::file_type::not_found) {
        refuseAutoencoder(Kind::outputExists, output.string() + " already exists; choose another name");
    }
    fs::create_directories(output.parent_path(), error);
    std::random_device entropy;
    const fs::path staging = output.parent_path() / (".staging-" + output.filename().string() + "-" +
                                                     std::to_string(std::uniform_int_distribution<std::uint64_t>()(entropy) % 1000000000ULL));
    if (!fs::create_directory(staging, error) || error) {
        refuseAutoencoder(Kind::writeFailed, "Cannot create " + staging.string() + ": " + import::writeFailureReason(error.value()));
    }
    const StagingLock lock(staging);
    try {
        import::writeCheckedFile(staging / ".kavro-import", "");
        const auto goOn = [&] {
            if (options.cancellation.isCancelled()) refuseAutoencoder(Kind::cancelled, "The import was cancelled");
        };
        layout.summary.hash = import::sha256OfFile(input).substr(0, 10);
        for (const auto& model : autoencoderModels(layout)) {
            goOn();
            state.model = model.folder;
            tell();
            import::GraphBuilder g(layout.weights, false, false);
            g.onEachWeight(goOn);
            const import::ModelFeatures features = model.write(g);
            const torch::jit::Module module = g.program().build();
            import::writeCompiledModel(staging / model.folder, module, features.inputs, features.outputs, nlohmann::json::object(),
                                       [&](const void* data, std::size_t size) {
                                           g.releaseWritten(data, size);
                                           state.bytesDone = std::min(state.bytesDone + size, state.bytesTotal);
                                           tell();
                                           layout.weights.checkWhole();
                                           goOn();
                                       });
            layout.weights.checkWhole();
        }
        const std::string name = options.name.empty() ? input.stem().string() : options.name;
        const nlohmann::json description = {{"name", name},
                                            {"family", std::string(displayName(layout.summary.family))},
                                            {"layout", layout.summary.diffusersLayout ? "diffusers" : "original"},
                                            {"hash", layout.summary.hash},
                                            {"source", input.filename().string()}};
        import::writeCheckedFile(staging / autoencoderDescriptionFile, description.dump(2) + "\n");
        goOn();
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, output.c_str(), RENAME_NOREPLACE) != 0) {
            const int why = errno;
            refuseAutoencoder(why == EEXIST || why == ENOTEMPTY ? Kind::outputExists : Kind::writeFailed,
                   "Cannot move " + output.filename().string() + " into place: " + import::writeFailureReason(why));
        }
        fs::remove(output / ".kavro-import", error);
    } catch (...) {
        fs::remove_all(staging, error);
        try {
            throw;
        } catch (const CheckpointImportError&) {
            throw;
        } catch (const weights::SafeTensorsError& e) {
            throw CheckpointImportError(Kind::damaged, e.what());
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            const std::string why = e.what();
            throw CheckpointImportError(why.starts_with("Cannot write") ? Kind::writeFailed : Kind::damaged, why.substr(0, why.find('\n')));
        }
    }
    return layout.summary;
}

}  // namespace StableDiffusion

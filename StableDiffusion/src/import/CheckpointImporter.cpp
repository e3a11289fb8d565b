#include <StableDiffusion/CheckpointImporter.h>

#include "import/CheckpointLayout.h"
#include "import/ModelGraphs.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <system_error>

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

// Every graph stated without making anything: each weight it needs is looked up and counted, so a
// partial checkpoint is refused before anything is written.
CheckpointSummary summarise(const CheckpointLayout& layout, bool keepFloat32) {
    CheckpointSummary summary{layout.architecture, layout.imageSize, layout.defaultImageSize, {}, 0,
                              layout.hasImageEncoder, layout.kind, layout.inpainting, layout.note};
    summary.prediction = layout.prediction;
    summary.zeroTerminalSNR = layout.zeroTerminalSNR;
    summary.predictionReason = layout.predictionReason;
    summary.predictionOpen = layout.predictionOpen;
    std::uint64_t unetBytes = 0;
    for (const auto& model : outputModels(layout)) {
        GraphBuilder g(layout.weights, keepFloat32, /*dryRun=*/true);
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

fs::path stagingFolderFor(const fs::path& output) {
    std::random_device entropy;
    const auto tag = std::to_string(std::uniform_int_distribution<std::uint64_t>()(entropy) % 1000000000ULL);
    return output.parent_path() / (".staging-" + output.filename().string() + "-" + tag);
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
    if (error) throw CheckpointImportError(Kind::writeFailed, "Cannot write " + to.string() + ": " + error.message());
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
                      const CheckpointSummary& summary) {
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
    description.update(trainingDescription(summary));
    std::ofstream out(file);
    out << description.dump(2) << "\n";
    out.close();
    if (!out) throw CheckpointImportError(Kind::writeFailed, "Cannot write " + file.string());
}

// What an earlier import wrote about the folder, if it is one.
std::optional<nlohmann::json> baseDescription(const fs::path& folder) {
    std::ifstream in(folder / "ImportedModel.json");
    if (!in) return std::nullopt;
    auto description = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (!description.is_object()) return std::nullopt;
    return description;
}

std::string firstLine(const std::string& text) {
    const auto end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace

CheckpointSummary inspectCheckpoint(const fs::path& input, const CheckpointImportOptions& options) {
    const CheckpointLayout layout = import::readCheckpointLayout(input, options);
    return summarise(layout, options.keepFloat32);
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
        if (!options.imageSize) {
            CheckpointImportOptions sized = options;
            sized.imageSize = base->value("imageSize", layout.defaultImageSize);
            layout = import::readCheckpointLayout(input, sized);
        }
        target = output / "UnetRefiner.mlmodelc";
    }
    const CheckpointSummary summary = summarise(layout, options.keepFloat32);

    if (target.filename().empty() || fs::symlink_status(target, error).type() != fs::file_type::not_found) {
        throw CheckpointImportError(Kind::outputExists, target.string() + " already exists; choose a new folder");
    }
    if (!target.parent_path().empty()) fs::create_directories(target.parent_path(), error);
    const fs::path staging = stagingFolderFor(target);
    if (!fs::create_directory(staging, error) || error) {
        throw CheckpointImportError(Kind::writeFailed, "Cannot create " + staging.string() + ": " + error.message());
    }

    try {
        CheckpointImportProgress state{{}, 0, summary.bytesToWrite};
        for (const auto& model : outputModels(layout)) {
            GraphBuilder g(layout.weights, options.keepFloat32, /*dryRun=*/false);
            const ModelFeatures features = model.write(g);
            const torch::jit::Module module = g.program().build();
            state.model = model.folder;
            if (progress && !progress(state)) throw CheckpointImportError(Kind::cancelled, "The import was cancelled");
            import::writeCompiledModel(staging / model.folder, module, features.inputs, features.outputs,
                                       nlohmann::json::object(), [&](const void* data, std::size_t size) {
                                           g.releaseWritten(data, size);
                                           state.bytesDone = std::min(state.bytesDone + size, state.bytesTotal);
                                           if (progress && !progress(state)) {
                                               throw CheckpointImportError(Kind::cancelled, "The import was cancelled");
                                           }
                                       });
        }
        if (refiner) {
            syncFolder(staging);
            fs::rename(staging / target.filename(), target);
            fs::remove_all(staging);
        } else {
            writeDescription(staging / "ImportedModel.json", input, options, summary);
            copyChecked(layout.vocabulary, staging / "vocab.json");
            copyChecked(layout.merges, staging / "merges.txt");
            if (layout.hasT5) {
                for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) copyChecked(layout.t5Tokenizer / name, staging / name);
            }
            syncFolder(staging);
            fs::rename(staging, target);
        }
        syncFolder(target.parent_path().empty() ? fs::path(".") : target.parent_path());
    } catch (...) {
        fs::remove_all(staging, error);
        try {
            throw;
        } catch (const CheckpointImportError&) {
            throw;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const fs::filesystem_error& e) {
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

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
    ModelFeatures (*write)(GraphBuilder&, const CheckpointLayout&);
};

ModelFeatures textEncoder(GraphBuilder& g, const CheckpointLayout& layout) {
    return import::writeTextEncoder(g, layout.weights, layout.text);
}
ModelFeatures unet(GraphBuilder& g, const CheckpointLayout& layout) {
    return import::writeUnet(g, layout.weights, layout.unet);
}
ModelFeatures decoder(GraphBuilder& g, const CheckpointLayout& layout) {
    return import::writeDecoder(g, layout.weights, layout.unet.latentSide);
}
ModelFeatures encoder(GraphBuilder& g, const CheckpointLayout& layout) {
    return import::writeEncoder(g, layout.weights, layout.imageSize);
}

std::vector<OutputModel> outputModels(const CheckpointLayout& layout) {
    std::vector<OutputModel> models{{"TextEncoder.mlmodelc", textEncoder},
                                    {"Unet.mlmodelc", unet},
                                    {"VAEDecoder.mlmodelc", decoder}};
    if (layout.hasImageEncoder) models.push_back({"VAEEncoder.mlmodelc", encoder});
    return models;
}

// Every graph stated without making anything: each weight it needs is looked up and counted, so a
// partial checkpoint is refused before anything is written.
CheckpointSummary summarise(const CheckpointLayout& layout, bool keepFloat32) {
    CheckpointSummary summary{layout.architecture, layout.imageSize, layout.defaultImageSize, {}, 0,
                              layout.hasImageEncoder};
    std::uint64_t unetBytes = 0;
    for (const auto& model : outputModels(layout)) {
        GraphBuilder g(layout.weights, keepFloat32, /*dryRun=*/true);
        model.write(g, layout);
        summary.bytesToWrite += g.storedBytes();
        if (g.storedBytes() > unetBytes) {
            unetBytes = g.storedBytes();
            summary.storedPrecision = g.storedPrecision();
        }
    }
    for (const auto& file : {layout.vocabulary, layout.merges}) {
        std::error_code error;
        const auto size = fs::file_size(file, error);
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

// What the import found, for whoever lists the folder later.
void writeDescription(const fs::path& file, const fs::path& input, const CheckpointImportOptions& options,
                      const CheckpointSummary& summary) {
    const std::string name = options.name.empty() ? input.stem().string() : options.name;
    const nlohmann::json description = {{"name", name},
                                        {"architecture", std::string(displayName(summary.architecture))},
                                        {"imageSize", summary.imageSize},
                                        {"storedPrecision", summary.storedPrecision},
                                        {"source", input.filename().string()}};
    std::ofstream out(file);
    out << description.dump(2) << "\n";
    out.close();
    if (!out) throw CheckpointImportError(Kind::writeFailed, "Cannot write " + file.string());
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
    const CheckpointLayout layout = import::readCheckpointLayout(input, options);
    const CheckpointSummary summary = summarise(layout, options.keepFloat32);

    std::error_code error;
    if (output.filename().empty() || fs::symlink_status(output, error).type() != fs::file_type::not_found) {
        throw CheckpointImportError(Kind::outputExists, output.string() + " already exists; choose a new folder");
    }
    if (!output.parent_path().empty()) fs::create_directories(output.parent_path(), error);
    const fs::path staging = stagingFolderFor(output);
    if (!fs::create_directory(staging, error) || error) {
        throw CheckpointImportError(Kind::writeFailed, "Cannot create " + staging.string() + ": " + error.message());
    }

    try {
        CheckpointImportProgress state{{}, 0, summary.bytesToWrite};
        for (const auto& model : outputModels(layout)) {
            GraphBuilder g(layout.weights, options.keepFloat32, /*dryRun=*/false);
            const ModelFeatures features = model.write(g, layout);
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
        writeDescription(staging / "ImportedModel.json", input, options, summary);
        copyChecked(layout.vocabulary, staging / "vocab.json");
        copyChecked(layout.merges, staging / "merges.txt");
        syncFolder(staging);
        fs::rename(staging, output);
        syncFolder(output.parent_path().empty() ? fs::path(".") : output.parent_path());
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

#include "core/preparation/ModelImport.h"

#include <StableDiffusion/UpscalerImport.h>

#include "core/catalogue/ModelCatalogue.h"
#include "core/catalogue/ModelsLibrary.h"
#include "core/preparation/InstalledModelFolder.h"
#include "platform/ConsoleLog.h"
#include "platform/DedicatedThreads.h"
#include "platform/FileSystem.h"
#include "platform/MainPoster.h"
#include "platform/StoredFile.h"

#include <StableDiffusion/ImportPrecisionCheck.h>
#include <StableDiffusion/TextualInversionFile.h>

#include <nlohmann/json.hpp>

#include <QPointer>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <mutex>
#include <set>

namespace Kavro {
namespace fs = std::filesystem;
using StableDiffusion::CheckpointArchitecture;
using StableDiffusion::CheckpointImportError;
using StableDiffusion::CheckpointImportProgress;
using StableDiffusion::CheckpointSummary;

namespace {

// The cancel tokens of the imports in progress, for the orderly quit.
std::mutex registryMutex;
std::vector<StableDiffusion::CancellationToken>& runningImports()
{
    static std::vector<StableDiffusion::CancellationToken> imports;
    return imports;
}

// A finished folder whose catalogue entry has not been added yet. Work posted to the main thread
// is dropped undelivered when the app quits first; the folder then goes with it, so a quit never
// leaves a model folder without its entry.
struct PendingFolder {
    fs::path folder;
    bool delivered = false;
    ~PendingFolder()
    {
        if (delivered)
            return;
        try {
            removeItemIfExists(folder);
        } catch (const std::exception& error) {
            consoleLog(std::string("Error removing an imported model nothing will list: ") + error.what());
        }
    }
};

}  // namespace

StableDiffusion::CheckpointKind checkpointKind(ModelImportKind kind)
{
    switch (kind) {
    case ModelImportKind::standard: return StableDiffusion::CheckpointKind::standard;
    case ModelImportKind::lcm: return StableDiffusion::CheckpointKind::lcm;
    case ModelImportKind::turbo: return StableDiffusion::CheckpointKind::turbo;
    }
    return StableDiffusion::CheckpointKind::standard;
}

ImportedModelFlags importedModelFlags(CheckpointArchitecture architecture, ModelImportKind kind)
{
    ImportedModelFlags flags;
    switch (architecture) {
    case CheckpointArchitecture::stableDiffusion1:
    case CheckpointArchitecture::stableDiffusion2:
        break;
    case CheckpointArchitecture::stableDiffusionXL:
    case CheckpointArchitecture::stableDiffusionXLRefiner:
        flags.isXL = true;
        break;
    case CheckpointArchitecture::stableDiffusion3:
        flags.isSD3 = true;
        break;
    }
    // A turbo distillation is an SDXL one; on the smaller architectures it runs as LCM does.
    flags.isLCM = kind == ModelImportKind::lcm || kind == ModelImportKind::turbo;
    flags.isTurboXL = kind == ModelImportKind::turbo && flags.isXL;
    return flags;
}

std::string_view importedModelFamily(const ImportedModelFlags& flags)
{
    if (flags.isSD3)
        return ModelsLibrary::userImportedSD3;
    if (flags.isTurboXL)
        return ModelsLibrary::userImportedSDXLTurbo;
    if (flags.isXL)
        return flags.isLCM ? ModelsLibrary::userImported : ModelsLibrary::userImportedSDXL;
    return flags.isLCM ? ModelsLibrary::userImportedLCM : ModelsLibrary::userImported;
}

std::string importedModelId(std::string_view displayName)
{
    std::string slug;
    bool gap = false;
    for (const char c : displayName) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80 && std::isalnum(byte)) {
            if (gap && !slug.empty())
                slug += '-';
            slug += char(std::tolower(byte));
            gap = false;
        } else {
            gap = true;
        }
    }
    if (slug.size() > 64)
        slug.resize(64);
    while (!slug.empty() && slug.back() == '-')
        slug.pop_back();
    return "user-" + (slug.empty() ? std::string("model") : slug);
}

std::string defaultImportName(const fs::path& input)
{
    fs::path path = input;
    if (!path.has_filename())
        path = path.parent_path();
    std::string name = path.filename().string();
    for (const std::string_view extension : {".safetensors", ".ckpt", ".pth", ".pt", ".bin"}) {
        if (name.size() > extension.size() && name.ends_with(extension)) {
            name.resize(name.size() - extension.size());
            break;
        }
    }
    return name;
}

ModelInfo importedModelInfo(const ModelImportRequest& request, const CheckpointSummary& summary,
                            const std::string& modelId)
{
    const ImportedModelFlags flags = importedModelFlags(summary.architecture, request.kind);
    ModelInfo model;
    model.modelId = modelId;
    model.modelVersion = modelId;
    model.parentId = std::string(importedModelFamily(flags));
    model.originalAttentionSuffix = importedModelSuffix;
    model.splitAttentionSuffix = importedModelSuffix;
    model.splitAttentionV2Suffix = importedModelSuffix;
    model.supportsEncoder = summary.hasImageEncoder;
    model.isXL = flags.isXL;
    model.isSD3 = flags.isSD3;
    model.isLCM = flags.isLCM;
    model.isTurboXL = flags.isTurboXL;
    // The catalogue knows a family's usual size (512, or 1024 for SDXL and SD3); an SD 2.x
    // v-prediction model's 768 is a size of its own.
    const int familySize = flags.isXL || flags.isSD3 ? 1024 : 512;
    if (summary.imageSize != familySize)
        model.customSize = ModelSize{double(summary.imageSize), double(summary.imageSize)};
    model.modelShortName = request.displayName;
    // Shown as the download size in GB elsewhere: here what the folder takes.
    model.zipWeight = std::round(double(summary.bytesToWrite) / 1e8) / 10;
    model.hasOriginalVersionOnly = false;
    model.isUserModel = true;
    model.tier = "user";
    return model;
}

fs::path importedModelFolder(const fs::path& sdModelsFolder, const std::string& modelId)
{
    return sdModelsFolder / (modelId + "_" + importedModelSuffix);
}

namespace {

// The folder's ImportedModel.json; nothing when it cannot be read as one JSON object.
std::optional<nlohmann::json> importDescription(const fs::path& folder)
{
    try {
        const QByteArray text = readStoredFile(folder / "ImportedModel.json", 64 * 1024);
        if (jsonNestedDeeperThan(std::string_view(text.constData(), std::size_t(text.size())), 8))
            return std::nullopt;
        nlohmann::json description = nlohmann::json::parse(text.constData(), text.constData() + text.size());
        return description.is_object() ? std::optional(std::move(description)) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<int> imageSizeOf(const nlohmann::json& description)
{
    const auto size = description.find("imageSize");
    if (size == description.end() || !size->is_number_integer() || size->get<std::int64_t>() <= 0
        || size->get<std::int64_t>() > 4096)
        return std::nullopt;
    return int(size->get<std::int64_t>());
}

}  // namespace

std::optional<ModelInfo> importedModelOfFolder(const fs::path& folder, const std::string& modelId)
{
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(folder, error)))
        return std::nullopt;
    const std::optional<nlohmann::json> read = importDescription(folder);
    if (!read)
        return std::nullopt;
    const nlohmann::json& description = *read;
    const auto text = [&](const char* key) {
        const auto found = description.find(key);
        return found != description.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    std::optional<CheckpointArchitecture> architecture;
    for (const auto candidate : {CheckpointArchitecture::stableDiffusion1, CheckpointArchitecture::stableDiffusion2,
                                 CheckpointArchitecture::stableDiffusionXL, CheckpointArchitecture::stableDiffusion3})
        if (text("architecture") == StableDiffusion::displayName(candidate))
            architecture = candidate;
    const std::optional<int> size = imageSizeOf(description);
    if (!architecture || !size)
        return std::nullopt;

    ModelImportRequest request;
    request.displayName = text("name").empty() ? modelId : text("name");
    request.kind = text("kind") == "lcm" ? ModelImportKind::lcm
        : text("kind") == "turbo"        ? ModelImportKind::turbo
                                         : ModelImportKind::standard;
    StableDiffusion::CheckpointSummary summary;
    summary.architecture = *architecture;
    summary.imageSize = *size;
    summary.hasImageEncoder = fs::is_directory(folder / "VAEEncoder.mlmodelc", error);
    for (auto item = fs::recursive_directory_iterator(folder, error); !error && item != fs::recursive_directory_iterator();
         item.increment(error))
        if (item->is_regular_file(error))
            summary.bytesToWrite += item->file_size(error);
    return importedModelInfo(request, summary, modelId);
}

namespace {

// The entry an import would have made for `folder`, from the ImportedModel.json it wrote there;
// nothing when the folder is not one of its.
std::optional<ModelInfo> importedModelInFolder(const fs::path& folder)
{
    const std::string name = folder.filename().string();
    const std::string suffix = std::string("_") + importedModelSuffix;
    if (!name.starts_with("user-") || !name.ends_with(suffix) || name.size() <= suffix.size() + 5)
        return std::nullopt;
    const std::string modelId = name.substr(0, name.size() - suffix.size());
    if (modelId != importedModelId(modelId.substr(5)))
        return std::nullopt;
    return importedModelOfFolder(folder, modelId);
}

}  // namespace

std::optional<int> recordedImageSize(const fs::path& modelFolder)
{
    const std::optional<nlohmann::json> description = importDescription(modelFolder);
    return description ? imageSizeOf(*description) : std::nullopt;
}

std::vector<std::string> listUnlistedImportedModels(ModelCatalogue& catalogue, const fs::path& sdModelsFolder)
{
    if (catalogue.storedUserModelsUnreadable())
        return {};
    std::set<std::string> listed;  // package names and ids
    if (const ModelListSnapshot models = catalogue.allModels())
        for (const ModelInfo& model : *models) {
            listed.insert(model.modelId);
            for (AttentionVariant variant : allAttentionVariants)
                listed.insert(model.packageName(variant));
        }
    std::vector<fs::path> folders;
    std::error_code error;
    for (auto item = fs::directory_iterator(sdModelsFolder, error); !error && item != fs::directory_iterator();
         item.increment(error))
        if (!listed.count(item->path().filename().string()))
            folders.push_back(item->path());
    std::sort(folders.begin(), folders.end());
    std::vector<std::string> ids;
    for (const fs::path& folder : folders) {
        if (const auto model = importedModelInFolder(folder); model && !listed.count(model->modelId)) {
            consoleLog("Listing again an imported model the catalogue had lost: " + folder.string());
            catalogue.addUserModel(*model);
            ids.push_back(model->modelId);
        }
    }
    return ids;
}

QString importErrorText(const CheckpointImportError& error)
{
    using Kind = CheckpointImportError::Kind;
    QString lead;
    switch (error.kind()) {
    case Kind::notACheckpoint:
        lead = QStringLiteral("This is not a model checkpoint. Choose a .safetensors or .ckpt file, or a folder "
                              "with model_index.json, unet, vae and text_encoder in it.");
        break;
    case Kind::pickled:
        lead = QStringLiteral("This pickled file asks to run code, not only to hold weights, so it is refused "
                              "and nothing in it was run. Look for the .safetensors version of this model.");
        break;
    case Kind::damaged:
        lead = QStringLiteral("The file is damaged or incomplete, perhaps an unfinished download. Download it "
                              "again and retry.");
        break;
    case Kind::unsupported:
        lead = QStringLiteral("This model is not supported.");
        break;
    case Kind::vPrediction:
        lead = QStringLiteral("This model predicts v, which Kavro cannot run for its kind of model.");
        break;
    case Kind::partial:
        lead = QStringLiteral("This is not a whole model: a LoRA, an embedding or a checkpoint with parts "
                              "missing.");
        break;
    case Kind::tokenizerMissing:
        lead = QStringLiteral("The text tokenizer that comes with Kavro is missing, so single files cannot be "
                              "imported. Reinstall Kavro.");
        break;
    case Kind::outputExists:
        lead = QStringLiteral("A model folder with this name already exists. Choose another name.");
        break;
    case Kind::writeFailed:
        lead = QStringLiteral("The disk refused the model: it may be full or read-only. Free some space and "
                              "retry.");
        break;
    case Kind::cancelled:
        return QStringLiteral("The import was cancelled.");
    case Kind::lora:
        lead = QStringLiteral("A LoRA cannot be applied to this model.");
        break;
    }
    const QString detail = QString::fromStdString(error.what());
    return detail.isEmpty() ? lead : lead + QStringLiteral("\n") + detail;
}

ImportSection sectionOfRefused(const std::filesystem::path& input, const StableDiffusion::CheckpointImportError& refusal)
{
    using Kind = StableDiffusion::CheckpointImportError::Kind;
    // Only what reads as a file of weights but not a whole model may be something else.
    if (refusal.kind() != Kind::partial && refusal.kind() != Kind::notACheckpoint)
        return ImportSection::model;
    std::error_code error;
    if (!std::filesystem::is_regular_file(input, error))
        return ImportSection::model;
    try {
        StableDiffusion::inspectLoRA(input);
        return ImportSection::lora;
    } catch (const std::exception&) {
    }
    try {
        StableDiffusion::readTextualInversion(input);
        return ImportSection::embedding;
    } catch (const std::exception&) {
    }
    try {
        StableDiffusion::inspectUpscaler(input);
        return ImportSection::upscaler;
    } catch (const std::exception&) {
    }
    return ImportSection::model;
}

bool looksLikeModelCheckpoint(const std::filesystem::path& file)
{
    if (file.filename() == "model_index.json")
        return true;
    std::ifstream in(file, std::ios::binary);
    unsigned char length[8] = {};
    if (!in.read(reinterpret_cast<char*>(length), sizeof length))
        return false;
    // A pickled file (torch's archive, whose pickle comes first, or the legacy form) names its
    // weights as plain strings near its start.
    const bool archive = length[0] == 'P' && length[1] == 'K' && length[2] == 3 && length[3] == 4;
    if (archive || (length[0] == 0x80 && length[1] >= 2 && length[1] <= 5)) {
        std::string start(std::size_t(8) << 20, '\0');
        in.read(start.data(), static_cast<std::streamsize>(start.size()));
        start.resize(static_cast<std::size_t>(in.gcount()));
        return start.find("model.diffusion_model.") != std::string::npos && start.find("control_model.") == std::string::npos;
    }
    std::uint64_t headerLength = 0;
    for (int i = 7; i >= 0; --i)
        headerLength = (headerLength << 8) | length[i];
    // Headers list names and offsets: a few megabytes at most, even for the largest models.
    if (headerLength < 2 || headerLength > (std::uint64_t(64) << 20))
        return false;
    std::string header(static_cast<std::size_t>(headerLength), '\0');
    if (!in.read(header.data(), static_cast<std::streamsize>(header.size())))
        return false;
    return header.find("\"model.diffusion_model.") != std::string::npos && header.find("\"control_model.") == std::string::npos;
}

QString sectionItemName(ImportSection section)
{
    switch (section) {
    case ImportSection::model: return {};
    case ImportSection::controlNet: return QStringLiteral("ControlNet");
    case ImportSection::lora: return QStringLiteral("LoRA");
    case ImportSection::embedding: return QStringLiteral("Embedding");
    case ImportSection::upscaler: return QStringLiteral("Upscaler");
    case ImportSection::previewDecoder: return QStringLiteral("Preview decoder");
    }
    return {};
}

QString sectionListName(ImportSection section)
{
    if (section == ImportSection::upscaler)
        return QStringLiteral("Upscaling");
    const QString item = sectionItemName(section);
    return item.isEmpty() ? item : item + QLatin1Char('s');
}

void cancelModelImports()
{
    std::lock_guard lock(registryMutex);
    for (const auto& token : runningImports())
        token.cancel();
}

// ---- The job ----------------------------------------------------------------------------------

// What the job's thread and the main thread share.
struct ModelImportJob::Running {
    // Also stops the check's model calls midway.
    StableDiffusion::CancellationToken cancel;
    std::mutex mutex;
    CheckpointImportProgress latest;  // under `mutex`
    std::atomic<bool> progressPosted{false};
};

ModelImportJob::ModelImportJob(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts)) {}

ModelImportJob::~ModelImportJob()
{
    // Nobody is left to show the result: the import stops.
    cancel();
}

StableDiffusion::CheckpointImportOptions ModelImportJob::importOptions(const ModelImportRequest& request) const
{
    StableDiffusion::CheckpointImportOptions options;
    options.imageSize = request.imageSize;
    options.tokenizerFolder = parts_.tokenizerFolder;
    options.name = request.displayName;
    options.kind = checkpointKind(request.kind);
    options.prediction = request.prediction;
    if (parts_.checkPrecision) options.check = StableDiffusion::importPrecisionCheck();
    return options;
}

CheckpointSummary ModelImportJob::inspect(const ModelImportRequest& request) const
{
    // The sheet inspects on the main thread; the test run waits for the import's own thread.
    StableDiffusion::CheckpointImportOptions options = importOptions(request);
    options.testRun = false;
    return StableDiffusion::inspectCheckpoint(request.input, options);
}

bool ModelImportJob::start(const ModelImportRequest& request, const std::string& modelId)
{
    if (running_)
        return false;
    auto running = std::make_shared<Running>();
    {
        std::lock_guard lock(registryMutex);
        runningImports().push_back(running->cancel);
    }
    StableDiffusion::CheckpointImportOptions options = importOptions(request);
    options.cancellation = running->cancel;
    const fs::path folder = importedModelFolder(parts_.sdModelsFolder, modelId);
    QPointer<ModelImportJob> job(this);
    ModelCatalogue* catalogue = parts_.catalogue;
    const auto forget = [cancel = running->cancel] {
        std::lock_guard lock(registryMutex);
        std::erase_if(runningImports(), [&](const auto& token) { return token.sharesFlagWith(cancel); });
    };
    try {
        startDedicatedThread("kavro-import", [=, sdModelsFolder = parts_.sdModelsFolder] {
            // The main-thread end of one outcome: the job hears of it when it still exists.
            const auto finish = [job, running](std::function<void(ModelImportJob&)> report) {
                MainPoster::post(job, [job, running, report = std::move(report)] {
                    if (job && job->running_ == running) {
                        job->running_.reset();
                        report(*job);
                    }
                });
            };
            try {
                createDirectory(sdModelsFolder);
                const CheckpointSummary summary = StableDiffusion::importCheckpoint(
                    request.input, folder, options, [&](const CheckpointImportProgress& progress) {
                        {
                            std::lock_guard lock(running->mutex);
                            running->latest = progress;
                        }
                        // One progress post in flight at a time: the main thread reads the latest.
                        if (!running->progressPosted.exchange(true))
                            MainPoster::post(job, [job, running] {
                                running->progressPosted = false;
                                if (job && job->running_ == running)
                                    job->deliverProgress();
                            });
                        return !running->cancel.isCancelled();
                    });
                auto pending = std::make_shared<PendingFolder>();
                pending->folder = folder;
                if (running->cancel.isCancelled()) {
                    forget();
                    pending.reset();  // cancelled after the last byte: the folder goes
                    finish([](ModelImportJob& j) { emit j.cancelled(); });
                    return;
                }
                const ModelInfo model = importedModelInfo(request, summary, modelId);
                forget();
                // Posted with the catalogue as context: the entry is added even when the sheet
                // that started the import is gone.
                MainPoster::post(catalogue, [pending, catalogue, model, job, running] {
                    pending->delivered = true;
                    catalogue->addUserModel(model);
                    consoleLog("Imported model " + model.modelId + " into " + pending->folder.string());
                    if (job && job->running_ == running) {
                        job->running_.reset();
                        emit job->finished(QString::fromStdString(model.modelId));
                    }
                });
            } catch (const CheckpointImportError& error) {
                forget();
                if (error.kind() == CheckpointImportError::Kind::cancelled) {
                    finish([](ModelImportJob& j) { emit j.cancelled(); });
                } else {
                    consoleLog(std::string("Import failed: ") + error.what());
                    const QString text = importErrorText(error);
                    finish([text](ModelImportJob& j) { emit j.failed(text); });
                }
            } catch (const std::exception& error) {
                forget();
                consoleLog(std::string("Import failed: ") + error.what());
                const QString text = QStringLiteral("The import failed: ") + QString::fromStdString(error.what());
                finish([text](ModelImportJob& j) { emit j.failed(text); });
            }
        });
    } catch (const std::exception& error) {
        forget();
        consoleLog(std::string("Cannot start the import: ") + error.what());
        return false;
    }
    running_ = std::move(running);
    return true;
}

void ModelImportJob::cancel()
{
    if (running_)
        running_->cancel.cancel();
}

void ModelImportJob::deliverProgress()
{
    CheckpointImportProgress latest;
    {
        std::lock_guard lock(running_->mutex);
        latest = running_->latest;
    }
    emit progress(QString::fromStdString(latest.model), latest.bytesDone, latest.bytesTotal, latest.checking);
}

}  // namespace Kavro

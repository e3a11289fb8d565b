#include "ui/picker/ModelImportViewModel.h"

#include "core/catalogue/FilteredModels.h"
#include "core/embeddings/EmbeddingLibrary.h"
#include "core/engine/ControlNetLibrary.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/LoRALibrary.h"
#include "core/engine/PreviewDecoderLibrary.h"
#include "core/shell/AppServices.h"
#include "platform/DedicatedThreads.h"
#include "platform/FileSystem.h"
#include "platform/MainPoster.h"
#include "ui/startup/KavroApp.h"

#include <StableDiffusion/TinyDecoderImporter.h>

#include <QCoreApplication>
#include <QPointer>

#include <atomic>
#include <fstream>
#include <system_error>

namespace Kavro {
namespace fs = std::filesystem;
using StableDiffusion::CheckpointImportError;

namespace {

constexpr int smallestImageSize = 256;
constexpr int largestImageSize = 1024;
constexpr int imageSizeStep = 64;

// The nearest folder at or above `path` that exists: the models folder may not be made yet.
fs::path existingAncestor(fs::path path)
{
    std::error_code error;
    while (!path.empty() && !fs::exists(path, error)) {
        const fs::path up = path.parent_path();
        if (up == path)
            break;
        path = up;
    }
    return path;
}

std::optional<std::uint64_t> fileSystemFreeSpace(const fs::path& folder)
{
    std::error_code error;
    const fs::space_info space = fs::space(existingAncestor(folder), error);
    if (error)
        return std::nullopt;
    return space.available;
}

}  // namespace

QString byteCountText(std::uint64_t bytes)
{
    if (bytes >= 1'000'000'000)
        return QString::number(double(bytes) / 1e9, 'f', 1) + QStringLiteral(" GB");
    return QString::number(std::max<std::uint64_t>(1, (bytes + 500'000) / 1'000'000)) + QStringLiteral(" MB");
}

namespace {
ModelImportViewModel* appImporter = nullptr;
}

ModelImportViewModel* ModelImportViewModel::appInstance() { return appImporter; }
void ModelImportViewModel::setAppInstance(ModelImportViewModel* instance) { appImporter = instance; }

fs::path ModelImportViewModel::bundledTokenizerFolder()
{
    return fs::path(QCoreApplication::applicationDirPath().toStdString()) / "clip-tokenizer";
}

ModelImportViewModel::Parts ModelImportViewModel::appParts(KavroApp& app)
{
    AppServices& services = app.services();
    Parts parts;
    parts.catalogue = &services.catalogue();
    parts.sdModelsFolder = services.paths().sdModelsFolder();
    parts.tokenizerFolder = bundledTokenizerFolder();
    parts.isDesktop = services.profile().isMacCatalystApp();
    FilteredModels* filtered = app.sharedObjects().filteredModels;
    // The filtered catalogue and every library browser on screen list the new model at once.
    parts.modelsChanged = [filtered] { filtered->inputsChanged(); };
    parts.controlNets = &services.controlNetLibrary();
    parts.loras = &services.loraLibrary();
    GenerationContext* generation = app.sharedObjects().generation;
    parts.embeddingsFolder = generation->embeddingsFolder();
    parts.upscalers = generation->upscalerLibrary();
    parts.previewDecoderFolder = services.paths().previewDecoderFolder();
    parts.sectionsChanged = [generation] { generation->announceAddedFiles(); };
    return parts;
}

ModelImportViewModel::ModelImportViewModel(Parts parts, QObject* parent)
    : QObject(parent),
      parts_(std::move(parts)),
      job_(ModelImportJob::Parts{parts_.catalogue, parts_.sdModelsFolder, parts_.tokenizerFolder, parts_.checkPrecision})
{
    if (!parts_.freeSpace)
        parts_.freeSpace = fileSystemFreeSpace;
    connect(&job_, &ModelImportJob::progress, this, [this](const QString& model, quint64 done, quint64 total, bool checking) {
        progressModel_ = model;
        checking_ = checking;
        bytesDone_ = done;
        bytesTotal_ = total;
        emit progressChanged();
    });
    connect(&job_, &ModelImportJob::finished, this, [this](const QString& id) {
        importedModelId_ = id.toStdString();
        if (parts_.modelsChanged)
            parts_.modelsChanged();
        bytesDone_ = bytesTotal_;
        emit progressChanged();
        setState(State::done);
    });
    connect(&job_, &ModelImportJob::failed, this, [this](const QString& text) {
        errorText_ = text;
        setState(State::failed);
    });
    connect(&job_, &ModelImportJob::cancelled, this, [this] { setState(State::cancelled); });
}

ModelImportViewModel::~ModelImportViewModel()
{
    if (appImporter == this)
        appImporter = nullptr;
}

QString ModelImportViewModel::stateName() const
{
    switch (state_) {
    case State::idle: return QStringLiteral("idle");
    case State::reading: return QStringLiteral("reading");
    case State::found: return QStringLiteral("found");
    case State::refused: return QStringLiteral("refused");
    case State::elsewhere: return QStringLiteral("elsewhere");
    case State::added: return QStringLiteral("added");
    case State::converting: return QStringLiteral("converting");
    case State::cancelling: return QStringLiteral("cancelling");
    case State::cancelled: return QStringLiteral("cancelled");
    case State::failed: return QStringLiteral("failed");
    case State::done: return QStringLiteral("done");
    }
    return {};
}

void ModelImportViewModel::setState(State state)
{
    state_ = state;
    emit stateChanged();
}

void ModelImportViewModel::setSheetShown(bool shown)
{
    if (sheetShown_ == shown)
        return;
    sheetShown_ = shown;
    emit sheetShownChanged();
}

void ModelImportViewModel::setSheetPlace(const QString& place)
{
    // The sheet stays where it is while it shows.
    if (sheetPlace_ == place || sheetShown_)
        return;
    sheetPlace_ = place;
    emit sheetShownChanged();
}

QString ModelImportViewModel::inputName() const { return QString::fromStdString(input_.filename().string()); }

QString ModelImportViewModel::architecture() const
{
    if (!summary_)
        return {};
    const QString name = QString::fromUtf8(StableDiffusion::displayName(summary_->architecture).data(),
                                           qsizetype(StableDiffusion::displayName(summary_->architecture).size()));
    // An inpainting model runs only masked: the user should know before the import.
    return summary_->inpainting ? name + QStringLiteral(", an inpainting model") : name;
}

QString ModelImportViewModel::precision() const
{
    if (!summary_)
        return {};
    const std::string& stored = summary_->storedPrecision;
    if (stored == "float16")
        return QStringLiteral("16-bit floats");
    if (stored == "bfloat16")
        return QStringLiteral("16-bit brain floats");
    if (stored == "float32")
        return QStringLiteral("32-bit floats");
    return QString::fromStdString(stored);
}

QString ModelImportViewModel::diskNeededText() const { return summary_ ? byteCountText(summary_->bytesToWrite) : QString(); }

std::optional<std::uint64_t> ModelImportViewModel::freeBytes() const { return parts_.freeSpace(parts_.sdModelsFolder); }

QString ModelImportViewModel::freeSpaceText() const
{
    if (!summary_)
        return {};
    const auto free = freeBytes();
    return free ? byteCountText(*free) : QStringLiteral("unknown");
}

QString ModelImportViewModel::note() const { return summary_ ? QString::fromStdString(summary_->note) : QString(); }

void ModelImportViewModel::setDisplayName(const QString& name)
{
    if (displayName_ == name || state_ != State::found)
        return;
    displayName_ = name;
    emit stateChanged();
}

std::string ModelImportViewModel::modelId() const { return Kavro::importedModelId(displayName_.trimmed().toStdString()); }

bool ModelImportViewModel::isIdTaken(const std::string& id) const
{
    return parts_.catalogue->model(id).has_value() || itemExists(importedModelFolder(parts_.sdModelsFolder, id));
}

QString ModelImportViewModel::nameProblem() const
{
    if (state_ != State::found)
        return {};
    if (displayName_.trimmed().isEmpty())
        return QStringLiteral("Give the model a name.");
    if (isIdTaken(modelId()))
        return QStringLiteral("A model named \u201c%1\u201d is already there.").arg(displayName_.trimmed());
    return {};
}

QString ModelImportViewModel::suggestedName() const
{
    if (state_ != State::found || displayName_.trimmed().isEmpty() || !isIdTaken(modelId()))
        return {};
    const QString base = displayName_.trimmed();
    for (int n = 2; n < 1000; ++n) {
        const QString candidate = base + QStringLiteral(" %1").arg(n);
        if (!isIdTaken(Kavro::importedModelId(candidate.toStdString())))
            return candidate;
    }
    return {};
}

void ModelImportViewModel::useSuggestedName() { setDisplayName(suggestedName()); }

QStringList ModelImportViewModel::kinds() const
{
    return {QStringLiteral("Standard"), QStringLiteral("LCM"), QStringLiteral("Turbo")};
}

void ModelImportViewModel::setKind(int kind)
{
    if (kind < 0 || kind > int(ModelImportKind::turbo) || kind == int(kind_) || state_ != State::found)
        return;
    kind_ = ModelImportKind(kind);
    emit stateChanged();
}

QVariantList ModelImportViewModel::imageSizes() const
{
    QVariantList sizes;
    for (int size = smallestImageSize; size <= largestImageSize; size += imageSizeStep)
        sizes << size;
    return sizes;
}

int ModelImportViewModel::imageSize() const
{
    return summary_ ? summary_->imageSize : 0;
}

int ModelImportViewModel::defaultImageSize() const { return summary_ ? summary_->defaultImageSize : 0; }

void ModelImportViewModel::setImageSize(int size)
{
    if (state_ != State::found || !summary_ || size == summary_->imageSize)
        return;
    if (size < smallestImageSize || size > largestImageSize || size % imageSizeStep != 0)
        return;
    imageSize_ = size;
    inspect();
}

bool ModelImportViewModel::vPrediction() const
{
    return summary_ && summary_->prediction == StableDiffusion::PredictionType::v;
}

void ModelImportViewModel::setVPrediction(bool v)
{
    if (state_ != State::found || !summary_ || !predictionShown() || (v == vPrediction() && !summary_->predictionOpen))
        return;
    prediction_ = v ? StableDiffusion::PredictionType::v : StableDiffusion::PredictionType::epsilon;
    inspect();
}

bool ModelImportViewModel::predictionShown() const
{
    return summary_ && summary_->architecture != StableDiffusion::CheckpointArchitecture::stableDiffusion3;
}

QString ModelImportViewModel::predictionText() const
{
    return predictionShown() ? QString::fromStdString(summary_->predictionReason) : QString();
}

QString ModelImportViewModel::startRefusal() const
{
    if (state_ != State::found || !summary_)
        return {};
    if (const QString problem = nameProblem(); !problem.isEmpty())
        return problem;
    const auto free = freeBytes();
    if (free && *free < summary_->bytesToWrite)
        return QStringLiteral("Not enough free space: the model takes %1 and the disk has %2 free.")
            .arg(byteCountText(summary_->bytesToWrite), byteCountText(*free));
    return {};
}

double ModelImportViewModel::progress() const
{
    return bytesTotal_ == 0 ? 0.0 : std::min(1.0, double(bytesDone_) / double(bytesTotal_));
}

QString ModelImportViewModel::progressText() const
{
    if (state_ != State::converting && state_ != State::cancelling)
        return {};
    if (bytesTotal_ == 0)
        return QStringLiteral("Starting…");
    if (checking_)
        return QStringLiteral("Checking the model on this computer: a test run of each part, which takes a while…");
    return QStringLiteral("Writing %1: %2 of %3").arg(progressModel_, byteCountText(bytesDone_), byteCountText(bytesTotal_));
}

void ModelImportViewModel::choose(const QUrl& location)
{
    if (!location.isLocalFile())
        return;
    choosePath(fs::path(location.toLocalFile().toStdString()));
}

void ModelImportViewModel::choosePath(const fs::path& chosen)
{
    if (!available() || state_ == State::converting || state_ == State::cancelling)
        return;
    fs::path input = chosen;
    if (input.filename() == "model_index.json")
        input = input.parent_path();
    input_ = input;
    section_ = ImportSection::model;
    sectionAddedName_.clear();
    sectionNote_.clear();
    imageSize_.reset();
    kind_ = ModelImportKind::standard;
    prediction_.reset();
    displayName_ = QString::fromStdString(defaultImportName(input));
    importedModelId_.clear();
    bytesDone_ = bytesTotal_ = 0;
    progressModel_.clear();
    checking_ = false;
    emit progressChanged();
    inspect();
    setSheetShown(true);
}

// What one inspection found: the summary, or the words of its refusal.
struct ModelImportViewModel::Inspection {
    std::optional<StableDiffusion::CheckpointSummary> summary;
    QString refusal;
    // Where a file that is no model belongs.
    ImportSection section = ImportSection::model;
    std::optional<StableDiffusion::TinyDecoderFamily> tinyFamily;
};

namespace {

// Whether a file starts as a weight file does: a .safetensors file's 8-byte little-endian header
// length that fits in the file, then the header's "{"; or a pickle or torch's ZIP archive. What
// fails to read and does not is another kind of file under the name, not a damaged checkpoint.
bool startsLikeSafeTensors(const fs::path& file)
{
    std::error_code error;
    if (!fs::is_regular_file(file, error))
        return true;  // a folder or something else: the reader's own words
    const std::uintmax_t size = fs::file_size(file, error);
    if (error)
        return true;
    std::ifstream in(file, std::ios::binary);
    unsigned char start[9] = {};
    if (!in.read(reinterpret_cast<char*>(start), sizeof start))
        return false;
    if ((start[0] == 0x80 && start[1] >= 2 && start[1] <= 5) || (start[0] == 'P' && start[1] == 'K' && start[2] == 3 && start[3] == 4))
        return true;
    std::uint64_t headerLength = 0;
    for (int i = 7; i >= 0; --i)
        headerLength = (headerLength << 8) | start[i];
    return headerLength > 0 && headerLength <= size - 8 && start[8] == '{';
}

ModelImportViewModel::Inspection inspectOnWorker(const fs::path& input,
                                                 const StableDiffusion::CheckpointImportOptions& options)
{
    ModelImportViewModel::Inspection outcome;
    // A tiny preview decoder is told by its layers alone, from the header.
    try {
        outcome.tinyFamily = StableDiffusion::inspectTinyDecoder(input).info.family;
        outcome.section = ImportSection::previewDecoder;
        return outcome;
    } catch (const std::exception&) {
    }
    try {
        outcome.summary = StableDiffusion::inspectCheckpoint(input, options);
        // A ControlNet reads like a checkpoint, but becomes no model.
        if (outcome.summary->controlNet) {
            outcome.summary.reset();
            outcome.section = ImportSection::controlNet;
            return outcome;
        }
        // A refiner only adds a second pass to an SDXL base's folder, and an import here always
        // makes a new model: refused now rather than after the start.
        if (outcome.summary->architecture == StableDiffusion::CheckpointArchitecture::stableDiffusionXLRefiner) {
            outcome.summary.reset();
            outcome.refusal = QStringLiteral("This is an SDXL refiner. It needs a base: it only refines what an SDXL "
                                             "base model makes, so it cannot become a model of its own.");
        }
    } catch (const CheckpointImportError& error) {
        outcome.summary.reset();
        outcome.section = sectionOfRefused(input, error);
        if (outcome.section != ImportSection::model)
            return outcome;
        outcome.refusal = error.kind() == CheckpointImportError::Kind::damaged && !startsLikeSafeTensors(input)
                              ? QStringLiteral("This is not a .safetensors or .ckpt file. Choose the model's "
                                               ".safetensors or .ckpt file, or the model_index.json of a model folder.")
                              : importErrorText(error);
    } catch (const std::exception& error) {
        outcome.summary.reset();
        outcome.refusal = QStringLiteral("The file cannot be read: ") + QString::fromStdString(error.what());
    }
    return outcome;
}

}  // namespace

void ModelImportViewModel::inspect()
{
    const ModelImportRequest request{input_, displayName_.toStdString(), kind_, imageSize_, prediction_};
    const std::uint64_t id = ++inspectionId_;
    summary_.reset();
    errorText_.clear();
    setState(State::reading);
    QPointer<ModelImportViewModel> self(this);
    auto work = [self, id, input = input_, options = job_.importOptions(request)] {
        Inspection outcome = inspectOnWorker(input, options);
        MainPoster::post(self, [self, id, outcome = std::move(outcome)] {
            if (self)
                self->inspected(id, outcome);
        });
    };
    try {
        if (parts_.startInspection)
            parts_.startInspection(std::move(work));
        else
            startDedicatedThread("kavro-inspect", std::move(work));
    } catch (const std::exception& error) {
        Inspection refused;
        refused.refusal = QStringLiteral("The file cannot be read: ") + QString::fromStdString(error.what());
        inspected(id, refused);
    }
}

void ModelImportViewModel::inspected(std::uint64_t id, const Inspection& outcome)
{
    // A later choice, a cancel or a closed sheet has made this answer moot.
    if (id != inspectionId_ || state_ != State::reading)
        return;
    summary_ = outcome.summary;
    errorText_ = outcome.refusal;
    section_ = outcome.section;
    tinyFamily_ = outcome.tinyFamily;
    if (section_ != ImportSection::model) {
        const bool reachable = section_ == ImportSection::controlNet       ? parts_.controlNets != nullptr
                               : section_ == ImportSection::lora           ? parts_.loras != nullptr
                               : section_ == ImportSection::upscaler       ? parts_.upscalers.has_value()
                               : section_ == ImportSection::previewDecoder ? parts_.previewDecoderFolder.has_value()
                                                                           : parts_.embeddingsFolder.has_value();
        if (reachable) {
            setState(State::elsewhere);
            return;
        }
        errorText_ = QStringLiteral("This is a %1, not a model. Add it with Add %1… in the controls.").arg(section());
    }
    setState(summary_ ? State::found : State::refused);
}

QString ModelImportViewModel::sectionMessage() const
{
    if (section_ == ImportSection::previewDecoder && tinyFamily_) {
        const QString models = PreviewDecoderLibrary::modelsOf(*tinyFamily_);
        if (state_ == State::elsewhere)
            return QStringLiteral("This is a preview decoder (%1), not a model: it draws the step previews of %2 models.")
                .arg(QString::fromUtf8(StableDiffusion::displayName(*tinyFamily_).data()), models);
        if (state_ == State::added)
            return QStringLiteral("\u201c%1\u201d now draws the step previews of %2 models.").arg(sectionAddedName_, models);
    }
    if (state_ == State::elsewhere) {
        const QString what = section_ == ImportSection::controlNet ? QStringLiteral("a ControlNet, not a model")
                             : section_ == ImportSection::lora     ? QStringLiteral("a LoRA, not a model: it changes a model's weights")
                             : section_ == ImportSection::upscaler ? QStringLiteral("an upscaler, not a model: it enlarges pictures")
                                                                   : QStringLiteral("an embedding, not a model: it adds words to a model's prompts");
        return QStringLiteral("This is %1. It belongs under %2 in the controls.").arg(what, sectionListName(section_));
    }
    if (state_ == State::added) {
        const QString added = QStringLiteral("\u201c%1\u201d is ready under %2 in the controls.").arg(sectionAddedName_, sectionListName(section_));
        return sectionNote_.isEmpty() ? added : added + QLatin1Char('\n') + sectionNote_;
    }
    return {};
}

void ModelImportViewModel::addToSection()
{
    if (state_ != State::elsewhere)
        return;
    errorText_.clear();
    if (section_ == ImportSection::lora || section_ == ImportSection::embedding || section_ == ImportSection::upscaler
        || section_ == ImportSection::previewDecoder) {
        QString name, error;
        try {
            if (section_ == ImportSection::previewDecoder) {
                PreviewDecoderLibrary decoders(*parts_.previewDecoderFolder);
                name = decoders.add(input_, decoders.nameFor(input_), tinyFamily_).name;
            } else if (section_ == ImportSection::lora)
                name = parts_.loras->add(input_).name;
            else if (section_ == ImportSection::upscaler)
                name = parts_.upscalers->add(input_).name;
            else
                name = EmbeddingLibrary(*parts_.embeddingsFolder).add(input_).name;
        } catch (const EmbeddingLibraryError& failed) {
            error = failed.text();
        } catch (const std::exception& failed) {
            error = QString::fromStdString(failed.what());
        }
        addedToSection(name, error);
        return;
    }
    // A ControlNet converts, with the sheet's progress and Cancel; the library names it.
    const fs::path input = ControlNetLibrary::controlNetInput(input_);
    const QString name = parts_.controlNets->nameFor(input);
    StableDiffusion::CancellationToken cancellation;
    sectionCancellation_ = cancellation;
    progressModel_ = name;
    bytesDone_ = bytesTotal_ = 0;
    checking_ = false;
    emit progressChanged();
    setState(State::converting);
    QPointer<ModelImportViewModel> self(this);
    auto lastPosted = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto work = ControlNetLibrary::addingWork(
        parts_.controlNets, input, name, cancellation,
        [self, lastPosted](const StableDiffusion::CheckpointImportProgress& step) {
            // Posted once a megabyte more is written, so a large file does not flood the queue.
            if (step.bytesDone < lastPosted->load() + 1'000'000 && step.bytesDone != step.bytesTotal && !step.checking)
                return;
            lastPosted->store(step.bytesDone);
            MainPoster::post(self, [self, step] {
                if (!self || self->state_ != State::converting)
                    return;
                self->bytesDone_ = step.bytesDone;
                self->bytesTotal_ = step.bytesTotal;
                self->checking_ = step.checking;
                emit self->progressChanged();
            });
        },
        [self, name](const QString& error, const QString& note) {
            MainPoster::post(self, [self, name, error, note] {
                if (self)
                    self->addedToSection(name, error, note);
            });
        });
    try {
        if (parts_.startInspection)
            parts_.startInspection(std::move(work));
        else
            startDedicatedThread("kavro-controlnet", std::move(work));
    } catch (const std::exception& error) {
        addedToSection(name, QString::fromStdString(error.what()));
    }
}

void ModelImportViewModel::addedToSection(const QString& name, const QString& error, const QString& note)
{
    const bool cancelled = sectionCancellation_ && sectionCancellation_->isCancelled();
    sectionCancellation_.reset();
    if (cancelled) {
        setState(State::cancelled);
        return;
    }
    if (!error.isEmpty()) {
        errorText_ = error;
        setState(State::failed);
        return;
    }
    sectionAddedName_ = name;
    sectionNote_ = note;
    if (parts_.sectionsChanged)
        parts_.sectionsChanged();
    setState(State::added);
}

bool ModelImportViewModel::acceptsDrop(const QList<QUrl>& locations) const
{
    return available() && locations.size() == 1 && locations.front().isLocalFile() && state_ != State::converting
           && state_ != State::cancelling;
}

void ModelImportViewModel::start()
{
    if (!canStart())
        return;
    // While a test run is still to settle the prediction type, a size the user did not set is
    // left to the import (768 for an SD 2.x v-prediction model).
    const std::optional<int> size = summary_->predictionOpen && !imageSize_ ? std::nullopt : std::optional(summary_->imageSize);
    const ModelImportRequest request{input_, displayName_.trimmed().toStdString(), kind_, size, prediction_};
    const bool started = parts_.startJob ? parts_.startJob(job_, request, modelId()) : job_.start(request, modelId());
    if (!started) {
        errorText_ = QStringLiteral("The import could not be started.");
        setState(State::failed);
        return;
    }
    bytesDone_ = 0;
    bytesTotal_ = 0;
    emit progressChanged();
    setState(State::converting);
}

void ModelImportViewModel::cancel()
{
    if (state_ == State::reading) {
        close();
        return;
    }
    if (state_ != State::converting)
        return;
    if (sectionCancellation_)
        sectionCancellation_->cancel();
    else
        job_.cancel();
    setState(State::cancelling);
}

void ModelImportViewModel::close()
{
    setSheetShown(false);
    if (state_ != State::converting && state_ != State::cancelling) {
        ++inspectionId_;  // a reading under way is forgotten
        setState(State::idle);
    }
}

}  // namespace Kavro

#pragma once

// The import sheet's rules: a checkpoint chosen in the file dialog or dropped on the picker is
// inspected on a thread of its own (the sheet says "Reading…" and can be cancelled meanwhile, so a
// slow or hostile file never holds the window), the sheet shows what was found and what the folder
// will take against the free space, the user names the model (and says its kind and image size
// where the checkpoint cannot tell), then watches it convert with a Cancel button, and at the end
// can use the model at once. The import runs on its own thread; the app stays usable and the sheet
// may close meanwhile. Desktop only. Main thread.

#include "core/catalogue/ModelCatalogue.h"
#include "core/engine/UpscalerLibrary.h"
#include "core/preparation/ModelImport.h"

#include <StableDiffusion/TinyDecoder.h>

#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QVariantList>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace Kavro {

class ControlNetLibrary;
class KavroApp;
class LoRALibrary;

class ModelImportViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool available READ available CONSTANT)
    Q_PROPERTY(QString state READ stateName NOTIFY stateChanged)
    Q_PROPERTY(bool sheetShown READ sheetShown WRITE setSheetShown NOTIFY sheetShownChanged)
    // Which screen's sheet shows the import (the picker's or the first-run sheet's): the one whose
    // file dialog or drop chose the file, so one sheet is up at a time.
    Q_PROPERTY(QString sheetPlace READ sheetPlace WRITE setSheetPlace NOTIFY sheetShownChanged)
    Q_PROPERTY(QString inputName READ inputName NOTIFY stateChanged)
    Q_PROPERTY(QString architecture READ architecture NOTIFY stateChanged)
    Q_PROPERTY(QString precision READ precision NOTIFY stateChanged)
    Q_PROPERTY(QString diskNeededText READ diskNeededText NOTIFY stateChanged)
    Q_PROPERTY(QString freeSpaceText READ freeSpaceText NOTIFY stateChanged)
    Q_PROPERTY(QString note READ note NOTIFY stateChanged)
    Q_PROPERTY(QString displayName READ displayName WRITE setDisplayName NOTIFY stateChanged)
    Q_PROPERTY(QString nameProblem READ nameProblem NOTIFY stateChanged)
    Q_PROPERTY(QString suggestedName READ suggestedName NOTIFY stateChanged)
    Q_PROPERTY(QStringList kinds READ kinds CONSTANT)
    Q_PROPERTY(int kind READ kind WRITE setKind NOTIFY stateChanged)
    Q_PROPERTY(QVariantList imageSizes READ imageSizes CONSTANT)
    Q_PROPERTY(int imageSize READ imageSize WRITE setImageSize NOTIFY stateChanged)
    Q_PROPERTY(int defaultImageSize READ defaultImageSize NOTIFY stateChanged)
    Q_PROPERTY(bool vPrediction READ vPrediction WRITE setVPrediction NOTIFY stateChanged)
    Q_PROPERTY(bool predictionShown READ predictionShown NOTIFY stateChanged)
    Q_PROPERTY(QString predictionText READ predictionText NOTIFY stateChanged)
    Q_PROPERTY(bool canStart READ canStart NOTIFY stateChanged)
    Q_PROPERTY(QString startRefusal READ startRefusal NOTIFY stateChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(QString progressText READ progressText NOTIFY progressChanged)
    // The last stage, the check of the models on this computer, which counts no bytes.
    Q_PROPERTY(bool checking READ checking NOTIFY progressChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
    Q_PROPERTY(QString importedModelId READ importedModelId NOTIFY stateChanged)
    // A ControlNet, LoRA or embedding chosen here: its kind ("ControlNet" …; empty for a model),
    // what the sheet says of it, and the name it was added under.
    Q_PROPERTY(QString section READ section NOTIFY stateChanged)
    Q_PROPERTY(QString sectionMessage READ sectionMessage NOTIFY stateChanged)

public:
    // `elsewhere`: the input is no model but belongs to a section of the controls, which one click
    // adds it to (`added` after); a ControlNet converts meanwhile (`converting`).
    enum class State { idle, reading, found, refused, elsewhere, converting, cancelling, cancelled, failed, done, added };
    Q_ENUM(State)
    // What one reading of the chosen input found (ModelImportViewModel.cpp).
    struct Inspection;

    struct Parts {
        ModelCatalogue* catalogue = nullptr;
        std::filesystem::path sdModelsFolder;
        std::filesystem::path tokenizerFolder;
        // Whether the import ends checking the models on this computer.
        bool checkPrecision = true;
        bool isDesktop = false;
        // Bytes free where the models folder is; none when it cannot be told. Empty: the file
        // system's answer.
        std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> freeSpace;
        // After a model joined the catalogue: the screens that list models refresh.
        std::function<void()> modelsChanged;
        // Starts the conversion; empty: the job's own thread. The job's signals report it either way.
        std::function<bool(ModelImportJob&, const ModelImportRequest&, const std::string& modelId)> startJob;
        // Runs an inspection's work, and a ControlNet's conversion; empty: a thread of its own.
        // The work posts its outcome.
        std::function<void(std::function<void()> work)> startInspection;
        // The sections a file that is no model is added to; without one, such a file is refused
        // with where it belongs.
        ControlNetLibrary* controlNets = nullptr;
        LoRALibrary* loras = nullptr;
        std::optional<std::filesystem::path> embeddingsFolder;
        std::optional<UpscalerLibrary> upscalers;
        // Where tiny preview decoders (TAESD and its kin) are added; none: they are refused.
        std::optional<std::filesystem::path> previewDecoderFolder;
        // After a file joined a section: the lists on screen read it.
        std::function<void()> sectionsChanged;
    };

    // The app's: its catalogue and folders, the tokenizer beside the executable.
    static Parts appParts(KavroApp& app);
    // The tokenizer the build places beside the executable.
    static std::filesystem::path bundledTokenizerFolder();

    // The app's instance while the app runs (KavroApp sets it), else null.
    static ModelImportViewModel* appInstance();
    static void setAppInstance(ModelImportViewModel* instance);

    explicit ModelImportViewModel(Parts parts, QObject* parent = nullptr);
    ~ModelImportViewModel() override;

    bool available() const { return parts_.isDesktop; }
    State state() const { return state_; }
    QString stateName() const;
    bool sheetShown() const { return sheetShown_; }
    void setSheetShown(bool shown);
    QString sheetPlace() const { return sheetPlace_; }
    void setSheetPlace(const QString& place);

    QString inputName() const;
    QString architecture() const;
    QString precision() const;
    QString diskNeededText() const;
    QString freeSpaceText() const;
    // What the user should know of the result, such as a part the import leaves out; empty when
    // nothing.
    QString note() const;
    QString displayName() const { return displayName_; }
    void setDisplayName(const QString& name);
    QString nameProblem() const;
    QString suggestedName() const;
    QStringList kinds() const;
    int kind() const { return int(kind_); }
    void setKind(int kind);
    QVariantList imageSizes() const;
    int imageSize() const;
    void setImageSize(int size);
    int defaultImageSize() const;
    // The prediction type the import will use (on: v-prediction), as found or as the user sets it
    // with the switch; the sheet shows it for SD 1.x/2.x and SDXL models.
    bool vPrediction() const;
    void setVPrediction(bool v);
    bool predictionShown() const;
    // Which prediction type was chosen and why.
    QString predictionText() const;
    bool canStart() const { return state_ == State::found && startRefusal().isEmpty(); }
    // Why Start is refused, in words; empty when it is not.
    QString startRefusal() const;
    double progress() const;
    QString progressText() const;
    bool checking() const { return checking_ && (state_ == State::converting || state_ == State::cancelling); }
    QString errorText() const { return errorText_; }
    QString importedModelId() const { return QString::fromStdString(importedModelId_); }
    QString section() const { return sectionItemName(section_); }
    QString sectionMessage() const;

    // A file or folder from the file dialog or a drop. A model_index.json stands for its folder.
    // Opens the sheet with what was found, or with the refusal.
    Q_INVOKABLE void choose(const QUrl& location);
    void choosePath(const std::filesystem::path& input);
    // Whether a drop of these locations would be taken: one local file or folder.
    Q_INVOKABLE bool acceptsDrop(const QList<QUrl>& locations) const;
    Q_INVOKABLE void useSuggestedName();
    // Adds the input to its own section (`elsewhere`): a LoRA or an embedding at once, a
    // ControlNet converted with progress and Cancel.
    Q_INVOKABLE void addToSection();
    Q_INVOKABLE void start();
    // Stops the reading (the sheet closes; what it finds is dropped) or the conversion.
    Q_INVOKABLE void cancel();
    // Closes the sheet; an import in progress goes on.
    Q_INVOKABLE void close();

signals:
    void stateChanged();
    void progressChanged();
    void sheetShownChanged();

private:
    void setState(State state);
    // Reads the chosen input with the choices made so far, on a worker; `reading` until it answers.
    void inspect();
    void inspected(std::uint64_t id, const Inspection& outcome);
    // `note`: what the import says of what it made (a whole checkpoint read for its ControlNet).
    void addedToSection(const QString& name, const QString& error, const QString& note = {});
    std::string modelId() const;
    bool isIdTaken(const std::string& id) const;
    std::optional<std::uint64_t> freeBytes() const;

    Parts parts_;
    ModelImportJob job_;
    State state_ = State::idle;
    bool sheetShown_ = false;
    QString sheetPlace_ = QStringLiteral("picker");
    std::filesystem::path input_;
    std::uint64_t inspectionId_ = 0;  // the inspection whose outcome counts
    std::optional<StableDiffusion::CheckpointSummary> summary_;
    std::optional<int> imageSize_;
    ModelImportKind kind_ = ModelImportKind::standard;
    std::optional<StableDiffusion::PredictionType> prediction_;
    QString displayName_;
    QString errorText_;
    QString progressModel_;
    bool checking_ = false;  // the import's last stage
    std::uint64_t bytesDone_ = 0;
    std::uint64_t bytesTotal_ = 0;
    std::string importedModelId_;
    ImportSection section_ = ImportSection::model;
    // The models a preview decoder chosen draws for.
    std::optional<StableDiffusion::TinyDecoderFamily> tinyFamily_;
    QString sectionAddedName_;
    QString sectionNote_;
    std::optional<StableDiffusion::CancellationToken> sectionCancellation_;
};

// "2.1 GB", "640 MB".
QString byteCountText(std::uint64_t bytes);

}  // namespace Kavro

#pragma once

// ui/picker: the model picker. The panel, its rows and their rules.
//
// The model picker panel: explorer mode (the library browser with every family) or family mode
// (one family's title, samples, help and source lines, its variant rows and a status line), chosen
// by `viewingdModelID`; the deletion of an installed variant with its two alerts; and the busy
// line. The rows are ModelRowViewModels in a ModelRowsModel. Main thread only.

#include "core/catalogue/ModelCatalogue.h"
#include "core/catalogue/ModelInfo.h"
#include "core/catalogue/ModelsLibrary.h"
#include "platform/AppPaths.h"
#include "ui/picker/ModelImportViewModel.h"
#include "ui/picker/ModelRowsModel.h"

#include <QObject>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <optional>

namespace Kavro {

class ModelsLibraryImagesModel;

namespace ModelPicker {

// The network's faster tier serves only full-precision variants: remote generation and the tier
// on, worker mode off.
bool dropsQuantizedModels(bool useRemoteGen, bool useNembaPlus, bool remoteWorkerModeIsOn);

// The viewed family's variants: entries of `freshCatalogue` in the family of the first `cached`
// entry whose id is `viewedId` (or the entry with that id alone), grouped by family in catalogue
// order.
ModelList visibleModels(const ModelList& freshCatalogue, const ModelList& cached, const std::string& viewedId,
                        bool dropQuantized);

// The family of the first catalogue entry with this id; null when none.
const ModelsLibraryItem* viewedLibraryItem(const ModelList& cached, const std::string& viewedId);
bool isUserImportedGroup(const ModelsLibraryItem* item);

// Minimum height of the row area for `count` rows.
double rowAreaMinimumHeight(int count);

// A download or an unpack runs; never in explorer mode (`viewedId` the empty text).
bool isDownloadInProgress(const std::optional<QString>& viewedId, const PipelineState& state);

struct BusyFacts {
    bool generationIsRunning = false;
    bool remoteMode = false;
    PipelineState state;
    bool downloadInProgress = false;
    bool controlsDisabledDuringAnimBatch = false;
    bool isDownloadingCN = false;
    bool cnIsExtractingvideoFrames = false;
    bool siIsExtractingvideoFrames = false;
    bool isGeneratingPreprocessImage = false;
};
bool controlsBusy(const BusyFacts& facts);
QString busyStatusText(const BusyFacts& facts);
// The line under the rows: the download notice, else the busy text while busy, else nothing.
QString statusLine(const BusyFacts& facts);

inline constexpr const char* downloadInProgressText = "Model Download in progress…";

}  // namespace ModelPicker

// Reaching the filtered catalogue: its rebuild flag, its recomputation and its filter option.
struct FilteredModelsAccess {
    std::function<bool()> shouldUpdateFilteredModels;
    std::function<void(bool)> setShouldUpdateFilteredModels;
    // Recomputes off the main thread and calls `completion` on it.
    std::function<void(std::function<void()> completion)> updateModels;
    // modelFilterOption = all.
    std::function<void()> resetModelFilter;
    // Calls `changed` on `receiver` whenever the rebuild flag changes; may be empty.
    std::function<void(QObject* receiver, std::function<void()> changed)> observe;

    // The app's filtered catalogue.
    static FilteredModelsAccess app();
};

class ModelPickerViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariant viewingdModelID READ viewingdModelIDValue WRITE setViewingdModelIDValue NOTIFY viewingdModelIDChanged)
    Q_PROPERTY(bool isExplorerMode READ isExplorerMode NOTIFY viewingdModelIDChanged)
    Q_PROPERTY(QStringList groupModelIds READ groupModelIds NOTIFY groupModelsChanged)
    Q_PROPERTY(int rowCount READ rowCount NOTIFY groupModelsChanged)
    Q_PROPERTY(double rowAreaMinimumHeight READ rowAreaMinimumHeight NOTIFY groupModelsChanged)
    Q_PROPERTY(Kavro::ModelRowsModel* rows READ rows CONSTANT)
    Q_PROPERTY(QString activeModelID READ activeModelID CONSTANT)
    // The import of a user's checkpoint; null where there is none to offer.
    Q_PROPERTY(Kavro::ModelImportViewModel* importer READ importer CONSTANT)

    Q_PROPERTY(bool hasViewedLibraryItem READ hasViewedLibraryItem NOTIFY viewingdModelIDChanged)
    Q_PROPERTY(QString familyTitle READ familyTitle NOTIFY viewingdModelIDChanged)
    Q_PROPERTY(QString familyHelp READ familyHelp NOTIFY viewingdModelIDChanged)
    Q_PROPERTY(QString sourceLine READ sourceLine NOTIFY viewingdModelIDChanged)
    Q_PROPERTY(QString baseModelLine READ baseModelLine NOTIFY viewingdModelIDChanged)
    Q_PROPERTY(bool isUserImportedGroup READ isUserImportedGroup NOTIFY viewingdModelIDChanged)
    Q_PROPERTY(double textHeight READ textHeight NOTIFY textHeightChanged)
    Q_PROPERTY(bool showModelsGeneralHelp READ showModelsGeneralHelp WRITE setShowModelsGeneralHelp NOTIFY showModelsGeneralHelpChanged)

    Q_PROPERTY(bool isRemoteMode READ isRemoteMode NOTIFY stateChanged)
    Q_PROPERTY(bool swipeToDeleteEnabled READ swipeToDeleteEnabled NOTIFY stateChanged)
    Q_PROPERTY(bool isDownloadInProgress READ isDownloadInProgress NOTIFY stateChanged)
    Q_PROPERTY(bool controlsBusy READ controlsBusy NOTIFY stateChanged)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY stateChanged)
    Q_PROPERTY(bool controlsDisabledDuringAnimBatch READ controlsDisabledDuringAnimBatch WRITE setControlsDisabledDuringAnimBatch NOTIFY stateChanged)

    // Said above the rows where nothing can be downloaded; empty where downloads can happen. A copy
    // without a download address has no community to send its users to either: the picker then
    // shows no community link.
    Q_PROPERTY(QString downloadsOffNotice READ downloadsOffNotice CONSTANT)
    Q_PROPERTY(bool showsCommunityLink READ showsCommunityLink CONSTANT)

    Q_PROPERTY(QString deleteAlert READ deleteAlertName NOTIFY deleteStateChanged)
    Q_PROPERTY(QString deleteAlertTitle READ deleteAlertTitle NOTIFY deleteStateChanged)
    Q_PROPERTY(QString deleteAlertMessage READ deleteAlertMessage NOTIFY deleteStateChanged)

public:
    enum class DeleteModelAlertType { doDelete, cantDelete };

    struct Parts {
        ModelRowEnvironment rows;  // the shared state the rows and the panel read
        FilteredModelsAccess filteredModels;
        // A fresh build of the catalogue (user models read again).
        std::function<ModelList()> makeAllModels;
        ModelsLibraryImagesModel* library = nullptr;  // "hasOpenedTheExplorer"
        std::optional<AppPaths> paths;                // the installed models, for deletion
        // After a deletion: the installed-answer cache forgets its answers and the installed
        // models are rescanned, so no screen goes on showing the model as installed.
        std::function<void()> installedModelsChanged;
        bool isDownloadingCN = false;                 // the controls panel passes false
        ModelImportViewModel* importer = nullptr;     // the app's, on the desktop
        // No model download address is configured: a family lists only its installed and imported models.
        bool downloadsOff = false;
    };

    // The app's shared objects; `isDownloadingCN` false as the controls panel passes it.
    static Parts appParts();

    // `activeModelID`: the selected model's id when the panel is built. The bindings are the
    // controls panel's `model`, `startupModelId` and `currentView`; they must outlive the panel.
    ModelPickerViewModel(Parts parts, ModelRowBindings& bindings, QObject* parent = nullptr);
    ~ModelPickerViewModel() override;

    const std::optional<QString>& viewingdModelID() const { return viewingdModelID_; }
    void setViewingdModelID(std::optional<QString> id);
    QVariant viewingdModelIDValue() const { return viewingdModelID_ ? QVariant(*viewingdModelID_) : QVariant(); }
    void setViewingdModelIDValue(const QVariant& value);
    bool isExplorerMode() const { return viewingdModelID_ && viewingdModelID_->isEmpty(); }

    ModelList visibleModels() const;
    QString downloadsOffNotice() const;
    bool showsCommunityLink() const { return !parts_.downloadsOff; }
    const ModelList& groupModels() const { return groupModels_; }
    QStringList groupModelIds() const { return groupModelIds_; }
    int rowCount() const { return int(groupModels_.size()); }
    double rowAreaMinimumHeight() const { return ModelPicker::rowAreaMinimumHeight(rowCount()); }
    ModelRowsModel* rows() const { return rows_; }
    const QString& activeModelID() const { return activeModelID_; }
    ModelImportViewModel* importer() const { return parts_.importer; }

    const ModelsLibraryItem* viewedLibraryItem() const;
    bool hasViewedLibraryItem() const { return viewedLibraryItem() != nullptr; }
    QString familyTitle() const;
    QString familyHelp() const;
    QString sourceLine() const;
    QString baseModelLine() const;
    bool isUserImportedGroup() const { return ModelPicker::isUserImportedGroup(viewedLibraryItem()); }
    double textHeight() const { return textHeight_; }
    // The invisible copy of the help text reports its natural height.
    Q_INVOKABLE void helpTextMeasured(double height);
    bool showModelsGeneralHelp() const { return showModelsGeneralHelp_; }
    void setShowModelsGeneralHelp(bool value);
    Q_INVOKABLE void toggleModelsGeneralHelp() { setShowModelsGeneralHelp(!showModelsGeneralHelp_); }

    bool isRemoteMode() const;
    bool swipeToDeleteEnabled() const { return !isRemoteMode(); }
    bool isDownloadInProgress() const;
    bool controlsBusy() const { return ModelPicker::controlsBusy(busyFacts()); }
    QString statusLine() const { return ModelPicker::statusLine(busyFacts()); }
    QString busyStatusText() const { return ModelPicker::busyStatusText(busyFacts()); }
    bool controlsDisabledDuringAnimBatch() const { return controlsDisabledDuringAnimBatch_; }
    void setControlsDisabledDuringAnimBatch(bool value);

    // The panel came on screen (either mode).
    Q_INVOKABLE void appear();
    Q_INVOKABLE void refreshGroupModels();
    Q_INVOKABLE void showSelectedModel();
    // "Use This Model" at the end of an import: the picker shows the imported model's row and
    // switches to it, as the row's own choice would once confirmed. False when no row has it.
    Q_INVOKABLE bool useImportedModel(const QString& modelId);
    Q_INVOKABLE void markExplorerOpened();
    // The filtered catalogue's rebuild flag changed.
    Q_INVOKABLE void shouldUpdateFilteredModelsChanged();

    // Deletion. `fromKeyboard`: asked with the Delete key or the row's context menu; the keyboard
    // goes back to the rows once the alert is dismissed (keyboardRowRequested).
    Q_INVOKABLE void requestDelete(int index, bool fromKeyboard = false);
    bool isBeingDownloaded(const ModelInfo& model) const;
    Q_INVOKABLE void deleteModel();
    Q_INVOKABLE void cancelDelete();
    Q_INVOKABLE void resetDeleteState();
    std::optional<DeleteModelAlertType> deleteAlertToShow() const { return deleteAlertToShow_; }
    const std::optional<ModelInfo>& modelToDelete() const { return modelToDelete_; }
    QString deleteAlertName() const;
    QString deleteAlertTitle() const;
    QString deleteAlertMessage() const;

signals:
    void viewingdModelIDChanged();
    void groupModelsChanged();
    void textHeightChanged();
    void showModelsGeneralHelpChanged();
    void stateChanged();
    void deleteStateChanged();
    // The row that takes the keyboard focus after a delete alert asked from the keyboard: the
    // asking row, or after a confirmed deletion the row that took its place (else the one above).
    // Sent when the alert ends and again when the refresh that follows has rebuilt the rows.
    void keyboardRowRequested(int index);

private:
    ModelPicker::BusyFacts busyFacts() const;
    std::string viewedId() const { return viewingdModelID_ ? viewingdModelID_->toStdString() : std::string(); }
    ModelListSnapshot cachedCatalogue() const;
    void setGroupModels(ModelList models);
    // The model is being prepared (downloaded, unpacked or loaded) or was prepared at start-up.
    bool isInUse(const ModelInfo& model) const;
    void requestKeyboardRow();

    Parts parts_;
    ModelRowBindings& bindings_;
    ModelRowsModel* rows_;
    QString activeModelID_;
    std::optional<QString> viewingdModelID_;
    ModelList groupModels_;
    QStringList groupModelIds_;
    double textHeight_ = 0;
    bool showModelsGeneralHelp_ = false;
    bool controlsDisabledDuringAnimBatch_ = false;
    std::optional<DeleteModelAlertType> deleteAlertToShow_;
    std::optional<ModelInfo> modelToDelete_;
    std::optional<int> modelToDeleteIndex_;
    bool refusedAsActive_ = false;
    std::optional<std::string> keyboardRowModelId_;  // by model: the refresh rebuilds the rows
    bool keyboardRowAwaitsRefresh_ = false;
};

}  // namespace Kavro

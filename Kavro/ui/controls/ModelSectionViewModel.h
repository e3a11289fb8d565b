#pragma once

// The controls panel's model section: the header row that names the start-up model and opens the
// model picker in a sheet, the status row (restart text, initiate button, first-download decision,
// installing and initiating notes), the sheet's scroll and View All Models bar, and closing the
// panel when the model library restores an example. Main thread only.
//
// The panel's `model`, `startupModelId` and `currentView` live in `bindings()`, which the picker
// and its rows share; `viewingdModelID` is kept equal in the section and the open picker.

#include "core/catalogue/ModelCatalogue.h"
#include "core/preparation/PipeStates.h"
#include "ui/picker/ModelPickerViewModel.h"
#include "ui/picker/ModelRowViewModel.h"

#include <QObject>
#include <QPointer>
#include <QVariant>

#include <functional>
#include <optional>

namespace Kavro {

class ControlsPanelViewModel;
class GenIsRunning;
class MainClock;
class TextEditing;
class UserDefaults;

namespace ModelSection {

enum class Status { none, restartText, initiateButton, downloadingText, downloadButton, installingText, initiatingText };
QString statusName(Status status);

struct StatusInputs {
    bool modelWaitingRestart = false;
    PipelineState::Kind state = PipelineState::Kind::downloading;
    bool downloadAccepted = false;  // "didAcceptSDmodelDownload"
    QString startupModelShortName;  // empty when the start-up id names no entry
    bool downloadsOff = false;      // no download address: nothing can be downloaded
};
Status modelStatus(const StatusInputs& inputs);

// "didAcceptSDmodelDownload" when it holds a Bool; false when absent or of another kind.
bool downloadAccepted(const UserDefaults& defaults);
// "⇣ Download SD Model", then " (2.0 GB)" when the chosen entry is known.
QString downloadButtonTitle(std::optional<double> zipWeight);
// "initiate" → "Initiate Model".
QString initiateButtonTitle(const QString& label);

}  // namespace ModelSection

class ModelSectionViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(Kavro::ModelRowBindings* bindings READ bindings CONSTANT)
    Q_PROPERTY(QVariant viewingdModelID READ viewingdModelIDValue WRITE setViewingdModelIDValue NOTIFY viewingdModelIDChanged)
    Q_PROPERTY(bool showModelsHelp READ showModelsHelp WRITE setShowModelsHelp NOTIFY showModelsHelpChanged)
    Q_PROPERTY(bool modelWaitingRestart READ modelWaitingRestart WRITE setModelWaitingRestart NOTIFY statusChanged)
    Q_PROPERTY(bool showControls READ showControls WRITE setShowControls NOTIFY showControlsChanged)
    Q_PROPERTY(bool showInitialDownloadView READ showInitialDownloadView WRITE setShowInitialDownloadView NOTIFY showInitialDownloadViewChanged)
    Q_PROPERTY(bool controlsDisabledDuringAnimBatch READ controlsDisabledDuringAnimBatch WRITE setControlsDisabledDuringAnimBatch NOTIFY controlsDisabledDuringAnimBatchChanged)
    Q_PROPERTY(QString modelWaitingRestartLabel READ modelWaitingRestartLabel CONSTANT)

    Q_PROPERTY(QString startupModelShortName READ startupModelShortName NOTIFY statusChanged)
    Q_PROPERTY(QString status READ statusName NOTIFY statusChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
    Q_PROPERTY(QString downloadButtonTitle READ downloadButtonTitle NOTIFY statusChanged)
    Q_PROPERTY(QString initiateButtonTitle READ initiateButtonTitle CONSTANT)
    Q_PROPERTY(bool initiateEnabled READ initiateEnabled NOTIFY statusChanged)
    Q_PROPERTY(bool showsGenerationNotice READ showsGenerationNotice NOTIFY statusChanged)

    Q_PROPERTY(bool scrollIndicatorsShown READ scrollIndicatorsShown NOTIFY viewingdModelIDChanged)
    Q_PROPERTY(bool scrollEnabled READ scrollEnabled NOTIFY viewingdModelIDChanged)
    Q_PROPERTY(bool showsViewAllModelsBar READ showsViewAllModelsBar NOTIFY viewingdModelIDChanged)
    Q_PROPERTY(Kavro::ModelPickerViewModel* picker READ picker NOTIFY pickerChanged)

public:
    struct Parts {
        UserDefaults* defaults = nullptr;  // "didAcceptSDmodelDownload"
        PipeStates* pipeStates = nullptr;
        GenIsRunning* genIsRunning = nullptr;
        std::function<ModelListSnapshot()> allModels;
        TextEditing* textEditing = nullptr;  // ends editing on the header's taps; may be null
        MainClock* clock = nullptr;          // null: the system clock
        // Presents the root view's first-run download sheet. It runs after the panel has closed,
        // so it must not depend on the panel; empty: the section's own flag, while it lives.
        std::function<void()> openInitialDownloadView;
        // Builds the picker for the open sheet with the section's bindings; empty: no picker.
        std::function<ModelPickerViewModel*(ModelRowBindings& bindings, QObject* parent)> makePicker;
        // No download address is configured: no download is offered.
        bool downloadsOff = false;
    };

    static constexpr double initialDownloadViewDelay = 1.0;

    // The section of `panel`, owned by it: the panel's `model`, `viewingdModelID`,
    // `modelWaitingRestart`, `controlsDisabledDuringAnimBatch` and the presenter's `startupModelId`,
    // `currentView`, `showControls` and first-run sheet are kept in step with the section's;
    // a restored example image closes the panel. `parts` gives what the panel does not have.
    static ModelSectionViewModel* forPanel(ControlsPanelViewModel& panel, Parts parts);
    // The app's parts: the catalogue, the system clock, the app's picker.
    static Parts appParts(ControlsPanelViewModel& panel);

    // `model` starts as the selected model's version; the rest as the panel starts them.
    ModelSectionViewModel(Parts parts, const QString& selectedModelVersion, QObject* parent = nullptr);
    ~ModelSectionViewModel() override;

    ModelRowBindings* bindings() { return &bindings_; }
    const std::optional<QString>& viewingdModelID() const { return viewingdModelID_; }
    void setViewingdModelID(std::optional<QString> id);
    QVariant viewingdModelIDValue() const { return viewingdModelID_ ? QVariant(*viewingdModelID_) : QVariant(); }
    void setViewingdModelIDValue(const QVariant& value);
    bool showModelsHelp() const { return showModelsHelp_; }
    void setShowModelsHelp(bool value);
    bool modelWaitingRestart() const { return modelWaitingRestart_; }
    void setModelWaitingRestart(bool value);
    bool showControls() const { return showControls_; }
    void setShowControls(bool value);
    bool showInitialDownloadView() const { return showInitialDownloadView_; }
    void setShowInitialDownloadView(bool value);
    bool controlsDisabledDuringAnimBatch() const { return controlsDisabledDuringAnimBatch_; }
    void setControlsDisabledDuringAnimBatch(bool value);
    QString modelWaitingRestartLabel() const { return QStringLiteral("initiate"); }

    QString startupModelShortName() const;
    ModelSection::Status status() const;
    QString statusName() const { return ModelSection::statusName(status()); }
    QString statusText() const;
    QString downloadButtonTitle() const;
    QString initiateButtonTitle() const { return ModelSection::initiateButtonTitle(modelWaitingRestartLabel()); }
    bool initiateEnabled() const;
    bool showsGenerationNotice() const;

    bool scrollIndicatorsShown() const { return viewingdModelID_ && !viewingdModelID_->isEmpty(); }
    bool scrollEnabled() const { return !(viewingdModelID_ && viewingdModelID_->isEmpty()); }
    bool showsViewAllModelsBar() const { return scrollEnabled(); }
    ModelPickerViewModel* picker() const { return picker_; }

    Q_INVOKABLE void toggleModelsHelp();
    // Runs as the sheet's content comes on screen.
    Q_INVOKABLE void focusCurrentModel();
    Q_INVOKABLE void showAllModels() { setViewingdModelID(QString()); }
    Q_INVOKABLE void initiateModelSwitch();
    Q_INVOKABLE void downloadModelAction();
    // The restored example image changed; `hasImage`: it is set now.
    Q_INVOKABLE void restoredImageChanged(bool hasImage);

signals:
    void viewingdModelIDChanged();
    void showModelsHelpChanged();
    void statusChanged();
    void showControlsChanged();
    void showInitialDownloadViewChanged();
    void controlsDisabledDuringAnimBatchChanged();
    void pickerChanged();
    // The sheet's scroll view goes back to its top.
    void scrollToTopRequested();

private:
    std::optional<ModelInfo> entryWithVersion(const QString& version) const;
    void openPicker();
    void closePicker();

    Parts parts_;
    ModelRowBindings bindings_;
    std::optional<QString> viewingdModelID_ = QString();
    bool showModelsHelp_ = false;
    bool modelWaitingRestart_ = false;
    bool showControls_ = true;
    bool showInitialDownloadView_ = false;
    bool controlsDisabledDuringAnimBatch_ = false;
    QPointer<ModelPickerViewModel> picker_;
};

}  // namespace Kavro

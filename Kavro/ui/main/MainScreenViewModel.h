#pragma once

// ui/main: the main generation screen. Its view model, the generate action and the main window.
//
// The main generation screen's rules: the prompt card's example swap, the status row's choice of
// element with its texts, the heat and model-loading notices with their alerts, and whether the
// content fits the screen. The QML of TextToImage only binds to this. Main thread only.
//
// The start-up view owns the heat state, the screen state and the model being prepared; it hands
// them in through the writable inputs below and answers the requests the screen raises
// (`showInitialDownloadView`, `showMinimumRequirementsAlert`, `checkHeatLevelRequested`).

#include "core/preparation/PipeStates.h"
#include "core/engine/RunFlags.h"

#include <QObject>
#include <QPointer>
#include <QString>

namespace Kavro {

class TextEditing;
class UserDefaults;

namespace MainScreen {

// The start-up view's screen state, as the status row reads it.
enum class CurrentView { error = 0, switchingModel = 1, loading = 2, textToImage = 3 };

// The thermal state the start-up view last found: nominal 0, fair 1, serious 2, critical 3.
inline constexpr int criticalHeatLevel = 3;

enum class StatusElement {
    heatNotice,
    downloadButton,
    downloadBar,
    switchingNotice,
    uncompressingBar,
    retryButton,
    initiatingButton,
    generateButton,
    importButton,
    nothing,
};

struct StatusRowInputs {
    bool heatSeriousForTooLong = false;
    int heatLevel = 0;
    PipelineState::Kind state = PipelineState::Kind::downloading;
    CurrentView currentView = CurrentView::loading;
    bool modelDownloadAccepted = false;
    // No download can work and a checkpoint can be imported: the import replaces the download
    // and retry buttons, which would lead nowhere.
    bool importLeads = false;
};

// The one element the status row shows; heat wins over everything else.
StatusElement statusRowElement(const StatusRowInputs& inputs);
QString statusElementName(StatusElement element);

inline constexpr const char* lightExamplePrompt =
    "Clouds of color, blue skies, dawn glow, epic, visual motion-illusion, creative rush";
inline constexpr const char* darkExamplePrompt =
    "Colored clouds, night skies, twilight, epic, visual motion-illusion, creative rush";

// The prompt to show when the screen appears: the other scheme's untouched example becomes this
// scheme's; any other prompt, the empty one included, stays.
QString examplePromptOnAppear(const QString& prompt, bool darkScheme);

// "downloading", "failed", "uncompressing", "loading" or "ready".
QString pipeStateText(PipelineState::Kind kind);

// "Download SD Model (2.0 GB)": the weight as the shortest text that reads back, always with a
// fractional part.
QString downloadButtonText(double zipWeight);
QString downloadingLabel(const QString& startupModelId, const QString& startupModelShortName,
                         const QString& smallModelId);
QString initiatingText(const QString& startupModelShortName);
QString generateButtonTitle(bool generationIsRunning);
QString generateButtonTint(bool generationIsRunning);

// From this window width on, the desktop keeps the controls panel as a column beside the picture
// instead of a sheet over it, so the picture stays in sight while its settings change.
inline constexpr double dockedControlsMinimumWidth = 1200;
// The docked column's width in a window of `width`.
double dockedControlsWidth(double width);
bool controlsDocked(bool desktop, double width);

}  // namespace MainScreen

class MainScreenViewModel : public QObject {
    Q_OBJECT
    // Inputs from the start-up view.
    Q_PROPERTY(int currentView READ currentView WRITE setCurrentView NOTIFY statusChanged)
    Q_PROPERTY(int heatLevel READ heatLevel WRITE setHeatLevel NOTIFY statusChanged)
    Q_PROPERTY(bool heatSeriousForTooLong READ heatSeriousForTooLong WRITE setHeatSeriousForTooLong NOTIFY statusChanged)
    Q_PROPERTY(bool modelDownloadAccepted READ modelDownloadAccepted WRITE setModelDownloadAccepted NOTIFY statusChanged)
    Q_PROPERTY(bool importLeads READ importLeads WRITE setImportLeads NOTIFY statusChanged)
    Q_PROPERTY(QString startupModelId READ startupModelId WRITE setStartupModelId NOTIFY statusChanged)
    Q_PROPERTY(QString startupModelShortName READ startupModelShortName WRITE setStartupModelShortName NOTIFY statusChanged)
    Q_PROPERTY(double startupModelZipWeight READ startupModelZipWeight WRITE setStartupModelZipWeight NOTIFY statusChanged)
    // Whether the model last prepared can start from a guide image; the panels read it from here.
    Q_PROPERTY(bool startupModelSupportsEncoder READ startupModelSupportsEncoder WRITE setStartupModelSupportsEncoder NOTIFY statusChanged)
    Q_PROPERTY(bool showInitialDownloadView READ showInitialDownloadView WRITE setShowInitialDownloadView NOTIFY showInitialDownloadViewChanged)
    Q_PROPERTY(bool showMinimumRequirementsAlert READ showMinimumRequirementsAlert WRITE setShowMinimumRequirementsAlert NOTIFY showMinimumRequirementsAlertChanged)
    // Shared state it follows (may be set from QML).
    Q_PROPERTY(Kavro::PipeStates* pipeStates READ pipeStates WRITE setPipeStates NOTIFY statusChanged)
    Q_PROPERTY(Kavro::GenIsRunning* genIsRunning READ genIsRunning WRITE setGenIsRunning NOTIFY statusChanged)

    // The screen's own values.
    Q_PROPERTY(bool showControls READ showControls WRITE setShowControls NOTIFY showControlsChanged)
    Q_PROPERTY(bool modelWaitingRestart READ modelWaitingRestart WRITE setModelWaitingRestart NOTIFY modelWaitingRestartChanged)
    Q_PROPERTY(QString pipeStateString READ pipeStateString NOTIFY statusChanged)
    Q_PROPERTY(QString pipeStateStr READ pipeStateStr NOTIFY pipeStateStrChanged)
    Q_PROPERTY(bool fitInScreen READ fitInScreen NOTIFY fitInScreenChanged)
    // The controls panel stands beside the picture (see MainScreen::controlsDocked); the sheet is
    // not used meanwhile.
    Q_PROPERTY(bool controlsDocked READ controlsDocked NOTIFY controlsDockedChanged)
    Q_PROPERTY(double dockedControlsWidth READ dockedControlsWidth NOTIFY controlsDockedChanged)
    Q_PROPERTY(bool hasSeenMinimumRequirementsAlert READ hasSeenMinimumRequirementsAlert NOTIFY heatAlertChanged)

    // The status row.
    Q_PROPERTY(QString statusElement READ statusElementName NOTIFY statusChanged)
    Q_PROPERTY(double downloadFraction READ downloadFraction NOTIFY statusChanged)
    Q_PROPERTY(QString downloadButtonText READ downloadButtonText NOTIFY statusChanged)
    Q_PROPERTY(QString downloadingLabel READ downloadingLabel NOTIFY statusChanged)
    Q_PROPERTY(QString initiatingText READ initiatingText NOTIFY statusChanged)
    Q_PROPERTY(QString generateButtonTitle READ generateButtonTitle NOTIFY statusChanged)
    Q_PROPERTY(QString generateButtonTint READ generateButtonTint NOTIFY statusChanged)
    // Ctrl+Enter in the prompt field does what the generate button does, and only while it is shown.
    Q_PROPERTY(bool generateShortcutEnabled READ generateShortcutEnabled NOTIFY statusChanged)

    // The notices.
    Q_PROPERTY(bool heatNoticeIsAnimating READ heatNoticeIsAnimating NOTIFY heatNoticeChanged)
    Q_PROPERTY(bool heatNoticePulsing READ heatNoticePulsing NOTIFY heatNoticeChanged)
    Q_PROPERTY(bool showHeatAlert READ showHeatAlert NOTIFY heatAlertChanged)
    Q_PROPERTY(bool alreadySeenHeatAlert READ alreadySeenHeatAlert NOTIFY heatAlertChanged)
    Q_PROPERTY(bool heatAlertShown READ heatAlertShown NOTIFY heatAlertChanged)
    Q_PROPERTY(bool showStartupAlert READ showStartupAlert WRITE setShowStartupAlert NOTIFY showStartupAlertChanged)

public:
    struct Parts {
        UserDefaults* defaults = nullptr;     // read at construction, written by "Got it"
        PipeStates* pipeStates = nullptr;
        GenIsRunning* genIsRunning = nullptr;
        TextEditing* textEditing = nullptr;   // ends editing on the notices' taps
        bool hasOver3850MBMemory = false;
        QString smallModelId;                 // the small Stable Diffusion entry's id
    };

    explicit MainScreenViewModel(QObject* parent = nullptr);
    MainScreenViewModel(Parts parts, QObject* parent = nullptr);

    int currentView() const { return int(inputs_.currentView); }
    void setCurrentView(int view);
    int heatLevel() const { return inputs_.heatLevel; }
    void setHeatLevel(int level);
    bool heatSeriousForTooLong() const { return inputs_.heatSeriousForTooLong; }
    void setHeatSeriousForTooLong(bool value);
    bool modelDownloadAccepted() const { return inputs_.modelDownloadAccepted; }
    bool importLeads() const { return inputs_.importLeads; }
    void setImportLeads(bool value);
    void setModelDownloadAccepted(bool value);
    const QString& startupModelId() const { return startupModelId_; }
    void setStartupModelId(const QString& id);
    const QString& startupModelShortName() const { return startupModelShortName_; }
    void setStartupModelShortName(const QString& name);
    double startupModelZipWeight() const { return startupModelZipWeight_; }
    void setStartupModelZipWeight(double weight);
    bool startupModelSupportsEncoder() const { return startupModelSupportsEncoder_; }
    void setStartupModelSupportsEncoder(bool value);
    bool showInitialDownloadView() const { return showInitialDownloadView_; }
    void setShowInitialDownloadView(bool value);
    bool showMinimumRequirementsAlert() const { return showMinimumRequirementsAlert_; }
    void setShowMinimumRequirementsAlert(bool value);
    PipeStates* pipeStates() const { return pipeStates_; }
    void setPipeStates(PipeStates* states);
    GenIsRunning* genIsRunning() const { return genIsRunning_; }
    void setGenIsRunning(GenIsRunning* flag);

    bool showControls() const { return showControls_; }
    void setShowControls(bool value);
    bool modelWaitingRestart() const { return modelWaitingRestart_; }
    void setModelWaitingRestart(bool value);
    QString pipeStateString() const;
    const QString& pipeStateStr() const { return pipeStateStr_; }
    bool fitInScreen() const { return fitInScreen_; }
    bool controlsDocked() const { return controlsDocked_; }
    double dockedControlsWidth() const { return MainScreen::dockedControlsWidth(screenWidth_); }
    bool hasSeenMinimumRequirementsAlert() const { return hasSeenMinimumRequirementsAlert_; }

    MainScreen::StatusElement statusElement() const;
    QString statusElementName() const { return MainScreen::statusElementName(statusElement()); }
    bool generateShortcutEnabled() const { return statusElement() == MainScreen::StatusElement::generateButton; }
    double downloadFraction() const;
    QString downloadButtonText() const { return MainScreen::downloadButtonText(startupModelZipWeight_); }
    QString downloadingLabel() const;
    QString initiatingText() const { return MainScreen::initiatingText(startupModelShortName_); }
    bool generationIsRunning() const;
    QString generateButtonTitle() const { return MainScreen::generateButtonTitle(generationIsRunning()); }
    QString generateButtonTint() const { return MainScreen::generateButtonTint(generationIsRunning()); }

    bool heatNoticeIsAnimating() const { return heatNoticeIsAnimating_; }
    bool heatNoticePulsing() const { return heatNoticePulsing_; }
    bool showHeatAlert() const { return showHeatAlert_; }
    bool alreadySeenHeatAlert() const { return alreadySeenHeatAlert_; }
    bool heatAlertShown() const { return showHeatAlert_ && !alreadySeenHeatAlert_; }
    bool showStartupAlert() const { return showStartupAlert_; }
    void setShowStartupAlert(bool value);

    // The screen came on display: the prompt to show (see examplePromptOnAppear), and the
    // pipeline-state text is taken as seen.
    Q_INVOKABLE QString appeared(const QString& prompt, bool darkScheme);
    // The content's measured height against the screen's; scrolling is off while it fits.
    Q_INVOKABLE void contentHeightReported(double contentHeight, double availableHeight);

    // The screen's width, and whether it is the desktop's: docks or undocks the controls. Docking
    // closes the sheet.
    Q_INVOKABLE void screenWidthReported(double width, bool desktop);
    // The style button and the Controls bar: the sheet opens or closes; docked, the panel is in
    // sight already, and the request to show it is passed on (revealControlsRequested).
    Q_INVOKABLE void settingsTapped();
    // "Inpaint This" is about to open the mask editor, which the controls panel holds: an undocked
    // panel opens for it, and closes again with the editor (maskEditorClosed).
    Q_INVOKABLE void maskEditorRequested();
    Q_INVOKABLE void maskEditorClosed();
    Q_INVOKABLE void downloadModelTapped();
    Q_INVOKABLE void retryInstallTapped() { setShowInitialDownloadView(true); }
    Q_INVOKABLE void generateButtonAppeared();
    Q_INVOKABLE void heatNoticeAppeared();
    Q_INVOKABLE void heatNoticeTapped();
    Q_INVOKABLE void heatAlertConfirmed();
    Q_INVOKABLE void initiatingTapped();

signals:
    void statusChanged();
    void showInitialDownloadViewChanged();
    void showMinimumRequirementsAlertChanged();
    void showControlsChanged();
    void modelWaitingRestartChanged();
    void pipeStateStrChanged();
    void fitInScreenChanged();
    void controlsDockedChanged();
    void revealControlsRequested();
    void heatNoticeChanged();
    void heatAlertChanged();
    void showStartupAlertChanged();
    // The start-up view runs its heat check when this is raised.
    void checkHeatLevelRequested();

private:
    void pipelineStateChanged();
    void endEditing();

    Parts parts_;
    MainScreen::StatusRowInputs inputs_;
    QString startupModelId_;
    QString startupModelShortName_;
    double startupModelZipWeight_ = 0;
    bool startupModelSupportsEncoder_ = true;
    bool showInitialDownloadView_ = false;
    bool showMinimumRequirementsAlert_ = false;
    QPointer<PipeStates> pipeStates_;
    QPointer<GenIsRunning> genIsRunning_;
    QMetaObject::Connection pipeStatesConnection_;
    QMetaObject::Connection genIsRunningConnection_;

    bool showControls_ = false;
    bool modelWaitingRestart_ = false;
    QString pipeStateStr_ = QStringLiteral("downloading");
    bool fitInScreen_ = false;
    bool controlsDocked_ = false;
    double screenWidth_ = 0;
    bool controlsOpenedForMask_ = false;
    bool hasSeenMinimumRequirementsAlert_ = false;
    bool heatNoticeIsAnimating_ = false;
    bool heatNoticePulsing_ = false;
    bool showHeatAlert_ = false;
    bool alreadySeenHeatAlert_ = false;
    bool showStartupAlert_ = false;
};

}  // namespace Kavro

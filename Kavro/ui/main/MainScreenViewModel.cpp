/*
 * Works out what the main screen shows from values pushed in through setters and from two watched
 * objects, the pipeline states and the running flag. Most setters drop an equal value, store the
 * new one and emit statusChanged; statusElement then runs statusRowElement over inputs_ on each
 * read, so the chosen element is never stored. The free functions in MainScreen hold the choices
 * and texts and work from their arguments alone. The rest is small view state: docked or open
 * controls, the alerts, and the pulse of the heat notice.
 */
#include "ui/main/MainScreenViewModel.h"

#include <algorithm>

#include "core/common/NumberText.h"
#include "core/engine/RunFlags.h"
#include "platform/UserDefaults.h"
#include "ui/kit/PlatformSeams.h"

namespace Kavro {

namespace MainScreen {

// Heat is tested before the pipeline state, so the notice replaces even the generate button. After
// that the state decides, and the current view matters only while downloading or uncompressing.
// For example, downloading in the loading view gives the bar once the download is accepted; before
// that it gives the import button if importLeads is set, else the download button.
StatusElement statusRowElement(const StatusRowInputs& in)
{
    using Kind = PipelineState::Kind;
    // Wherever a retry would be offered, importLeads puts the import button in its place.
    const StatusElement retry = in.importLeads ? StatusElement::importButton : StatusElement::retryButton;
    // Only the exact critical level counts by itself; any other level needs heatSeriousForTooLong.
    if (in.heatSeriousForTooLong || in.heatLevel == criticalHeatLevel)
        return StatusElement::heatNotice;
    switch (in.state) {
    case Kind::downloading:
        switch (in.currentView) {
        case CurrentView::switchingModel:
            return StatusElement::switchingNotice;
        case CurrentView::loading:
            if (in.modelDownloadAccepted)
                return StatusElement::downloadBar;
            return in.importLeads ? StatusElement::importButton : StatusElement::downloadButton;
        case CurrentView::textToImage:
            return StatusElement::nothing;
        case CurrentView::error:
            return retry;
        }
        break;
    case Kind::failed:
        return retry;
    case Kind::uncompressing:
        return in.currentView == CurrentView::error ? retry : StatusElement::uncompressingBar;
    case Kind::loading:
        return StatusElement::initiatingButton;
    case Kind::ready:
        return StatusElement::generateButton;
    }
    // Reached only with a value outside the enums. The switches have no default, so a compiler can
    // warn when a new case is left out.
    return StatusElement::nothing;
}

QString statusElementName(StatusElement element)
{
    switch (element) {
    case StatusElement::heatNotice: return QStringLiteral("heatNotice");
    case StatusElement::downloadButton: return QStringLiteral("downloadButton");
    case StatusElement::downloadBar: return QStringLiteral("downloadBar");
    case StatusElement::switchingNotice: return QStringLiteral("switchingNotice");
    case StatusElement::uncompressingBar: return QStringLiteral("uncompressingBar");
    case StatusElement::retryButton: return QStringLiteral("retryButton");
    case StatusElement::initiatingButton: return QStringLiteral("initiatingButton");
    case StatusElement::generateButton: return QStringLiteral("generateButton");
    case StatusElement::importButton: return QStringLiteral("importButton");
    case StatusElement::nothing: return QStringLiteral("nothing");
    }
    return QStringLiteral("nothing");
}

// Takes 30% of the width, held between 380 and 480: 1200 gives 360 and is raised to 380, 1500
// gives 450, and 2000 gives 600 and is cut to 480.
double dockedControlsWidth(double width)
{
    // A readable column that leaves the picture most of the window.
    return std::clamp(width * 0.3, 380.0, 480.0);
}

bool controlsDocked(bool desktop, double width) { return desktop && width >= dockedControlsMinimumWidth; }

// Swaps the example only when the prompt is exactly the other scheme's text. A prompt edited by
// even one character counts as the user's own and comes back unchanged.
QString examplePromptOnAppear(const QString& prompt, bool darkScheme)
{
    const QString light = QString::fromUtf8(lightExamplePrompt);
    const QString dark = QString::fromUtf8(darkExamplePrompt);
    if (darkScheme && prompt == light)
        return dark;
    if (!darkScheme && prompt == dark)
        return light;
    return prompt;
}

QString pipeStateText(PipelineState::Kind kind)
{
    switch (kind) {
    case PipelineState::Kind::downloading: return QStringLiteral("downloading");
    case PipelineState::Kind::failed: return QStringLiteral("failed");
    case PipelineState::Kind::uncompressing: return QStringLiteral("uncompressing");
    case PipelineState::Kind::loading: return QStringLiteral("loading");
    case PipelineState::Kind::ready: return QStringLiteral("ready");
    }
    return QStringLiteral("downloading");
}

QString downloadButtonText(double zipWeight)
{
    return QStringLiteral("Download SD Model (") + doubleQText(zipWeight) + QStringLiteral(" GB)");
}

QString downloadingLabel(const QString& startupModelId, const QString& startupModelShortName,
                         const QString& smallModelId)
{
    // The empty check matters when neither id is set: two empty ids would compare equal and the
    // label would lose the model's name.
    if (!smallModelId.isEmpty() && startupModelId == smallModelId)
        return QStringLiteral("⇣ Downloading SD model…");
    return QStringLiteral("⇣ Downloading ") + startupModelShortName;
}

QString initiatingText(const QString& startupModelShortName)
{
    return QStringLiteral("Initiating ") + startupModelShortName;
}

QString generateButtonTitle(bool generationIsRunning)
{
    return generationIsRunning ? QStringLiteral("Imagining") : QStringLiteral("Imagine");
}

QString generateButtonTint(bool generationIsRunning)
{
    return generationIsRunning ? QStringLiteral("knobBack") : QStringLiteral("adb_grad3");
}

}  // namespace MainScreen

namespace {

constexpr const char* heatAlertKey = "alreadySeenHeatAlert";
constexpr const char* minimumRequirementsKey = "hasSeenMinimumRequirementsAlert";

// A missing store and a key that was never written both read as false, that is, not seen yet.
bool flag(UserDefaults* defaults, const char* key)
{
    return defaults && defaults->boolForKey(QString::fromLatin1(key)).value_or(false);
}

}  // namespace

// Built from QML: no stored flags, the desktop's way of ending editing.
MainScreenViewModel::MainScreenViewModel(QObject* parent)
    : MainScreenViewModel([] {
          // Static because parts_ keeps only a pointer to it; a local object would be gone once
          // this lambda returns.
          static InputMethodTextEditing inputMethod;
          Parts parts;
          parts.textEditing = &inputMethod;
          return parts;
      }(),
                          parent)
{
}

MainScreenViewModel::MainScreenViewModel(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts))
{
    alreadySeenHeatAlert_ = flag(parts_.defaults, heatAlertKey);
    hasSeenMinimumRequirementsAlert_ = flag(parts_.defaults, minimumRequirementsKey);
    // Going through the setters makes the signal connections. Later calls replace pipeStates_ and
    // genIsRunning_ but leave parts_ as it was, so read the members, not parts_, for the current
    // objects.
    setPipeStates(parts_.pipeStates);
    setGenIsRunning(parts_.genIsRunning);
}

void MainScreenViewModel::setCurrentView(int view)
{
    // The view arrives as a plain int, so the range is checked before the cast to the enum. The
    // upper bound relies on textToImage being the last enumerator; a case added after it would be
    // refused here.
    if (view < 0 || view > int(MainScreen::CurrentView::textToImage) || view == currentView())
        return;
    inputs_.currentView = MainScreen::CurrentView(view);
    emit statusChanged();
}

void MainScreenViewModel::setHeatLevel(int level)
{
    if (level == inputs_.heatLevel)
        return;
    inputs_.heatLevel = level;
    emit statusChanged();
}

void MainScreenViewModel::setHeatSeriousForTooLong(bool value)
{
    if (value == inputs_.heatSeriousForTooLong)
        return;
    inputs_.heatSeriousForTooLong = value;
    emit statusChanged();
}

void MainScreenViewModel::setModelDownloadAccepted(bool value)
{
    if (value == inputs_.modelDownloadAccepted)
        return;
    inputs_.modelDownloadAccepted = value;
    emit statusChanged();
}

void MainScreenViewModel::setImportLeads(bool value)
{
    if (value == inputs_.importLeads)
        return;
    inputs_.importLeads = value;
    emit statusChanged();
}

// The startup model does not affect which element is chosen, but the labels are built from it, so
// its setters emit statusChanged as well.
void MainScreenViewModel::setStartupModelId(const QString& id)
{
    if (id == startupModelId_)
        return;
    startupModelId_ = id;
    emit statusChanged();
}

void MainScreenViewModel::setStartupModelShortName(const QString& name)
{
    if (name == startupModelShortName_)
        return;
    startupModelShortName_ = name;
    emit statusChanged();
}

void MainScreenViewModel::setStartupModelSupportsEncoder(bool value)
{
    if (value == startupModelSupportsEncoder_)
        return;
    startupModelSupportsEncoder_ = value;
    emit statusChanged();
}

void MainScreenViewModel::setStartupModelZipWeight(double weight)
{
    if (weight == startupModelZipWeight_)
        return;
    startupModelZipWeight_ = weight;
    emit statusChanged();
}

// Emits even for an equal value, unlike the setters above, so asking for the view again is
// announced again.
void MainScreenViewModel::setShowInitialDownloadView(bool value)
{
    showInitialDownloadView_ = value;
    emit showInitialDownloadViewChanged();
}

void MainScreenViewModel::setShowMinimumRequirementsAlert(bool value)
{
    showMinimumRequirementsAlert_ = value;
    emit showMinimumRequirementsAlertChanged();
}

void MainScreenViewModel::setPipeStates(PipeStates* states)
{
    // A repeated object is ignored, which avoids a second connection. Null is let through while a
    // connection is still on record, so that it gets dropped and the state is read afresh.
    if (states == pipeStates_ && (states || !pipeStatesConnection_))
        return;
    disconnect(pipeStatesConnection_);
    pipeStates_ = states;
    if (states)
        pipeStatesConnection_ = connect(states, &PipeStates::pipelineDownloaderStateChanged, this,
                                        &MainScreenViewModel::pipelineStateChanged);
    // The new object may already be past its last change, so its state is taken over now rather
    // than at its next signal. With null the state falls back to downloading.
    pipelineStateChanged();
}

void MainScreenViewModel::setGenIsRunning(GenIsRunning* flag)
{
    if (flag == genIsRunning_)
        return;
    disconnect(genIsRunningConnection_);
    genIsRunning_ = flag;
    // The flag's signal is passed straight on as statusChanged, because generationIsRunning reads
    // the object each time and keeps no copy.
    if (flag)
        genIsRunningConnection_ = connect(flag, &GenIsRunning::generationIsRunningChanged, this,
                                          &MainScreenViewModel::statusChanged);
    emit statusChanged();
}

// Docking closes the sliding panel, and controlsDocked_ is already set when that close is
// announced. Undocking does not open it again. A new width while docked emits the same signal
// although the flag stays true, since the docked column's width depends on it: going from 1400 to
// 1500 takes it from 420 to 450.
void MainScreenViewModel::screenWidthReported(double width, bool desktop)
{
    const bool docked = MainScreen::controlsDocked(desktop, width);
    const bool widthChanged = width != screenWidth_;
    screenWidth_ = width;
    if (docked != controlsDocked_) {
        controlsDocked_ = docked;
        if (docked)
            setShowControls(false);
        emit controlsDockedChanged();
    } else if (widthChanged && docked) {
        emit controlsDockedChanged();
    }
}

void MainScreenViewModel::settingsTapped()
{
    // Docked controls are already on screen, so there is nothing to toggle; the view is asked to
    // bring them forward instead.
    if (controlsDocked_) {
        emit revealControlsRequested();
        return;
    }
    setShowControls(!showControls_);
}

void MainScreenViewModel::maskEditorRequested()
{
    // Controls that are already visible are left alone and not marked, so closing the mask editor
    // will not close a panel the user had opened.
    if (controlsDocked_ || showControls_)
        return;
    controlsOpenedForMask_ = true;
    setShowControls(true);
}

void MainScreenViewModel::maskEditorClosed()
{
    if (!controlsOpenedForMask_)
        return;
    controlsOpenedForMask_ = false;
    setShowControls(false);
}

// An equal value is not news: the sheet's own close handler writes false after a close from code.
void MainScreenViewModel::setShowControls(bool value)
{
    if (value == showControls_)
        return;
    // Any close ends the mask editor's claim on the panel. If the user closes it by hand and opens
    // it again, the mark is gone and maskEditorClosed leaves the panel open.
    if (!value)
        controlsOpenedForMask_ = false;
    showControls_ = value;
    emit showControlsChanged();
}

void MainScreenViewModel::setModelWaitingRestart(bool value)
{
    modelWaitingRestart_ = value;
    emit modelWaitingRestartChanged();
}

QString MainScreenViewModel::pipeStateString() const
{
    return MainScreen::pipeStateText(pipeStates_ ? pipeStates_->pipelineDownloaderState().kind()
                                                 : PipelineState::Kind::downloading);
}

// A change of the text, not of the fraction, withdraws a pending "Initiating Session" alert.
void MainScreenViewModel::pipelineStateChanged()
{
    inputs_.state = pipeStates_ ? pipeStates_->pipelineDownloaderState().kind() : PipelineState::Kind::downloading;
    // Emitted before the text is compared, because a download moves its fraction while the text
    // stays "downloading"; returning first would freeze the progress bar.
    emit statusChanged();
    const QString text = pipeStateString();
    if (text == pipeStateStr_)
        return;
    pipeStateStr_ = text;
    emit pipeStateStrChanged();
    setShowStartupAlert(false);
}

void MainScreenViewModel::endEditing()
{
    if (parts_.textEditing)
        parts_.textEditing->endEditing();
}

MainScreen::StatusElement MainScreenViewModel::statusElement() const
{
    return MainScreen::statusRowElement(inputs_);
}

double MainScreenViewModel::downloadFraction() const
{
    if (!pipeStates_)
        return 0;
    const auto state = pipeStates_->pipelineDownloaderState();
    // The fraction is read only while downloading; every other state reports 0.
    return state.kind() == PipelineState::Kind::downloading ? state.fraction() : 0;
}

QString MainScreenViewModel::downloadingLabel() const
{
    return MainScreen::downloadingLabel(startupModelId_, startupModelShortName_, parts_.smallModelId);
}

bool MainScreenViewModel::generationIsRunning() const
{
    return genIsRunning_ && genIsRunning_->generationIsRunning();
}

void MainScreenViewModel::setShowStartupAlert(bool value)
{
    if (value == showStartupAlert_)
        return;
    showStartupAlert_ = value;
    emit showStartupAlertChanged();
}

// Each appearance is a newly built screen: its panel starts closed (a model switch rebuilds the
// screen) and the notices' flags are read again from the user defaults.
QString MainScreenViewModel::appeared(const QString& prompt, bool darkScheme)
{
    setShowControls(false);
    if (parts_.defaults) {
        // Both flags are read before either is compared, and one signal, heatAlertChanged,
        // announces a change in either. Without a store the values in memory stay.
        const bool seenHeat = flag(parts_.defaults, heatAlertKey);
        const bool seenRequirements = flag(parts_.defaults, minimumRequirementsKey);
        if (seenHeat != alreadySeenHeatAlert_ || seenRequirements != hasSeenMinimumRequirementsAlert_) {
            alreadySeenHeatAlert_ = seenHeat;
            hasSeenMinimumRequirementsAlert_ = seenRequirements;
            emit heatAlertChanged();
        }
    }
    // Catches up with a text that changed without a signal. Unlike pipelineStateChanged, this does
    // not withdraw the startup alert.
    const QString text = pipeStateString();
    if (text != pipeStateStr_) {
        pipeStateStr_ = text;
        emit pipeStateStrChanged();
    }
    // The prompt is not stored here; the caller has to put the returned text into use.
    return MainScreen::examplePromptOnAppear(prompt, darkScheme);
}

void MainScreenViewModel::contentHeightReported(double contentHeight, double availableHeight)
{
    // Content exactly as high as the space counts as not fitting. Only a change of the answer is
    // announced, not each new height.
    const bool fits = contentHeight < availableHeight;
    if (fits == fitInScreen_)
        return;
    fitInScreen_ = fits;
    emit fitInScreenChanged();
}

void MainScreenViewModel::downloadModelTapped()
{
    // Devices with enough memory go straight to the download view. Others get the requirements
    // alert first, until the flag says it has been seen.
    if (parts_.hasOver3850MBMemory || hasSeenMinimumRequirementsAlert_)
        setShowInitialDownloadView(true);
    else
        setShowMinimumRequirementsAlert(true);
}

void MainScreenViewModel::generateButtonAppeared()
{
    // Lowers both heat flags, which lets the next heat notice pulse again. Nothing is emitted when
    // both are already down.
    if (!heatNoticeIsAnimating_ && !heatNoticePulsing_)
        return;
    heatNoticeIsAnimating_ = false;
    heatNoticePulsing_ = false;
    emit heatNoticeChanged();
}

// Raising the flag starts the pulse. A flag still raised from an earlier appearance starts no
// animation, so the new notice stays steadily red.
void MainScreenViewModel::heatNoticeAppeared()
{
    // The first appearance finds the flag down, raises it and pulses. A second one, with no
    // generate button in between, finds it up and turns the pulse off. A third changes nothing and
    // returns.
    const bool pulse = !heatNoticeIsAnimating_;
    if (heatNoticeIsAnimating_ && heatNoticePulsing_ == pulse)
        return;
    heatNoticeIsAnimating_ = true;
    heatNoticePulsing_ = pulse;
    emit heatNoticeChanged();
}

void MainScreenViewModel::heatNoticeTapped()
{
    endEditing();
    showHeatAlert_ = true;
    emit heatAlertChanged();
    // Comes last, so the alert is already up when a listener starts the new heat check.
    emit checkHeatLevelRequested();
}

void MainScreenViewModel::heatAlertConfirmed()
{
    // Set in memory first, so the notice counts as seen on this screen even when there is no store
    // to write to.
    alreadySeenHeatAlert_ = true;
    emit heatAlertChanged();
    if (parts_.defaults)
        parts_.defaults->set(QString::fromLatin1(heatAlertKey), true);
}

void MainScreenViewModel::initiatingTapped()
{
    endEditing();
    // A second tap takes the alert down again, as does a change of the pipeline's text.
    setShowStartupAlert(!showStartupAlert_);
}

}  // namespace Kavro

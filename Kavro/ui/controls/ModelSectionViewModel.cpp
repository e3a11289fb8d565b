/*
 * Works out what the controls panel's model section shows and keeps its values in step with the
 * panel. The status is computed afresh at each read from the pipeline state, the restart flag, the
 * stored download acceptance and the catalogue; nothing is cached, so readers learn of a new one
 * through statusChanged. forPanel() copies the panel's values first and then links both sides with
 * signals, and the section's own setters ignore equal values so that a change does not circle.
 * Opening the sheet focuses the current model and then builds a picker on the shared bindings;
 * closing it drops that picker.
 */
#include "ui/controls/ModelSectionViewModel.h"

#include "core/shell/AppServices.h"
#include "core/catalogue/Endpoints.h"
#include "core/common/NumberText.h"
#include "core/engine/RunFlags.h"
#include "platform/MainClock.h"
#include "platform/MainPoster.h"
#include "platform/UserDefaults.h"
#include "ui/controls/ControlsPanelViewModel.h"
#include "ui/main/MainScreenViewModel.h"
#include "ui/picker/ModelPickerViewModel.h"
#include "ui/kit/PlatformSeams.h"

namespace Kavro {

namespace ModelSection {

using Kind = PipelineState::Kind;

QString statusName(Status status)
{
    switch (status) {
    case Status::restartText: return QStringLiteral("restartText");
    case Status::initiateButton: return QStringLiteral("initiateButton");
    case Status::downloadingText: return QStringLiteral("downloadingText");
    case Status::downloadButton: return QStringLiteral("downloadButton");
    case Status::installingText: return QStringLiteral("installingText");
    case Status::initiatingText: return QStringLiteral("initiatingText");
    case Status::none: break;
    }
    // Reached by Status::none and by a value outside the enum, so each path returns a name.
    return QStringLiteral("none");
}

// A pending restart outranks the pipeline state. With modelWaitingRestart set, loading gives
// restartText and ready gives initiateButton; without it, loading gives initiatingText and ready
// gives none.
Status modelStatus(const StatusInputs& inputs)
{
    // ready and failed count as not busy, so a failed pipeline with a restart pending still offers
    // the initiate button.
    const bool busy = inputs.state == Kind::downloading || inputs.state == Kind::uncompressing
        || inputs.state == Kind::loading;
    if (inputs.modelWaitingRestart)
        return busy ? Status::restartText : Status::initiateButton;
    switch (inputs.state) {
    case Kind::downloading:
        // Either sign is enough: the user accepted the download earlier, or the start-up id names
        // a catalogue entry. The row asks for a decision only when both are lacking.
        if (inputs.downloadAccepted || !inputs.startupModelShortName.isEmpty())
            return Status::downloadingText;
        // Without an address the button would only reopen a sheet that says so.
        return inputs.downloadsOff ? Status::none : Status::downloadButton;
    case Kind::uncompressing: return Status::installingText;
    case Kind::loading: return Status::initiatingText;
    case Kind::ready:
    case Kind::failed: break;
    }
    return Status::none;
}

bool downloadAccepted(const UserDefaults& defaults)
{
    return defaults.boolForKey(QStringLiteral("didAcceptSDmodelDownload")).value_or(false);
}

QString downloadButtonTitle(std::optional<double> zipWeight)
{
    QString title = QStringLiteral("⇣ Download SD Model");
    // An unknown size leaves the bare title rather than a size of zero.
    if (zipWeight)
        title += QStringLiteral(" (") + doubleQText(*zipWeight) + QStringLiteral(" GB)");
    return title;
}

// Changes case word by word, so "iNITIATE now" becomes "Initiate Now Model". The split keeps the
// empty parts that doubled spaces produce and the loop skips them, so the join restores the same
// spacing.
QString initiateButtonTitle(const QString& label)
{
    QStringList words = label.split(QLatin1Char(' '));
    for (QString& word : words)
        if (!word.isEmpty())
            word = word.left(1).toUpper() + word.mid(1).toLower();
    return words.join(QLatin1Char(' ')) + QStringLiteral(" Model");
}

}  // namespace ModelSection

using namespace ModelSection;

ModelSectionViewModel::ModelSectionViewModel(Parts parts, const QString& selectedModelVersion, QObject* parent)
    : QObject(parent), parts_(std::move(parts))
{
    // Set before the connections below, so this first value raises no statusChanged.
    bindings_.setModel(selectedModelVersion);
    connect(&bindings_, &ModelRowBindings::startupModelIdChanged, this, &ModelSectionViewModel::statusChanged);
    connect(&bindings_, &ModelRowBindings::modelChanged, this, &ModelSectionViewModel::statusChanged);
    // Both signal sources may be null; status() then takes the state as ready, and
    // initiateEnabled() answers true.
    if (parts_.pipeStates)
        connect(parts_.pipeStates, &PipeStates::pipelineDownloaderStateChanged, this,
                &ModelSectionViewModel::statusChanged);
    if (parts_.genIsRunning)
        connect(parts_.genIsRunning, &GenIsRunning::generationIsRunningChanged, this,
                &ModelSectionViewModel::statusChanged);
}

ModelSectionViewModel::~ModelSectionViewModel() { closePicker(); }

ModelSectionViewModel::Parts ModelSectionViewModel::appParts(ControlsPanelViewModel& panel)
{
    Parts parts;
    parts.defaults = &AppServices::shared().defaults();
    parts.pipeStates = panel.pipeStates();
    parts.genIsRunning = panel.genIsRunning();
    // Asks the catalogue at each call, so a lookup sees the list as it is then. downloadsOff below
    // is read once and stays fixed for the section.
    parts.allModels = [] { return AppServices::shared().catalogue().allModels(); };
    parts.downloadsOff = Endpoints::modelBase().empty();
    parts.makePicker = [](ModelRowBindings& bindings, QObject* parent) {
        return new ModelPickerViewModel(ModelPickerViewModel::appParts(), bindings, parent);
    };
    return parts;
}

// The order matters: the download callback is filled in before parts is moved into the section,
// and the panel's values are copied before the links are made, so the copying itself is not sent
// back to the panel.
ModelSectionViewModel* ModelSectionViewModel::forPanel(ControlsPanelViewModel& panel, Parts parts)
{
    // The first-run sheet is asked for after the panel has gone: it goes to the presenter.
    QPointer<MainScreenViewModel> presenter = panel.presenter();
    if (!parts.openInitialDownloadView)
        parts.openInitialDownloadView = [presenter] {
            // The presenter may be gone when the delayed call runs; the QPointer is then null and
            // nothing happens.
            if (presenter)
                presenter->setShowInitialDownloadView(true);
        };
    // The panel becomes the QObject parent and so deletes the section. Its model goes in through
    // the constructor, which is why it is not among the values copied below.
    auto* section = new ModelSectionViewModel(std::move(parts), panel.model(), &panel);
    ModelRowBindings& bindings = section->bindings_;
    QPointer<ControlsPanelViewModel> owner = &panel;

    bindings.setStartupModelId(panel.startupModelId());
    bindings.setCurrentView(panel.currentView());
    section->setViewingdModelIDValue(panel.viewingdModelID());
    section->setModelWaitingRestart(panel.modelWaitingRestart());
    section->setControlsDisabledDuringAnimBatch(panel.controlsDisabledDuringAnimBatch());

    // Panel to section.
    connect(&panel, &ControlsPanelViewModel::modelChanged, section, [section, owner] { section->bindings_.setModel(owner->model()); });
    // startupModelId travels only this way; no link below carries it back to the panel.
    connect(&panel, &ControlsPanelViewModel::startupModelIdChanged, section,
            [section, owner] { section->bindings_.setStartupModelId(owner->startupModelId()); });
    connect(&panel, &ControlsPanelViewModel::currentViewChanged, section,
            [section, owner] { section->bindings_.setCurrentView(owner->currentView()); });
    connect(&panel, &ControlsPanelViewModel::viewingdModelIDChanged, section,
            [section, owner] { section->setViewingdModelIDValue(owner->viewingdModelID()); });
    connect(&panel, &ControlsPanelViewModel::modelWaitingRestartChanged, section,
            [section, owner] { section->setModelWaitingRestart(owner->modelWaitingRestart()); });
    connect(&panel, &ControlsPanelViewModel::controlsDisabledDuringAnimBatchChanged, section,
            [section, owner] { section->setControlsDisabledDuringAnimBatch(owner->controlsDisabledDuringAnimBatch()); });
    connect(&panel, &ControlsPanelViewModel::showControlsChanged, section,
            [section, owner] { section->setShowControls(owner->showControls()); });

    // Section to panel.
    connect(&bindings, &ModelRowBindings::modelChanged, &panel, [section, owner] { owner->setModel(section->bindings_.model()); });
    connect(&bindings, &ModelRowBindings::currentViewChanged, &panel,
            [section, owner] { owner->setCurrentView(section->bindings_.currentView()); });
    connect(section, &ModelSectionViewModel::viewingdModelIDChanged, &panel,
            [section, owner] { owner->setViewingdModelID(section->viewingdModelIDValue()); });
    // Only a close is passed on. The section can shut the panel but not open it, so a true copied
    // in from the panel is not sent back.
    connect(section, &ModelSectionViewModel::showControlsChanged, &panel, [section, owner] {
        if (!section->showControls())
            owner->setShowControls(false);
    });
    connect(section, &ModelSectionViewModel::showInitialDownloadViewChanged, &panel, [section, owner] {
        if (section->showInitialDownloadView())
            owner->setShowInitialDownloadView(true);
    });

    // The model library's restore closes the panel; a change back to none does nothing.
    if (LastGeneration* last = panel.lastGeneration())
        connect(last, &LastGeneration::restoredLibraryImageChanged, section,
                [section, last] { section->restoredImageChanged(last->restoredLibraryImage() != nullptr); });
    return section;
}

// The id has three states: no value when the current model is not in the catalogue, an empty
// string for the list of all models, and a model's id. The equality check ends the exchange with
// the panel and the picker, because an echoed change finds the same value already stored.
void ModelSectionViewModel::setViewingdModelID(std::optional<QString> id)
{
    if (id == viewingdModelID_)
        return;
    // Stored before the signal, since the panel's handler reads it back through
    // viewingdModelIDValue() and may call in here again at once.
    viewingdModelID_ = std::move(id);
    emit viewingdModelIDChanged();
    if (picker_)
        picker_->setViewingdModelID(viewingdModelID_);
    // On the next turn of the main queue, after the new content is laid out.
    MainPoster::post(this, [this] { emit scrollToTopRequested(); });
}

void ModelSectionViewModel::setViewingdModelIDValue(const QVariant& value)
{
    // An invalid or null variant means no value; other variants are taken as their text.
    setViewingdModelID(value.isValid() && !value.isNull() ? std::optional<QString>(value.toString()) : std::nullopt);
}

void ModelSectionViewModel::setShowModelsHelp(bool value)
{
    if (showModelsHelp_ == value)
        return;
    showModelsHelp_ = value;
    emit showModelsHelpChanged();
    if (value) {
        // The sheet's content comes on screen focused on the current choice's family.
        focusCurrentModel();
        // Comes after the focus call because openPicker() copies viewingdModelID_ into the new
        // picker, which therefore starts on the current model.
        openPicker();
    }
    else
        closePicker();
}

void ModelSectionViewModel::openPicker()
{
    // An open picker is kept, so the section holds at most one. Without a factory the sheet opens
    // with no picker.
    if (picker_ || !parts_.makePicker)
        return;
    picker_ = parts_.makePicker(bindings_, this);
    if (!picker_)
        return;
    // Both values are set before the connection below, so this setup does not come back as a
    // change made in the picker.
    picker_->setControlsDisabledDuringAnimBatch(controlsDisabledDuringAnimBatch_);
    picker_->setViewingdModelID(viewingdModelID_);
    connect(picker_, &ModelPickerViewModel::viewingdModelIDChanged, this,
            [this] { setViewingdModelID(picker_->viewingdModelID()); });
    emit pickerChanged();
}

void ModelSectionViewModel::closePicker()
{
    if (!picker_)
        return;
    // deleteLater() leaves the picker alive until the event loop gets to it, and the handler made
    // in openPicker() dereferences picker_, which is about to become null. Disconnecting first
    // keeps a late signal from reaching that handler.
    picker_->disconnect(this);
    picker_->deleteLater();
    picker_ = nullptr;
    emit pickerChanged();
}

void ModelSectionViewModel::setModelWaitingRestart(bool value)
{
    if (modelWaitingRestart_ == value)
        return;
    modelWaitingRestart_ = value;
    // Also the notify signal of the modelWaitingRestart property, since the flag feeds status().
    emit statusChanged();
}

void ModelSectionViewModel::setShowControls(bool value)
{
    if (showControls_ == value)
        return;
    showControls_ = value;
    emit showControlsChanged();
}

void ModelSectionViewModel::setShowInitialDownloadView(bool value)
{
    if (showInitialDownloadView_ == value)
        return;
    showInitialDownloadView_ = value;
    emit showInitialDownloadViewChanged();
}

void ModelSectionViewModel::setControlsDisabledDuringAnimBatch(bool value)
{
    if (controlsDisabledDuringAnimBatch_ == value)
        return;
    controlsDisabledDuringAnimBatch_ = value;
    // Reaches only a picker that is open now; one built later receives the flag in openPicker().
    if (picker_)
        picker_->setControlsDisabledDuringAnimBatch(value);
    emit controlsDisabledDuringAnimBatchChanged();
}

// Returns a copy of the first entry with this version, so the result does not depend on the
// snapshot staying alive. A missing source, a null list and an unknown version all give no value.
std::optional<ModelInfo> ModelSectionViewModel::entryWithVersion(const QString& version) const
{
    const ModelListSnapshot all = parts_.allModels ? parts_.allModels() : nullptr;
    if (!all)
        return std::nullopt;
    const std::string wanted = version.toStdString();
    for (const ModelInfo& model : *all)
        if (model.modelVersion == wanted)
            return model;
    return std::nullopt;
}

// Matches on modelId, where entryWithVersion() matches on modelVersion. The empty result matters
// to modelStatus(): while downloading without acceptance, it leads to the download button instead
// of the progress text.
QString ModelSectionViewModel::startupModelShortName() const
{
    const ModelListSnapshot all = parts_.allModels ? parts_.allModels() : nullptr;
    if (!all)
        return {};
    const std::string id = bindings_.startupModelId().toStdString();
    for (const ModelInfo& model : *all)
        if (model.modelId == id)
            return QString::fromStdString(model.modelShortName);
    return {};
}

Status ModelSectionViewModel::status() const
{
    StatusInputs inputs;
    inputs.modelWaitingRestart = modelWaitingRestart_;
    // Without a pipeline source the state is ready, not the struct's default of downloading, so
    // the row is empty or, with a restart pending, offers the button.
    inputs.state = parts_.pipeStates ? parts_.pipeStates->pipelineDownloaderState().kind() : PipelineState::Kind::ready;
    inputs.downloadAccepted = parts_.defaults && ModelSection::downloadAccepted(*parts_.defaults);
    inputs.startupModelShortName = startupModelShortName();
    inputs.downloadsOff = parts_.downloadsOff;
    return modelStatus(inputs);
}

QString ModelSectionViewModel::statusText() const
{
    switch (status()) {
    case Status::restartText:
        return QStringLiteral("Restart Kavro to ") + modelWaitingRestartLabel() + QStringLiteral(" the selected model.");
    case Status::downloadingText: return QStringLiteral("⇣ Downloading model…");
    case Status::installingText: return QStringLiteral("⛭ Installing model…");
    case Status::initiatingText: return QStringLiteral("⛭ Initiating session…");
    case Status::initiateButton:
        // The button has its own title, so this row has text only while a running generation
        // blocks the button.
        return showsGenerationNotice() ? QStringLiteral("Generation in progress…") : QString();
    case Status::downloadButton:
    case Status::none: break;
    }
    return {};
}

QString ModelSectionViewModel::downloadButtonTitle() const
{
    // The size is that of the model chosen in the bindings, not of the start-up model that
    // status() looks up.
    const auto entry = entryWithVersion(bindings_.model());
    return ModelSection::downloadButtonTitle(entry ? std::optional<double>(entry->zipWeight) : std::nullopt);
}

bool ModelSectionViewModel::initiateEnabled() const
{
    return !(parts_.genIsRunning && parts_.genIsRunning->generationIsRunning());
}

bool ModelSectionViewModel::showsGenerationNotice() const
{
    return status() == Status::initiateButton && !initiateEnabled();
}

void ModelSectionViewModel::toggleModelsHelp()
{
    if (parts_.textEditing)
        parts_.textEditing->endEditing();
    setShowModelsHelp(!showModelsHelp_);
}

void ModelSectionViewModel::focusCurrentModel()
{
    // An unknown version gives no value, not the empty id that showAllModels() sets. The two
    // differ on screen: scrollEnabled() is true for no value and false for the empty id.
    const auto entry = entryWithVersion(bindings_.model());
    setViewingdModelID(entry ? std::optional<QString>(QString::fromStdString(entry->modelId)) : std::nullopt);
}

// The button is disabled while a generation runs; the rule holds for any caller, not only for it.
void ModelSectionViewModel::initiateModelSwitch()
{
    if (!initiateEnabled())
        return;
    // Only the shared view value changes here; for a section made by forPanel(), the binding's
    // signal carries it to the panel.
    bindings_.setCurrentView(ModelRowBindings::switchingModelView);
}

void ModelSectionViewModel::downloadModelAction()
{
    MainClock& clock = parts_.clock ? *parts_.clock : MainClock::system();
    // The null context leaves the callback untied to this section, which may be gone with the
    // panel by the time the delay of 1.0 ends. The fallback uses this section's own flag, so it
    // passes the section as context.
    if (parts_.openInitialDownloadView)
        clock.schedule(initialDownloadViewDelay, nullptr, parts_.openInitialDownloadView);
    else
        clock.schedule(initialDownloadViewDelay, this, [this] { setShowInitialDownloadView(true); });
    setShowControls(false);
}

void ModelSectionViewModel::restoredImageChanged(bool hasImage)
{
    if (hasImage)
        setShowControls(false);
}

}  // namespace Kavro
